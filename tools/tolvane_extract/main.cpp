// A developer tool that exports the IQ of one region of a collection to files, headless, through
// the library code of a user's extraction: the IQ assembler assembles the region's tiles (a
// request, then a wait until it is no longer in progress), extracts them with the 10 000 ms
// limit, the chosen processor processes the samples and the file sink writes them as a raw cf32
// file or a SigMF recording. The written paths go to standard output, one a line; log lines and
// errors to standard error.
//
//   tolvane_extract local <data_directory> <id> --time T0:T1 --freq F0:F1 [sink options]
//                   [--allow-partial]
//   tolvane_extract http HOST:PORT <id> [--https] [--cacert FILE] [--no-hashes]
//                   [--local-records] --time T0:T1 --freq F0:F1 [sink options] [--allow-partial]
//   tolvane_extract local|http ... <id> --info
//
// Times are seconds since 1970 UTC, frequencies Hz. --proc picks the processor: "noop" (the
// Noop method, the default) or "natural_audio", or either's component id. The Noop method's file
// output goes to the sink as it is; Natural Audio's output is audio, and its channels are written
// to the file sink in place of the speakers. The sink options are the file sink's settings:
// --filetype sigmf|cf32, --pattern auto|custom with --stem STEM (a stem alone means custom),
// --endian big|little|system, --layout interleaved, --output-dir DIR (by default the file sink's
// own: the share directory of the settings, TOLVANE_SHARE as for the Explorer). --info prints the
// collection's IQ extent instead: "time <recording> <t0> <t1>" and "channel <recording> <channel>
// <f0> <f1>" lines. A region beyond the file sink's limit (kFileSinkMaxBytes) is refused before
// anything is fetched; an assembly that read no tile of the region fails and writes nothing; one
// that lost part of it writes the files, says what was lost on standard error ("extract: warning:
// ...", iq_loss_text), records it in a SigMF recording's metadata and ends with status 3, so that
// a script does not take a partial export for a whole one; --allow-partial makes that 0. A channel
// whose first IQ chunk (which places its tiles) cannot be read is lost whole and counted.
//
// An HTTP backend checks its collection files against the public cloud backend and lists only
// with one, so the tool logs that one in first (its slot), as the backend probe does;
// --local-records makes it without a login (the central digests come from the Engine's local
// record store instead), and --no-hashes leaves the index and chunk digests unchecked (the
// collection file's is checked always). A local backend checks no digests. Exit status 0 for a
// whole export, 3 for a partial one (see above), 1 with a message on standard error otherwise.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <cxxopts.hpp>

#include "backend_session.hpp"
#include "tolvane/client/backends/aws_backend_client.hpp"
#include "tolvane/client/backends/http_authenticator.hpp"
#include "tolvane/client/backends/http_backend_client.hpp"
#include "tolvane/client/backends/local_authenticator.hpp"
#include "tolvane/client/backends/local_backend_client.hpp"
#include "tolvane/client/backends/tol_backend.hpp"
#include "tolvane/client/frontend/iq/natural_audio_proc.hpp"
#include "tolvane/client/frontend/iq/noop_file_proc.hpp"
#include "tolvane/client/frontend/iq_assembler.hpp"
#include "tolvane/client/frontend/iq_proc_sinks/file_sink.hpp"
#include "tolvane/common/collection/tdc_metadata.hpp"
#include "tolvane/common/collection/tol_collection.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/config.hpp"

using namespace tolvane;

namespace {

// A refusal with its message: main prints "extract: <message>" and exits with 1 (as for any other
// exception).
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The exit status of an export written with part of its region lost (without --allow-partial).
constexpr int kPartialExportStatus = 3;

// The time-out of an extraction's wait for its plane, as the IQ processing handler uses it.
constexpr uint64_t kExtractTimeoutMs = 10000;
// A guard against a hung assembly only (an assembly of many tiles over HTTP takes a while).
constexpr auto kAssemblyGuard = std::chrono::minutes(30);

// "A:B" as two finite numbers with A < B; what is `what` in the message.
std::pair<double, double> parse_range(const std::string& text, const char* what) {
  const auto colon = text.find(':');
  const auto number = [&](const std::string& part, double& out) {
    char* end = nullptr;
    out = std::strtod(part.c_str(), &end);
    return !part.empty() && end == part.c_str() + part.size() && std::isfinite(out);
  };
  double a = 0.0, b = 0.0;
  if (colon == std::string::npos || !number(text.substr(0, colon), a) ||
      !number(text.substr(colon + 1), b)) {
    throw Refusal(fmt::format("{} wants two numbers as A:B, not '{}'", what, text));
  }
  if (!(a < b)) throw Refusal(fmt::format("{} wants A < B, not '{}'", what, text));
  return {a, b};
}

std::shared_ptr<BaseBackendClient> connect(const cxxopts::ParseResult& r) {
  const std::string kind = r["kind"].as<std::string>();
  const std::string where = r["where"].as<std::string>();
  if (kind == "local") {
    if (r.count("https") || r.count("cacert") || r.count("no-hashes") || r.count("local-records")) {
      throw Refusal("--https, --cacert, --no-hashes and --local-records are for http only");
    }
    const LocalBackendConfig config("extract", where, false);
    return std::make_shared<LocalBackendClient>(std::make_shared<LocalAuthenticator>(config.name),
                                                config);
  }
  if (kind != "http") throw Refusal(fmt::format("the backend is local or http, not '{}'", kind));
  const auto colon = where.rfind(':');
  char* end = nullptr;
  const long port =
      colon == std::string::npos ? 0 : std::strtol(where.c_str() + colon + 1, &end, 10);
  if (colon == std::string::npos || end == where.c_str() + colon + 1 || *end != '\0' || port < 1 ||
      port > 65535) {
    throw Refusal(fmt::format("HOST:PORT expected, not '{}'", where));
  }
  // The HTTP backend lists only with the public backend in the slot, digest checks or not.
  const bool hashes = r.count("no-hashes") == 0;
  {
    auto tol = tools::connect_public(r.count("local-records") != 0);
    std::lock_guard lock(tol_backend_mutex);
    tol_backend = tol;
  }
  const HttpBackendConfig config(
      r.count("https") != 0, where.substr(0, colon), static_cast<int32_t>(port),
      r.count("cacert") ? r["cacert"].as<std::string>() : "", hashes, 30000);
  return std::make_shared<HttpBackendClient>(std::make_shared<HttpAuthenticator>(config.address),
                                             config);
}

// Lists the backend and loads the collection `id`; refuses an unknown collection or one
// without IQ data.
void load(BaseBackendClient& backend, const std::string& id) {
  std::string why;
  if (!tools::list_backend(backend, why)) {
    throw Refusal(fmt::format("listing the backend failed: {}", why));
  }
  switch (tools::load_listed(backend, id, why)) {
    case tools::LoadOutcome::not_listed:
      throw Refusal(fmt::format("collection {} is not listed by the backend", id));
    case tools::LoadOutcome::failed:
      throw Refusal(fmt::format("collection {} did not load: {}", id, why));
    case tools::LoadOutcome::loaded:
      break;
  }
  if (!backend.iq_enabled(id)) throw Refusal(fmt::format("collection {} has no IQ data", id));
}

void print_info(const TDCMetadata& m) {
  for (size_t fes = 0; fes < m.frontEndSettings.size(); ++fes) {
    const auto& settings = m.frontEndSettings[fes];
    fmt::print("time {} {:.17g} {:.17g}\n", fes, settings.timeSec.min, settings.timeSec.max);
    for (size_t ci = 0; ci < settings.channelsHz.size(); ++ci) {
      fmt::print("channel {} {} {:.17g} {:.17g}\n", fes, ci, settings.channelsHz[ci].min,
                 settings.channelsHz[ci].max);
    }
  }
  std::fflush(stdout);
}

// The processor of a --proc text: a short name or a component id.
std::unique_ptr<tolvane_plugins::IQProcIface> make_processor(const std::string& name) {
  if (name == "noop" || name == kNoopFileProcId) return std::make_unique<NoopFileProc>();
  if (name == "natural_audio" || name == kNaturalAudioProcId) {
    return std::make_unique<NaturalAudioProc>();
  }
  throw Refusal(fmt::format("unknown processor '{}' (noop, natural_audio, {} or {})", name,
                            kNoopFileProcId, kNaturalAudioProcId));
}

// Runs the processor over `in` with the overload of its sink type; the channels it gives.
IQChannels process(tolvane_plugins::IQProcIface& proc, const ExtractedIQ& in) {
  std::string error;
  IQChannels channels;
  if (proc.get_sink_type() == kSinkTypeFile) {
    FileOutput out;
    error = proc.process(in, out);
    channels = std::move(out.channels);
  } else if (proc.get_sink_type() == kSinkTypeAudio) {
    AudioOutput out;
    error = proc.process(in, out);
    channels = std::move(out.channels);
  } else {
    throw Refusal(fmt::format("processor {} gives no samples a file can hold", proc.get_id()));
  }
  if (!error.empty()) throw Refusal(fmt::format("processor {}: {}", proc.get_id(), error));
  return channels;
}

// The paths the sink wrote for `options` (after the write: its stem is the one used).
std::vector<std::string> written_paths(const FileSinkOptions& options, size_t num_channels) {
  const std::filesystem::path stem =
      std::filesystem::path(options.output_dir) / options.output_stem;
  if (options.filetype == "sigmf") {
    return {stem.string() + ".sigmf-data", stem.string() + ".sigmf-meta"};
  }
  const bool big =
      options.endian == "big" || (options.endian == "system" && machine_byte_order() == 0);
  return {fmt::format("{}.{}chan.cf32_{}", stem.string(), num_channels, big ? "be" : "le")};
}

int run(int argc, char** argv) {
  cxxopts::Options options(
      "tolvane_extract",
      "Exports the IQ of a region of a collection to raw or SigMF files.\n"
      "Exit status: 0 the region written whole; 3 written, but part of the region's IQ tiles "
      "could\n"
      "not be read (a warning says what is missing; 0 with --allow-partial); 1 an error, with a\n"
      "message (nothing written)");
  // clang-format off
  options.add_options()
    ("kind", "The backend: local or http", cxxopts::value<std::string>())
    ("where", "The local backend's data directory, or the HTTP backend's HOST:PORT",
     cxxopts::value<std::string>())
    ("id", "The collection", cxxopts::value<std::string>())
    ("time", "The region's time range T0:T1 (seconds since 1970 UTC)",
     cxxopts::value<std::string>())
    ("freq", "The region's frequency range F0:F1 (Hz)", cxxopts::value<std::string>())
    ("proc", "The processor: noop, natural_audio or a component id",
     cxxopts::value<std::string>()->default_value("noop"))
    ("filetype", "sigmf or cf32", cxxopts::value<std::string>())
    ("pattern", "The file name: auto or custom (with --stem)", cxxopts::value<std::string>())
    ("stem", "The custom file name's stem (alone: --pattern custom)", cxxopts::value<std::string>())
    ("endian", "big, little or system", cxxopts::value<std::string>())
    ("layout", "The SigMF data layout: interleaved", cxxopts::value<std::string>())
    ("output-dir", "The folder the files go to", cxxopts::value<std::string>())
    ("allow-partial", "Exit with 0, not 3, when part of the region could not be read")
    ("info", "Print the collection's IQ extent instead of exporting")
    ("https", "http: HTTPS instead of HTTP")
    ("cacert", "http: the CA certificate file", cxxopts::value<std::string>())
    ("no-hashes", "http: check no digests")
    ("local-records", "http: digests from the Engine's local record store only")
    ("h,help", "This help");
  // clang-format on
  options.parse_positional({"kind", "where", "id"});
  options.positional_help("local DATA_DIRECTORY|http HOST:PORT ID");

  cxxopts::ParseResult r;
  try {
    r = options.parse(argc, argv);
  } catch (const cxxopts::exceptions::exception& e) {
    throw Refusal(e.what());
  }
  if (r.count("help")) {
    std::cout << options.help() << "\n";
    return 0;
  }
  if (!r.unmatched().empty()) throw Refusal("unexpected argument " + r.unmatched().front());
  if (r.count("kind") == 0 || r.count("where") == 0 || r.count("id") == 0) {
    throw Refusal(
        "the backend (local DATA_DIRECTORY or http HOST:PORT) and a collection id are "
        "needed; see --help");
  }
  const bool info = r.count("info") != 0;
  tolvane_plugins::PortalBounds bounds;
  std::unique_ptr<tolvane_plugins::IQProcIface> proc;
  if (!info) {
    if (r.count("time") == 0 || r.count("freq") == 0) {
      throw Refusal("--time T0:T1 and --freq F0:F1 are needed");
    }
    const auto [t0, t1] = parse_range(r["time"].as<std::string>(), "--time");
    const auto [f0, f1] = parse_range(r["freq"].as<std::string>(), "--freq");
    bounds = tolvane_plugins::PortalBounds(t0, t1, f0, f1, 0.0, 1.0);
    proc = make_processor(r["proc"].as<std::string>());
  }

  // The settings only once the command line holds: --help and a refused command line write
  // nothing into the share directory (its fonts and settings file).
  Config::create_instance();
  const std::string id = r["id"].as<std::string>();
  std::shared_ptr<BaseBackendClient> backend = connect(r);
  load(*backend, id);
  const std::shared_ptr<TolCollection> collection = backend->get_collection(id);
  if (info) {
    print_info(*collection->metadata);
    return 0;
  }

  // The sink, set from the options before anything is assembled: a wrong option costs nothing.
  FileSink sink(collection);
  FileSinkOptions sink_options = sink.options();
  if (r.count("filetype")) sink_options.filetype = r["filetype"].as<std::string>();
  if (r.count("pattern")) sink_options.pattern = r["pattern"].as<std::string>();
  if (r.count("stem")) {
    sink_options.output_stem = r["stem"].as<std::string>();
    if (r.count("pattern") == 0) sink_options.pattern = "custom";
  }
  if (r.count("endian")) sink_options.endian = r["endian"].as<std::string>();
  if (r.count("layout")) sink_options.layout = r["layout"].as<std::string>();
  if (r.count("output-dir")) sink_options.output_dir = r["output-dir"].as<std::string>();
  if (const std::string refused = sink.set_options(sink_options); !refused.empty()) {
    throw Refusal(fmt::format("file sink: {}", refused));
  }
  if (sink_options.pattern == "custom") {
    const std::string verdict =
        validate_output_stem(sink_options.output_dir, sink_options.output_stem);
    if (verdict != "Valid") throw Refusal(fmt::format("--stem: {}", verdict));
  }

  if (!(file_export_bytes(bounds) <= static_cast<double>(kFileSinkMaxBytes))) {
    throw Refusal(kFileSinkTooLargeText);
  }

  ExtractedIQ extracted;
  IQLoss loss;
  {
    IQAssembler assembler(backend, id, "extract");
    // A channel whose tiles cannot be placed gives no slice but is still under the region.
    std::vector<IQLostPart> unreadable;
    if (assembler.compute_slices(bounds, &unreadable).empty() && unreadable.empty()) {
      throw Refusal(
          fmt::format("the region lies outside the IQ data of collection {} (see --info)", id));
    }
    assembler.request_assemble_bounds(bounds);
    if (!assembler.wait_until_settled(kAssemblyGuard)) {
      throw Refusal("the assembly did not end in time");
    }
    if (assembler.get_state() != IQAssemblyState::COMPLETE) {
      const std::string why = assembler.last_assembly().failure;
      throw Refusal(fmt::format("the assembly of the region failed: {}",
                                why.empty() ? "see the log above" : why));
    }
    loss = iq_export_loss(assembler.last_assembly());
    assembler.extract(bounds, extracted, kExtractTimeoutMs);
    if (!extracted.valid) throw Refusal("the extraction failed (see the log above)");
  }

  FileOutput out;
  out.channels = process(*proc, extracted);
  out.loss = loss;
  sink.ingest(out, bounds, proc->get_id());
  const FileSinkOptions used = sink.options();
  if (sink.ingest_status() != 2) {
    throw Refusal(fmt::format("the files could not be written to '{}': {}", used.output_dir,
                              sink.ingest_failure()));
  }
  if (!loss.text.empty()) std::cerr << "extract: warning: " << loss.text << "\n";
  for (const auto& path : written_paths(used, out.channels.size())) std::cout << path << "\n";
  std::cout.flush();
  if (!std::cout) return 1;
  return loss.text.empty() || r.count("allow-partial") != 0 ? 0 : kPartialExportStatus;
}

}  // namespace

int main(int argc, char** argv) {
  // Standard output carries the written paths: log lines go to standard error only.
  tools::log_to_stderr("EXTRACT_DEBUG");
  int status = 1;
  try {
    status = run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "extract: " << e.what() << "\n";
  }
  tools::release_public_backend();
  Config::destroy_instance();
  shutdown_loggers();
  return status;
}

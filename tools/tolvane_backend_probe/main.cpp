// A developer tool that drives a backend from the command line with the Explorer's own backend
// code: list its collections, load one, or write one chunk's bytes to standard output (to compare
// with the published file, e.g. `... chunk ID 0 0 0 0 | b3sum`). Log lines go to standard error.
//
//   tolvane_backend_probe aws list
//   tolvane_backend_probe aws load <id>
//   tolvane_backend_probe aws chunk <id> <ti> <fi> <tz> <fz>
//   tolvane_backend_probe aws iq <id> <ti> <fi> <fes> <ci>
//   tolvane_backend_probe http HOST:PORT [--https] [--cacert FILE] [--no-hashes] [--local-records]
//                         <command...>
//   tolvane_backend_probe local <data_directory> [--hashes] [--local-records] <command...>
//   tolvane_backend_probe local <data_directory> [--hashes] save-tag <file.tdt>
//   tolvane_backend_probe local <data_directory> sample-tag <id>
//   tolvane_backend_probe http|local ... walk
//
// An HTTP backend checks its collection files against the public cloud backend, so the probe
// logs that one in first (its slot) for the http kind too; a local backend does so only with
// --hashes. With --local-records the public backend in the slot is made without a login: the
// central digests come only from the Engine's local record store in the settings' share
// directory (TOLVANE_SHARE, as for the Explorer), and no cloud service is asked. save-tag reads a
// tag file and saves the tag through the local backend into its collection's tag folder (the
// collection must be listed), printing the file written; sample-tag saves a small tag with every
// image on the collection <id> the same way. walk lists, then loads every listed collection and
// reads every chunk, one line each (stable, to compare runs): "collection <id> ...", "invalid
// <id>", "tag <collection> <uuid> ...", "loaded <id> ...", "load failed <id>: ...", "tds <key>
// <BLAKE3 hex>|refused" and "iq <key> ...". The cloud endpoints come from
// AWS_ENDPOINT_URL_<SERVICE> (or AWS_ENDPOINT_URL), as for every cloud client.
// Exit status 0 on success, 1 when the backend fails, 2 for a wrong command line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "backend_session.hpp"
#include "tolvane/client/backends/aws_backend_client.hpp"
#include "tolvane/client/backends/http_authenticator.hpp"
#include "tolvane/client/backends/http_backend_client.hpp"
#include "tolvane/client/backends/local_authenticator.hpp"
#include "tolvane/client/backends/local_backend_client.hpp"
#include "tolvane/client/backends/tag.hpp"
#include "tolvane/client/backends/tol_backend.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/config.hpp"

using namespace tolvane;

namespace {

constexpr const char* kUsage =
    "usage: tolvane_backend_probe aws list\n"
    "       tolvane_backend_probe aws load <id>\n"
    "       tolvane_backend_probe aws chunk <id> <ti> <fi> <tz> <fz>\n"
    "       tolvane_backend_probe aws iq <id> <ti> <fi> <fes> <ci>\n"
    "       tolvane_backend_probe http HOST:PORT [--https] [--cacert FILE] [--no-hashes]\n"
    "                             [--local-records] list|load|chunk|iq ...|walk\n"
    "       tolvane_backend_probe local <data_directory> [--hashes] [--local-records]\n"
    "                             list|load|chunk|iq ...|walk|save-tag <file.tdt>|sample-tag "
    "<id>\n";

int usage() {
  std::cerr << kUsage;
  return 2;
}

bool parse_int(const char* text, int64_t& out) {
  char* end = nullptr;
  out = std::strtoll(text, &end, 10);
  return end != text && *end == '\0';
}

// Set by --local-records: the public backend is made without a login and answers central digests
// from the local record store only; the settings are loaded for its share directory.
bool local_records_only = false;

std::shared_ptr<AwsBackendClient> connect() {
  if (local_records_only) Config::create_instance();
  try {
    return tools::connect_public(local_records_only);
  } catch (const std::runtime_error&) {
    std::cerr << "probe: login failed\n";
    return nullptr;
  }
}

bool list(BaseBackendClient& backend) {
  std::string error;
  if (tools::list_backend(backend, error)) return true;
  std::cerr << "probe: " << error << "\n";
  return false;
}

bool load(BaseBackendClient& backend, const std::string& id) {
  if (!list(backend)) return false;
  std::string why;
  switch (tools::load_listed(backend, id, why)) {
    case tools::LoadOutcome::loaded:
      return true;
    case tools::LoadOutcome::not_listed:
      std::cerr << "probe: collection " << id << " is not listed\n";
      return false;
    case tools::LoadOutcome::failed:
      std::cerr << "probe: " << why << "\n";
      return false;
  }
  return false;
}

bool write_out(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) {
    std::cerr << "probe: no data\n";
    return false;
  }
  return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() &&
         std::fflush(stdout) == 0;
}

// The HTTP backend of the command line's address and options (removed from `args`), with the
// public backend in the slot; nullptr after a message.
std::shared_ptr<BaseBackendClient> connect_http(std::vector<std::string>& args) {
  const std::string address = args[1];
  const auto colon = address.rfind(':');
  int64_t port = 0;
  if (colon == std::string::npos || !parse_int(address.c_str() + colon + 1, port) || port < 1 ||
      port > 65535) {
    std::cerr << "probe: HOST:PORT expected, not " << address << "\n";
    return nullptr;
  }
  bool https = false, hashes = true;
  std::string cacert;
  size_t i = 2;
  for (; i < args.size() && args[i].rfind("--", 0) == 0; ++i) {
    if (args[i] == "--https") {
      https = true;
    } else if (args[i] == "--no-hashes") {
      hashes = false;
    } else if (args[i] == "--local-records") {
      local_records_only = true;
    } else if (args[i] == "--cacert" && i + 1 < args.size()) {
      cacert = args[++i];
    } else {
      std::cerr << "probe: unknown option " << args[i] << "\n";
      return nullptr;
    }
  }
  args.erase(args.begin() + 1, args.begin() + static_cast<std::ptrdiff_t>(i));
  auto tol = connect();
  if (!tol) return nullptr;
  {
    std::lock_guard lock(tol_backend_mutex);
    tol_backend = tol;
  }
  const HttpBackendConfig config(https, address.substr(0, colon), static_cast<int32_t>(port),
                                 cacert, hashes, 30000);
  return std::make_shared<HttpBackendClient>(std::make_shared<HttpAuthenticator>(config.address),
                                             config);
}

// The local backend over the command line's data directory (its options removed from `args`),
// with the public backend in the slot when hashes are checked; nullptr after a message.
std::shared_ptr<BaseBackendClient> connect_local(std::vector<std::string>& args) {
  const std::string directory = args[1];
  bool hashes = false;
  size_t i = 2;
  for (; i < args.size() && args[i].rfind("--", 0) == 0; ++i) {
    if (args[i] == "--hashes") {
      hashes = true;
    } else if (args[i] == "--local-records") {
      local_records_only = true;
    } else {
      std::cerr << "probe: unknown option " << args[i] << "\n";
      return nullptr;
    }
  }
  args.erase(args.begin() + 1, args.begin() + static_cast<std::ptrdiff_t>(i));
  if (hashes) {
    auto tol = connect();
    if (!tol) return nullptr;
    std::lock_guard lock(tol_backend_mutex);
    tol_backend = tol;
  }
  const LocalBackendConfig config("probe", directory, hashes);
  return std::make_shared<LocalBackendClient>(std::make_shared<LocalAuthenticator>(config.name),
                                              config);
}

// Saves the tag of a tag file through the local backend; prints the file it wrote.
int save_tag(LocalBackendClient& backend, const std::string& file) {
  // With its images: the saved file keeps the power image and masks, not only the thumbnail.
  auto tag = load_tag_file(file, true, nullptr, get_logger("Client"));
  if (!tag) return 1;
  if (!list(backend)) return 1;
  if (!backend.save_tag(tag)) {
    std::cerr << "probe: the tag was not saved\n";
    return 1;
  }
  std::cout << tdt_path(backend.get_root(), tag->collect_id, *tag) << "\n";
  return 0;
}

// A text on one line: line ends become spaces.
std::string one_line(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// Saves a small tag with a thumbnail, power image and masks on the collection `id` through the
// local backend; prints the file it wrote.
int sample_tag(LocalBackendClient& backend, const std::string& id) {
  if (!list(backend)) return 1;
  auto tag = std::make_shared<Tag>("5a3c0e1d-0000-4000-8000-00000000beef", "probe", id,
                                   tolvane_plugins::PortalBounds(1.0, 2.0, 3.0, 4.0, 5.0, 6.0), 1,
                                   2, "probe", "a sample tag", 1700000000000);
  tag->power_image = cv::Mat(24, 32, CV_32F, cv::Scalar(-20.0));
  tag->power_image(cv::Rect(8, 6, 12, 10)) = cv::Scalar(15.0);
  tag->data_mask = cv::Mat(24, 32, CV_8U, cv::Scalar(255));
  tag->candidate_mask = cv::Mat(24, 32, CV_8U, cv::Scalar(0));
  tag->candidate_mask(cv::Rect(8, 6, 12, 10)) = cv::Scalar(255);
  tag->thumbnail = cv::Mat(16, 16, CV_8UC4, cv::Scalar(40, 80, 160, 255));
  tag->up_votes = 3;
  tag->down_votes = 1;
  if (!backend.save_tag(tag)) {
    std::cerr << "probe: the tag was not saved\n";
    return 1;
  }
  std::cout << tdt_path(backend.get_root(), id, *tag) << "\n";
  return 0;
}

// The BLAKE3 hex of a chunk, or "refused" for the empty answer of a failed read.
std::string chunk_text(const std::vector<uint8_t>& bytes) {
  return bytes.empty() ? std::string("refused") : crypto::blake3_hex(bytes.data(), bytes.size());
}

// Lists, then loads every listed collection and reads each of its chunks, a line for each (see
// the top of the file). A failed load or chunk is a line too; only a failed listing fails.
int walk(BaseBackendClient& backend) {
  if (!list(backend)) return 1;
  const CollectionMap collections = backend.get_tdcs();
  for (const auto& [id, collection] : collections) {
    std::cout << "collection " << id << "  " << one_line(collection->describe()) << "\n";
  }
  for (const auto& name : backend.get_invalid_tdcs()) std::cout << "invalid " << name << "\n";
  for (const auto& [cid, tags] : backend.get_all_tags()) {
    for (const auto& [uuid, tag] : tags) {
      std::cout << "tag " << cid << " " << one_line(uuid) << " " << one_line(tag->collect_id)
                << " '" << one_line(tag->description) << "' thumbnail " << tag->thumbnail.cols
                << "x" << tag->thumbnail.rows << " votes " << tag->up_votes << " "
                << tag->down_votes << "\n";
    }
  }
  std::vector<uint8_t> bytes;
  for (const auto& [id, collection] : collections) {
    std::string why;
    const tools::LoadOutcome outcome = tools::load_listed(backend, id, why);
    if (outcome == tools::LoadOutcome::not_listed) {
      std::cout << "load failed " << id << ": not listed\n";
      continue;
    }
    if (outcome == tools::LoadOutcome::failed) {
      std::cout << "load failed " << id << ": " << one_line(why) << "\n";
      continue;
    }
    const auto tdm = backend.get_tdm(id);
    const bool iq = backend.iq_enabled(id);
    std::cout << "loaded " << id << " " << tdm->size() << " power chunks";
    if (iq) std::cout << ", " << backend.get_iqm(id)->size() << " IQ chunks";
    std::cout << "\n";
    for (const auto& entry : *tdm) {
      backend.get_tds(id, entry, bytes);
      std::cout << "tds " << id << " " << entry->key_string() << " " << chunk_text(bytes) << "\n";
    }
    if (!iq) continue;
    for (const auto& entry : *backend.get_iqm(id)) {
      backend.get_iq(id, entry, bytes);
      std::cout << "iq " << id << " " << entry->key_string() << " " << chunk_text(bytes) << "\n";
    }
  }
  return std::cout.flush() ? 0 : 1;
}

int run(std::vector<std::string> args) {
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    std::cout << kUsage;
    return 0;
  }
  if (args.size() < 2 || (args[0] != "aws" && args[0] != "http" && args[0] != "local")) {
    return usage();
  }
  std::shared_ptr<BaseBackendClient> http;
  if (args[0] == "http" || args[0] == "local") {
    http = args[0] == "http" ? connect_http(args) : connect_local(args);
    if (!http) return 1;
    if (args.size() < 2) return usage();
  }
  if (args[0] == "local" && args[1] == "save-tag") {
    if (args.size() != 3) return usage();
    return save_tag(static_cast<LocalBackendClient&>(*http), args[2]);
  }
  if (args[0] == "local" && args[1] == "sample-tag") {
    if (args.size() != 3) return usage();
    return sample_tag(static_cast<LocalBackendClient&>(*http), args[2]);
  }
  if (args[1] == "walk") {
    if (args.size() != 2 || !http) return usage();
    return walk(*http);
  }
  const std::string& command = args[1];
  int64_t key[4] = {0, 0, 0, 0};
  if (command == "list") {
    if (args.size() != 2) return usage();
  } else if (command == "load") {
    if (args.size() != 3) return usage();
  } else if (command == "chunk" || command == "iq") {
    if (args.size() != 7) return usage();
    for (int i = 0; i < 4; ++i) {
      if (!parse_int(args[3 + i].c_str(), key[i])) return usage();
    }
  } else {
    return usage();
  }

  std::shared_ptr<BaseBackendClient> backend = http;
  if (!backend) backend = connect();
  if (!backend) return 1;
  if (command == "list") {
    if (!list(*backend)) return 1;
    for (const auto& [id, collection] : backend->get_tdcs()) {
      std::string line = collection->describe();
      if (!line.empty() && line.back() == '\n') line.pop_back();
      for (char& c : line) {
        if (c == '\n') c = ' ';
      }
      std::cout << id << "  " << line << "\n";
    }
    for (const auto& name : backend->get_invalid_tdcs()) {
      std::cerr << "probe: invalid " << name << "\n";
    }
    return 0;
  }
  const std::string& id = args[2];
  if (!load(*backend, id)) return 1;
  if (command == "load") {
    const auto tdm = backend->get_tdm(id);
    std::cout << id << ": " << tdm->size() << " power chunks";
    if (backend->iq_enabled(id)) std::cout << ", " << backend->get_iqm(id)->size() << " IQ chunks";
    std::cout << "\n";
    return 0;
  }
  std::vector<uint8_t> bytes;
  if (command == "chunk") {
    const auto tdm = backend->get_tdm(id);
    const auto it = tdm->find(std::make_shared<TolMetadatum>(key[0], key[1], key[2], key[3]));
    if (it == tdm->end()) {
      std::cerr << "probe: no such power chunk\n";
      return 1;
    }
    backend->get_tds(id, *it, bytes);
  } else {
    if (!backend->iq_enabled(id)) {
      std::cerr << "probe: the collection has no IQ data\n";
      return 1;
    }
    const auto iqm = backend->get_iqm(id);
    const auto it = iqm->find(std::make_shared<IQMetadatum>(key[0], key[1], key[2], key[3]));
    if (it == iqm->end()) {
      std::cerr << "probe: no such IQ chunk\n";
      return 1;
    }
    backend->get_iq(id, *it, bytes);
  }
  return write_out(bytes) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Standard output carries chunk bytes: log lines go to standard error only, those of the
  // default logger (the settings' checks) too.
  tools::log_to_stderr("PROBE_DEBUG");
  int status = 2;
  try {
    status = run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "probe: " << e.what() << "\n";
    status = 1;
  }
  tools::release_public_backend();
  if (local_records_only) Config::destroy_instance();
  shutdown_loggers();
  return status;
}

// iq_proc_bench: what the IQ processing handler adds to a region's road from request to output.
// For Noop (a SigMF recording through the file sink) and Natural Audio (the audio sink), over two
// region sizes, it prints p50 / p95 in milliseconds of
//   handler  request_proc -> state 2 (succeeded), through the request and processing threads;
//   direct   the same assemble (waited for on the assembler), extract, process and ingest called
//            one after the other on this thread, with their split;
//   added    handler - direct of the same run index (the aim: at most 150 ms, one 100 ms poll of
//            the assembly and a wake-up);
// each over `runs` regions shifted in time, so that every request is a new one for both paths.
// Then, with every IQ chunk fetch slowed to 200 ms (a fake backend forwarding to the local one):
//   cancel   request_stop during the assembly -> state 3 (aim: p95 at most 150 ms), and -> the
//            run's thread ended;
//   destroy  the handler's destructor during the assembly (aim: under 1 s).
// Times are wall-clock; run it on an otherwise idle machine (taskset to reserved cores).
//
// Usage: iq_proc_bench <data_directory> [--smoke]. The data directory holds a collection with IQ
// tiles in its "public" folder (the tests' stage_collection fixture makes one; for the full run,
// a 1 s, 4-channel recording from tools/make_guppi staged by tools/tolvane_stages --iq). --smoke
// (what ctest runs) does three runs of each.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "series.hpp"
#include "support/fake_backend.hpp"
#include "tolvane/client/backends/explorer_loggers.hpp"
#include "tolvane/client/backends/local_authenticator.hpp"
#include "tolvane/client/backends/local_backend_client.hpp"
#include "tolvane/client/frontend/iq/iq_proc_handler.hpp"
#include "tolvane/client/frontend/iq/natural_audio_proc.hpp"
#include "tolvane/client/frontend/iq/noop_file_proc.hpp"
#include "tolvane/client/frontend/iq_assembler.hpp"
#include "tolvane/client/frontend/overlay_protocol.hpp"
#include "tolvane/common/collection/tol_collection.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/random_id.hpp"
#include "tolvane/common/settings/config.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvane;
using tolvane_plugins::PortalBounds;
using Clock = std::chrono::steady_clock;
using Progress = IQProcHandler::Progress;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

using tolvane::bench::Series;

void print(const char* what, const Series& s) {
  std::printf("  %-28s p50 %8.1f  p95 %8.1f ms\n", what, s.at(0.5), s.at(0.95));
}

std::string find_collection(const fs::path& pub) {
  for (const auto& entry : fs::directory_iterator(pub)) {
    if (entry.path().extension() == ".tdc") return entry.path().stem().string();
  }
  throw std::runtime_error("no collection in " + pub.string());
}

// Run `i` of a region of `seconds` x `hz` centred on the first setting's second channel (its
// first tone lies 22.9 kHz above the centre), from a tenth into the recording, shifted in time by
// 0.1 ms per run: never contained in the region before, so every run assembles anew.
PortalBounds region(const TDCMetadata& m, double seconds, double hz, int i) {
  const auto& fes = m.frontEndSettings.at(0);
  const auto& channel = fes.channelsHz.at(std::min<size_t>(1, fes.channelsHz.size() - 1));
  const double centre = (channel.min + channel.max) * 0.5;
  const double t0 = fes.timeSec.min + (fes.timeSec.max - fes.timeSec.min) * 0.1 + i * 1e-4;
  return PortalBounds(t0, t0 + seconds, centre - hz / 2, centre + hz / 2, m.bounds.power_min,
                      m.bounds.power_max);
}

bool wait_runs_ended(const IQProcHandler& h, uint64_t n) {
  return h.wait_for([n](const Progress& p) { return p.runs_ended >= n; }, std::chrono::seconds(60));
}

struct Method {
  const char* name;
  const char* id;
};

// --- Handler against direct calls ---

int compare_paths(const std::shared_ptr<LocalBackendClient>& backend, const std::string& id,
                  int runs) {
  const auto collection = backend->get_collection(id);
  const TDCMetadata& m = *collection->metadata;
  const double span = m.frontEndSettings.at(0).timeSec.max - m.frontEndSettings.at(0).timeSec.min;
  const std::vector<std::pair<double, double>> sizes = {{std::min(0.05, span * 0.3), 100e3},
                                                        {std::min(0.2, span * 0.5), 400e3}};
  const Method methods[] = {{"Noop (SigMF)", kNoopFileProcId},
                            {"Natural Audio", kNaturalAudioProcId}};
  const fs::path share = Config::share_path();
  int failures = 0;

  IQProcHandler handler(backend, collection);
  handler.reload_config();
  auto assembler = std::make_shared<IQAssembler>(backend, id, "direct");
  auto noop = std::make_shared<NoopFileProc>();
  auto audio = std::make_shared<NaturalAudioProc>();
  noop->init();
  audio->init();
  FileSink file_sink(collection);
  AudioSink audio_sink;
  file_sink.reload_config(component_settings_path(share, ComponentKind::iq_sink, kFileSinkId));
  audio_sink.reload_config(component_settings_path(share, ComponentKind::iq_sink, kAudioSinkId));

  int run_offset = 0;
  for (const auto& [seconds, hz] : sizes) {
    for (const Method& method : methods) {
      Series via_handler, direct, added, assemble, extract, process, ingest;
      for (int i = 0; i < runs; ++i) {
        // Different shifts for the two paths, so neither finds the other's region assembled.
        const PortalBounds hb = region(m, seconds, hz, run_offset + 2 * i);
        const PortalBounds db = region(m, seconds, hz, run_offset + 2 * i + 1);

        const uint64_t before = handler.progress().runs_ended;
        auto t = Clock::now();
        handler.request_proc(hb, method.id);
        if (!wait_runs_ended(handler, before + 1)) ++failures;
        const double h_ms = ms_since(t);
        if (const auto p = handler.progress(); p.state != IQProcHandler::kSucceeded) {
          std::fprintf(stderr, "handler run failed: %s\n", p.status_text.c_str());
          ++failures;
        }

        ExtractedIQ extracted;
        t = Clock::now();
        assembler->request_assemble_bounds(db);
        assembler->wait_until_settled(std::chrono::seconds(60));
        const double a_ms = ms_since(t);
        auto t1 = Clock::now();
        assembler->extract(db, extracted, IQProcHandler::kExtractTimeoutMs);
        const double e_ms = ms_since(t1);
        if (!extracted.valid) {
          std::fprintf(stderr, "direct extraction failed\n");
          ++failures;
        }
        t1 = Clock::now();
        std::string error;
        if (method.id == std::string(kNoopFileProcId)) {
          FileOutput out;
          error = noop->process(extracted, out);
          const double p_ms = ms_since(t1);
          t1 = Clock::now();
          file_sink.ingest(out, db, method.id);
          process.add(p_ms);
        } else {
          AudioOutput out;
          error = audio->process(extracted, out);
          const double p_ms = ms_since(t1);
          t1 = Clock::now();
          audio_sink.ingest(out, extracted);
          process.add(p_ms);
        }
        if (!error.empty()) ++failures;
        const double i_ms = ms_since(t1);
        const double d_ms = ms_since(t);

        via_handler.add(h_ms);
        direct.add(d_ms);
        added.add(h_ms - d_ms);
        assemble.add(a_ms);
        extract.add(e_ms);
        ingest.add(i_ms);
      }
      run_offset += 2 * runs;
      std::printf("%s, %.0f ms x %.0f kHz, %d runs\n", method.name, seconds * 1e3, hz / 1e3, runs);
      print("handler (request -> 2)", via_handler);
      print("direct", direct);
      print("  assemble", assemble);
      print("  extract", extract);
      print("  process", process);
      print("  ingest", ingest);
      print("added by the handler", added);
    }
  }
  assembler->request_stop();
  assembler->join();
  return failures;
}

// --- Cancel and teardown during a slowed assembly ---

// Counts the IQ fetches that arrived and slows each by `delay`.
class SlowFetches {
 public:
  explicit SlowFetches(std::chrono::milliseconds delay) : delay_(delay) {}
  void pass() {
    {
      std::lock_guard lock(mutex_);
      ++arrived_;
    }
    cv_.notify_all();
    std::this_thread::sleep_for(delay_);
  }
  bool wait_arrived(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return arrived_ >= n; });
  }
  int arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

 private:
  std::chrono::milliseconds delay_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int arrived_ = 0;
};

int cancel_and_destroy(const std::shared_ptr<LocalBackendClient>& local, const std::string& id,
                       int runs) {
  auto slow = std::make_shared<SlowFetches>(std::chrono::milliseconds(200));
  auto fake = testing::FakeBackend::create_forwarding(local);
  fake->set_call_hook([slow](testing::FakeBackend::Call call, const std::string&) {
    if (call == testing::FakeBackend::Call::GET_IQ) slow->pass();
  });
  fake->query_tdcs();
  fake->wait_for_query();
  const auto collection = local->get_collection(id);
  const TDCMetadata& m = *collection->metadata;
  if (!fake->load_collection(std::make_shared<CollectionROI>(id, m.bounds))) return 1;
  fake->wait_for_load();
  const double span = m.frontEndSettings.at(0).timeSec.max - m.frontEndSettings.at(0).timeSec.min;
  int failures = 0;

  Series to_state, to_end, destroy;
  for (int i = 0; i < runs; ++i) {
    // A handler per run: the abandoned assembly's remaining fetches stay with its assembler.
    {
      IQProcHandler h(fake, collection);
      const int arrived = slow->arrived();
      h.request_proc(region(m, std::min(0.2, span * 0.5), 400e3, i), kNoopFileProcId);
      if (!slow->wait_arrived(arrived + 1)) ++failures;
      const auto t = Clock::now();
      h.request_stop();
      h.wait_for([](const Progress& p) { return p.state == IQProcHandler::kFailed; },
                 std::chrono::seconds(60));
      to_state.add(ms_since(t));
      if (!wait_runs_ended(h, 1)) ++failures;
      to_end.add(ms_since(t));
      if (h.progress().status_text != IQProcHandler::kStoppingText) ++failures;
    }
    auto h = std::make_unique<IQProcHandler>(fake, collection);
    const int arrived = slow->arrived();
    h->request_proc(region(m, std::min(0.2, span * 0.5), 400e3, i + runs), kNoopFileProcId);
    if (!slow->wait_arrived(arrived + 1)) ++failures;
    const auto t = Clock::now();
    h.reset();
    destroy.add(ms_since(t));
  }
  std::printf("Slowed assembly (200 ms per IQ chunk), %d runs\n", runs);
  print("cancel -> state 3", to_state);
  print("cancel -> run ended", to_end);
  print("destroy during assembly", destroy);
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: iq_proc_bench <data_directory> [--smoke]\n");
    return 2;
  }
  const bool smoke = argc > 2 && std::strcmp(argv[2], "--smoke") == 0;
  const int runs = smoke ? 3 : 20;
  register_explorer_loggers();
  create_loggers();
  set_sink_level(0, spdlog::level::off);
  // No sound card needed: the audio sink plays into SDL's dummy driver unless one is chosen.
  setenv("SDL_AUDIODRIVER",
         std::getenv("SDL_AUDIODRIVER") ? std::getenv("SDL_AUDIODRIVER") : "dummy", 1);

  // A share directory of its own for the settings and the file sink's recordings.
  const fs::path share = fs::temp_directory_path() / ("iq_proc_bench-" + generate_uuid());
  fs::create_directories(share);
  setenv("TOLVANE_SHARE", share.c_str(), 1);
  int failures = 1;
  try {
    Config::create_instance();
    const fs::path data = fs::absolute(argv[1]);
    const std::string id = find_collection(data / "public");
    LocalBackendConfig config("bench", data.string(), false);
    auto backend =
        std::make_shared<LocalBackendClient>(std::make_shared<LocalAuthenticator>("bench"), config);
    backend->query_tdcs();
    backend->join_query_worker();
    if (!backend->load_collection(std::make_shared<CollectionROI>(id, PortalBounds()))) {
      throw std::runtime_error("collection not listed: " + backend->get_query_error());
    }
    backend->join_load_collection_worker();
    if (backend->get_load_status() != BackendStatus::FINISHED) {
      throw std::runtime_error("the collection did not load");
    }
    failures = compare_paths(backend, id, runs) + cancel_and_destroy(backend, id, runs);
    if (failures > 0) std::printf("FAILURES: %d\n", failures);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "iq_proc_bench: %s\n", e.what());
  }
  Config::destroy_instance();
  std::error_code ec;
  fs::remove_all(share, ec);
  shutdown_loggers();
  return failures == 0 ? 0 : 1;
}

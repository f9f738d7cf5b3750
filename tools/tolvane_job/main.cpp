// tolvane_job: runs one Engine job without the window through the catalogue, as the window
// would: the settings' catalogue query (or a given list), the archive object selected, its
// recordings added to the next collection by the window's neighbour rule (those it keeps out are
// named on standard error) and the start button's rule, the processing parameters as
// flags, the mode from the settings (local resources only, or an anonymous login first). Prints
// the job's state, stage and progress each second; SIGINT or SIGTERM asks the job to stop. A
// developer tool (not installed), with test hooks.
//
// Exit status (kExitStatusHelp, printed by --help): 0 when the job completed; 1 when it cannot
// start (the reason on standard error; among them recordings named by --files that the neighbour
// rule would leave out); 2 for a usage error; 9 when the job completed but stage 1 dropped blocks
// of the recordings (their data is not in the collection; the job's note on standard error);
// otherwise the final job state's value (3 FAILED, 4 STOPPED, ...), with the job's error text on
// standard error.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <cxxopts.hpp>

#include "tolvane/common/hook_points.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/server/engine/engine.hpp"
#include "tolvane/server/engine/job_launch.hpp"
#include "tolvane/server/job/collection_preparation.hpp"
#include "tolvane/server/job/oda_file_list.hpp"
#include "tolvane/server/tol_central.hpp"

namespace {

using namespace tolvane;

volatile std::sig_atomic_t g_stop_signal = 0;

void on_stop_signal(int signal) { g_stop_signal = signal; }

// Signals raised by the job thread itself at the Nth hit of a named point ("point:N" for
// SIGKILL, "point:N:TERM" or "point:N:INT" for a stop signal), so a test interrupts the job at
// a moment that is certain to lie inside it, however fast the machine is. After raising a stop
// signal the job thread is held at the point until the watch loop has passed the stop on to the
// Engine: the job cannot finish in between.
class SignalHooks {
 public:
  void add(const std::string& request, bool signal_named) {
    std::string point = request;
    int signal = SIGKILL;
    if (signal_named) {
      const auto colon = point.rfind(':');
      if (colon == std::string::npos) {
        throw cxxopts::exceptions::exception("--signal-at wants point:N:SIGNAL");
      }
      const std::string name = point.substr(colon + 1);
      point.resize(colon);
      if (name == "TERM") {
        signal = SIGTERM;
      } else if (name == "INT") {
        signal = SIGINT;
      } else if (name == "KILL") {
        signal = SIGKILL;
      } else {
        throw cxxopts::exceptions::exception("--signal-at knows TERM, INT and KILL, not " + name);
      }
    }
    const auto colon = point.rfind(':');
    if (colon == std::string::npos || colon == 0) {
      throw cxxopts::exceptions::exception("--kill-at and --signal-at want point:N");
    }
    const uint64_t n = std::stoull(point.substr(colon + 1));
    if (n == 0) throw cxxopts::exceptions::exception("hits are counted from 1");
    arms_[point.substr(0, colon)] = {n, signal};
  }

  void install() {
    if (arms_.empty()) return;
    std::vector<std::string> points;
    for (const auto& [point, arm] : arms_) points.push_back(point);
    hook_points::install([this](std::string_view point) { on_hit(std::string(point)); }, points);
  }

  // Called by the watch loop once the stop asked for by a signal has reached the Engine.
  void stop_passed_on() {
    {
      std::lock_guard lock(mutex_);
      stop_passed_on_ = true;
    }
    cv_.notify_all();
  }

 private:
  struct Arm {
    uint64_t hit = 0;
    int signal = SIGKILL;
  };

  void on_hit(const std::string& point) {
    const Arm& arm = arms_.at(point);
    if (++hits_[point] != arm.hit) return;
    std::cerr << fmt::format("tolvane_job: signal {} at {} (hit {})\n", arm.signal, point,
                             hits_[point]);
    std::raise(arm.signal);
    // Only a stop signal returns here. The time-out guards against a hang of the watch loop.
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::minutes(5), [this] { return stop_passed_on_; })) {
      std::cerr << "tolvane_job: the stop never reached the Engine\n";
      std::_Exit(5);
    }
  }

  std::map<std::string, Arm> arms_;
  std::map<std::string, uint64_t> hits_;  // the job thread's alone
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_passed_on_ = false;
};

bool final_state(JobState state) {
  return state != JobState::NOT_STARTED && state != JobState::RUNNING && state != JobState::IDLE;
}

std::string progress_text(EngineProgress& p, EngineStage stage) {
  switch (stage) {
    case EngineStage::DOWNLOAD: {
      std::lock_guard lock(p.download.mutex);
      return fmt::format("{} of {} files", p.download.results.size(), p.download.file_count.load());
    }
    case EngineStage::PREP:
      return fmt::format("file {}", p.prep.files_done.load());
    case EngineStage::ONE: {
      const double total = p.prep.total.load();
      return fmt::format("{:.1f}%",
                         total > 0 ? 100.0 * p.stage1.progress.progress.load() / total : 0.0);
    }
    case EngineStage::TWO:
      return fmt::format("{:.1f}%", p.stage2.progress.progress.load());
    case EngineStage::THREE:
      return fmt::format("{:.1f}%", p.stage3.progress.progress.load());
    case EngineStage::FINALIZE:
      return fmt::format("file {} of {}", p.finalize.files_done.load(),
                         p.finalize.files_total.load());
    default:
      return "";
  }
}

// The recordings of the selected object in the catalogue: those named (each must exist), or all.
std::vector<std::shared_ptr<OpenDataArchiveFile>> catalogue_files(
    TolCentral& central, const std::string& object, const std::vector<std::string>& names) {
  std::vector<std::shared_ptr<OpenDataArchiveFile>> files;
  std::lock_guard lock(central.selection_mutex);
  const std::set<std::string> named(names.begin(), names.end());
  std::set<std::string> wanted = named;  // the names not found yet
  for (const auto& file : *central.selected_object->files) {
    const std::string name = link_file_name(file->download_link);
    // Membership in the names given, not in those still missing: once the last named file is
    // found, the object's later files must not slip in.
    if (!named.empty() && named.count(name) == 0) continue;
    wanted.erase(name);
    files.push_back(file);
  }
  if (!wanted.empty()) {
    throw std::runtime_error(
        fmt::format("The archive list has no file {} of object {}", *wanted.begin(), object));
  }
  return files;
}

// A completed job whose stage 1 dropped blocks: above every job state's value.
constexpr int kExitDroppedBlocks = 9;
static_assert(kExitDroppedBlocks > static_cast<int>(JobState::LOW_DISK_SPACE));

constexpr const char* kExitStatusHelp =
    "Exit status:\n"
    "  0  the job completed\n"
    "  1  the job cannot start (the reason on standard error), also when the neighbour rule\n"
    "     would leave out recordings named by --files (unless --allow-left-out)\n"
    "  2  usage error\n"
    "  3+ the job's final state (3 FAILED, 4 STOPPED, ...), its error on standard error\n"
    "  9  the job completed, but stage 1 dropped blocks that start before the end of the data\n"
    "     before them: their data is not in the collection (the note on standard error)\n";

EngineStage stage_by_name(const std::string& name) {
  for (int s = 0; s <= static_cast<int>(EngineStage::FINALIZE); ++s) {
    if (stage_name(static_cast<EngineStage>(s)) == name) return static_cast<EngineStage>(s);
  }
  throw cxxopts::exceptions::exception("--stop-at-stage wants a stage name (ONE, TWO, ...)");
}

}  // namespace

int main(int argc, char** argv) {
  cxxopts::Options options("tolvane_job", "Runs one Engine job headless");
  // clang-format off
  options.add_options()
    ("h,help", "Print help")
    ("object", "The archive object whose recordings to process", cxxopts::value<std::string>())
    ("files", "Recording file names, comma-separated (default: all of the object's, of which "
              "those the neighbour rule keeps out are left out); a named one that the rule keeps "
              "out stops the job before it starts (exit 1) unless --allow-left-out",
     cxxopts::value<std::vector<std::string>>())
    ("allow-left-out", "Run without the recordings named by --files that the neighbour rule "
                       "keeps out (each named on standard error)")
    ("bin-size", "Desired FFT bin width in Hz", cxxopts::value<float>()->default_value("10"))
    ("iq", "Raw data processing: also write IQ tiles (default: the settings' iq_default)",
     cxxopts::value<bool>()->implicit_value("true"))
    ("swap-iq", "Exchange I and Q of every sample")
    ("inv-chan-order", "The channels are in inverted frequency order")
    ("download-only", "End the job after the download")
    ("force-clean", "Delete the collection's earlier files first")
    ("limit-ffts", "Most FFT rows to process (0: no limit)",
     cxxopts::value<uint64_t>()->default_value("0"))
    ("list", "The archive list (default: oda_files_valid.fb in the share directory)",
     cxxopts::value<std::string>())
    ("data-server-domain", "Test: the data servers' domain text", cxxopts::value<std::string>())
    ("heartbeat-ms", "Test: the download heartbeat's period", cxxopts::value<int64_t>())
    ("monitor-tick-ms", "Test: the disk-space monitor's wake-up period", cxxopts::value<int64_t>())
    ("stop-at-stage", "Test: request a stop when the job enters this stage",
     cxxopts::value<std::string>())
    ("kill-at", "Test: SIGKILL at the Nth hit of a named point (point:N, repeatable)",
     cxxopts::value<std::vector<std::string>>())
    ("signal-at", "Test: raise a signal at the Nth hit of a named point (point:N:TERM|INT|KILL, "
     "repeatable); a stop signal holds the job there until the stop reaches it",
     cxxopts::value<std::vector<std::string>>());
  // clang-format on
  options.parse_positional({"object"});
  options.positional_help("OBJECT");

  EngineOptions engine_options;
  JobParams params(false);
  std::string object;
  std::vector<std::string> names;
  std::string list_path;
  SignalHooks signals;
  std::optional<EngineStage> stop_at;
  bool iq_given = false;
  bool allow_left_out = false;
  try {
    const auto r = options.parse(argc, argv);
    if (r.count("help") > 0) {
      std::cout << options.help() << "\n" << kExitStatusHelp << std::flush;
      return 0;
    }
    if (r.count("object") == 0) throw cxxopts::exceptions::exception("an OBJECT is needed");
    if (!r.unmatched().empty()) {
      throw cxxopts::exceptions::exception("unexpected argument " + r.unmatched().front());
    }
    object = r["object"].as<std::string>();
    if (r.count("files") > 0) names = r["files"].as<std::vector<std::string>>();
    // "a, b" names "a" and "b": the option splits at the commas only, and no file name of the
    // archive begins or ends with a blank.
    for (std::string& name : names) {
      const size_t first = name.find_first_not_of(" \t");
      name = first == std::string::npos
                 ? ""
                 : name.substr(first, name.find_last_not_of(" \t") - first + 1);
    }
    allow_left_out = r.count("allow-left-out") > 0;
    params.desired_bin_size = r["bin-size"].as<float>();
    if (r.count("iq") > 0) {
      params.enable_iq = r["iq"].as<bool>();
      iq_given = true;
    }
    params.swap_iq = r.count("swap-iq") > 0;
    params.inv_chan_order = r.count("inv-chan-order") > 0;
    params.download_only = r.count("download-only") > 0;
    params.force_clean = r.count("force-clean") > 0;
    params.limit_num_ffts = r["limit-ffts"].as<uint64_t>();
    if (r.count("list") > 0) list_path = r["list"].as<std::string>();
    if (r.count("data-server-domain") > 0) {
      engine_options.data_server_domain = r["data-server-domain"].as<std::string>();
    }
    if (r.count("heartbeat-ms") > 0) {
      engine_options.heartbeat_period = std::chrono::milliseconds(r["heartbeat-ms"].as<int64_t>());
    }
    if (r.count("monitor-tick-ms") > 0) {
      engine_options.monitor_tick = std::chrono::milliseconds(r["monitor-tick-ms"].as<int64_t>());
    }
    if (r.count("stop-at-stage") > 0) stop_at = stage_by_name(r["stop-at-stage"].as<std::string>());
    if (r.count("kill-at") > 0) {
      for (const auto& k : r["kill-at"].as<std::vector<std::string>>()) signals.add(k, false);
    }
    if (r.count("signal-at") > 0) {
      for (const auto& k : r["signal-at"].as<std::vector<std::string>>()) signals.add(k, true);
    }
  } catch (const std::exception& e) {
    std::cerr << "tolvane_job: " << e.what() << "\n" << options.help() << std::endl;
    return 2;
  }

  register_engine_loggers();
  create_loggers();
  std::unique_ptr<TolCentral> central;
  // The stage hook runs on the job thread for as long as the Engine lives.
  Engine* engine_ptr = nullptr;
  try {
    Config::create_instance();
    if (!Config::error_text.empty()) {
      std::cerr << "tolvane_job: the settings have problems:\n" << Config::error_text;
      return 1;
    }
    const auto settings = Config::snapshot();
    apply_console_log_level(settings->loglevel);
    if (!iq_given) params.enable_iq = settings->iq_default;

    auto authenticator = engine_login(*settings, std::chrono::seconds(30));
    if (stop_at) {
      engine_options.on_stage = [&engine_ptr, stage = *stop_at](EngineStage s) {
        if (s == stage && engine_ptr != nullptr) engine_ptr->request_stop(StopReason::USER_REQUEST);
      };
    }
    central = std::make_unique<TolCentral>(authenticator, std::move(engine_options));
    engine_ptr = &central->engine;
    // The catalogue as the window has it: the settings' default query (the share directory's
    // list, or its S3 copy), or the given list file built into the catalogue here.
    if (list_path.empty()) {
      central->request_default_query();
      central->wait_until_idle(std::chrono::hours(1));
    } else {
      auto list = load_oda_file_list(list_path);
      if (!list) throw std::runtime_error(list.error().message);
      central->populate_oda_objects(std::make_shared<ODAFileSet>(list->begin(), list->end()));
    }
    {
      std::lock_guard lock(central->oda_objects_mutex);
      if (!central->oda_objects) {
        throw std::runtime_error("The archive list query failed (its reason is in the log)");
      }
    }
    if (!central->select_object(object)) {
      throw std::runtime_error(fmt::format("Unknown object {}", object));
    }
    // The window's rule: a recording joins only as a neighbour of the collection (the window
    // shows the others "Not Allowed"). Of the object's recordings the job goes on without them;
    // a recording the user named is not dropped silently: the job does not start, unless told.
    const AddAllOutcome added =
        central->add_all_to_next_collection(catalogue_files(*central, object, names));
    constexpr const char* kWhy =
        "not a neighbour of the collection's recordings (the same time in an adjacent band, or "
        "the next in time at one frequency)";
    if (!names.empty() && !added.not_neighbours.empty() && !allow_left_out) {
      std::string left_out;
      for (const auto& file : added.not_neighbours) {
        left_out += (left_out.empty() ? "" : ", ") + link_file_name(file->download_link);
      }
      throw std::runtime_error(fmt::format(
          "--files names {} recording(s) the job would leave out, {}: {} (--allow-left-out runs "
          "without them)",
          added.not_neighbours.size(), kWhy, left_out));
    }
    for (const auto& file : added.not_neighbours) {
      std::cerr << "tolvane_job: leaving out " << link_file_name(file->download_link) << ": "
                << kWhy << std::endl;
    }
    central->job_params = params;
    signals.install();
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
    switch (central->start_next_collection()) {
      case StartPopup::NONE:
        break;
      case StartPopup::LOCAL_BACKEND_MISSING:
        throw std::runtime_error("No enabled local backend");
      case StartPopup::NO_FILES_SELECTED:
        throw std::runtime_error("No files selected");
      case StartPopup::CANNOT_START:
        throw std::runtime_error("A job is running already");
    }
  } catch (const std::exception& e) {
    std::cerr << "tolvane_job: cannot start the job: " << e.what() << std::endl;
    central.reset();
    return 1;
  }
  Engine* engine = engine_ptr;

  // Watch the job: one line a second, a stop on the first signal.
  bool stop_sent = false;
  auto next_print = std::chrono::steady_clock::now();
  JobState state = JobState::NOT_STARTED;
  std::string error_msg;
  uint64_t dropped_blocks = 0;
  for (;;) {
    if (g_stop_signal != 0 && !stop_sent) {
      std::cout << "tolvane_job: stop requested by signal " << g_stop_signal << std::endl;
      engine->request_stop(StopReason::USER_REQUEST);
      stop_sent = true;
      signals.stop_passed_on();
    }
    const bool running = engine->is_running();
    EngineStage stage;
    {
      std::lock_guard lock(engine->progress.mutex);
      state = engine->progress.state;
      stage = engine->progress.stage;
      error_msg = engine->progress.error_msg;
      dropped_blocks = engine->progress.dropped_blocks;
    }
    // The download stage clears `running` before the job thread stores the final state.
    if (!running && final_state(state)) {
      std::cout << fmt::format("{} {}\n", job_state_name(state), stage_name(stage));
      break;
    }
    if (std::chrono::steady_clock::now() >= next_print) {
      std::cout << fmt::format("{} {} {}\n", job_state_name(state), stage_name(stage),
                               progress_text(engine->progress, stage))
                << std::flush;
      next_print += std::chrono::seconds(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  central.reset();  // joins the query thread, then the job and monitor threads
  shutdown_loggers();
  // A completed job may still have something to say (data it could not use).
  if (!error_msg.empty()) std::cerr << error_msg << std::endl;
  if (state == JobState::COMPLETED) return dropped_blocks != 0 ? kExitDroppedBlocks : 0;
  return static_cast<int>(state);
}

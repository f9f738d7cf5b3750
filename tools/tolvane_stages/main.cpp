// tolvane_stages: runs the processing stages built so far on GUPPI raw files into a local data
// directory, without the Engine's window, downloads or cloud records. A developer tool: job
// parameters come as flags, the collection key lives in a key file, and test hooks can stop the
// run after N checkpoints or kill the process (SIGKILL) at the Nth hit of a named point, so that
// a resume test can interrupt a stage anywhere and check that the resumed output is unchanged.
//
// Layout of the data directory: raw files in "downloads" (or --raw-dir), the collection in
// "prep" (stage-1 fragments in "prep/fragmented").
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <cxxopts.hpp>
#include <opencv2/core/utility.hpp>

#include "collection_setup.hpp"
#include "later_stages.hpp"
#include "tolvane/common/collection/checkpoint.hpp"
#include "tolvane/common/collection/collection_files.hpp"
#include "tolvane/common/collection/data_files.hpp"
#include "tolvane/common/collection/stage_progress.hpp"
#include "tolvane/common/guppi_file_name.hpp"
#include "tolvane/common/hook_points.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/server/job/finalize.hpp"
#include "tolvane/server/level_0/tiler0.hpp"

namespace {

using tolvane::StageProgress;
using tolvane::StoppableStage;
namespace stages = tolvane::stages;

// --- Test hooks ---

// "point:N" kills the process at the Nth hit of the point; "--stop-after-checkpoints N" asks the
// running stage to stop once N checkpoints were saved in this run (any stage's
// "*.checkpoint_saved" point counts).
class StageHooks {
 public:
  // Splits at the last colon, so a point name may itself contain colons. For example,
  // "stage2.tdc_saved:3" stores 3 under "stage2.tdc_saved". A repeated point keeps the last N. A
  // count that is not a number makes std::stoull throw, which main's catch turns into exit code 1.
  void kill_at(const std::string& request) {
    const auto colon = request.rfind(':');
    if (colon == std::string::npos) throw std::invalid_argument("--kill-at wants point:N");
    kills_[request.substr(0, colon)] = std::stoull(request.substr(colon + 1));
  }
  void stop_after_checkpoints(uint64_t n) { stop_after_ = n; }
  // The stage runners set this before a stage runs and reset it to null after it returns. on_hit
  // only calls request_stop through a non-null pointer.
  void set_stage(StoppableStage* stage) { stage_ = stage; }

  // Registers one callback for the kill points, plus the checkpoint points only when a checkpoint
  // stop was asked for; with neither, nothing is installed. The lambda captures this, so the
  // object must live as long as the run, as main's local does.
  void install(const std::vector<std::string>& checkpoint_points) {
    std::vector<std::string> points;
    for (const auto& [point, n] : kills_) points.push_back(point);
    if (stop_after_ > 0)
      points.insert(points.end(), checkpoint_points.begin(), checkpoint_points.end());
    if (points.empty()) return;
    tolvane::hook_points::install([this](std::string_view point) { on_hit(point); }, points);
  }

 private:
  // Every hit is counted per name, so the kill fires on exactly the Nth hit. For example, with
  // "stage3.checkpoint_saved:2" the first hit is only counted and the second raises SIGKILL, which
  // cannot be caught, so no work after that point runs.
  void on_hit(std::string_view point) {
    const std::string name(point);
    const uint64_t hits = ++hits_[name];
    const auto kill = kills_.find(name);
    if (kill != kills_.end() && hits == kill->second) {
      std::cerr << fmt::format("tolvane_stages: killed at {} (hit {})\n", name, hits);
      std::raise(SIGKILL);
    }
    // The checkpoint count is shared by all stages and advances only while a stop is asked for.
    // The stop is requested once, when the count equals N, and not at all if no stage object is
    // set at that moment. A point that is both a kill point and a checkpoint point is checked for
    // both on the same hit.
    if (stop_after_ > 0 && name.ends_with(".checkpoint_saved") && ++checkpoints_ == stop_after_ &&
        stage_ != nullptr) {
      std::cerr << fmt::format("tolvane_stages: stop requested after {} checkpoints\n",
                               checkpoints_);
      stage_->request_stop();
    }
  }

  // Point name to the hit number that kills the process.
  std::map<std::string, uint64_t> kills_;
  // Hits so far per point name, over every stage of this run.
  std::map<std::string, uint64_t> hits_;
  // Zero means no checkpoint stop is requested.
  uint64_t stop_after_ = 0;
  uint64_t checkpoints_ = 0;
  StoppableStage* stage_ = nullptr;
};

// The points where a stage has just saved a checkpoint (what --stop-after-checkpoints counts);
// each stage adds its own.
const std::vector<std::string> kCheckpointPoints = {
    "stage1.checkpoint_saved", "stage2.checkpoint_saved", "stage3.checkpoint_saved",
    "finalize.checkpoint_saved"};

struct RunOptions {
  stages::JobOptions job;
  // Stays negative when --memory-gb is absent; stage 3 then takes its budget from the settings.
  float memoryLimitGb = -1.0f;
  uint64_t maxDataFileBytes = 0;  // 0: the format's limit
};

// --- Stages ---

// Stage 1: level-0 tiles. Returns false when a stop ended it.
bool run_stage_1(const RunOptions& run, const std::shared_ptr<tolvane::TDCMetadata>& metadata,
                 StageHooks& hooks) {
  const auto start = std::chrono::steady_clock::now();
  StageProgress progress;
  // A full run; stage 1 is never started in plan-only mode here.
  const bool planOnly = false;
  tolvane::Tiler0 tiler(run.job.rawDir, run.job.prepDir, metadata, planOnly, run.memoryLimitGb);
  if (run.maxDataFileBytes != 0) tiler.setMaxDataFileBytes(run.maxDataFileBytes);
  tiler.useCheckedFiles(run.job.checked);
  // Stage 1 sets the hook's stage directly rather than through a callback, with the same
  // set-before, clear-after order used for stages 2 and 3.
  hooks.set_stage(&tiler);
  std::cout << fmt::format("Stage 1: {} tile column(s) per pass\n", tiler.tilesPerPass());
  tiler.process(&progress);
  hooks.set_stage(nullptr);
  // Stage 1 prints its progress in Hz s with %g, unlike the percentage printed by stages 2 and 3.
  std::cout << fmt::format(
      "Stage 1 {} in {:.3f} s: progress {:.6g} Hz s, {} checkpoints\n",
      tiler.stop_requested() ? "stopped" : "done",
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
      progress.progress.load(), progress.checkpoints.load());
  return !tiler.stop_requested();
}

// --- Output ---

void print_files(const std::string& prepDir) {
  // Collects every regular file under the folder and sorts by full path, so the listing does not
  // depend on the directory iteration order and two runs can be compared as text.
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(prepDir)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::cout << fmt::format("  {:<60} {:>10} bytes\n",
                             std::filesystem::relative(f, prepDir).string(),
                             std::filesystem::file_size(f));
  }
}

// The parts of the collection file that the stages write (bounds and index digests), as text.
void print_collection(const std::shared_ptr<tolvane::TDCMetadata>& metadata) {
  // Every double is printed with 17 significant digits, enough to round-trip, so the bounds of two
  // collections compare exactly as text.
  const auto& b = metadata->bounds;
  std::cout << fmt::format("basename {}\n", metadata->basename);
  std::cout << fmt::format("time {:.17g} {:.17g}\nfreq {:.17g} {:.17g}\npower {:.17g} {:.17g}\n",
                           b.time_min, b.time_max, b.freq_min, b.freq_max, b.power_min,
                           b.power_max);
  std::cout << fmt::format("tdmHash {}\niqmHash {}\n", metadata->tdmHash, metadata->iqmHash);
  std::cout << fmt::format("zoom {} {}\n", metadata->maxTimeZoom, metadata->maxFreqZoom);
}

// Lists only regular files directly in the folder whose names pass the GUPPI name check, sorted by
// name; subfolders are not searched. This is the default file list when no names were given.
std::vector<std::string> raw_files_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && tolvane::is_guppi_file_name(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// Exit codes: 0 on success or --help, 2 when --data is missing (after printing help), 3 when a
// stop ended a stage, and 1 on any exception, including bad flags and malformed test hooks.
int main(int argc, char** argv) {
  cxxopts::Options options("tolvane_stages",
                           "Runs the processing stages on GUPPI raw files into a data directory");
  // clang-format off
  options.add_options()
    ("h,help", "Print help")
    ("d,data", "Local data directory (raw files in downloads/, the collection in prep/)",
     cxxopts::value<std::string>())
    ("raw-dir", "Directory of the raw files (default: DATA/downloads)", cxxopts::value<std::string>())
    ("files", "Raw file names (default: every GUPPI file of the raw directory, or with --oda-list "
     "every file of the object); the collection orders them by object, frequency and start",
     cxxopts::value<std::vector<std::string>>())
    ("oda-list", "Take the recordings from this archive file list (with --object)",
     cxxopts::value<std::string>())
    ("object", "The archive list's object whose files to process", cxxopts::value<std::string>())
    ("bin-size", "Frequency resolution: desired FFT bin width in Hz",
     cxxopts::value<float>()->default_value("10"))
    ("iq", "Raw data processing: also write IQ tiles")
    ("swap-iq", "Exchange I and Q of every sample")
    ("inv-chan-order", "The channels are in inverted frequency order")
    ("limit-ffts", "Most FFT rows per pass (0: no limit)", cxxopts::value<uint64_t>()->default_value("0"))
    ("memory-gb", "Memory limit in GB (default: the settings' share of the free memory)",
     cxxopts::value<float>())
    ("key-file", "Key and IV of the collection, two lines of hex (made when missing; default: "
     "DATA/collection.key)", cxxopts::value<std::string>())
    ("until-stage", "Last step to run: 1, 2 or 3 (a stage), 4 (the finalize file steps)",
     cxxopts::value<int>()->default_value("4"))
    ("stop-after-checkpoints", "Request a stop once N checkpoints were saved",
     cxxopts::value<uint64_t>()->default_value("0"))
    ("kill-at", "Test hook point:N: SIGKILL at the Nth hit of the point (repeatable)",
     cxxopts::value<std::vector<std::string>>())
    ("max-data-file-bytes", "Test hook: the size at which every stage starts its next data file "
     "(default: the format's 2147483647)", cxxopts::value<uint64_t>())
    ("threads", "Worker threads for the spectra (default: all cores)", cxxopts::value<int>())
    ("show-collection", "Print the collection file's bounds and digests and exit")
    ("log-level", "trace, debug, info, warn, error", cxxopts::value<std::string>()->default_value("warn"));
  // clang-format on
  options.parse_positional({"files"});
  options.positional_help("[raw files...]");
  try {
    const auto r = options.parse(argc, argv);
    if (r.count("help") > 0 || r.count("data") == 0) {
      std::cout << options.help() << std::endl;
      return r.count("help") > 0 ? 0 : 2;
    }
    spdlog::set_level(spdlog::level::from_str(r["log-level"].as<std::string>()));
    if (r.count("threads") > 0) {
      const int threads = r["threads"].as<int>();
      if (threads < 1) throw std::invalid_argument("--threads must be at least 1");
      // With one thread the spectra run on the calling thread only; any larger value is passed on
      // as the worker count.
      cv::setNumThreads(threads == 1 ? 0 : threads);  // 0: no worker threads at all
    }
    const auto logger = spdlog::default_logger();
    const std::filesystem::path data = r["data"].as<std::string>();

    RunOptions run;
    stages::JobOptions& job = run.job;
    job.rawDir =
        r.count("raw-dir") > 0 ? r["raw-dir"].as<std::string>() : (data / "downloads").string();
    // Positional arguments land in "files", so names may be given without the flag.
    const auto names = r.count("files") > 0 ? r["files"].as<std::vector<std::string>>()
                                            : std::vector<std::string>();
    // --oda-list and --object must come together; either one alone throws. With both, the records
    // come from the archive list and any names given are passed along. Otherwise the records come
    // from the raw folder, which is listed when no names were given.
    if (r.count("oda-list") > 0) {
      if (r.count("object") == 0) throw std::invalid_argument("--oda-list needs --object");
      job.params.files = stages::records_of_archive_list(r["oda-list"].as<std::string>(),
                                                         r["object"].as<std::string>(), names,
                                                         job.rawDir, job.checked);
    } else {
      if (r.count("object") > 0) throw std::invalid_argument("--object needs --oda-list");
      job.params.files = stages::records_of_raw_files(
          job.rawDir, names.empty() ? raw_files_in(job.rawDir) : names, job.checked);
    }
    // The prep and public folders are always fixed subfolders of the data directory; only the raw
    // folder and the key file can be moved by flags.
    job.prepDir = (data / "prep").string();
    job.publicDir = (data / "public").string();
    job.keyFile = r.count("key-file") > 0 ? r["key-file"].as<std::string>()
                                          : (data / "collection.key").string();
    job.params.desired_bin_size = r["bin-size"].as<float>();
    job.params.enable_iq = r.count("iq") > 0;
    job.params.swap_iq = r.count("swap-iq") > 0;
    job.params.inv_chan_order = r.count("inv-chan-order") > 0;
    job.params.limit_num_ffts = r["limit-ffts"].as<uint64_t>();
    // An explicit limit skips creating the settings instance. Zero or a negative value is refused
    // rather than falling back to the settings.
    if (r.count("memory-gb") > 0) {
      run.memoryLimitGb = r["memory-gb"].as<float>();
      if (run.memoryLimitGb <= 0.0f) throw std::invalid_argument("--memory-gb must be positive");
    } else {
      tolvane::Config::create_instance();  // the budget then comes from the settings
    }

    // An explicit 0 is refused because 0 in RunOptions already means the format's limit.
    if (r.count("max-data-file-bytes") > 0) {
      run.maxDataFileBytes = r["max-data-file-bytes"].as<uint64_t>();
      if (run.maxDataFileBytes == 0) {
        throw std::invalid_argument("--max-data-file-bytes must be positive");
      }
    }

    // Hooks are installed before the collection is opened, so any point hit from here on is
    // counted.
    StageHooks hooks;
    if (r.count("kill-at") > 0) {
      for (const auto& request : r["kill-at"].as<std::vector<std::string>>())
        hooks.kill_at(request);
    }
    // The default of 0 means no stop is asked for, and install then leaves the checkpoint points
    // unregistered.
    hooks.stop_after_checkpoints(r["stop-after-checkpoints"].as<uint64_t>());
    hooks.install(kCheckpointPoints);

    const bool show = r.count("show-collection") > 0;
    // With --show-collection the collection is opened with the last argument false, its metadata
    // is printed, and the tool returns 0 before any stage runs.
    const stages::Collection collection = stages::open_collection(job, logger, !show);
    if (show) {
      print_collection(collection.metadata);
      return 0;
    }
    std::cout << fmt::format(
        "Collection {} ({} raw files): {}\n", collection.metadata->basename,
        job.params.files.size(),
        collection.resumed ? fmt::format("resuming from a checkpoint of stage {}", collection.stage)
                           : std::string("new"));

    // The stages in order; each is skipped when the checkpoint says it is done.
    bool goOn = true;
    // Stage 1 runs only while the checkpoint's stage is below MERGE. For example, a checkpoint at
    // MERGE skips stage 1 but still enters stage 2, whose test is <= MERGE.
    if (collection.stage < static_cast<int>(tolvane::CheckpointStage::MERGE)) {
      goOn = run_stage_1(run, collection.metadata, hooks);
    } else {
      std::cout << "Stage 1 already done\n";
    }
    // A stopped stage 1 exits with 3 before --until-stage is read, so even --until-stage 1 cannot
    // skip stage 1.
    if (!goOn) return 3;
    const int untilStage = r["until-stage"].as<int>();

    // Stages 2 and 3 and the finalize file steps, up to the step asked for; the tool's hooks
    // reach them through the named points and the running stage object.
    const auto onStage = [&hooks](StoppableStage* stage) { hooks.set_stage(stage); };
    if (untilStage >= 2) {
      // Uses <= rather than <, so a checkpoint taken inside stage 2 runs stage 2 again on the same
      // prep folder.
      if (collection.stage <= static_cast<int>(tolvane::CheckpointStage::MERGE)) {
        if (!stages::run_stage_2(job.prepDir, collection.metadata, run.maxDataFileBytes, onStage)) {
          return 3;
        }
      } else {
        std::cout << "Stage 2 already done\n";
      }
    }
    if (untilStage >= 3) {
      // Likewise, a checkpoint inside stage 3 runs stage 3 again; only a later stage skips it.
      if (collection.stage <= static_cast<int>(tolvane::CheckpointStage::LEVEL_N)) {
        if (!stages::run_stage_3(job.prepDir, collection.metadata, run.memoryLimitGb,
                                 run.maxDataFileBytes, onStage)) {
          return 3;
        }
      } else {
        std::cout << "Stage 3 already done\n";
      }
    }
    if (untilStage >= 4) {
      // Finalize is judged by its own state read from the prep folder, not by the checkpoint's
      // stage; only the COMPLETE state skips it.
      if (tolvane::finalize::finalize_state(job.prepDir, *collection.metadata, logger) ==
          static_cast<int>(tolvane::FinalizeStep::COMPLETE)) {
        std::cout << "Collection already finalised\n";
      } else {
        const auto start = std::chrono::steady_clock::now();
        // A developer tool registers no collection: the final record goes nowhere.
        logger->info("Stage runner: the collection's final record is not stored anywhere");
        tolvane::NoCollectionRecords records;
        tolvane::finalize::FinalizeProgress progress;
        // The IQ setting comes from the collection's metadata, not from the --iq flag.
        tolvane::finalize::finalize_and_cleanup({.prep_dir = job.prepDir,
                                                 .public_dir = job.publicDir,
                                                 .enable_iq = collection.metadata->enableIQ},
                                                collection.metadata, records, progress, logger);
        std::cout << fmt::format(
            "Finalize done in {:.3f} s\n",
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      }
    }

    // The prep listing is printed after every run that gets this far, even when all stages were
    // skipped. The public folder is listed only when it exists, since finalize does not run with
    // --until-stage below 4.
    std::cout << fmt::format("Files in {}:\n", job.prepDir);
    print_files(job.prepDir);
    if (std::filesystem::exists(job.publicDir)) {
      std::cout << fmt::format("Files in {}:\n", job.publicDir);
      print_files(job.publicDir);
    }
  } catch (const std::exception& e) {
    // Flag parsing errors from cxxopts, invalid-argument checks and exceptions from any stage all
    // end here with exit code 1.
    std::cerr << "tolvane_stages: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

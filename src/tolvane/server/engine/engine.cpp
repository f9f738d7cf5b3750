/*
 * Runs one job at a time on its own thread. start checks the selected local backend, resets the
 * progress record, and starts a disk-space monitor thread and then the job thread. The job thread
 * looks for a checkpoint, downloads through the DownloadStage, prepares the metadata, runs the
 * three processing stages, finalizes, and sets a final state on every way out. request_stop
 * records a stop reason and passes it to whichever stage object exists under stage_mutex. Each
 * state or stage change pushes a copy of the record through puts_.
 */
#include "tolvane/server/engine/engine.hpp"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "tolvane/common/cloud/anon_aws_authenticator.hpp"
#include "tolvane/common/collection/checkpoint.hpp"
#include "tolvane/common/collection/data_files.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/server/download/cloud_download_gate.hpp"
#include "tolvane/server/download/download_stage.hpp"
#include "tolvane/server/job/collection_preparation.hpp"
#include "tolvane/server/job/local_collection_records.hpp"
#include "tolvane/server/job/resume_point.hpp"
#include "tolvane/server/job/stage_hooks.hpp"
#include "tolvane/server/level_0/raw_file_identity.hpp"
#include "tolvane/server/level_0/tiler0.hpp"
#include "tolvane/server/levels/tile_0_merger.hpp"
#include "tolvane/server/levels/tiler_n.hpp"
#include "tolvane/server/records/cloud_collection_records.hpp"

namespace tolvane {

// Shown for any std::exception that leaves the job thread, except RawFileRefused, whose own text
// is shown.
const char* const Engine::kErrorText =
    "An error occurred. If alpha logging is enabled, then details are being sent to the Tolvane "
    "team to fix it. Thanks for your patience. Feel free to post additional details on the "
    "tolvane Discord channel. Thanks for your help!";
// Shown when something not derived from std::exception leaves the job thread.
const char* const Engine::kUnknownErrorText =
    "An unknown error occurred. If alpha logging is enabled, then some details are being sent to "
    "the Tolvane team to fix it. If have additional details or a screenshot, please post it on "
    "the tolvane Discord channel. Thanks for your help!";
// A format string with one placeholder for the dropped-block count; with 12 it reads "...stage 1
// dropped 12 blocks...". It is formatted through fmt::runtime because it is a pointer, not a
// compile-time literal.
const char* const Engine::kDroppedBlocksText =
    "The job completed, but stage 1 dropped {} blocks of the recordings because they start before "
    "the end of the data before them: their data is not in the collection. The log names the "
    "recordings.";

namespace {

// The registered logger of that name, or (tools and tests that registered none) a new one on the
// default logger's sinks.
std::shared_ptr<spdlog::logger> named_logger(const std::string& name) {
  // spdlog::get returns null for a name nobody registered.
  if (auto logger = spdlog::get(name)) return logger;
  // This logger is not registered, so each call with the same unregistered name builds another
  // one. It shares the default logger's sinks, so its output goes to the same places.
  auto logger = std::make_shared<spdlog::logger>(name, spdlog::default_logger()->sinks().begin(),
                                                 spdlog::default_logger()->sinks().end());
  // The level is copied once, so later changes to the default logger's level do not reach this
  // logger.
  logger->set_level(spdlog::default_logger()->level());
  return logger;
}

// Runs `f` when the scope is left, unless dismissed.
template <class F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  // A destructor is noexcept by default, so an exception thrown by f_ here ends the process.
  ~ScopeGuard() {
    if (armed_) f_();
  }
  // Called once a set-up has succeeded, so the clean-up is skipped.
  void dismiss() { armed_ = false; }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  F f_;
  bool armed_ = true;
};

// Accepts a null pointer or a thread that was already joined. The reset lets the next start create
// a fresh thread object.
void join_thread(std::shared_ptr<std::thread>& thread) {
  if (thread && thread->joinable()) thread->join();
  thread.reset();
}

}  // namespace

// Seconds on the system clock; every start_time and elapsed value in the record uses this scale.
int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Zeroes the stage's counters and restarts its clock at now.
void StageRecord::reset(int64_t now) {
  progress.done.store(0);
  progress.progress.store(0.0);
  progress.checkpoints.store(0);
  start_time.store(now);
  elapsed.store(0);
}

void VerifyRecord::reset(int64_t now) {
  done.store(0);
  total.store(0);
  start_time.store(now);
  elapsed.store(0);
}

void FinalizeRecord::reset(int64_t now) {
  files_done.store(0);
  files_total.store(0);
  start_time.store(now);
  elapsed.store(0);
}

// Every record gets the same now, so their start times agree. The download record's reset takes no
// time.
EngineProgress::EngineProgress(std::shared_ptr<AnonAwsAuthenticator> authenticator_)
    : authenticator(std::move(authenticator_)), logger(named_logger("EngineProgress")) {
  const int64_t now = unix_seconds_now();
  download.reset();
  verify.reset(now);
  stage1.reset(now);
  stage2.reset(now);
  stage3.reset(now);
  finalize.reset(now);
}

// ---- Construction ----

Engine::Engine(std::shared_ptr<AnonAwsAuthenticator> authenticator_)
    : Engine(std::move(authenticator_), EngineOptions{}) {}

// Options win for records_ and the gate. Without them, an authenticator selects the cloud-backed
// records and gate; otherwise the local ones are used.
Engine::Engine(std::shared_ptr<AnonAwsAuthenticator> authenticator_, EngineOptions options)
    : progress(authenticator_),
      logger(options.logger ? options.logger : named_logger("Engine")),
      config_struct(Config::config_struct()),
      authenticator(std::move(authenticator_)),
      options_(std::move(options)),
      puts_(progress.logger) {
  records_ = options_.records;
  std::shared_ptr<DownloadGate> gate = options_.gate;
  if (authenticator) {
    if (!records_) records_ = std::make_shared<CloudCollectionRecords>(authenticator, logger);
    if (!gate) {
      gate = std::make_shared<CloudDownloadGate>(authenticator, Config::snapshot()->uuid, logger);
    }
  } else {
    // Local resources only: the collection's item is kept as a file in the share directory.
    if (!records_) {
      records_ = std::make_shared<LocalCollectionRecords>(
          LocalCollectionRecords::default_directory(), logger);
    }
    if (!gate) gate = std::make_shared<LocalDownloadGate>(logger);
  }
  // The references bind to Engine members, and the lambdas capture this, so the stage must not
  // outlive the Engine; the destructor resets it explicitly.
  DownloadStageHost host{progress.download,
                         stop_reason,
                         running,
                         progress.download_rate,
                         [this](EngineStage stage) { set_stage(stage); },
                         [this](const std::string& text) { set_error(text); },
                         [this](StopReason reason) { request_stop(reason); }};
  DownloadStageOptions download_options;
  // An empty option falls back to the build's data-server domain.
  download_options.data_server_domain = options_.data_server_domain.empty()
                                            ? DownloadStage::default_data_server_domain()
                                            : options_.data_server_domain;
  download_options.gate = std::move(gate);
  download_options.heartbeat_period = options_.heartbeat_period;
  download_options.logger = logger;
  download_stage_ = std::make_unique<DownloadStage>(std::move(host), std::move(download_options));
  logger->debug("Engine()");
}

Engine::~Engine() {
  logger->debug("~Engine()");
  // The stop reaches the download loop and any running stage before the joins, so the joins wait
  // only for those threads to notice it.
  request_stop(StopReason::ENGINE_DESTRUCT);
  join_thread(engine_thread);
  join_thread(monitor_thread);
  // The download stage's own destructor ends a heartbeat and a multi handle still standing.
  download_stage_.reset();
}

// ---- Start and stop ----

bool Engine::start(const ODAFileSet& files, const JobParams& params) {
  logger->debug("Engine::start()");
  // Held for the whole set-up, so that a failed start has ended its monitor before another start
  // can look at the threads.
  std::lock_guard start_lock(start_mutex);
  // A second start while a job runs is refused. A finished job's threads are joined below before
  // new ones are made.
  if (running.load()) {
    logger->info("Engine::start() already running");
    return false;
  }
  join_thread(engine_thread);
  join_thread(monitor_thread);
  // Set before the monitor starts, because the monitor's loop exits at once while running is
  // false.
  running.store(true);
  // Anything thrown from here on leaves the Engine startable: no job, no monitor.
  ScopeGuard not_started([this] {
    running.store(false);
    join_thread(monitor_thread);
  });
  // Cleared so that a stop left over from the previous job does not end this one.
  stop_reason.store(StopReason::CONTINUE);

  const auto settings = Config::snapshot();
  // The index must be in range and the backend enabled. A negative index is rejected before it is
  // cast to size_t.
  if (settings->current_local_backend < 0 ||
      static_cast<size_t>(settings->current_local_backend) >= settings->local_backends.size() ||
      !settings->local_backends[settings->current_local_backend].enable) {
    throw std::runtime_error("No enabled local backend to run the job in");
  }
  local_backend = settings->local_backends[settings->current_local_backend];
  local_backend.create_directories();
  downloads_dir = local_backend.downloads_path();
  // The stage must know the folder before the job thread can call download_files.
  download_stage_->set_downloads_dir(downloads_dir);

  monitor_thread = std::make_shared<std::thread>([this] { disk_space_monitor(); });

  const int64_t now = unix_seconds_now();
  {
    std::lock_guard lock(progress.mutex);
    progress.state = JobState::NOT_STARTED;
    progress.stage = EngineStage::DOWNLOAD;
    progress.error_msg.clear();
    progress.dropped_blocks = 0;
  }
  // Not under the progress mutex: the download record has its own, which never nests inside it.
  progress.download.reset();
  progress.download_rate.store(0.0);
  progress.verify.reset(now);
  progress.prep.files_done.store(0);
  progress.prep.total.store(0.0);
  progress.stage1.reset(now);
  progress.stage2.reset(now);
  progress.stage3.reset(now);
  progress.finalize.reset(now);

  // The job's parameters and identity (throws for files that are not one job).
  JobParams job = params;
  job.files = files;
  job.tdc_metadata.reset();
  // Throws when the files do not form one job; the guard then leaves the Engine startable.
  init_job_params(job);
  {
    std::lock_guard lock(progress.mutex);
    progress.job_params = std::move(job);
    progress.collection_id.clear();
    progress.start_time = now;
    progress.elapsed.store(0);
    progress.prep_dir = local_backend.prep_path().string();
    progress.public_dir = local_backend.public_path().string();
  }

  engine_thread = std::make_shared<std::thread>([this] { engine_thread_func(); });
  // Dismissed only after the job thread exists; from here on, the job thread's end_job handles
  // clean-up.
  not_started.dismiss();
  logger->debug("Engine::start() complete");
  return true;
}

void Engine::request_stop(StopReason reason) {
  logger->debug("Engine::request_stop({})", stop_reason_name(reason));
  // A later request overwrites an earlier reason. A stage object created after this call sees the
  // reason at its creation in process_level_*.
  stop_reason.exchange(reason);
  {
    std::lock_guard lock(stage_mutex);
    if (tiler0) tiler0->request_stop();
    if (tile0_merger) tile0_merger->request_stop();
    if (tilerN) tilerN->request_stop();
  }
  logger->debug("Engine::request_stop() complete");
}

// ---- Progress record ----

void Engine::set_stage(EngineStage stage) {
  {
    std::lock_guard lock(progress.mutex);
    progress.stage = stage;
  }
  // The push comes after the lock is released, because put_progress_item's lambda takes the same
  // non-recursive mutex.
  put_progress_item();
}

void Engine::set_state(JobState state) {
  {
    std::lock_guard lock(progress.mutex);
    progress.state = state;
  }
  put_progress_item();
}

// Stores the text without pushing; it travels with the next set_state or set_stage.
void Engine::set_error(const std::string& text) {
  std::lock_guard lock(progress.mutex);
  progress.error_msg = text;
}

void Engine::put_progress_item() {
  // The copy is taken under the progress mutex inside the puts' send order; the request is sent
  // after the mutex is released.
  puts_.put(*records_, [this] {
    std::lock_guard lock(progress.mutex);
    // Elapsed time is recomputed and stored at each push, so the record's duration is current when
    // it is sent.
    const int64_t elapsed = unix_seconds_now() - progress.start_time;
    progress.elapsed.store(elapsed);
    ProgressCopy copy;
    copy.params = progress.job_params;
    copy.state = progress.state;
    copy.stage = progress.stage;
    copy.error_msg = progress.error_msg;
    copy.start_time = progress.start_time;
    copy.duration = elapsed;
    return copy;
  });
}

void Engine::stage_transition(EngineStage stage) {
  set_stage(stage);
  // The hook sees the stage after it has been stored and pushed.
  if (options_.on_stage) options_.on_stage(stage);
}

// ---- The job thread ----

void Engine::engine_thread_func() {
  logger->debug("Engine::engine_thread_func()");
  try {
    // Only this thread changes job_params from here on; it reads them without the mutex.
    JobParams& params = progress.job_params;
    std::string prep_dir, public_dir;
    std::shared_ptr<TDCMetadata> metadata;
    {
      std::lock_guard lock(progress.mutex);
      prep_dir = progress.prep_dir;
      public_dir = progress.public_dir;
      // The job's name (basename) becomes the collection id visible to readers of the record.
      metadata = make_tdc_metadata(params);
      progress.collection_id = metadata->basename;
    }

    if (params.force_clean) {
      logger->info("Cleaning prep directory of old {} files", metadata->basename);
      finalize::force_clean(prep_dir, metadata->basename, logger);
    }

    // Returns kNoCheckpoint when no key or resume point is found. It may also replace metadata
    // with the checkpoint's.
    const int resume_stage = get_stage_from_checkpoint(metadata);

    set_state(JobState::RUNNING);
    stage_transition(EngineStage::PREP);

    // A key is generated only when the run starts before PREPARING, so a resumed job keeps the key
    // that get_stage_from_checkpoint loaded.
    if (resume_stage < static_cast<int>(CheckpointStage::PREPARING)) {
      logger->info("Starting with no checkpoint");
      gen_and_save_encryption_key(*records_, params.basename, prep_dir, metadata, logger);
    }

    stage_transition(EngineStage::DOWNLOAD);
    const int result = download_stage_->download_files(params.files);
    if (result != 1) {
      // Checked before the codes because download_files also returns 7 for low disk space, which
      // has its own state.
      if (stop_reason.load() == StopReason::LOW_DISK_SPACE) {
        set_state(JobState::LOW_DISK_SPACE);
        logger->info("Low disk space detected");
      } else if (result == 7) {
        set_state(JobState::STOPPED);
        logger->info("Download stopped");
      } else if (result == 8) {
        set_state(JobState::PREVENT_DAZ_DOWNLOADS);
        logger->info("Prevent daz downloads switch");
      } else if (result == 9) {
        set_state(JobState::THROTTLE_DAZ_DOWNLOADS);
        logger->info("Max concurrent downloads reached");
      } else {
        set_state(JobState::FAILED);
        logger->error("Download failed");
      }
      end_job();
      return;
    }

    // With processing disabled, a verified download is the whole job.
    if (params.download_only) {
      logger->info("Processing disabled. Download completed.");
      set_state(JobState::COMPLETED);
      end_job();
      return;
    }

    stage_transition(EngineStage::PREP);
    // Read back with a stage checkpoint, the metadata's power bounds hold what stage 1 found.
    const MetadataOrigin origin = resume_stage >= static_cast<int>(CheckpointStage::LEVEL_0)
                                      ? MetadataOrigin::STAGE_CHECKPOINT
                                      : MetadataOrigin::FRESH;
    // Blocks that stage 1 drops lose their data; the preparation finds them in the headers,
    // also those of a stage 1 that an earlier run of the job did.
    const uint64_t blocks_to_drop =
        initialize_tdc_metadata(params, downloads_dir, progress.prep, *metadata, logger, origin);
    // Logged only after the preparation has filled in the metadata.
    log_collection_information(*metadata, logger);

    stage_transition(EngineStage::ONE);
    // A non-zero limit_num_ffts discards the preparation's count. Then the larger of the two
    // counts wins, not their sum: preparation 5 and stage 1 3 give 5.
    uint64_t dropped_blocks = params.limit_num_ffts == 0 ? blocks_to_drop : 0;
    // Past LEVEL_0, stage 1 is not run again: its progress is set to the preparation's total, and
    // the download stage's checked files go unused.
    if (resume_stage > static_cast<int>(CheckpointStage::LEVEL_0)) {
      progress.stage1.progress.progress.store(progress.prep.total.load());
    } else {
      dropped_blocks =
          std::max(dropped_blocks, process_level_0(metadata, download_stage_->checked_files()));
    }
    // Each stage is followed by a stop check that sets the final state and ends the job.
    if (stopped_after_stage()) return;

    stage_transition(EngineStage::TWO);
    pause_before_stage();
    // Past MERGE, stage 2 is skipped and shown as complete; stage 3 below is handled the same way
    // against LEVEL_N.
    if (resume_stage > static_cast<int>(CheckpointStage::MERGE)) {
      progress.stage2.progress.progress.store(100.0);
    } else {
      process_level_0_merge(metadata);
    }
    if (stopped_after_stage()) return;

    stage_transition(EngineStage::THREE);
    pause_before_stage();
    if (resume_stage > static_cast<int>(CheckpointStage::LEVEL_N)) {
      progress.stage3.progress.progress.store(100.0);
    } else {
      process_level_N(metadata);
    }
    if (stopped_after_stage()) return;

    stage_transition(EngineStage::FINALIZE);
    pause_before_stage();
    // Reset here rather than only at start, so the finalize clock counts from the real start of
    // this step.
    progress.finalize.reset(unix_seconds_now());
    finalize::finalize_and_cleanup(
        {.prep_dir = prep_dir, .public_dir = public_dir, .enable_iq = params.enable_iq}, metadata,
        *records_, progress.finalize, logger);

    // The job still ends COMPLETED, but the message and count stay in the record, and set_state
    // below pushes them.
    if (dropped_blocks != 0) {
      // Complete, but not all the data: the panel and the progress record say so.
      const std::string text = fmt::format(fmt::runtime(kDroppedBlocksText), dropped_blocks);
      logger->warn("{}", text);
      // The lock ends with this block, before set_state takes the same mutex.
      std::lock_guard lock(progress.mutex);
      progress.error_msg = text;
      progress.dropped_blocks = dropped_blocks;
    }
    set_state(JobState::COMPLETED);
    end_job();
    logger->debug("Engine::engine_thread_func() complete");
  } catch (const RawFileRefused& e) {
    // A text the user can act on (it names the file and what to do), shown as it stands.
    logger->error("Engine::engine_thread_func() exception: {}", e.what());
    // The state is pushed first; the error text is stored after and rides on a later push.
    set_state(JobState::FAILED);
    set_error(e.what());
    end_job();
  } catch (const std::exception& e) {
    logger->error("Engine::engine_thread_func() exception: {}", e.what());
    set_state(JobState::FAILED);
    set_error(kErrorText);
    end_job();
  } catch (...) {
    logger->error("Engine::engine_thread_func() unknown error");
    set_state(JobState::FAILED);
    set_error(kUnknownErrorText);
    end_job();
  }
}

bool Engine::stopped_after_stage() {
  // Any reason other than CONTINUE ends the job here, with LOW_DISK_SPACE reported apart from
  // every other reason.
  const StopReason reason = stop_reason.load();
  if (reason == StopReason::CONTINUE) return false;
  if (reason == StopReason::LOW_DISK_SPACE) {
    set_state(JobState::LOW_DISK_SPACE);
    logger->info("Low disk space detected");
  } else {
    logger->info("Processing stopped");
    set_state(JobState::STOPPED);
  }
  end_job();
  return true;
}

// A fixed one-second pause before stages 2, 3 and finalize.
void Engine::pause_before_stage() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

// ---- Resume detection ----

int Engine::get_stage_from_checkpoint(std::shared_ptr<TDCMetadata>& metadata) {
  // The key is looked for first in prep, then in the public folder, but the public folder is tried
  // only when a prep checkpoint still names this collection. With no key the job starts over.
  // Otherwise the resume point's metadata replaces the caller's pointer and the job params' copy.
  logger->debug("Engine::get_stage_from_checkpoint()");
  std::string prep_dir, public_dir;
  {
    std::lock_guard lock(progress.mutex);
    prep_dir = progress.prep_dir;
    public_dir = progress.public_dir;
  }
  TDCMetadata& m = *metadata;
  bool have_key = load_existing_encryption_key(*records_, m.uuid, m.encryption_key, m.encryption_iv,
                                               prep_dir, m.basename, logger);
  if (!have_key) {
    // Finalize moves the UUID file into the public folder before it records that step; the
    // checkpoint left in prep says the collection is still this one.
    std::error_code ec;
    if (std::filesystem::exists(checkpoint_path(prep_dir, m.basename), ec)) {
      have_key = load_existing_encryption_key(*records_, m.uuid, m.encryption_key, m.encryption_iv,
                                              public_dir, m.basename, logger);
    }
  }
  if (!have_key) {
    logger->info("Failed to load existing encryption key, start over");
    return kNoCheckpoint;
  }
  CheckpointRead read = read_resume_point(prep_dir, public_dir, m, logger);
  if (!read.found()) {
    logger->debug("Engine::get_stage_from_checkpoint() complete");
    return kNoCheckpoint;
  }
  // The caller's metadata pointer now refers to the checkpoint's metadata for the rest of the job.
  metadata = read.metadata;
  {
    std::lock_guard lock(progress.mutex);
    progress.job_params.tdc_metadata = metadata;
  }
  logger->debug("Engine::get_stage_from_checkpoint() complete");
  return read.stage;
}

// ---- Stage drivers ----

uint64_t Engine::process_level_0(const std::shared_ptr<TDCMetadata>& metadata,
                                 const CheckedRawFiles& checked) {
  logger->debug("Engine::process_level_0()");
  progress.stage1.start_time.store(unix_seconds_now());
  std::shared_ptr<Tiler0> stage;
  {
    std::lock_guard lock(stage_mutex);
    // Made under stage_mutex so that request_stop, holding the same mutex, either sees the object
    // or ran before it existed and is caught by the check below.
    tiler0 = std::make_shared<Tiler0>(downloads_dir.string(), local_backend.prep_path().string(),
                                      metadata, false, -1.0f);
    // Hands over the identities recorded while hashing, so stage 1 can hold each file to what was
    // verified.
    tiler0->useCheckedFiles(checked);
    stage = tiler0;
    // A stop requested before this object existed: it returns at its first poll.
    if (stop_reason.load() != StopReason::CONTINUE) stage->request_stop();
  }
  // Runs on every exit, exceptions included, so a later request_stop no longer reaches a finished
  // stage. The local pointer keeps the object alive during process.
  ScopeGuard clear([this] {
    std::lock_guard lock(stage_mutex);
    tiler0.reset();
  });
  stage->process(&progress.stage1.progress);
  logger->debug("Engine::process_level_0() complete");
  // Its count of blocks dropped for starting before the end of the data before them.
  return stage->droppedBlocks();
}

void Engine::process_level_0_merge(const std::shared_ptr<TDCMetadata>& metadata) {
  logger->debug("Engine::process_level_0_merge()");
  progress.stage2.start_time.store(unix_seconds_now());
  const std::string prep_dir = local_backend.prep_path().string();
  std::shared_ptr<Tile0Merger> stage;
  {
    std::lock_guard lock(stage_mutex);
    tile0_merger = std::make_shared<Tile0Merger>(prep_dir, prep_dir, metadata);
    stage = tile0_merger;
    if (stop_reason.load() != StopReason::CONTINUE) stage->request_stop();
  }
  ScopeGuard clear([this] {
    std::lock_guard lock(stage_mutex);
    tile0_merger.reset();
  });
  // Stage 2 gets the save hook named for it; stage 3 below gets one through its writer.
  stage->setSaveHook(stage_save_hook("stage2"));
  stage->process(&progress.stage2.progress);
}

void Engine::process_level_N(const std::shared_ptr<TDCMetadata>& metadata) {
  logger->debug("Engine::process_level_N()");
  progress.stage3.start_time.store(unix_seconds_now());
  std::shared_ptr<TilerN> stage;
  {
    std::lock_guard lock(stage_mutex);
    tilerN = std::make_shared<TilerN>(metadata, local_backend.prep_path().string(), -1.0f);
    stage = tilerN;
    if (stop_reason.load() != StopReason::CONTINUE) stage->request_stop();
  }
  ScopeGuard clear([this] {
    std::lock_guard lock(stage_mutex);
    tilerN.reset();
  });
  // The writer may be null, in which case no hook is set.
  if (stage->writer()) stage->writer()->setSaveHook(stage_save_hook("stage3"));
  stage->process(&progress.stage3.progress);
}

// ---- Disk-space monitor ----

void Engine::disk_space_monitor() {
  // Nothing may leave the thread: an exception here would end the process.
  try {
    // wakeups starts at interval, so the first query comes after the first tick. With interval 3,
    // queries happen at ticks 1, 4, 7 and so on.
    const int interval = std::max(1, options_.monitor_interval);
    int wakeups = interval;
    auto next = std::chrono::steady_clock::now();
    while (running.load()) {
      // Deadlines advance from a fixed base, so time spent querying does not stretch the period.
      next += options_.monitor_tick;
      std::this_thread::sleep_until(next);
      // Checked again after the sleep, so a job that ended during the sleep causes no query.
      if (!running.load()) break;
      ++wakeups;
      if (wakeups < interval) {
        logger->trace("Disk space monitor: {} of {}", wakeups, interval);
        continue;
      }
      std::error_code ec;
      uint64_t available = 0;
      if (options_.space_query) {
        available = options_.space_query(downloads_dir, ec);
      } else {
        const auto space = std::filesystem::space(downloads_dir, ec);
        available = space.available;
      }
      // An error skips this check without resetting wakeups, so the query is retried on the next
      // tick.
      if (ec) {
        logger->warn("Disk space monitor: {}", ec.message());
        continue;
      }
      const float min_gb = Config::snapshot()->min_disk_space_gb;
      // Compares gigabytes: with a minimum of 5 and 4,000,000,000 bytes available, 5 > 4.0 and the
      // job is stopped.
      if (static_cast<double>(min_gb) > static_cast<double>(available) * 1e-9) {
        logger->warn("Low disk space: {} bytes", available);
        request_stop(StopReason::LOW_DISK_SPACE);
        set_state(JobState::LOW_DISK_SPACE);
        // The monitor ends here; the job thread sees the stop reason at its next poll.
        return;
      }
      logger->trace("Disk space monitor: {} bytes available", available);
      wakeups = 0;
    }
  } catch (const std::exception& e) {
    logger->error("Disk space monitor: {}", e.what());
  } catch (...) {
    logger->error("Disk space monitor: unknown error");
  }
}

}  // namespace tolvane

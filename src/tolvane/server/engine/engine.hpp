#pragma once
// The Engine's one-job-at-a-time pipeline. Engine::start hands a job (archive recordings and
// parameters) to a job thread of its own, which makes or finds the collection's key, downloads
// and verifies the recordings, prepares the collection metadata, runs stages 1 to 3 and finalize
// into the active local backend's `public` folder, and resumes an interrupted job from its
// checkpoint. A second thread watches the free disk space. Everything the status panel shows is
// in EngineProgress.
//
// Modes: with an anonymous login the job's records go to the cloud tables and the download asks
// the cloud gate; without one (local resources only) the collection's item is a file in the share
// directory (LocalCollectionRecords), no progress record is kept and the local gate allows.
//
// Threads and locks:
// - EngineProgress::mutex guards state, stage, error_msg, job_params, collection_id, prep_dir,
//   public_dir and start_time. Writers hold it only to store; the progress record is put after it
//   is released (put_progress_item takes it again to copy). Readers (the status panel) hold it
//   for a frame. The other progress values are atomics, written by the job thread (and the
//   download heartbeat) without the mutex.
// - stage_mutex guards the three stage pointers; it is held only to store or clear one (and to
//   forward a pending stop to a new stage object) and by request_stop. It never nests with the
//   progress mutex.
// - start_mutex serialises start() against itself.
// - `running` and `stop_reason` are atomics.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <spdlog/logger.h>

#include "tolvane/common/collection/stage_progress.hpp"
#include "tolvane/common/collection/tdc_metadata.hpp"
#include "tolvane/common/settings/config_struct.hpp"
#include "tolvane/server/download/download_gate.hpp"
#include "tolvane/server/download/download_progress.hpp"
#include "tolvane/server/job/collection_records.hpp"
#include "tolvane/server/job/finalize.hpp"
#include "tolvane/server/job/job_params.hpp"
#include "tolvane/server/job/job_records.hpp"
#include "tolvane/server/job/job_state.hpp"
#include "tolvane/server/job/open_data_archive_file.hpp"

namespace tolvane {

class AnonAwsAuthenticator;
class DownloadStage;
class Engine;
class Tile0Merger;
class Tiler0;
class TilerN;

// Whole seconds since 1970.
int64_t unix_seconds_now();

// The record of one processing stage: what the stage body writes (StageProgress), when the stage
// began and how long it has run (set by the status panel while the stage is current).
struct StageRecord {
  StageProgress progress;
  std::atomic<int64_t> start_time{0};
  std::atomic<int64_t> elapsed{0};
  void reset(int64_t now);
};

// The MD5 verification line; its counts stay 0 (the status panel draws it from `download`).
struct VerifyRecord {
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> total{0};
  std::atomic<int64_t> start_time{0};
  std::atomic<int64_t> elapsed{0};
  void reset(int64_t now);
};

// Finalize's record: the data file being moved and their number (written by finalize), its start
// and elapsed time.
struct FinalizeRecord : finalize::FinalizeProgress {
  std::atomic<int64_t> elapsed{0};
  void reset(int64_t now);
};

// The job record the status panel shows. The first member of Engine.
struct EngineProgress {
  explicit EngineProgress(std::shared_ptr<AnonAwsAuthenticator> authenticator);

  std::mutex mutex;
  JobState state = JobState::NOT_STARTED;
  EngineStage stage = EngineStage::DOWNLOAD;
  std::string error_msg;
  // The blocks stage 1 dropped because they start before the end of the data before them: a job
  // that completed with any did not take all of its recordings' data.
  uint64_t dropped_blocks = 0;
  JobParams job_params;
  std::string collection_id;
  std::string prep_dir;
  std::string public_dir;
  int64_t start_time = 0;           // seconds since 1970
  std::atomic<int64_t> elapsed{0};  // seconds, at the last put or frame
  DownloadProgress download;
  std::atomic<double> download_rate{0.0};
  VerifyRecord verify;
  PrepProgress prep;
  StageRecord stage1;  // progress in the units of prep.total
  StageRecord stage2;  // percent
  StageRecord stage3;  // percent
  FinalizeRecord finalize;
  std::shared_ptr<AnonAwsAuthenticator> authenticator;
  std::shared_ptr<spdlog::logger> logger;

  // `state` when `s` is the current stage, else IDLE. The caller holds `mutex`.
  JobState stage_state(EngineStage s) const { return s == stage ? state : JobState::IDLE; }
};

// What a test or developer tool may set beside the authenticator. The defaults are the
// program's.
struct EngineOptions {
  // The job's record store and download gate; null: by the mode (cloud with an authenticator,
  // else the local store in the share directory and the local gate).
  std::shared_ptr<CollectionRecords> records;
  std::shared_ptr<DownloadGate> gate;
  // Links containing this text are the archive's data servers; empty: the build's.
  std::string data_server_domain;
  std::chrono::milliseconds heartbeat_period{std::chrono::seconds(60)};
  // The disk-space monitor wakes every `monitor_tick` and measures every `monitor_interval`th
  // wake-up (and at the first).
  std::chrono::milliseconds monitor_tick{std::chrono::seconds(1)};
  int monitor_interval = 60;
  // Bytes available to the user on the file system of the path; empty: std::filesystem::space.
  std::function<uint64_t(const std::filesystem::path&, std::error_code&)> space_query;
  // Called on the job thread right after each change of stage is stored (and put), before the
  // stage does anything.
  std::function<void(EngineStage)> on_stage;
  // The Engine's logger; empty: the registered "Engine" logger.
  std::shared_ptr<spdlog::logger> logger;
};

class Engine {
 public:
  // Takes the settings record (Config must be loaded) and the login, possibly null.
  explicit Engine(std::shared_ptr<AnonAwsAuthenticator> authenticator);
  Engine(std::shared_ptr<AnonAwsAuthenticator> authenticator, EngineOptions options);
  // Asks the job to stop (ENGINE_DESTRUCT) and waits for the job and monitor threads.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts a job on `files` with `params` (whose own files are ignored). False when a job runs.
  // Throws (leaving the Engine startable) when the job cannot be set up: no enabled local backend
  // at the settings' index, its folders cannot be made, or the files do not form a job
  // (init_job_params).
  bool start(const ODAFileSet& files, const JobParams& params);
  // Any thread.
  void request_stop(StopReason reason);
  bool is_running() const { return running.load(); }

  void set_stage(EngineStage stage);
  void set_error(const std::string& text);
  // Puts the progress record (a copy taken under the progress mutex; never call with it held).
  void put_progress_item();

  // The job's collection store (for the catalogue's key lookups).
  const std::shared_ptr<CollectionRecords>& records() const { return records_; }

  EngineProgress progress;

  // The two fixed texts of a failed job.
  static const char* const kErrorText;
  static const char* const kUnknownErrorText;
  // The error text of a job that completed although stage 1 dropped blocks (their number, "{}").
  static const char* const kDroppedBlocksText;

 private:
  void engine_thread_func();
  void set_state(JobState state);
  void end_job() { running.store(false); }
  int get_stage_from_checkpoint(std::shared_ptr<TDCMetadata>& metadata);
  // Returns the number of blocks stage 1 dropped (Tiler0::droppedBlocks).
  // `checked`: the raw files' identities while the download stage read their MD5s.
  uint64_t process_level_0(const std::shared_ptr<TDCMetadata>& metadata,
                           const CheckedRawFiles& checked);
  void process_level_0_merge(const std::shared_ptr<TDCMetadata>& metadata);
  void process_level_N(const std::shared_ptr<TDCMetadata>& metadata);
  // Stop check after a processing stage: true (with the final state set) when the job ends.
  bool stopped_after_stage();
  void pause_before_stage();
  void disk_space_monitor();
  void stage_transition(EngineStage stage);

  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<ConfigStruct> config_struct;
  std::atomic<StopReason> stop_reason{StopReason::CONTINUE};
  std::mutex start_mutex;
  std::atomic<bool> running{false};
  std::shared_ptr<std::thread> engine_thread;
  std::mutex stage_mutex;
  std::shared_ptr<Tiler0> tiler0;
  std::shared_ptr<Tile0Merger> tile0_merger;
  std::shared_ptr<TilerN> tilerN;
  std::shared_ptr<AnonAwsAuthenticator> authenticator;
  std::shared_ptr<std::thread> monitor_thread;
  std::filesystem::path downloads_dir;
  LocalBackendConfig local_backend;

  EngineOptions options_;
  std::shared_ptr<CollectionRecords> records_;
  ProgressPuts puts_;
  std::unique_ptr<DownloadStage> download_stage_;
};

}  // namespace tolvane

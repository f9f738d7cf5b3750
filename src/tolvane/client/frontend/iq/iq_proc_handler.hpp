#pragma once
// Runs the raw-data processing of one spectral portal: given the bounds of a selected region and
// the identifier of a processing method, its own IQ assembler ("proc") assembles the region's IQ
// tiles, the extraction turns them into baseband IQ, the chosen processor runs and the matching
// sink (audio or files) consumes the result. It draws the body of the progress popup and the
// settings popup of a method.
//
// Threads: the GUI thread calls every public operation; a request thread lives as long as the
// handler and takes requests and stops; a processing thread runs one request at a time. Only the
// request thread starts and joins processing threads, and it starts a run only after the previous
// run's thread has ended.
// Locks: state_mutex_ guards the state, the status text, the pending and last-run requests and
// active_proc_; sink_mutex_ guards active_sink_. sink_mutex_ may be taken inside state_mutex_,
// never the other way round. Neither is held while the assembler, a processor or a sink runs.
//
// Outcomes: a run fails - the popup shows its reason in words - when the assembly, the extraction,
// the processor or the sink fails (the sink's ingest_failure); a run that succeeded although the
// assembly lost part of the region says how much (the notice). A failed run is run again by the
// same request; a successful one only when a setting changed since (`dirty`), or when it wrote
// files (every Start of an export writes them).
//
// Stops: Cancel and request_stop set stop_requested_; whoever consumes it while a run is in
// progress sets run_cancelled_, which the run tests between its steps and which the extraction
// watches, so a cancelled run reaches no processor or sink and never ends as a success.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/logger.h>

#include "tolvane/client/frontend/iq/extracted_iq.hpp"
#include "tolvane/client/frontend/iq/iq_proc_iface.hpp"
#include "tolvane/client/frontend/iq/sink_base.hpp"
#include "tolvane/client/frontend/iq_proc_sinks/audio_sink.hpp"
#include "tolvane/client/frontend/iq_proc_sinks/file_sink.hpp"
#include "tolvane/common/portal_bounds.hpp"

namespace tolvane {

class BaseBackendClient;
class IQAssembler;
class TolCollection;

class IQProcHandler {
 public:
  // Outcome of the latest run as the progress popup shows it.
  enum State : int { kIdle = 0, kRunning = 1, kSucceeded = 2, kFailed = 3 };

  // The status texts of the runs' orderly failures.
  static constexpr const char* kStoppingText = "Stopping early as requested";
  static constexpr const char* kAssembleFailedText = "Failed to assemble IQ data";
  static constexpr const char* kExtractFailedText = "Failed to extract IQ data";
  static constexpr const char* kBadSinkTypeText =
      "Active proc did not specify a valid sink_type: PROC";

  // Wait limit of the extraction for the assembled plane; the request thread's wait for work;
  // the step of the processing thread's wait for the assembly (the longest a Cancel waits there).
  static constexpr uint64_t kExtractTimeoutMs = 10000;
  static constexpr std::chrono::milliseconds kPollInterval{100};
  static constexpr std::chrono::milliseconds kAssemblyWaitStep{20};

  // The two built-in methods (Natural Audio, Noop to files); Noop and the file sink are active.
  // Starts the request thread; the settings files are read by reload_config.
  IQProcHandler(std::shared_ptr<BaseBackendClient> backend,
                std::shared_ptr<TolCollection> collection);
  // As above, with `extra_procs` added after the built-ins (tests drive failures through them).
  IQProcHandler(std::shared_ptr<BaseBackendClient> backend,
                std::shared_ptr<TolCollection> collection,
                std::vector<std::shared_ptr<tolvane_plugins::IQProcIface>> extra_procs);
  ~IQProcHandler();
  IQProcHandler(const IQProcHandler&) = delete;
  IQProcHandler& operator=(const IQProcHandler&) = delete;

  // Queues a request for `bounds` with the method `proc_id`; blocks at most for the state lock.
  void request_proc(const tolvane_plugins::PortalBounds& bounds, const std::string& proc_id);
  // Asks the run in progress to stop (Cancel does the same).
  void request_stop();
  // For closing: ends the run in progress, the request thread and the assembler's worker without
  // waiting for any of them, so that an owner can stop all its workers before it joins one;
  // join() and the destructor then wait. Idempotent.
  void request_shutdown();
  // Stops and joins both threads; idempotent.
  void join();
  // Loads the settings files of both sinks, then of every processor (folders made when missing).
  void reload_config();

  bool enough_memory(const tolvane_plugins::PortalBounds& bounds);
  bool short_enough(const tolvane_plugins::PortalBounds& bounds);
  // Whether `bounds` may be processed with the method `proc_id`, asked before request_proc. A
  // method whose output goes to files needs a region within the file sink's limit
  // (kFileSinkMaxBytes) and the free memory for its samples and their plane; any other the free
  // memory of enough_memory, and one whose output plays (the audio sink) a region short enough to
  // play (short_enough).
  enum class Admission { kAdmitted, kNotEnoughMemory, kTooLongToPlay, kTooLargeForFile };
  Admission admit(const tolvane_plugins::PortalBounds& bounds, const std::string& proc_id);

  // The methods, in identifier order; `index` must be below get_num_procs.
  size_t get_num_procs() const { return procs_.size(); }
  const char* get_proc_id(const size_t& index) const;
  const char* get_proc_description(const size_t& index) const;

  // The modal popup "Settings##iq_proc_popup" (opened by the caller) with the method's block and
  // its sink's; every frame.
  void show_proc_settings(const size_t& index);
  // Window flags of the progress popup: the active sink's, or always-auto-resize without one.
  int get_output_window_flags();
  // The body of the progress popup; every frame while it is open.
  void show_progress();

  // --- Observation (tests, benchmarks) ---
  struct Progress {
    int state = kIdle;
    std::string status_text;
    std::string notice;  // of a successful run: what the assembly lost of the region, or empty
    uint64_t requests_taken = 0;  // requests the request thread has taken (run, skipped, dropped)
    uint64_t runs_started = 0;
    uint64_t runs_ended = 0;  // runs whose processing thread has finished its last step
  };
  Progress progress() const;
  // The sink of sink type 1 or 5, else null: tests change its settings as the settings popup does.
  SinkBase* sink_of_type(int sink_type);
  // Waits until `done` holds for the progress; false after `limit`.
  bool wait_for(const std::function<bool(const Progress&)>& done,
                std::chrono::milliseconds limit) const;

 private:
  // One run's own request: what the processing thread works on, fixed at its start.
  struct Run {
    std::shared_ptr<tolvane_plugins::PortalBounds> bounds;
    std::string proc_id;
  };

  void request_worker();
  // Takes the pending request (under state_mutex_); true with `run` set when it is to run.
  bool take_request(Run& run);
  void start_run(Run run);
  void proc_worker(Run run);
  void process_run(const Run& run);
  // The run's end states, under state_mutex_. A cancelled run always ends as stopped.
  void stop_run();
  void fail_run(const std::string& text);
  void succeed_run(const std::string& notice);
  void end_run(int state, const std::string& text, const std::string& notice = {});
  Progress progress_locked() const;
  bool run_cancelled() const { return run_cancelled_.load() || exit_requested_.load(); }
  // The sink of a sink type; logs its complaint about types without a sink.
  SinkBase* sink_for_type(int sink_type, bool at_construction);
  std::shared_ptr<tolvane_plugins::IQProcIface> proc_at(size_t index) const;
  void wake_all();

  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<BaseBackendClient> backend_;
  std::string collect_id_;
  std::shared_ptr<IQAssembler> assembler_;
  ExtractedIQ extracted_;  // the running run's

  mutable std::mutex state_mutex_;
  mutable std::condition_variable state_cv_;
  int state_ = kIdle;
  std::string status_text_;
  std::string notice_text_;
  uint64_t requests_taken_ = 0;
  uint64_t runs_started_ = 0;
  uint64_t runs_ended_ = 0;

  std::shared_ptr<std::thread> proc_thread_;  // the request thread's; join takes it after that
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> exit_requested_{false};
  std::atomic<bool> run_cancelled_{false};
  std::shared_ptr<std::thread> request_thread_;

  std::shared_ptr<tolvane_plugins::PortalBounds> pending_bounds_;
  std::string pending_proc_id_;
  std::shared_ptr<tolvane_plugins::PortalBounds> run_bounds_;
  std::string run_proc_id_;
  std::atomic<bool> new_request_{false};

  std::map<std::string, std::shared_ptr<tolvane_plugins::IQProcIface>> procs_;  // fixed
  std::shared_ptr<tolvane_plugins::IQProcIface> active_proc_;
  int run_sink_type_ = kSinkTypeFile;  // the running run's

  std::mutex sink_mutex_;
  SinkBase* active_sink_ = nullptr;
  AudioSink audio_sink_;
  FileSink file_sink_;

  // Output records, one per kind, reused from run to run (the running run's).
  AudioOutput audio_output_;
  Plot2DFloatOutput plot_2d_float_output_;
  Plot2DDoubleOutput plot_2d_double_output_;
  PlotMatOutput plot_mat_output_;
  FileOutput file_output_;
};

}  // namespace tolvane

#include "tolvane/client/frontend/iq/iq_proc_handler.hpp"

#include <array>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <imgui.h>

#include "tolvane/client/backends/base_backend_client.hpp"
#include "tolvane/client/frontend/iq/natural_audio_proc.hpp"
#include "tolvane/client/frontend/iq/noop_file_proc.hpp"
#include "tolvane/client/frontend/iq_assembler.hpp"
#include "tolvane/client/frontend/overlay_protocol.hpp"
#include "tolvane/common/collection/tol_collection.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/platform.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/common/ui/imgui_utils.hpp"

namespace tolvane {

using tolvane_plugins::IQProcIface;
using tolvane_plugins::PortalBounds;

namespace {

// Dear ImGui's always-auto-resize window flag, the progress popup's flags without a sink.
constexpr int kAutoResizeFlags = ImGuiWindowFlags_AlwaysAutoResize;

// The memory a file export takes per byte of its samples: the samples three times (the
// extraction, the processor's output, the interleaved copy) and the IQ plane they come from
// (about two pixels of 17 bytes per sample of 16 bytes), rounded up.
constexpr double kFileExportMemoryPerSampleByte = 6.0;

}  // namespace

// --- Construction and teardown ---

IQProcHandler::IQProcHandler(std::shared_ptr<BaseBackendClient> backend,
                             std::shared_ptr<TolCollection> collection)
    : IQProcHandler(std::move(backend), std::move(collection), {}) {}

IQProcHandler::IQProcHandler(std::shared_ptr<BaseBackendClient> backend,
                             std::shared_ptr<TolCollection> collection,
                             std::vector<std::shared_ptr<IQProcIface>> extra_procs)
    : backend_(std::move(backend)),
      collect_id_(collection->metadata->basename),
      file_sink_(collection) {
  logger_ = create_child_logger("IQProcHandler", collect_id_);
  assembler_ = std::make_shared<IQAssembler>(backend_, collect_id_, "proc");

  std::vector<std::shared_ptr<IQProcIface>> made = {std::make_shared<NaturalAudioProc>(),
                                                    std::make_shared<NoopFileProc>()};
  const std::shared_ptr<IQProcIface> initial = made[1];
  for (auto& proc : extra_procs) made.push_back(std::move(proc));
  for (auto& proc : made) procs_.emplace(proc->get_id(), proc);
  for (auto& [id, proc] : procs_) {
    // A temporary copy per processor: the value lives for the hand-over only.
    std::string collect_id = collect_id_;
    const std::array<ExtraField, 1> known = {ExtraField{kExtraFieldCollectId, &collect_id}};
    hand_extra_fields(*proc, known, *logger_);
  }

  active_proc_ = initial;
  active_sink_ = sink_for_type(initial->get_sink_type(), true);
  run_proc_id_ = pending_proc_id_ = initial->get_id();
  request_thread_ = std::make_shared<std::thread>([this] { request_worker(); });
}

IQProcHandler::~IQProcHandler() {
  logger_->debug("~IQProcHandler");
  // The run may be waiting for the assembler: stop both before joining, and release the
  // assembler only once no run can call it any more.
  request_shutdown();
  join();
  assembler_->join();
  assembler_.reset();
}

void IQProcHandler::request_shutdown() {
  // The assembler first: its fetch loop ends before its next chunk, and a run that sees the flags
  // below finds its assembly ended.
  assembler_->request_stop();
  stop_requested_ = true;
  exit_requested_ = true;
  run_cancelled_ = true;
  wake_all();
}

void IQProcHandler::request_stop() {
  stop_requested_ = true;
  wake_all();
}

void IQProcHandler::join() {
  stop_requested_ = true;
  exit_requested_ = true;
  run_cancelled_ = true;
  wake_all();
  // The request thread first: it is the one that starts and joins processing threads, so once it
  // has ended proc_thread_ is this thread's alone.
  if (request_thread_ && request_thread_->joinable()) request_thread_->join();
  request_thread_.reset();
  run_cancelled_ = true;
  if (proc_thread_ && proc_thread_->joinable()) proc_thread_->join();
  proc_thread_.reset();
}

void IQProcHandler::wake_all() {
  // Taking the lock orders the flag before a waiter's predicate check, so no wake-up is lost.
  { std::lock_guard lock(state_mutex_); }
  state_cv_.notify_all();
}

SinkBase* IQProcHandler::sink_for_type(int sink_type, bool at_construction) {
  switch (sink_type) {
    case kSinkTypeAudio:
      return &audio_sink_;
    case kSinkTypeFile:
      return &file_sink_;
    case kSinkTypeNone:
      if (at_construction) logger_->critical("IMPLEMENT ME");
      return nullptr;
    case kSinkTypePlot2DFloat:
    case kSinkTypePlot2DDouble:
    case kSinkTypePlotMat32FC1:
      logger_->critical("IMPLEMENT ME");
      return nullptr;
    default:
      if (at_construction) logger_->critical("DEVELOPER ERROR");
      return nullptr;
  }
}

// --- Requests ---

void IQProcHandler::request_proc(const PortalBounds& bounds, const std::string& proc_id) {
  logger_->debug("request_proc {}", bounds.to_string());
  {
    std::lock_guard lock(state_mutex_);
    pending_bounds_ = std::make_shared<PortalBounds>(bounds);
    pending_proc_id_ = proc_id;
    new_request_ = true;
  }
  state_cv_.notify_all();
}

void IQProcHandler::request_worker() {
  logger_->debug("request_handler");
  while (true) {
    Run run;
    {
      std::unique_lock lock(state_mutex_);
      state_cv_.wait_for(lock, kPollInterval, [this] {
        return exit_requested_.load() || stop_requested_.load() || new_request_.load();
      });
      if (exit_requested_) {
        logger_->debug("request_handler: Exit requested");
        return;
      }
      if (stop_requested_.exchange(false)) {
        logger_->debug("request_handler: Stop requested");
        if (state_ == kRunning) run_cancelled_ = true;
        state_ = kFailed;
        status_text_ = kStoppingText;
        state_cv_.notify_all();
        continue;
      }
      const bool start = take_request(run);
      state_cv_.notify_all();
      if (!start) continue;
    }
    start_run(std::move(run));
  }
}

bool IQProcHandler::take_request(Run& run) {
  if (!new_request_.exchange(false)) return false;
  ++requests_taken_;
  if (state_ == kRunning) {
    logger_->debug("request_handler: Process already in progress, cannot interrupt");
    return false;
  }
  if (procs_.find(pending_proc_id_) == procs_.end()) {
    logger_->debug("request_handler: Failed to find proc {}", pending_proc_id_);
    state_ = kFailed;
    status_text_ = fmt::format("Failed to find proc {}", pending_proc_id_);
    return false;
  }
  // A failed or stopped run is always run again; a success only when a setting changed since,
  // or when its output went to files: each Start of an export writes (the earlier files may be
  // gone, and the popup would name them as "Complete").
  const bool writes_files = procs_.at(pending_proc_id_)->get_sink_type() == kSinkTypeFile;
  if (run_bounds_ && *pending_bounds_ == *run_bounds_ && pending_proc_id_ == run_proc_id_ &&
      state_ != kFailed && !writes_files && !active_proc_->dirty) {
    bool sink_dirty = false;
    {
      std::lock_guard sink_lock(sink_mutex_);
      sink_dirty = active_sink_ != nullptr && active_sink_->dirty;
    }
    if (!sink_dirty) {
      logger_->debug(
          "Request bounds, proc name are the same, and nothing is dirty. Don't re-rerun");
      return false;
    }
  }
  run_bounds_ = pending_bounds_;
  run_proc_id_ = pending_proc_id_;
  run = Run{run_bounds_, run_proc_id_};
  state_ = kRunning;
  return true;
}

void IQProcHandler::start_run(Run run) {
  // The previous run may still be finishing after a Cancel; the new one waits for it, so that
  // the assembler, the extraction record and the outputs are never shared by two runs.
  if (proc_thread_ && proc_thread_->joinable()) proc_thread_->join();
  proc_thread_.reset();
  {
    std::lock_guard lock(state_mutex_);
    if (exit_requested_) return;
    // The cancelled run's last step may have written its end state over the new run's.
    state_ = kRunning;
    run_cancelled_ = false;
    ++runs_started_;
  }
  state_cv_.notify_all();
  proc_thread_ = std::make_shared<std::thread>([this, run] { proc_worker(run); });
}

// --- One run ---

void IQProcHandler::proc_worker(Run run) {
  try {
    process_run(run);
  } catch (const std::exception& e) {
    logger_->error("proc_worker: {}", e.what());
    fail_run(e.what());
  } catch (...) {
    logger_->error("proc_worker: Unknown error");
    fail_run("Unknown error");
  }
  {
    std::lock_guard lock(state_mutex_);
    ++runs_ended_;
  }
  state_cv_.notify_all();
}

void IQProcHandler::process_run(const Run& run) {
  logger_->debug("proc_worker");
  assembler_->request_assemble_bounds(*run.bounds);
  if (run_cancelled()) return stop_run();

  // Waits on the assembler itself in short steps: the run goes on as soon as the assembly
  // settles (a fixed 100 ms sleep would add up to one poll to every run), and a Cancel is seen
  // within one step.
  while (!assembler_->wait_until_settled(kAssemblyWaitStep)) {
    if (run_cancelled()) return stop_run();
  }
  if (run_cancelled()) return stop_run();
  logger_->debug("assembler not in progress");
  if (assembler_->get_state() == IQAssemblyState::FAILED) {
    logger_->debug("assembler failed");
    const std::string why = assembler_->last_assembly().failure;
    return fail_run(why.empty() ? std::string(kAssembleFailedText)
                                : fmt::format("{}: {}", kAssembleFailedText, why));
  }
  IQLoss loss = iq_export_loss(assembler_->last_assembly());
  const std::string notice = loss.text;

  logger_->debug("extract iq...");
  assembler_->extract(*run.bounds, extracted_, kExtractTimeoutMs, &run_cancelled_);
  if (run_cancelled()) return stop_run();
  if (!extracted_.valid) {
    logger_->debug("extract iq failed");
    return fail_run(kExtractFailedText);
  }

  logger_->debug("get processor name...");
  std::shared_ptr<IQProcIface> proc;
  {
    std::lock_guard lock(state_mutex_);
    const auto found = procs_.find(run.proc_id);
    if (found != procs_.end()) active_proc_ = found->second;
    proc = active_proc_;
  }
  if (proc == nullptr || proc->get_id() != run.proc_id) {
    return fail_run(fmt::format("Failed to find proc {}", run.proc_id));
  }
  logger_->debug("Found processor {}", run.proc_id);
  if (run_cancelled()) return stop_run();

  logger_->debug("Trying to execute processor...");
  run_sink_type_ = proc->get_sink_type();
  std::string error;
  switch (run_sink_type_) {
    case kSinkTypeNone:
      logger_->debug("none processor...");
      error = proc->process(extracted_);
      break;
    case kSinkTypeAudio:
      logger_->debug("audio processor...");
      error = proc->process(extracted_, audio_output_);
      break;
    case kSinkTypePlot2DFloat:
      logger_->debug("plot_2D float processor...");
      error = proc->process(extracted_, plot_2d_float_output_);
      break;
    case kSinkTypePlot2DDouble:
      logger_->debug("plot_2D double processor...");
      error = proc->process(extracted_, plot_2d_double_output_);
      break;
    case kSinkTypePlotMat32FC1:
      logger_->debug("plot_mat 32fc1 processor...");
      error = proc->process(extracted_, plot_mat_output_);
      break;
    case kSinkTypeFile:
      logger_->debug("file processor...");
      error = proc->process(extracted_, file_output_);
      break;
    default:
      logger_->debug("unsupported processor...");
      proc->dirty = false;
      return fail_run(kBadSinkTypeText);
  }
  proc->dirty = false;
  logger_->debug("processor error: |{}|", error);
  if (!error.empty()) return fail_run(error);
  if (run_cancelled()) return stop_run();

  logger_->debug("Trying to sink processor output...");
  SinkBase* sink = nullptr;
  switch (run_sink_type_) {
    case kSinkTypeAudio:
      audio_sink_.ingest(audio_output_, extracted_);
      sink = &audio_sink_;
      break;
    case kSinkTypeFile:
      file_output_.loss = std::move(loss);
      file_sink_.ingest(file_output_, *run.bounds, run.proc_id);
      sink = &file_sink_;
      break;
    default:
      sink = sink_for_type(run_sink_type_, false);
      break;
  }
  {
    std::lock_guard lock(sink_mutex_);
    active_sink_ = sink;
  }
  if (sink != nullptr) {
    sink->dirty = false;
    // A sink that could not take the output fails the run, with its reason.
    if (const std::string failure = sink->ingest_failure(); !failure.empty()) {
      return fail_run(failure);
    }
  }
  succeed_run(notice);
}

void IQProcHandler::stop_run() {
  logger_->debug("proc_worker: Stop requested");
  end_run(kFailed, kStoppingText);
}

void IQProcHandler::fail_run(const std::string& text) { end_run(kFailed, text); }

void IQProcHandler::succeed_run(const std::string& notice) { end_run(kSucceeded, "", notice); }

void IQProcHandler::end_run(int state, const std::string& text, const std::string& notice) {
  {
    std::lock_guard lock(state_mutex_);
    // Tested under the lock that a stop's consumer also takes: a Cancel that came at any moment
    // of the run is never overwritten by a success or by the failure it caused (an extraction
    // cut short reads as invalid).
    notice_text_.clear();
    if (run_cancelled()) {
      state_ = kFailed;
      status_text_ = kStoppingText;
    } else {
      state_ = state;
      status_text_ = text;
      notice_text_ = notice;
    }
  }
  state_cv_.notify_all();
}

// --- Configuration and questions ---

void IQProcHandler::reload_config() {
  const std::filesystem::path share = Config::share_path();
  for (SinkBase* sink :
       {static_cast<SinkBase*>(&audio_sink_), static_cast<SinkBase*>(&file_sink_)}) {
    sink->reload_config(component_settings_path(share, ComponentKind::iq_sink, sink->get_id()));
  }
  for (auto& [id, proc] : procs_) {
    proc->reload_config(component_settings_path(share, ComponentKind::iq_proc, proc->get_id()));
  }
}

bool IQProcHandler::enough_memory(const PortalBounds& bounds) {
  return assembler_->enough_memory(bounds);
}

bool IQProcHandler::short_enough(const PortalBounds& bounds) {
  return assembler_->short_enough(bounds);
}

IQProcHandler::Admission IQProcHandler::admit(const PortalBounds& bounds,
                                              const std::string& proc_id) {
  const auto found = procs_.find(proc_id);
  // An unknown method is the request thread's to refuse, with its own text.
  const int sink_type = found != procs_.end() ? found->second->get_sink_type() : kSinkTypeNone;
  if (sink_type == kSinkTypeFile) {
    // The assembler's estimate is the audio's (it grows with the playback rate over the audible
    // band); a file export needs what it holds: its samples and the plane they come from.
    const double bytes = file_export_bytes(bounds);
    if (!(bytes <= static_cast<double>(kFileSinkMaxBytes))) return Admission::kTooLargeForFile;
    const double required_gb = bytes * kFileExportMemoryPerSampleByte * 1e-9;
    if (!(get_available_memory_gb() > required_gb)) return Admission::kNotEnoughMemory;
    return Admission::kAdmitted;
  }
  if (!enough_memory(bounds)) return Admission::kNotEnoughMemory;
  if (sink_type == kSinkTypeAudio && !short_enough(bounds)) return Admission::kTooLongToPlay;
  return Admission::kAdmitted;
}

std::shared_ptr<IQProcIface> IQProcHandler::proc_at(size_t index) const {
  auto it = procs_.begin();
  std::advance(it, static_cast<std::ptrdiff_t>(index));
  return it->second;
}

const char* IQProcHandler::get_proc_id(const size_t& index) const {
  return proc_at(index)->get_id();
}

const char* IQProcHandler::get_proc_description(const size_t& index) const {
  return proc_at(index)->get_description();
}

IQProcHandler::Progress IQProcHandler::progress() const {
  std::lock_guard lock(state_mutex_);
  return progress_locked();
}

IQProcHandler::Progress IQProcHandler::progress_locked() const {
  return Progress{state_, status_text_, notice_text_, requests_taken_, runs_started_, runs_ended_};
}

SinkBase* IQProcHandler::sink_of_type(int sink_type) {
  if (sink_type == kSinkTypeAudio) return &audio_sink_;
  if (sink_type == kSinkTypeFile) return &file_sink_;
  return nullptr;
}

bool IQProcHandler::wait_for(const std::function<bool(const Progress&)>& done,
                             std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_mutex_);
  return state_cv_.wait_for(lock, limit, [&] { return done(progress_locked()); });
}

// --- Drawing (GUI thread) ---

void IQProcHandler::show_proc_settings(const size_t& index) {
  bool open = true;
  if (!ImGui::BeginPopupModal("Settings##iq_proc_popup", &open, kAutoResizeFlags)) return;
  const auto proc = proc_at(index);
  proc->show_settings();
  const int sink_type = proc->get_sink_type();
  switch (sink_type) {
    case kSinkTypeNone:
      break;
    case kSinkTypeAudio:
      audio_sink_.show_settings();
      break;
    case kSinkTypeFile:
      file_sink_.show_settings();
      break;
    case kSinkTypePlot2DFloat:
    case kSinkTypePlot2DDouble:
    case kSinkTypePlotMat32FC1:
      logger_->critical("IMPLEMENT ME");
      break;
    default:
      logger_->error("DEVELOPER ERROR: missing sink type in show_proc_settings");
      break;
  }
  ImGui::EndPopup();
}

int IQProcHandler::get_output_window_flags() {
  std::lock_guard lock(sink_mutex_);
  return active_sink_ != nullptr ? active_sink_->get_window_flags() : kAutoResizeFlags;
}

void IQProcHandler::show_progress() {
  int state = kIdle;
  std::string status, notice;
  {
    std::lock_guard lock(state_mutex_);
    state = state_;
    if (state == kFailed) status = status_text_;
    if (state == kSucceeded) notice = notice_text_;
  }
  // The reasons are sentences: wrapped at a width the auto-resizing popup can take.
  const auto wrapped = [](const std::string& text) {
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 40.0f * ImGui::GetFontSize());
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopTextWrapPos();
  };
  if (state == kRunning) {
    ImGui::Text("preparing raw data %c", imgui_utils::spinner());
    if (ImGui::Button("Cancel")) {
      request_stop();
      ImGui::CloseCurrentPopup();
    }
    return;
  }
  if (state == kFailed) {
    ImGui::TextUnformatted("Raw data processing failed.");
    // No button of its own: the popup's "Close" below the body closes it.
    if (!status.empty()) wrapped(status);
    return;
  }
  if (state == kSucceeded) {
    ImGui::TextUnformatted("Raw data processed successfully.");
    if (!notice.empty()) wrapped(notice);
  }
  std::lock_guard lock(sink_mutex_);
  if (active_sink_ != nullptr) {
    active_sink_->show_output();
  } else {
    ImGui::TextUnformatted("No output active");
  }
}

}  // namespace tolvane

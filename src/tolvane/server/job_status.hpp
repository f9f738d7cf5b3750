#pragma once
// The texts of the job status panel and of the job controls, made without a window: a snapshot of
// the Engine's progress record (JobStatusSnapshot, taken by take_status_snapshot under the
// record's locks) is turned into the panel's lines (job_status_lines), which the panel only draws.
// The small formatters (format_hms, format_bit_rate, format_eta) and the state icons are here too.
//
// Threads and locks: take_status_snapshot runs on the GUI thread while the job thread writes the
// record. It takes DownloadProgress::mutex for the transfers and results, releases it, and then
// EngineProgress::mutex for the rest (and to store the elapsed seconds it refreshes): never both.
// Everything else here is plain functions of values.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tolvane/server/job/job_state.hpp"

namespace tolvane {

class Engine;
struct EngineProgress;

// --- Formatters ---

// Whole seconds of `seconds` truncated toward zero, or nothing when it is not finite or does not
// fit a 64-bit integer (converting such a double is undefined behaviour).
std::optional<int64_t> whole_seconds(double seconds);

// "{:02d}:{:02d}:{:02d}" of hours, minutes and seconds; hours are not limited to two digits. A
// negative value (a clock set back) is shown with a leading "-".
std::string format_hms(int64_t seconds);

// Bits per second of `bytes_per_second` in "bps", "kbps", "Mbps", "Gbps" or "Tbps" with three
// significant digits where they fit: 999 -> "7.99 kbps", 12.5e6 -> "100 Mbps".
std::string format_bit_rate(double bytes_per_second);

// "1h 0m 5s", "2m 3s", "7s" of the seconds rounded to whole ones; an em dash when negative, not
// finite or too large to count.
std::string format_eta(double seconds);

// RGBA, components 0 to 1.
struct StatusColour {
  float r = 0.0f;
  float g = 0.0f;
  float b = 0.0f;
  float a = 1.0f;
  bool operator==(const StatusColour&) const = default;
};

inline constexpr StatusColour kStatusBlue{0.265625f, 0.734375f, 0.84375f, 1.0f};
inline constexpr StatusColour kStatusGreen{0.0f, 1.0f, 0.0f, 1.0f};
inline constexpr StatusColour kStatusRed{1.0f, 0.0f, 0.0f, 1.0f};

struct StateIcon {
  std::string icon;  // UTF-8 text of an icon-font code point, the spinner character or "?"
  StatusColour colour;
  bool operator==(const StateIcon&) const = default;
};

// The icon and colour of a status line for `state`; RUNNING shows `spinner` (the character of
// imgui_utils::spinner in the window).
StateIcon state_icon(JobState state, char spinner);

// --- The progress snapshot ---

struct TransferSnapshot {
  double percent = 0.0;
  uint64_t index = 0;  // 1-based position in the job's files
  double rate = 0.0;   // bytes per second
  double eta = -1.0;   // s
};

struct ResultSnapshot {
  uint64_t index = 0;         // 1-based position in the job's files
  double md5_progress = 0.0;  // 0 no check, below 100 checking, 100 done
  bool md5_matches = false;   // the computed MD5 equals the listed one
};

struct StageSnapshot {
  JobState state = JobState::IDLE;  // EngineProgress::stage_state of the stage
  double progress = 0.0;            // stage 1: hertz x seconds; stages 2 and 3: percent
  uint64_t checkpoints = 0;
  int64_t elapsed = 0;  // s
};

// What the status panel shows of one frame, copied out of the progress record.
struct JobStatusSnapshot {
  JobState state = JobState::NOT_STARTED;
  EngineStage stage = EngineStage::DOWNLOAD;
  std::string error_msg;
  std::string collection_id;
  std::string prep_dir;
  std::string public_dir;
  int64_t elapsed = 0;  // s, the whole job

  JobState download_state = JobState::IDLE;
  uint64_t file_count = 0;
  std::vector<TransferSnapshot> transfers;
  std::vector<ResultSnapshot> results;

  JobState prep_state = JobState::IDLE;
  uint64_t prep_files_done = 0;  // the recording being read, from 0 (the largest value before)
  uint64_t job_file_count = 0;   // recordings of the job's parameters
  double prep_total = 0.0;       // stage 1's amount of work

  StageSnapshot stage1;
  StageSnapshot stage2;
  StageSnapshot stage3;

  JobState finalize_state = JobState::IDLE;
  uint64_t finalize_files_done = 0;
  uint64_t finalize_files_total = 0;
  int64_t finalize_elapsed = 0;
};

// Copies what the panel shows, refreshing the transfers' rates (DownloadTransfer::update_rate)
// and, with `now` (seconds since 1970), the elapsed time of the running job and of stages 1 to 3
// and finalize while each runs. Takes the record's locks as described at the top.
JobStatusSnapshot take_status_snapshot(EngineProgress& progress, int64_t now);

// --- The panel's lines ---

// The last text of the Prep, Stage 1-3 and Finalize lines: each is replaced only while the job is
// at or past that stage, so a line keeps its last value until the next job reaches it.
struct StageTexts {
  std::string prep = "---";
  std::string stage1 = "---";
  std::string stage2 = "---";
  std::string stage3 = "---";
  std::string finalize = "---";
};

// One line of the panel, in the order drawn.
struct StatusLine {
  std::string text;
  std::optional<StatusColour> colour;  // none: the default text colour
  bool wrapped = false;  // a paragraph of prose (the panel wraps every line at its edge)
};

// The remaining-time text of a stage: "N/A" when `percent` is not above 0, or when the
// remaining time (elapsed / (percent / 100) - elapsed) is not finite, negative or out of range;
// else format_hms of it truncated to whole seconds.
std::string remaining_time_text(double percent, int64_t elapsed);

// Stage 1's percent: progress / prep total x 100, or 0 when the total is not above 0.
double stage1_percent(double progress, double prep_total);

// The Verify MD5 line: its text and colour.
StatusLine verify_md5_line(uint64_t file_count, const std::vector<ResultSnapshot>& results,
                           char spinner);

// The notice shown when the download service is switched off.
extern const char* const kDownloadsSwitchedOffText;

// Every line of the status panel for `status`, updating `texts`. `data_path` is the active local
// backend's folder, shown before the first job.
std::vector<StatusLine> job_status_lines(const JobStatusSnapshot& status, StageTexts& texts,
                                         const std::string& data_path, char spinner);

// The "Request Stop" button of the "Abort?" modal.
void request_job_stop(Engine& engine);
// The "Force Exit" button of the "Abort?" modal: ends the process at once with status 0. No
// static destructor runs while the job's worker threads (job, disk monitor, heartbeat, the
// catalogue's query thread, the log uploader) still use what they would destroy; stored files stay
// consistent because every write is a temporary file and a rename, and partial downloads resume.
[[noreturn]] void force_exit();

// --- The job controls ---

// The start button's label for the "Download only" checkbox.
const char* start_label(bool download_only);

// The FFT-limit field's text read as a decimal integer ("%d"): unreadable or negative gives 0.
uint64_t parse_fft_limit(const char* text);

}  // namespace tolvane

/*
 * Turns the Engine's progress record into the status panel's lines in two steps.
 * take_status_snapshot copies the transfers and MD5 results under the download mutex, then
 * everything else under the progress mutex, and on the way writes refreshed elapsed seconds for
 * whatever is running. job_status_lines then works only from that snapshot, updating the caller's
 * StageTexts so that a stage line keeps its last text once the job has moved on. Time, bit-rate
 * and ETA formatters, state icons and the job-control helpers (stop, force exit, start label,
 * FFT-limit parsing) are plain functions beside them.
 */
#include "tolvane/server/job_status.hpp"

#include <cmath>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "tolvane/common/font_awesome.hpp"
#include "tolvane/server/download/download_progress.hpp"
#include "tolvane/server/engine/engine.hpp"

namespace tolvane {

namespace {

// 2^63 as a double: the first value that no longer fits an int64_t.
constexpr double kInt64Limit = 9223372036854775808.0;

// Orders stages by their integer values, so "past" means a larger EngineStage value.
bool at_or_past(EngineStage stage, EngineStage reached) {
  return static_cast<int32_t>(stage) >= static_cast<int32_t>(reached);
}

StatusLine plain(std::string text) {
  return StatusLine{.text = std::move(text), .colour = std::nullopt};
}

StatusLine wrapped(std::string text) {
  return StatusLine{.text = std::move(text), .colour = std::nullopt, .wrapped = true};
}

StatusLine stage_line(const char* name, JobState state, const std::string& text, char spinner) {
  const StateIcon icon = state_icon(state, spinner);
  return StatusLine{.text = fmt::format(" {} {}: {}", icon.icon, name, text),
                    .colour = icon.colour};
}

// The percent a stage line shows: a stage the job has gone past did all its work, whatever its
// count says (stage 1's total is reckoned from the recordings before they are read, so blocks it
// cannot use leave the count short of 100 %).
double shown_percent(double percent, EngineStage job_stage, EngineStage stage) {
  // Example: with the job at TWO, stage 1 at 97.3 shows 100; with the job still at ONE it shows
  // 97.3.
  return static_cast<int32_t>(job_stage) > static_cast<int32_t>(stage) ? 100.0 : percent;
}

// Five decimals of percent, the checkpoint count, elapsed as h:m:s, then "T-" and the
// remaining-time estimate.
std::string stage_progress_text(double percent, const StageSnapshot& stage) {
  return fmt::format("{:1.5f}%. {} checkpoints. {} T-{}", percent, stage.checkpoints,
                     format_hms(stage.elapsed), remaining_time_text(percent, stage.elapsed));
}

}  // namespace

// --- Formatters ---

std::optional<int64_t> whole_seconds(double seconds) {
  if (!std::isfinite(seconds)) return std::nullopt;
  const double whole = std::trunc(seconds);
  // 2^63 itself is rejected but -2^63 is accepted, since it is exactly INT64_MIN.
  if (whole >= kInt64Limit || whole < -kInt64Limit) return std::nullopt;
  return static_cast<int64_t>(whole);
}

std::string format_hms(int64_t seconds) {
  // Magnitude in unsigned arithmetic, so the most negative value has one too.
  const bool negative = seconds < 0;
  const uint64_t magnitude =
      negative ? uint64_t{0} - static_cast<uint64_t>(seconds) : static_cast<uint64_t>(seconds);
  // Hours are not wrapped: 360000 gives "100:00:00", and -3661 gives "-01:01:01".
  return fmt::format("{}{:02d}:{:02d}:{:02d}", negative ? "-" : "", magnitude / 3600,
                     magnitude / 60 % 60, magnitude % 60);
}

std::string format_bit_rate(double bytes_per_second) {
  static constexpr const char* kUnits[] = {"b", "kb", "Mb", "Gb", "Tb"};
  double x = bytes_per_second * 8.0;
  int unit = 0;
  // The unit < 4 cap stops at Tb, so a rate beyond 1000 Tb keeps its size and shows with 0
  // decimals.
  while (x >= 1000.0 && unit < 4) {
    x /= 1000.0;
    ++unit;
  }
  // Example: 150000 bytes/s is 1.2e6 bits, divided twice to 1.2 "Mb", under 10, so two decimals:
  // "1.20 Mbps".
  const int decimals = x >= 100.0 ? 0 : x >= 10.0 ? 1 : 2;
  return fmt::format("{:.{}f} {}ps", x, decimals, kUnits[unit]);
}

std::string format_eta(double seconds) {
  static constexpr const char* kDash = "\xe2\x80\x94";  // U+2014
  if (!(seconds >= 0.0)) return kDash;                  // negative or NaN
  // Adding 0.5 before truncating rounds the non-negative value to the nearest second: 59.6 becomes
  // 60 and shows "1m 0s"; infinity and values too large for int64 give the dash.
  const std::optional<int64_t> whole = whole_seconds(seconds + 0.5);
  if (!whole) return kDash;
  const int64_t s = *whole;
  // Example: 3605 gives "1h 0m 5s".
  if (s >= 3600) return fmt::format("{}h {}m {}s", s / 3600, s / 60 % 60, s % 60);
  if (s >= 60) return fmt::format("{}m {}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

StateIcon state_icon(JobState state, char spinner) {
  switch (state) {
    case JobState::NOT_STARTED:
      return {ICON_FA_CIRCLE_PAUSE, kStatusBlue};
    case JobState::IDLE:
      return {ICON_FA_MINUS, kStatusBlue};
    case JobState::RUNNING:
      return {std::string(1, spinner), kStatusGreen};
    case JobState::FAILED:
      return {ICON_FA_SKULL_CROSSBONES, kStatusRed};
    case JobState::STOPPED:
      return {ICON_FA_POOP, kStatusBlue};
    case JobState::COMPLETED:
      return {ICON_FA_TROPHY, kStatusBlue};
    case JobState::PREVENT_DAZ_DOWNLOADS:
      return {ICON_FA_FIRE, kStatusRed};
    case JobState::THROTTLE_DAZ_DOWNLOADS:
      return {ICON_FA_FIRE_EXTINGUISHER, kStatusRed};
    case JobState::LOW_DISK_SPACE:
      return {ICON_FA_TRIANGLE_EXCLAMATION, kStatusRed};
  }
  // Reached only for a value outside the enum.
  return {"?", kStatusRed};
}

// --- The progress snapshot ---

JobStatusSnapshot take_status_snapshot(EngineProgress& progress, int64_t now) {
  JobStatusSnapshot status;
  {
    // The inner scope releases the download mutex before the progress mutex is taken, so the two
    // are never held together.
    DownloadProgress& download = progress.download;
    std::lock_guard lock(download.mutex);
    status.transfers.reserve(download.active.size());
    for (const auto& transfer : download.active) {
      // update_rate is called on each active transfer before its rate and eta are read.
      transfer->update_rate();
      status.transfers.push_back({.percent = transfer->percent.load(),
                                  .index = transfer->index,
                                  .rate = transfer->rate.load(),
                                  .eta = transfer->eta.load()});
    }
    status.results.reserve(download.results.size());
    for (const DownloadFile& result : download.results) {
      status.results.push_back({.index = result.index,
                                .md5_progress = result.md5_progress,
                                .md5_matches = md5_matches(result.md5_computed, result.md5_sum)});
    }
  }
  std::lock_guard lock(progress.mutex);
  status.state = progress.state;
  status.stage = progress.stage;
  status.error_msg = progress.error_msg;
  status.collection_id = progress.collection_id;
  status.prep_dir = progress.prep_dir;
  status.public_dir = progress.public_dir;
  status.file_count = progress.download.file_count.load();
  // Each stage's state comes from stage_state, not from the job's overall state.
  status.download_state = progress.stage_state(EngineStage::DOWNLOAD);

  status.prep_state = progress.stage_state(EngineStage::PREP);
  status.prep_files_done = progress.prep.files_done.load();
  status.prep_total = progress.prep.total.load();
  status.job_file_count = progress.job_params.files.size();

  const auto take_stage = [&](EngineStage stage, StageRecord& record, StageSnapshot& out) {
    out.state = progress.stage_state(stage);
    // Elapsed is written back into the record only while the stage runs, so a finished stage keeps
    // its last value; this write happens under progress.mutex.
    if (out.state == JobState::RUNNING) record.elapsed = now - record.start_time.load();
    out.progress = record.progress.progress.load();
    out.checkpoints = record.progress.checkpoints.load();
    out.elapsed = record.elapsed.load();
  };
  take_stage(EngineStage::ONE, progress.stage1, status.stage1);
  take_stage(EngineStage::TWO, progress.stage2, status.stage2);
  take_stage(EngineStage::THREE, progress.stage3, status.stage3);

  status.finalize_state = progress.stage_state(EngineStage::FINALIZE);
  if (status.finalize_state == JobState::RUNNING) {
    progress.finalize.elapsed = now - progress.finalize.start_time.load();
  }
  status.finalize_files_done = progress.finalize.files_done.load();
  status.finalize_files_total = progress.finalize.files_total.load();
  status.finalize_elapsed = progress.finalize.elapsed.load();

  // Same rule for the whole job: elapsed is refreshed only while it runs.
  if (progress.state == JobState::RUNNING) progress.elapsed = now - progress.start_time;
  status.elapsed = progress.elapsed.load();
  return status;
}

// --- The panel's lines ---

double stage1_percent(double progress, double prep_total) {
  // A total of 0 (no preparation yet, or recordings without samples) would give NaN or infinity.
  if (!(prep_total > 0.0)) return 0.0;
  // Example: progress 5e5 of a total of 2e6 gives 25.
  return progress / prep_total * 100.0;
}

std::string remaining_time_text(double percent, int64_t elapsed) {
  // The negated test also rejects NaN, not only zero and negatives.
  if (!(percent > 0.0)) return "N/A";
  const double e = static_cast<double>(elapsed);
  // Elapsed divided by the done fraction is the projected total. For example, 25 % after 600 s
  // gives 600 / 0.25 - 600 = 1800, shown as "00:30:00".
  const double remaining = e / (percent / 100.0) - e;
  if (!(remaining >= 0.0)) return "N/A";  // negative or NaN
  const std::optional<int64_t> whole = whole_seconds(remaining);
  return whole ? format_hms(*whole) : "N/A";
}

StatusLine verify_md5_line(uint64_t file_count, const std::vector<ResultSnapshot>& results,
                           char spinner) {
  // Before any result exists, a fixed blue line replaces the per-file marks.
  if (results.empty()) {
    return StatusLine{.text = " " ICON_FA_MINUS " Verify MD5: waiting for downloads to complete",
                      .colour = kStatusBlue};
  }
  const std::string spin(1, spinner);
  // One mark per job file, "." meaning not yet checked; indexes are 1-based, hence the -1 below.
  std::vector<std::string> marks(file_count, ".");
  StatusColour colour = kStatusBlue;
  bool mismatch = false;
  bool checking = false;
  for (const ResultSnapshot& result : results) {
    // A result outside the job's files would be written past the marks.
    if (result.index < 1 || result.index > file_count) continue;
    std::string& mark = marks[result.index - 1];
    if (result.md5_progress <= 0.0) {
      mark = ".";
    } else if (result.md5_progress < 100.0) {
      mark = spin;
      checking = true;
      // Colour precedence: once a mismatch is seen it stays red; a file still being checked turns
      // the line green only if no mismatch came earlier, and otherwise it stays blue.
      if (!mismatch) colour = kStatusGreen;
    } else if (result.md5_matches) {
      mark = ICON_FA_CHECK;
    } else {
      mark = ICON_FA_XMARK;
      mismatch = true;
      colour = kStatusRed;
    }
  }
  // Finished only when nothing is being checked and there are at least as many results as files;
  // the leading spinner then becomes a minus.
  const bool all_checked = !checking && results.size() >= file_count;
  std::string text = fmt::format(" {} {}", all_checked ? ICON_FA_MINUS : spin, " Verify MD5: ");
  for (const std::string& mark : marks) text += mark;
  return StatusLine{.text = std::move(text), .colour = colour};
}

const char* const kDownloadsSwitchedOffText =
    "Downloads from the open data archive are switched off at the moment, so no job can download "
    "recordings. Please look for news about the service on the Tolvane web site and try again "
    "later.";

std::vector<StatusLine> job_status_lines(const JobStatusSnapshot& status, StageTexts& texts,
                                         const std::string& data_path, char spinner) {
  std::vector<StatusLine> lines;
  // Before the first job, only the output folder and a notice are shown.
  if (status.state == JobState::NOT_STARTED) {
    lines.push_back(plain(fmt::format("Output Directory: {}", data_path)));
    lines.push_back(plain("No job started"));
    return lines;
  }
  lines.push_back(plain(fmt::format("Prep Directory: {}", status.prep_dir)));
  lines.push_back(plain(fmt::format("Public Directory: {}", status.public_dir)));
  lines.push_back(plain(fmt::format("Collection ID: {}", status.collection_id)));

  const StateIcon download = state_icon(status.download_state, spinner);
  // Each active transfer gets its own line; when none is active, one summary line counts the
  // results.
  if (!status.transfers.empty()) {
    for (const TransferSnapshot& transfer : status.transfers) {
      lines.push_back(
          {.text = fmt::format(" {} Download: {:1.3f}% (file {} of {}) {} ETA {}", download.icon,
                               transfer.percent, transfer.index, status.file_count,
                               format_bit_rate(transfer.rate), format_eta(transfer.eta)),
           .colour = download.colour});
    }
  } else {
    lines.push_back({.text = fmt::format(" {} Download: {} of {} files downloaded", download.icon,
                                         status.results.size(), status.file_count),
                     .colour = download.colour});
  }
  lines.push_back(verify_md5_line(status.file_count, status.results, spinner));

  if (at_or_past(status.stage, EngineStage::PREP)) {
    // +1 shows the file being read, from 1: with 0 done of 3, the line shows "file 1 of 3".
    texts.prep = fmt::format("file {} of {}", status.prep_files_done + 1, status.job_file_count);
  }
  lines.push_back(stage_line("Prep", status.prep_state, texts.prep, spinner));

  // Stage texts change only once the job reaches that stage; until then they keep their previous
  // value, "---" at first.
  if (at_or_past(status.stage, EngineStage::ONE)) {
    texts.stage1 =
        stage_progress_text(shown_percent(stage1_percent(status.stage1.progress, status.prep_total),
                                          status.stage, EngineStage::ONE),
                            status.stage1);
  }
  lines.push_back(stage_line("Stage 1", status.stage1.state, texts.stage1, spinner));
  if (at_or_past(status.stage, EngineStage::TWO)) {
    texts.stage2 = stage_progress_text(
        shown_percent(status.stage2.progress, status.stage, EngineStage::TWO), status.stage2);
  }
  lines.push_back(stage_line("Stage 2", status.stage2.state, texts.stage2, spinner));
  if (at_or_past(status.stage, EngineStage::THREE)) {
    texts.stage3 = stage_progress_text(
        shown_percent(status.stage3.progress, status.stage, EngineStage::THREE), status.stage3);
  }
  lines.push_back(stage_line("Stage 3", status.stage3.state, texts.stage3, spinner));

  // Unlike the stage lines, finalize text changes only while the job is exactly at FINALIZE.
  if (status.stage == EngineStage::FINALIZE) {
    texts.finalize = fmt::format("file {} of {}. {}", status.finalize_files_done + 1,
                                 status.finalize_files_total, format_hms(status.finalize_elapsed));
  }
  lines.push_back(stage_line("Finalize", status.finalize_state, texts.finalize, spinner));

  lines.push_back(plain(fmt::format("Total Time: {}", format_hms(status.elapsed))));

  switch (status.state) {
    case JobState::RUNNING:
      lines.push_back(plain("Job running!"));
      break;
    case JobState::FAILED:
      lines.push_back(plain("Job failed!"));
      if (!status.error_msg.empty()) lines.push_back(wrapped(status.error_msg));
      break;
    case JobState::STOPPED:
      lines.push_back(plain("Job stopped!"));
      break;
    case JobState::COMPLETED:
      lines.push_back(plain("Job complete!"));
      // A job may complete without all its data (blocks that stage 1 dropped); it says so.
      if (!status.error_msg.empty()) lines.push_back(wrapped(status.error_msg));
      break;
    case JobState::PREVENT_DAZ_DOWNLOADS:
      lines.push_back(wrapped(kDownloadsSwitchedOffText));
      break;
    case JobState::THROTTLE_DAZ_DOWNLOADS:
      lines.push_back(wrapped(
          "Sorry, we're at the maximum number of concurrent downloads. Please try again later."));
      break;
    case JobState::LOW_DISK_SPACE:
      lines.push_back(wrapped(
          "Sorry, you're running out of disk space. Please look at Tools -> View/Edit "
          "Configuration to check the status of your active local backend, and the Min Disk "
          "Space setting."));
      break;
    // States with no closing line, such as IDLE, add nothing.
    default:
      break;
  }
  return lines;
}

// Only asks the Engine to stop, with USER_REQUEST as the reason; the job thread ends on its own.
void request_job_stop(Engine& engine) { engine.request_stop(StopReason::USER_REQUEST); }

// std::_Exit also runs no atexit handlers.
void force_exit() { std::_Exit(0); }

// --- The job controls ---

const char* start_label(bool download_only) {
  return download_only ? "Start Download" : "Start Download & Process";
}

uint64_t parse_fft_limit(const char* text) {
  // As "%d" reads it: leading white space, an optional sign, then the leading digits.
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  bool negative = false;
  // The sign is consumed either way; a minus only sets the flag checked at the end.
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // No digit after the optional sign: "abc" or "-" gives 0.
  if (*p < '0' || *p > '9') return 0;
  uint64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    // The limit is checked after each digit, so value never grows past about ten times INT_MAX and
    // cannot overflow. For example, "2147483648" gives 0 and "  42abc" gives 42.
    if (value > 0x7fffffffu) return 0;  // beyond an int: unreadable
  }
  // Any negative number, "-0" included, gives 0.
  return negative ? 0 : value;
}

}  // namespace tolvane

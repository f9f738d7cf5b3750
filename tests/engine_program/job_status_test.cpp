// The job status panel's and job controls' texts without a window: the formatters, the state
// icons, the remaining-time rule (no undefined conversion of NaN or huge values), the Verify MD5
// marks (results outside the job's files ignored), every line of the panel from a snapshot, and
// the snapshot taken from a live progress record.
#include "tolvane/server/job_status.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/settings/config_test_support.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/server/engine/engine.hpp"

using namespace tolvane;

namespace {

// kSpin is the spinner frame handed to state_icon, verify_md5_line and job_status_lines; the cases
// show it as the icon of state 2 and of a check in progress, so fixing it at '|' keeps every
// expected line stable, as in " | Download: ...".
constexpr char kSpin = '|';
const std::string kPause = "\xef\x8a\x8b";  // U+F28B
const std::string kMinus = "\xef\x81\xa8";  // U+F068
const std::string kCheck = "\xef\x80\x8c";  // U+F00C
const std::string kXmark = "\xef\x80\x8d";  // U+F00D
// kDash is what format_eta returns for any value that is not a usable time, and kMinus is the icon
// of a stage that is not running.
const std::string kDash = "\xe2\x80\x94";   // U+2014

// Keeps only the text of each line so a whole panel can be compared as one vector of strings;
// colours and wrap flags are checked by index where they matter.
std::vector<std::string> texts_of(const std::vector<StatusLine>& lines) {
  std::vector<std::string> texts;
  for (const StatusLine& line : lines) texts.push_back(line.text);
  return texts;
}

}  // namespace

TEST(JobStatusFormat, HoursMinutesSeconds) {
  const struct {
    int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "00:00:00"},       {3725, "01:02:05"},
      {360000, "100:00:00"}, {59, "00:00:59"},
      {-5, "-00:00:05"},     {std::numeric_limits<int64_t>::min(), "-2562047788015215:30:08"}};
  // Hours are not capped at two digits, and a negative value is its magnitude with a leading "-".
  // Int64 min works out as 9223372036854775808 s = 2562047788015215 h (9223372036854774000 s) plus
  // 1808 s = 30 m 8 s.
  for (const auto& c : cases) EXPECT_EQ(format_hms(c.seconds), c.text) << c.seconds;
}

TEST(JobStatusFormat, BitRate) {
  const struct {
    double bytes_per_second;
    const char* text;
  } cases[] = {{999, "7.99 kbps"},     {0, "0.00 bps"},         {12.5e6, "100 Mbps"},
               {1250, "10.0 kbps"},    {124, "992 bps"},        {125, "1.00 kbps"},
               {1.25e12, "10.0 Tbps"}, {1.25e16, "100000 Tbps"}};
  // Bytes are turned into bits first and shown with three significant figures: 999 B/s is 7992
  // bit/s, giving "7.99 kbps"; 124 gives 992 bps, while 125 reaches 1000 and becomes "1.00 kbps".
  // Tbps is the largest unit, so 1.25e16 B/s (1e17 bit/s) reads "100000 Tbps".
  for (const auto& c : cases) EXPECT_EQ(format_bit_rate(c.bytes_per_second), c.text);
}

TEST(JobStatusFormat, EtaRoundsAndRefusesWhatIsNotATime) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double seconds;
    std::string text;
  } cases[] = {{-1, kDash},     {nan, kDash},         {inf, kDash},   {1e300, kDash},
               {59.5, "1m 0s"}, {3600, "1h 0m 0s"},   {123, "2m 3s"}, {7, "7s"},
               {0, "0s"},       {3605.4, "1h 0m 5s"}, {-0.0, "0s"}};
  // Seconds are rounded, not truncated: 59.5 becomes 60, "1m 0s", and 3605.4 becomes 3605, "1h 0m
  // 5s". Leading zero units are dropped but inner ones kept. Negative zero counts as zero, not as
  // a negative time.
  for (const auto& c : cases) EXPECT_EQ(format_eta(c.seconds), c.text) << c.seconds;
}

// Truncation goes toward zero on both sides. 2^63 is one past the int64 maximum and gives nullopt,
// while -2^63 is exactly int64 min and is accepted.
TEST(JobStatusFormat, WholeSecondsOnlyOfFiniteValuesInRange) {
  EXPECT_EQ(whole_seconds(1.9), 1);
  EXPECT_EQ(whole_seconds(-1.9), -1);
  EXPECT_EQ(whole_seconds(std::nan("")), std::nullopt);
  EXPECT_EQ(whole_seconds(std::numeric_limits<double>::infinity()), std::nullopt);
  EXPECT_EQ(whole_seconds(9223372036854775808.0), std::nullopt);
  EXPECT_EQ(whole_seconds(-9223372036854775808.0), std::numeric_limits<int64_t>::min());
}

TEST(JobStatusFormat, StateIconsAndColours) {
  // The colours are RGBA floats in 0..1; blue is the idle tint, green the running one and red the
  // failure one.
  const StatusColour blue{0.265625f, 0.734375f, 0.84375f, 1};
  const StatusColour green{0, 1, 0, 1};
  const StatusColour red{1, 0, 0, 1};
  const struct {
    int32_t state;
    std::string icon;
    StatusColour colour;
  } cases[] = {
      {0, kPause, blue},
      {1, kMinus, blue},
      {2, "|", green},
      {3, "\xef\x9c\x94", red},   // U+F714 skull-crossbones
      {4, "\xef\x98\x99", blue},  // U+F619 poop
      {5, "\xef\x82\x91", blue},  // U+F091 trophy
      {6, "\xef\x81\xad", red},   // U+F06D fire
      {7, "\xef\x84\xb4", red},   // U+F134 fire-extinguisher
      {8, "\xef\x81\xb1", red},   // U+F071 triangle-exclamation
      {99, "?", red},
  };
  for (const auto& c : cases) {
    // The cast lets 99, which the cases pair with no state, reach the fallback that shows "?" in
    // red.
    const StateIcon icon = state_icon(static_cast<JobState>(c.state), kSpin);
    EXPECT_EQ(icon.icon, c.icon) << c.state;
    EXPECT_EQ(icon.colour, c.colour) << c.state;
  }
}

TEST(JobStatusRemainingTime, SameRuleForEveryStage) {
  EXPECT_EQ(remaining_time_text(0.0, 100), "N/A");
  EXPECT_EQ(remaining_time_text(50.0, 100), "00:01:40");
  EXPECT_EQ(remaining_time_text(100.0, 100), "00:00:00");
  EXPECT_EQ(remaining_time_text(-3.0, 100), "N/A");
  EXPECT_EQ(remaining_time_text(std::nan(""), 100), "N/A");
  // A percent beyond 100 (more work than the preparation counted) would give a negative time.
  EXPECT_EQ(remaining_time_text(200.0, 100), "N/A");
  // A tiny percent whose remaining time no integer holds.
  EXPECT_EQ(remaining_time_text(1e-300, 100), "N/A");
  // The numbers fit elapsed × (100 − percent) / percent: 50 % after 100 s leaves 100 s,
  // "00:01:40"; 30 % after 10 s leaves 10 × 70 / 30 = 23.33 s, shown as 23. Zero, negative, NaN
  // and above-100 percents all give "N/A".
  EXPECT_EQ(remaining_time_text(30.0, 10), "00:00:23");  // 23.33 truncated
}

// The percent is done / total × 100, so 25 of 50 is 50 %. A zero or NaN total gives 0 instead of a
// division result.
TEST(JobStatusRemainingTime, StageOnePercentOfAZeroTotalIsZero) {
  EXPECT_EQ(stage1_percent(5.0, 0.0), 0.0);
  EXPECT_EQ(stage1_percent(0.0, 0.0), 0.0);
  EXPECT_EQ(stage1_percent(5.0, std::nan("")), 0.0);
  EXPECT_EQ(stage1_percent(25.0, 50.0), 50.0);
}

TEST(JobStatusVerify, MarksColoursAndPrefix) {
  const StatusColour blue{0.265625f, 0.734375f, 0.84375f, 1};
  const StatusColour green{0, 1, 0, 1};
  const StatusColour red{1, 0, 0, 1};
  // The prefix while any file awaits or is in its check is the spinner, whereas the no-results and
  // all-done lines start with kMinus.
  const std::string head =
      " | "
      " Verify MD5: ";
  const std::string done_head = " " + kMinus + "  Verify MD5: ";
  const struct {
    const char* name;
    uint64_t file_count;
    std::vector<ResultSnapshot> results;
    std::string text;
    StatusColour colour;
  } cases[] = {
      {"no results", 3, {}, " " + kMinus + " Verify MD5: waiting for downloads to complete", blue},
      {"one waiting for its check", 3, {{.index = 2, .md5_progress = 0}}, head + "...", blue},
      {"one checking", 3, {{.index = 2, .md5_progress = 1}}, head + ".|.", green},
      {"a mismatch stays red after a check in progress",
       3,
       {{.index = 1, .md5_progress = 100, .md5_matches = false}, {.index = 3, .md5_progress = 1}},
       head + kXmark + ".|",
       red},
      {"checking before a mismatch",
       3,
       {{.index = 3, .md5_progress = 1}, {.index = 1, .md5_progress = 100, .md5_matches = false}},
       head + kXmark + ".|",
       red},
      {"all done",
       2,
       {{.index = 2, .md5_progress = 100, .md5_matches = true},
        {.index = 1, .md5_progress = 100, .md5_matches = true}},
       done_head + kCheck + kCheck,
       blue},
      {"index 0 and one past the files are ignored",
       2,
       {{.index = 0, .md5_progress = 1},
        {.index = 3, .md5_progress = 100, .md5_matches = false},
        {.index = 1, .md5_progress = 100, .md5_matches = true}},
       done_head + kCheck + ".",
       blue},
  };
  // Each file index from 1 to file_count gets one mark. A file with no result or md5_progress 0
  // shows ".", a check in progress shows the spinner, and a finished one shows kCheck or kXmark.
  // The order of results does not matter, as the two mismatch cases show. Any mismatch turns the
  // line red; failing that, a check in progress turns it green. Indices 0 and file_count + 1 are
  // dropped, so their mismatch neither adds a mark nor turns the line red.
  for (const auto& c : cases) {
    const StatusLine line = verify_md5_line(c.file_count, c.results, kSpin);
    EXPECT_EQ(line.text, c.text) << c.name;
    EXPECT_EQ(line.colour, c.colour) << c.name;
  }
}

TEST(JobStatusLines, BeforeTheFirstJob) {
  StageTexts texts;
  const JobStatusSnapshot status;
  // Before any job the panel is only the output directory line and "No job started"; the directory
  // argument is not shown once a job runs, as "/unused" below confirms.
  EXPECT_EQ(texts_of(job_status_lines(status, texts, "/data/engine", kSpin)),
            (std::vector<std::string>{"Output Directory: /data/engine", "No job started"}));
}

TEST(JobStatusLines, DownloadingWithTwoTransfers) {
  JobStatusSnapshot status;
  status.state = JobState::RUNNING;
  status.stage = EngineStage::DOWNLOAD;
  status.download_state = JobState::RUNNING;
  status.prep_dir = "/d/prep";
  status.public_dir = "/d/public";
  status.collection_id = "0123abcd";
  status.file_count = 3;
  status.elapsed = 65;
  status.transfers = {{.percent = 12.5, .index = 1, .rate = 12.5e6, .eta = 123},
                      {.percent = 0, .index = 2, .rate = 0, .eta = -1}};
  StageTexts texts;
  const auto lines = job_status_lines(status, texts, "/unused", kSpin);
  const std::string idle = kMinus;
  // The layout is the three directory lines, one line per active transfer, Verify MD5, the five
  // stage lines, the total time and the result. A transfer shows percent to three decimals, its
  // 1-based file number, the rate and the ETA, so 12.5e6 B/s reads "100 Mbps" and ETA −1 reads as
  // a dash.
  EXPECT_EQ(texts_of(lines), (std::vector<std::string>{
                                 "Prep Directory: /d/prep",
                                 "Public Directory: /d/public",
                                 "Collection ID: 0123abcd",
                                 " | Download: 12.500% (file 1 of 3) 100 Mbps ETA 2m 3s",
                                 " | Download: 0.000% (file 2 of 3) 0.00 bps ETA " + kDash,
                                 " " + kMinus + " Verify MD5: waiting for downloads to complete",
                                 " " + idle + " Prep: ---",
                                 " " + idle + " Stage 1: ---",
                                 " " + idle + " Stage 2: ---",
                                 " " + idle + " Stage 3: ---",
                                 " " + idle + " Finalize: ---",
                                 "Total Time: 00:01:05",
                                 "Job running!",
                             }));
  EXPECT_EQ(lines[3].colour, kStatusGreen);
  EXPECT_EQ(lines[6].colour, kStatusBlue);
  EXPECT_EQ(lines[11].colour, std::nullopt);
}

TEST(JobStatusLines, DownloadCountWithoutTransfers) {
  JobStatusSnapshot status;
  status.state = JobState::RUNNING;
  status.download_state = JobState::RUNNING;
  status.file_count = 3;
  status.results = {{.index = 1, .md5_progress = 1}, {.index = 2, .md5_progress = 1}};
  StageTexts texts;
  // With no active transfers the download line counts the entries in results as the files
  // downloaded, here 2 of 3.
  EXPECT_EQ(job_status_lines(status, texts, "", kSpin)[3].text,
            " | Download: 2 of 3 files downloaded");
}

TEST(JobStatusLines, StageTextsFollowTheStageAndKeepTheirLastValue) {
  JobStatusSnapshot status;
  status.state = JobState::RUNNING;
  status.stage = EngineStage::PREP;
  status.prep_state = JobState::RUNNING;
  status.prep_files_done = std::numeric_limits<uint64_t>::max();  // before the first recording
  status.job_file_count = 4;
  // One StageTexts is passed to every call in this test because it holds each stage line's last
  // text; a fresh one would show "---" for stages not running.
  StageTexts texts;
  auto lines = job_status_lines(status, texts, "", kSpin);
  // File counts are shown as done + 1, so 3 becomes "file 4 of 4" and 1 becomes "file 2 of 9"; the
  // uint64 maximum wraps to 0 and gives "file 0 of 4".
  EXPECT_EQ(lines[5].text, " | Prep: file 0 of 4");
  EXPECT_EQ(lines[6].text, " " + kMinus + " Stage 1: ---");

  // Stage 1 with no total yet: percent 0, no remaining time.
  status.stage = EngineStage::ONE;
  status.prep_state = JobState::IDLE;
  status.prep_files_done = 3;
  status.stage1 = {.state = JobState::RUNNING, .progress = 7, .checkpoints = 2, .elapsed = 30};
  lines = job_status_lines(status, texts, "", kSpin);
  EXPECT_EQ(lines[5].text, " " + kMinus + " Prep: file 4 of 4");
  EXPECT_EQ(lines[6].text, " | Stage 1: 0.00000%. 2 checkpoints. 00:00:30 T-N/A");

  status.prep_total = 14;
  lines = job_status_lines(status, texts, "", kSpin);
  // Stage 1's progress is a count measured against prep_total: 7 of 14 is 50 %, and with 30 s
  // elapsed the remaining-time rule gives T-00:00:30.
  EXPECT_EQ(lines[6].text, " | Stage 1: 50.00000%. 2 checkpoints. 00:00:30 T-00:00:30");

  // Stage 2's progress is a percent already; stage 3 not reached keeps "---".
  status.stage = EngineStage::TWO;
  status.stage1.state = JobState::IDLE;
  status.stage2 = {.state = JobState::RUNNING, .progress = 50, .checkpoints = 1, .elapsed = 100};
  lines = job_status_lines(status, texts, "", kSpin);
  EXPECT_EQ(lines[7].text, " | Stage 2: 50.00000%. 1 checkpoints. 00:01:40 T-00:01:40");
  EXPECT_EQ(lines[8].text, " " + kMinus + " Stage 3: ---");
  // A stage the job has gone past did all its work, whatever its count said: stage 1's total is
  // reckoned before the recordings are read.
  EXPECT_EQ(lines[6].text,
            " " + kMinus + " Stage 1: 100.00000%. 2 checkpoints. 00:00:30 T-00:00:00");

  status.stage = EngineStage::FINALIZE;
  status.stage2.state = JobState::IDLE;
  status.finalize_state = JobState::RUNNING;
  status.finalize_files_done = 1;
  status.finalize_files_total = 9;
  status.finalize_elapsed = 3725;
  lines = job_status_lines(status, texts, "", kSpin);
  EXPECT_EQ(lines[9].text, " | Finalize: file 2 of 9. 01:02:05");
  // Completed: every stage reads 100 %, stage 1 short of its reckoned total included.
  status.state = JobState::COMPLETED;
  status.finalize_state = JobState::COMPLETED;
  // 0.9947951 × 2e9 of a 2e9 total would be 99.47951 %, and stage 3 reports 99.9, yet both must
  // print 100.00000% once the job is complete.
  status.prep_total = 2e9;
  status.stage1.progress = 0.9947951 * 2e9;
  status.stage3 = {.state = JobState::IDLE, .progress = 99.9, .checkpoints = 4, .elapsed = 60};
  lines = job_status_lines(status, texts, "", kSpin);
  for (const size_t line : {6, 7, 8}) {
    EXPECT_NE(lines[line].text.find(": 100.00000%. "), std::string::npos) << lines[line].text;
  }
  // Back to running, so the next call is not treated as a completed job.
  status.state = JobState::RUNNING;
  status.finalize_state = JobState::RUNNING;

  // The next job, back at its download: the stage lines keep the last job's texts.
  status.stage = EngineStage::DOWNLOAD;
  status.finalize_state = JobState::IDLE;
  status.stage1.progress = 0;
  lines = job_status_lines(status, texts, "", kSpin);
  EXPECT_EQ(lines[6].text,
            " " + kMinus + " Stage 1: 100.00000%. 2 checkpoints. 00:00:30 T-00:00:00");
  EXPECT_EQ(lines[9].text, " " + kMinus + " Finalize: file 2 of 9. 01:02:05");
}

TEST(JobStatusLines, ResultTextsByState) {
  const struct {
    JobState state;
    std::string error;
    std::vector<std::string> tail;
    bool wrapped;
  } cases[] = {
      {JobState::RUNNING, "", {"Job running!"}, false},
      {JobState::FAILED, "", {"Job failed!"}, false},
      {JobState::FAILED, "disk on fire", {"Job failed!", "disk on fire"}, true},
      {JobState::STOPPED, "", {"Job stopped!"}, false},
      {JobState::COMPLETED, "", {"Job complete!"}, false},
      // A job that completed without some of its data says so.
      {JobState::COMPLETED, "blocks dropped", {"Job complete!", "blocks dropped"}, true},
      {JobState::PREVENT_DAZ_DOWNLOADS, "", {kDownloadsSwitchedOffText}, true},
      {JobState::THROTTLE_DAZ_DOWNLOADS,
       "",
       {"Sorry, we're at the maximum number of concurrent downloads. Please try again later."},
       true},
      {JobState::LOW_DISK_SPACE,
       "",
       {"Sorry, you're running out of disk space. Please look at Tools -> View/Edit Configuration "
        "to check the status of your active local backend, and the Min Disk Space setting."},
       true},
      {JobState::IDLE, "", {}, false},
  };
  for (const auto& c : cases) {
    JobStatusSnapshot status;
    status.state = c.state;
    status.error_msg = c.error;
    status.elapsed = 360000;
    StageTexts texts;
    const auto lines = job_status_lines(status, texts, "", kSpin);
    const size_t total_time = 10;  // after directories 3, download, verify, five stages
    // Without transfers the total time sits at index 10, followed only by the state's result
    // lines; IDLE has none.
    ASSERT_EQ(lines.size(), total_time + 1 + c.tail.size()) << job_state_name(c.state);
    EXPECT_EQ(lines[total_time].text, "Total Time: 100:00:00");
    for (size_t i = 0; i < c.tail.size(); ++i) {
      EXPECT_EQ(lines[total_time + 1 + i].text, c.tail[i]);
    }
    if (!c.tail.empty()) {
      // Only the last line's wrap flag is checked. It is set for error texts and the long refusal
      // messages, not for the plain one-line results.
      EXPECT_EQ(lines.back().wrapped, c.wrapped) << job_state_name(c.state);
    }
  }
}

// The progress record's job parameters read the settings.
class JobStatusSnapshotTest : public tolvane_test::TempShare {};

TEST_F(JobStatusSnapshotTest, ReadsTheRecordAndRefreshesElapsedTimes) {
  Config::create_instance();
  EngineProgress progress(nullptr);
  progress.state = JobState::RUNNING;
  progress.stage = EngineStage::ONE;
  progress.start_time = 1000;
  progress.collection_id = "abc";
  progress.download.file_count = 2;
  progress.prep.total = 200.0;
  progress.stage1.start_time = 1040;
  progress.stage1.progress.progress = 100.0;
  progress.stage1.progress.checkpoints = 3;
  progress.stage2.start_time = 1000;
  {
    DownloadFile first;
    first.index = 1;
    first.md5_progress = 100;
    first.md5_sum = "0123456789abcdef0123456789abcdef";
    first.md5_computed = "0123456789ABCDEF0123456789ABCDEF";
    progress.download.results.push_back(std::move(first));
    DownloadFile second;
    second.index = 2;
    second.md5_progress = 100;
    second.md5_sum = "0123456789abcdef0123456789abcdef";
    second.md5_computed = "ffffffffffffffffffffffffffffffff";
    progress.download.results.push_back(std::move(second));
  }
  auto transfer = std::make_unique<DownloadTransfer>();
  transfer->index = 2;
  transfer->dltotal = 1000;
  transfer->dlnow = 250;
  transfer->start_time = std::chrono::steady_clock::now();
  transfer->last_progress_time = transfer->start_time + std::chrono::seconds(1);
  progress.download.active.push_back(std::move(transfer));

  // The snapshot is taken at time 1100, so the job's elapsed time is 1100 − 1000 = 100 s and stage
  // 1's is 1100 − 1040 = 60 s.
  const JobStatusSnapshot status = take_status_snapshot(progress, 1100);
  EXPECT_EQ(status.collection_id, "abc");
  EXPECT_EQ(status.elapsed, 100);
  // Taking the snapshot also writes the refreshed elapsed time back into the progress record.
  EXPECT_EQ(progress.elapsed.load(), 100);
  EXPECT_EQ(status.download_state, JobState::IDLE);
  EXPECT_EQ(status.stage1.state, JobState::RUNNING);
  EXPECT_EQ(status.stage1.elapsed, 60);
  EXPECT_EQ(status.stage2.elapsed, 0);  // not running: left alone
  EXPECT_EQ(status.stage1.checkpoints, 3u);
  ASSERT_EQ(status.transfers.size(), 1u);
  // 250 of 1000 bytes is 25 %, and 250 bytes in the one second between start and last progress
  // gives 250 B/s.
  EXPECT_DOUBLE_EQ(status.transfers[0].percent, 25.0);  // refreshed by update_rate
  EXPECT_DOUBLE_EQ(status.transfers[0].rate, 250.0);
  ASSERT_EQ(status.results.size(), 2u);
  // The MD5 comparison ignores letter case: upper-case hex matching the lower-case sum counts as a
  // match.
  EXPECT_TRUE(status.results[0].md5_matches);
  EXPECT_FALSE(status.results[1].md5_matches);

  StageTexts texts;
  const auto lines = job_status_lines(status, texts, "", kSpin);
  // Stage 1's 100 of prep.total 200 is 50 %, and with 60 s elapsed the remaining time is also 60
  // s.
  EXPECT_EQ(lines[6].text, " | Stage 1: 50.00000%. 3 checkpoints. 00:01:00 T-00:01:00");

  // A stopped job's total time stays where it stopped.
  progress.state = JobState::STOPPED;
  // Once stopped, the elapsed time is no longer refreshed from the clock, so 5000 still yields
  // 100.
  EXPECT_EQ(take_status_snapshot(progress, 5000).elapsed, 100);
}

TEST(JobControls, StartLabelAndFftLimit) {
  EXPECT_STREQ(start_label(false), "Start Download & Process");
  // true selects the download-only label.
  EXPECT_STREQ(start_label(true), "Start Download");
  const struct {
    const char* text;
    uint64_t value;
  } cases[] = {{"-5", 0}, {"1.5", 1}, {"12", 12},  {"", 0},        {"abc", 0},
               {" 7", 7}, {"+9", 9},  {"12x", 12}, {"9999", 9999}, {"99999999999", 0}};
  // Leading blanks and a "+" are accepted, and digits are read up to the first other character, so
  // "1.5" is 1 and "12x" is 12. A minus sign, no digits, or a value as large as 99999999999 gives
  // 0, while 9999 passes unchanged.
  for (const auto& c : cases) EXPECT_EQ(parse_fft_limit(c.text), c.value) << c.text;
}

// "Force Exit" ends the process with status 0 without running exit handlers or static
// destructors, which would tear down what the job's worker threads still use.
TEST(JobControlsDeathTest, ForceExitRunsNoExitHandlers) {
  // The threadsafe style runs the death-test child through a fresh execution of the test binary
  // instead of a plain fork of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child registers a handler that writes to stderr and then calls force_exit. Exit code 0
  // together with stderr lacking that text shows the handler was skipped.
  EXPECT_EXIT(
      {
        std::atexit([] { std::fputs("exit handler ran\n", stderr); });
        force_exit();
      },
      ::testing::ExitedWithCode(0), ::testing::Not(::testing::HasSubstr("exit handler ran")));
}

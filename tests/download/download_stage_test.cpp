// The download stage against the loopback nginx of the "nginx" fixture. Each test serves its own
// synthetic recordings from its own folder of the document root, lists them with make_oda_list,
// and reads from the access log exactly which byte ranges it asked for.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "support/hold_point.hpp"
#include "synthetic_guppi.hpp"
#include "tolvane/server/download/cloud_download_gate.hpp"
#include "tolvane/server/download/download_stage.hpp"
#include "tolvane/server/job/oda_file_list.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The nginx fixture's state folder, set at build time: it holds the port file, the document root
// "www", the "downloads" folder and logs/access.log, and every test works in its own subfolder of
// these.
const fs::path kState = TOLVANE_NGINX_STATE_DIR;

// Keeps the bare payload of every message logged to it, one per line, without level or time, so
// tests can count exact phrases in what the stage logged.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Returns a copy taken under base_sink's mutex, since the stage may still be logging from
  // another thread while a test reads.
  std::string text() {
    std::lock_guard lock(this->mutex_);
    return text_;
  }
  // Counts occurrences of s in a snapshot of the text, overlapping ones included.
  int count(const std::string& s) {
    const std::string t = text();
    int n = 0;
    // Each search resumes one character past the last match, so "aa" is found twice in "aaa".
    for (size_t at = t.find(s); at != std::string::npos; at = t.find(s, at + 1)) ++n;
    return n;
  }

 protected:
  // base_sink calls this with its mutex already held, so the append needs no lock of its own.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    text_.append(msg.payload.data(), msg.payload.size());
    text_ += '\n';
  }
  // Nothing is buffered outside text_, so a flush has nothing to do.
  void flush_() override {}

 private:
  std::string text_;
};

// A gate that counts what the heartbeat and the verification ask, and refuses on request.
struct RecordingGate : DownloadGate {
  // Atomics, because a test thread polls switch_checks while download_files runs, and the tests
  // read the totals afterwards.
  std::atomic<int> attempts{0}, switch_checks{0}, throttle_checks{0}, inactive{0};
  // Returned as they stand by the two checks: true makes the stage stop, with code 8 for the
  // switch and 9 for the throttle.
  std::atomic<bool> refuse_switch{false}, refuse_throttle{false};
  // Guards summaries against concurrent calls; the tests read summaries without it, after
  // download_files has returned.
  std::mutex mutex;
  std::vector<DownloadSummary> summaries;

  std::atomic<int> layer_references{0};  // of libcurl's shared set-up, while an attempt runs

  // Records the reference count at the start of each attempt; SeveralFilesAreFetchedInOneAttempt
  // expects it above zero here and zero once the stage is done.
  void begin_attempt() override {
    ++attempts;
    layer_references = cloud::cloud_layer_references();
  }
  // Each heartbeat or verification check is counted before the answer is given.
  bool check_download_switch() override {
    ++switch_checks;
    return refuse_switch;
  }
  // The byte count and rate arguments are ignored; only the number of calls matters.
  bool check_download_throttle(uint64_t, double) override {
    ++throttle_checks;
    return refuse_throttle;
  }
  // The tests expect one inactive message per attempt, for failures and stops alike.
  void send_download_inactive(uint64_t, double) override { ++inactive; }
  void send_download_summary(uint64_t, const DownloadSummary& s) override {
    std::lock_guard lock(mutex);
    summaries.push_back(s);
  }
};

// Runs the md5sum tool through the shell with the path in single quotes, so a path holding a quote
// would break the command.
std::string md5sum(const fs::path& path) {
  const std::string cmd = "md5sum '" + path.string() + "'";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  char buf[64] = {};
  // Only the first 32 characters are read, which is the hex digest that begins md5sum's output; a
  // shorter read gives a shorter string.
  const size_t n = std::fread(buf, 1, 32, p);
  ::pclose(p);
  return std::string(buf, n);
}

// Reads the whole file as raw bytes; a missing file gives an empty string.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates or truncates the file and writes the bytes unchanged.
void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Gives each test its own document folder, downloads folder, logger and recording gate, plus the
// atomics and progress record that a stage built by make_stage refers to.
class DownloadStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing here may reach a real cloud service.
    ::setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:9", 1);
    // The fixture writes the port it listens on to this file; a fatal failure in SetUp keeps the
    // test body from running.
    std::ifstream port_file(kState / "port");
    ASSERT_TRUE(port_file) << "nginx is not running (no port file)";
    port_file >> port;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Parameterised names carry slashes, for example "Cases/ResumeTest" with
    // "AsksForTheMissingBytesOnly/0", which would become
    // "Cases.ResumeTest.AsksForTheMissingBytesOnly.0": one folder name and one URL path segment.
    name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name) {
      if (c == '/') c = '.';
    }
    www = kState / "www" / name;
    downloads = kState / "downloads" / name;
    // Clears what an earlier run of the same test left, so resume cases start only from the bytes
    // they write.
    fs::remove_all(www);
    fs::remove_all(downloads);
    fs::create_directories(www);
    fs::create_directories(downloads);
    std::error_code ec;
    // The log is shared by all runs, so ranges() later seeks past this size to see only requests
    // made from here on; a missing log counts as empty.
    log_start = fs::file_size(kState / "logs" / "access.log", ec);  // earlier runs' lines
    if (ec) log_start = 0;
    sink = std::make_shared<CaptureSink>();
    // Logs only into the capture sink; the debug level lets tests count the stage's debug messages
    // as well.
    logger = std::make_shared<spdlog::logger>("Engine", sink);
    logger->set_level(spdlog::level::debug);
  }

  std::string url(const std::string& location = "") const {
    return "http://127.0.0.1:" + std::to_string(port) + location + "/" + name;
  }

  // A synthetic recording in this test's document folder; returns its file name.
  std::string recording(int k, int64_t blocks = 3) {
    // k varies the seed, start time and file name, so recordings of one test differ in content and
    // name: k = 1 gives seed 2, stt_smjd 3601 and "blc00_guppi_59000_00001_A_0001.0000.raw".
    synth::GuppiOptions o;
    o.blocks = blocks;
    o.seed = static_cast<uint64_t>(k) + 1;
    o.stt_smjd = 3600 + k;
    const std::string file = "blc00_guppi_59000_0000" + std::to_string(k) + "_A_0001.0000.raw";
    synth::write_guppi_file(o, (www / file).string());
    return file;
  }

  // The archive list of the files (make_oda_list with `extra` options), read back.
  ODAFileSet list(const std::vector<std::string>& files, const std::string& base_url,
                  const std::string& extra = "") {
    // The list is written beside the downloads folder, not inside it, so checks that the downloads
    // folder is empty stay true.
    const fs::path out = downloads.parent_path() / (name + ".fb");
    std::string cmd = std::string(TOLVANE_MAKE_ODA_LIST) + " -o '" + out.string() + "' " + extra;
    // With no base URL the option is left out, and make_oda_list writes its default links;
    // OnlyHttpAndHttpsAreFollowed uses this for its file: link.
    if (!base_url.empty()) cmd += " --base-url '" + base_url + "'";
    for (const auto& f : files) cmd += " '" + (www / f).string() + "'";
    cmd += " >/dev/null";
    // Any non-zero exit status of the command throws, stopping the test with the failing command
    // in the message.
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_oda_list failed: " + cmd);
    auto records = load_oda_file_list(out.string());
    if (!records) throw std::runtime_error(records.error().message);
    ODAFileSet set;
    for (auto& r : records.value()) set.insert(r);
    return set;
  }

  std::unique_ptr<DownloadStage> make_stage(const std::string& domain = ".example.org") {
    // The host hands the stage references to the fixture's progress, stop reason, running flag and
    // rate, and two callbacks that record every stage entered and the latest error text.
    DownloadStageHost host{progress,
                           stop_reason,
                           running,
                           download_rate,
                           [this](EngineStage s) { stages.push_back(s); },
                           [this](const std::string& text) {
                             // Locked because error() reads the text from the test thread.
                             std::lock_guard lock(error_mutex);
                             error_msg = text;
                           },
                           {}};
    DownloadStageOptions options;
    options.downloads_dir = downloads;
    options.data_server_domain = domain;
    // A null gate, as TheLocalGateAllowsAndSaysSoOncePerAttempt sets it, leaves the stage to use
    // its own local-only gate.
    options.gate = gate;
    options.md5_file = md5_file;
    options.heartbeat_period = heartbeat_period;
    options.logger = logger;
    return std::make_unique<DownloadStage>(std::move(host), std::move(options));
  }

  // The Range headers ("-" for none) of this test's requests at `location`, of `file` or of all.
  std::vector<std::string> ranges(const std::string& file = "",
                                  const std::string& location = "") const {
    // Reads only lines written since log_start; each line is expected to begin with the request
    // path and to carry the Range header as its first quoted field.
    std::ifstream in(kState / "logs" / "access.log");
    in.seekg(static_cast<std::streamoff>(log_start));
    // With the defaults the prefix is "/<test name>/", which matches every file this test asked
    // for at the root location.
    const std::string prefix = location + "/" + name + "/" + file;
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
      // Keeps a line only if it starts with the prefix, so requests of other tests and other
      // locations are skipped.
      if (line.rfind(prefix, 0) != 0) continue;
      const auto q1 = line.find('"');
      const auto q2 = line.find('"', q1 + 1);
      // Takes the text between the first two quotes, for example "bytes=10000-99999", or "-" for a
      // request without a Range header.
      out.push_back(line.substr(q1 + 1, q2 - q1 - 1));
    }
    return out;
  }

  std::string error() {
    std::lock_guard lock(error_mutex);
    return error_msg;
  }

  // Copies the state of each result under the progress lock, in the order of progress.results.
  std::vector<DownloadFileState> states() {
    std::lock_guard lock(progress.mutex);
    std::vector<DownloadFileState> out;
    for (const auto& r : progress.results) out.push_back(r.state);
    return out;
  }

  int port = 0;
  // Tests that make several downloads move this forward between them, so ranges() sees only the
  // latest.
  uint64_t log_start = 0;
  std::string name;
  fs::path www, downloads;
  std::shared_ptr<CaptureSink> sink;
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<RecordingGate> gate = std::make_shared<RecordingGate>();
  // Left empty unless a test installs its own MD5 function.
  Md5FileFunction md5_file;
  // A long period by default; TheHeartbeatChecksEachPeriodAndSamplesTheRate shortens it to 50 ms.
  std::chrono::milliseconds heartbeat_period{60s};

  DownloadProgress progress;
  std::atomic<StopReason> stop_reason{StopReason::CONTINUE};
  // The stage clears this on failure or stop, so tests that download again set it back to true
  // first.
  std::atomic<bool> running{true};
  std::atomic<double> download_rate{0.0};
  // Filled by the host's stage callback, in the order the stage reports its stages.
  std::vector<EngineStage> stages;
  std::mutex error_mutex;
  std::string error_msg;
};

// The status panel and the heartbeat, as they read the progress record: the progress lock, then
// each transfer's own, every millisecond.
class PanelReader {
 public:
  // The thread starts in the member initialiser; thread_ is declared after stop_ and sum_, so both
  // are initialised before the thread reads them.
  explicit PanelReader(DownloadProgress& progress)
      : thread_([this, &progress] {
          while (!stop_) {
            {
              std::lock_guard lock(progress.mutex);
              // Takes the progress lock, then each active transfer's own lock inside update_rate,
              // the same order the panel uses.
              for (auto& t : progress.active) t->update_rate();
              for (auto& r : progress.results) {
                // Folds every read value into sum_, so each field the panel reads is read on every
                // pass.
                sum_ += r.md5_progress + static_cast<double>(r.state) + r.md5_computed.size();
              }
            }
            // active_rate is called after the progress lock is released.
            sum_ += progress.active_rate();
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  // Stops and joins the thread, so the reads span exactly the block that holds the reader.
  ~PanelReader() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  double sum_ = 0.0;
  std::thread thread_;
};

// --- Hash and paths ---

TEST(FileSetHash, IsFnv1aOverTheConcatenatedLinks) {
  // "foo","bar" and "foobar" share a hash, showing the links are joined with no separator before
  // hashing; the empty list gives the FNV-1a 64-bit offset basis.
  const struct {
    std::vector<std::string> links;
    uint64_t hash;
  } cases[] = {
      {{}, 14695981039346656037ULL},
      {{"a"}, 12638187200555641996ULL},
      {{"foobar"}, 9625390261332436968ULL},
      {{"foo", "bar"}, 9625390261332436968ULL},
      {{"http://127.0.0.1:8080/blc00_guppi_59000_00001_A_0001.0000.raw",
        "http://127.0.0.1:8080/blc00_guppi_59000_00101_A_0002.0000.raw"},
       7318437126033504097ULL},
  };
  // The link count is streamed so a failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(file_set_hash(c.links), c.hash) << c.links.size();
  // An empty ODAFileSet hashes like an empty list of links.
  EXPECT_EQ(file_set_hash(ODAFileSet{}), 14695981039346656037ULL);
}

TEST(DownloadHost, IsTheTextBeforeThePathForLinksOfAnyLength) {
  const struct {
    std::string link, host;
  } cases[] = {
      {"http://h.example.org/x/y.raw", "h.example.org"},
      {"https://h:8080/y.raw", "h:8080"},
      {"https://h", "h"},
      {"h.example.org/y.raw", "h.example.org"},
      {"/a/b", "a"},
      {"ftp://h/y", "ftp:"},
      {"http:///y", "http:"},
      {"", ""},
      {"///", ""},
      // A hostile list's link: a 50,000-character host.
      {"http://" + std::string(50000, 'h') + "/y.raw", std::string(50000, 'h')},
  };
  // Only the first 40 characters of the link label a failure, so the 50,000-character case stays
  // readable.
  for (const auto& c : cases) EXPECT_EQ(download_host(c.link), c.host) << c.link.substr(0, 40);
}

TEST_F(DownloadStageTest, DownloadPathTakesTheLastComponentAndRefusesOtherNames) {
  // The name after the last '/' or '\' is joined to the downloads folder, with or without a
  // scheme; names unlike a recording file ("..", an empty name, "passwd", one with a query, a dot
  // file) throw std::invalid_argument.
  auto stage = make_stage();
  const std::string good = "blc00_guppi_59000_00001_A_0001.0000.raw";
  EXPECT_EQ(stage->download_path("http://h/x/" + good), (downloads / good).string());
  EXPECT_EQ(stage->download_path("C:\\data\\" + good), (downloads / good).string());
  EXPECT_EQ(stage->download_path(good), (downloads / good).string());
  const std::vector<std::string> bad_links = {"http://h/x/..", "http://h/", "http://h/passwd",
                                              "http://h/" + good + "?x=1", "http://h/x/.bashrc"};
  for (const auto& bad : bad_links) {
    EXPECT_THROW(stage->download_path(bad), std::invalid_argument) << bad;
  }
}

TEST_F(DownloadStageTest, ARefusedNameFailsTheRequestBeforeAnyFileIsOpened) {
  // The refused name throws before any file is created or request is sent: the downloads folder
  // stays empty and the access log gains no line for this test.
  auto stage = make_stage();
  auto bad = std::make_shared<OpenDataArchiveFile>();
  bad->download_link = url() + "/passwd";
  bad->size_bytes = 10;
  EXPECT_THROW(stage->download_files(ODAFileSet{bad}), std::invalid_argument);
  EXPECT_TRUE(fs::is_empty(downloads));
  EXPECT_TRUE(ranges().empty());
}

TEST_F(DownloadStageTest, AnEmptySetSucceedsWithoutATransfer) {
  auto stage = make_stage();
  // Return code 1 is success; the hash of no links is the FNV-1a offset basis, and only the
  // DOWNLOAD stage is reported.
  EXPECT_EQ(stage->download_files(ODAFileSet{}), 1);
  EXPECT_EQ(progress.file_set_hash, 14695981039346656037ULL);
  EXPECT_TRUE(states().empty());
  EXPECT_TRUE(running);
  EXPECT_EQ(stages, std::vector<EngineStage>{EngineStage::DOWNLOAD});
}

// --- Resume ---

constexpr int64_t kNone = -1, kOneMore = -2, kWhole = -3;

struct ResumeCase {
  const char* label;
  bool data_server;
  int64_t on_disk;  // bytes of the recording already on disk, or kNone, kOneMore, kWhole
  // Expected Range headers in request order: "-" is a request without one, and an empty list means
  // no request at all.
  std::vector<std::string> ranges;
};

class ResumeTest : public DownloadStageTest, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(ResumeTest, AsksForTheMissingBytesOnly) {
  const ResumeCase& c = GetParam();
  const std::string file = recording(1);
  const std::string whole = read_bytes(www / file);
  if (c.on_disk >= 0) write_bytes(downloads / file, whole.substr(0, c.on_disk));
  // One byte more than listed: the table expects the stage to drop the file and fetch it anew.
  if (c.on_disk == kOneMore) write_bytes(downloads / file, whole + "x");
  if (c.on_disk == kWhole) write_bytes(downloads / file, whole);
  const ODAFileSet files = list({file}, url());

  // ".0.0.1" makes the loopback host a data server, which first asks for bytes 0 to 9999 unless
  // that many are already on disk.
  auto stage = make_stage(c.data_server ? ".0.0.1" : ".example.org");
  EXPECT_EQ(stage->download_files(files), 1) << sink->text();
  // A range asks for no byte past the listed size: "N-" in the table stands for N to the last.
  std::vector<std::string> expected = c.ranges;
  for (auto& r : expected) {
    // "bytes=12345-" for a 100000-byte recording becomes "bytes=12345-99999"; "-" alone is left as
    // it is.
    if (r.back() == '-' && r != "-") r += std::to_string(whole.size() - 1);
  }
  EXPECT_EQ(ranges(), expected);
  EXPECT_EQ(states(), std::vector<DownloadFileState>{DownloadFileState::SUCCESS});
  EXPECT_EQ(md5sum(downloads / file), (*files.begin())->md5_sum);
  ASSERT_EQ(gate->summaries.size(), 1u);
  EXPECT_EQ(gate->summaries[0].size_on_disk, whole.size());
  // With nothing fetched, the stage only checks the MD5 of the complete file, and the summary
  // keeps zero curl and HTTP codes.
  if (c.ranges.empty()) {
    EXPECT_EQ(sink->count("1 already downloaded. Check its md5 sum..."), 1);
    EXPECT_EQ(gate->summaries[0].curl_code, 0);
    EXPECT_EQ(gate->summaries[0].http_code, 0);
  }
}

// Ordinary hosts resume from the size on disk; the data-server cases show 9,999 bytes still fetch
// the head again, while 10,000 bytes skip it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResumeTest,
    ::testing::Values(
        ResumeCase{"complete file: only its MD5", false, kWhole, {}},
        ResumeCase{"nothing on disk", false, kNone, {"-"}},
        ResumeCase{"ordinary host, 12,345 bytes", false, 12345, {"bytes=12345-"}},
        ResumeCase{"data server, nothing", true, kNone, {"bytes=0-9999", "bytes=10000-"}},
        ResumeCase{"data server, 9,999 bytes", true, 9999, {"bytes=0-9999", "bytes=10000-"}},
        ResumeCase{"data server, 10,000 bytes", true, 10000, {"bytes=10000-"}},
        ResumeCase{"ordinary host, one byte too many", false, kOneMore, {"-"}},
        ResumeCase{
            "data server, one byte too many", true, kOneMore, {"bytes=0-9999", "bytes=10000-"}}));

// --- Verification ---

TEST_F(DownloadStageTest, TheListedMd5ComparesWithoutRegardToCase) {
  const std::string file = recording(1);
  const std::string upper = [&] {
    // The real digest in upper case, given to make_oda_list as the listed MD5.
    std::string m = md5sum(www / file);
    for (char& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return m;
  }();
  auto stage = make_stage();
  EXPECT_EQ(stage->download_files(list({file}, url(), "--md5 " + file + "=" + upper)), 1);
  EXPECT_EQ(states(), std::vector<DownloadFileState>{DownloadFileState::SUCCESS});
  EXPECT_EQ(error(), "");
}

TEST_F(DownloadStageTest, AWrongMd5FailsThreeAttempts) {
  const std::string file = recording(1);
  const std::string wrong(32, 'a');
  const ODAFileSet files = list({file}, url(), "--md5 " + file + "=" + wrong);
  auto stage = make_stage();
  // Code 3 after three attempts, each ending in the digest mismatch; running is cleared.
  EXPECT_EQ(stage->download_files(files), 3);
  EXPECT_FALSE(running);
  const std::string link = (*files.begin())->download_link;
  const std::string computed = md5sum(www / file);
  EXPECT_EQ(error(), "The download claimed to be successful, but " + link +
                         " had an unexpected MD5 sum: " + computed + " vs " + wrong +
                         ". You can try to download it again.");
  // A file failing its check is removed: each attempt fetches it anew.
  EXPECT_EQ(ranges(), (std::vector<std::string>{"-", "-", "-"}));
  // The bad file is removed each time, so no attempt finds it already downloaded.
  EXPECT_EQ(sink->count("1 already downloaded. Check its md5 sum..."), 0);
  EXPECT_FALSE(fs::exists(downloads / file));
  // One attempt, one inactive message and one summary each time, the last summary carrying the
  // computed digest.
  EXPECT_EQ(gate->attempts, 3);
  EXPECT_EQ(gate->inactive, 3);
  EXPECT_EQ(gate->summaries.size(), 3u);
  EXPECT_EQ(gate->summaries.back().md5_computed, computed);
}

TEST_F(DownloadStageTest, TheLocalGateAllowsAndSaysSoOncePerAttempt) {
  const std::string file = recording(1);
  // A digest of zeros never matches, so three attempts run, each logging the local-only messages
  // once.
  const ODAFileSet files = list({file}, url(), "--md5 " + file + "=" + std::string(32, '0'));
  gate = nullptr;  // the stage's own: local-only mode
  auto stage = make_stage();
  EXPECT_EQ(stage->download_files(files), 3);
  EXPECT_EQ(sink->count("Local-only mode: the download switch and throttle are not consulted"), 3);
  EXPECT_EQ(sink->count("Local-only mode: no inactive message sent"), 3);
}

TEST_F(DownloadStageTest, AnMd5FunctionThatThrowsFailsTheDownloadAndLeavesNothingRunning) {
  const std::string file = recording(1);
  // The throw propagates out of download_files, yet the heartbeat is stopped, the multi handle
  // released, one inactive message sent and the active list emptied.
  md5_file = [](const std::string&) -> std::string { throw std::runtime_error("disk on fire"); };
  auto stage = make_stage();
  EXPECT_THROW(stage->download_files(list({file}, url())), std::runtime_error);
  EXPECT_FALSE(stage->heartbeat_running());
  EXPECT_EQ(stage->multi_handle(), nullptr);
  EXPECT_EQ(gate->inactive, 1);
  std::lock_guard lock(progress.mutex);
  EXPECT_TRUE(progress.active.empty());
}

// --- Failures of one file ---

TEST_F(DownloadStageTest, AMissingFileIsAnHttpError) {
  const std::string file = recording(1);
  const ODAFileSet files = list({file}, url());
  // Removed after listing, so the server answers 404: code 6 and a HTTP_ERROR record.
  fs::remove(www / file);
  auto stage = make_stage();
  EXPECT_EQ(stage->download_files(files), 6);
  EXPECT_EQ(error(), "A 404 HTTP error occurred while downloading " +
                         (*files.begin())->download_link +
                         ". Please visit the tolvane Discord channel if you'd like to help "
                         "investigate the issue further.");
  EXPECT_EQ(states(), std::vector<DownloadFileState>{DownloadFileState::HTTP_ERROR});
}

TEST_F(DownloadStageTest, AServerFileShorterThanListedIsASizeMismatch) {
  const std::string file = recording(1);
  const uint64_t real = fs::file_size(www / file);
  const ODAFileSet files = list({file}, url(), "--size " + file + "=" + std::to_string(real + 100));
  auto stage = make_stage();
  // One attempt. (The next ones resume past the server's end, which libcurl reports as an error.)
  progress.requests = {{(*files.begin())->download_link,
                        stage->download_path((*files.begin())->download_link), real + 100,
                        (*files.begin())->md5_sum, 1}};
  progress.file_count = 1;
  // The shorter file arrives whole and is refused for its size with code 2.
  EXPECT_EQ(stage->download_many(1), 2);
  EXPECT_EQ(error(), "The download claimed to be successful, but had an unexpected size of " +
                         std::to_string(real) + " vs " + std::to_string(real + 100) + " bytes");
}

TEST_F(DownloadStageTest, AFileThatCannotBeOpenedGetsNoRecordWhileTheOthersAreFetched) {
  const std::vector<std::string> files = {recording(1), recording(2), recording(3)};
  // A folder at the download path cannot be opened as a file.
  fs::create_directory(downloads / files[1]);  // works as root too, unlike a permission
  auto stage = make_stage();
  // Code 0: the two other files succeed, the blocked one gets no result record and no request, and
  // its open failure is logged once per attempt, three in all.
  EXPECT_EQ(stage->download_files(list(files, url())), 0);
  EXPECT_EQ(states(), (std::vector<DownloadFileState>{DownloadFileState::SUCCESS,
                                                      DownloadFileState::SUCCESS}));
  EXPECT_TRUE(ranges(files[1]).empty());
  EXPECT_EQ(md5sum(downloads / files[0]), md5sum(www / files[0]));
  EXPECT_EQ(md5sum(downloads / files[2]), md5sum(www / files[2]));
  EXPECT_EQ(sink->count("Unable to fopen"), 3);
}

TEST_F(DownloadStageTest, OnlyHttpAndHttpsAreFollowed) {
  const std::vector<std::string> files = {recording(1), recording(2)};
  auto stage = make_stage();
  // A redirect to a file: URL, and a file: link in the list.
  for (const ODAFileSet& set : {list({files[0]}, url("/redirect-file")), list({files[1]}, "")}) {
    progress.reset();
    // Code 4 and a CURL_ERROR record for each set; progress.reset() clears the first set's results
    // before the second.
    EXPECT_EQ(stage->download_files(set), 4) << (*set.begin())->download_link;
    EXPECT_EQ(states(), std::vector<DownloadFileState>{DownloadFileState::CURL_ERROR});
  }
  EXPECT_EQ(ranges(files[0], "/redirect-file").size(), 3u);  // once per attempt
  // The files opened for writing are left empty.
  EXPECT_EQ(fs::file_size(downloads / files[0]), 0u);
  EXPECT_EQ(fs::file_size(downloads / files[1]), 0u);
  // A redirect to another http path is followed.
  fs::remove(downloads / files[0]);
  // The earlier empty file is removed first; a redirect to an http path is followed and the file
  // arrives whole.
  EXPECT_EQ(stage->download_files(list({files[0]}, url("/redirect-http"))), 1);
  EXPECT_EQ(md5sum(downloads / files[0]), md5sum(www / files[0]));
}

// --- Hostile servers and downloads folders ---

// One entry of a list, made inline (a size or digest make_oda_list would not write).
ODAFileSet entry(const std::string& link, uint64_t size, const std::string& md5) {
  // Builds a one-record set directly, with a size and digest that make_oda_list would not write.
  auto r = std::make_shared<OpenDataArchiveFile>();
  r->download_link = link;
  r->size_bytes = size;
  r->md5_sum = md5;
  return ODAFileSet{r};
}

TEST_F(DownloadStageTest, NothingIsWrittenPastTheListedSize) {
  const std::string file = recording(1);
  const std::string whole = read_bytes(www / file);
  // The server holds 1000 bytes more than listed, and md5 is the digest of the whole server file,
  // so bytes up to the listed size alone never match it.
  const uint64_t listed = whole.size() - 1000;  // the server has more than the list says
  const std::string md5 = md5sum(www / file);
  const std::string last = std::to_string(listed - 1);
  const struct {
    const char* label;
    std::string domain;
    int64_t on_disk;
    std::vector<std::string> ranges;
    // A request bounded at the listed size gets only listed bytes and ends in a digest mismatch
    // (code 3); an unbounded one is cut off at the listed size (code 2).
    int code;  // 2: more was sent than listed; 3: the listed bytes only, whose digest differs
  } cases[] = {
      {"ordinary host, whole file", ".example.org", 0, {"-"}, 2},
      {"ordinary host, resumed", ".example.org", 5000, {"bytes=5000-" + last}, 3},
      {"data server", ".0.0.1", 0, {"bytes=0-9999", "bytes=10000-" + last}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(downloads / file);
    if (c.on_disk > 0) write_bytes(downloads / file, whole.substr(0, c.on_disk));
    // Moved forward for each case so ranges() sees only this case's requests.
    log_start = fs::file_size(kState / "logs" / "access.log");
    progress.requests = {{url() + "/" + file, (downloads / file).string(), listed, md5, 1}};
    progress.file_count = 1;
    auto stage = make_stage(c.domain);
    EXPECT_EQ(stage->download_many(1), c.code);
    EXPECT_EQ(ranges(), c.ranges);
    // Whatever happens, the file on disk is never larger than the listed size.
    if (fs::exists(downloads / file)) EXPECT_LE(fs::file_size(downloads / file), listed);
    if (c.code == 2) {
      EXPECT_EQ(error(), "The server sent more than the " + std::to_string(listed) +
                             " bytes listed for " + url() + "/" + file +
                             ": the download was refused after " + std::to_string(listed) +
                             " bytes");
    }
  }
}

TEST_F(DownloadStageTest, AnEntryListedBelowTheHeadIsAskedForOncePerAttempt) {
  const std::string file = recording(1);
  const std::string link = url() + "/" + file;
  const std::string md5 = md5sum(www / file);
  // Without a guard the endless head loop would run until this stop.
  std::atomic<bool> done{false};
  // Sets a user stop after 60 s if the download has not returned, so a looping stage cannot hang
  // the test.
  std::thread guard([&] {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (!done) stop_reason = StopReason::USER_REQUEST;
  });
  auto stage = make_stage(".0.0.1");
  // Listed at 5000 bytes, below the 10000-byte head, so each attempt asks for bytes 0 to 4999
  // only; the whole-file digest never matches, giving code 3 after three attempts.
  EXPECT_EQ(stage->download_files(entry(link, 5000, md5)), 3);  // the whole head: wrong digest
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=0-4999", "bytes=0-4999", "bytes=0-4999"}));
  log_start = fs::file_size(kState / "logs" / "access.log");
  // The failure cleared running and left results; both are reset, and the log start moved, before
  // the second download.
  running = true;
  progress.reset();
  // A missing size reads 0: every byte is too many. (The empty file the refusal leaves is of the
  // listed size: the second attempt only hashes it, and removes it for its digest.)
  EXPECT_EQ(stage->download_files(entry(link, 0, md5)), 2);
  EXPECT_EQ(ranges(), (std::vector<std::string>{"-", "-"}));
  EXPECT_EQ(fs::file_size(downloads / file), 0u);
  done = true;
  guard.join();
}

TEST_F(DownloadStageTest, AShortHeadIsReportedAsSuchNotAsAnEmptyDigest) {
  const std::string file = "blc00_guppi_59000_00001_A_0001.0000.raw";
  // 5000 bytes on the server, against a listed 20000 and a 10000-byte head request.
  write_bytes(www / file, std::string(5000, 'x'));  // shorter than the head and than listed
  auto stage = make_stage(".0.0.1");
  // Code 2 and SIZE_MISMATCH: the short head is reported by its byte counts, and no MD5 mismatch
  // is logged.
  EXPECT_EQ(stage->download_files(entry(url() + "/" + file, 20000, std::string(32, '0'))), 2);
  EXPECT_EQ(states(), std::vector<DownloadFileState>{DownloadFileState::SIZE_MISMATCH});
  EXPECT_EQ(error(),
            "The first 10000 bytes of " + url() + "/" + file + " were asked for, but 5000 arrived");
  EXPECT_EQ(sink->count("MD5 sum mismatch"), 0);
}

TEST_F(DownloadStageTest, OnlyRegularFilesAtTheDownloadPathAreWritten) {
  const std::vector<std::string> files = {recording(1), recording(2), recording(3)};
  const ODAFileSet set = list(files, url());
  // A link to a file outside the downloads folder, and a FIFO that would block an open.
  const fs::path outside = downloads.parent_path() / (name + ".outside");
  // A file outside the downloads folder, whose content must survive the download.
  write_bytes(outside, "keep me");
  // The link in the downloads folder points at the outside file.
  fs::create_symlink(outside, downloads / files[0]);
  ASSERT_EQ(::mkfifo((downloads / files[1]).c_str(), 0600), 0);
  // Without the check the open of the FIFO blocks: a reader that comes late ends the wait.
  std::atomic<bool> done{false};
  std::thread guard([&] {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // Opening the FIFO for reading releases a writer blocked in its open, so the test ends even if
    // the stage opened it.
    if (!done) std::ifstream unblock(downloads / files[1]);
  });
  auto stage = make_stage();
  // Code 0: only the third file succeeds, and neither special file is requested or written.
  EXPECT_EQ(stage->download_files(set), 0);
  done = true;
  guard.join();
  EXPECT_EQ(read_bytes(outside), "keep me");
  EXPECT_TRUE(fs::is_symlink(downloads / files[0]));
  EXPECT_TRUE(fs::is_fifo(downloads / files[1]));
  EXPECT_EQ(states(), std::vector<DownloadFileState>{DownloadFileState::SUCCESS});
  // Two special files, each refused once in each of three attempts.
  EXPECT_EQ(sink->count("not a regular file"), 6);  // two files, three attempts
  EXPECT_TRUE(ranges(files[0]).empty());
  EXPECT_TRUE(ranges(files[1]).empty());
}

TEST_F(DownloadStageTest, AFileFailingItsMd5IsFetchedAnewByTheNextAttempt) {
  const std::string file = recording(1);
  std::string corrupted = read_bytes(www / file);
  // Flips bits of one byte in the middle, keeping the size, so only the digest check can notice.
  corrupted[corrupted.size() / 2] ^= 0x55;
  write_bytes(downloads / file, corrupted);  // a full-size answer that was damaged
  const ODAFileSet set = list({file}, url());
  auto stage = make_stage();
  EXPECT_EQ(stage->download_files(set), 1);
  // The full-size file is hashed, found wrong and removed, then fetched with one unranged request.
  EXPECT_EQ(ranges(), std::vector<std::string>{"-"});
  EXPECT_EQ(md5sum(downloads / file), (*set.begin())->md5_sum);
}

TEST_F(DownloadStageTest, AServerIgnoringRangesReplacesThePartialFile) {
  const std::string file = recording(1);
  const std::string whole = read_bytes(www / file);
  // The string is copied per loop pass from the literal; state is reset at the top, as each pass
  // reuses the fixture.
  for (const std::string domain : {".example.org", ".0.0.1"}) {
    SCOPED_TRACE(domain);
    write_bytes(downloads / file, whole.substr(0, 12345));
    progress.reset();
    running = true;
    auto stage = make_stage(domain);
    // Under /norange the server ignores Range, so appending its answer to the 12,345 bytes on disk
    // would corrupt the file; the stage must replace it.
    const ODAFileSet set = list({file}, url("/norange"));
    EXPECT_EQ(stage->download_files(set), 1) << sink->text();
    EXPECT_EQ(read_bytes(downloads / file), whole);
    // An ordinary host makes one ranged request; a data server makes two, the head and the rest,
    // and the server ignores both.
    EXPECT_EQ(sink->count("The server ignored the range"), domain == ".example.org" ? 1 : 2);
  }
}

// --- Several files, stops ---

TEST_F(DownloadStageTest, SeveralFilesAreFetchedInOneAttempt) {
  const std::vector<std::string> files = {recording(1), recording(2), recording(3), recording(4)};
  const ODAFileSet set = list(files, url());
  auto stage = make_stage(".0.0.1");
  {
    // Reads the progress record every millisecond, the way the panel does, while the four
    // transfers run.
    PanelReader reader(progress);
    EXPECT_EQ(stage->download_files(set), 1);
  }
  // "Setup download" logged once means all four files came in one attempt.
  EXPECT_EQ(sink->count("Setup download"), 1);
  // References were held during the attempt and all released after it.
  EXPECT_GT(gate->layer_references, 0);
  EXPECT_EQ(cloud::cloud_layer_references(), 0);
  for (const auto& f : files) {
    const std::string last = std::to_string(fs::file_size(www / f) - 1);
    // Each file gets its own head request and a request for the rest, on the data server.
    EXPECT_EQ(ranges(f), (std::vector<std::string>{"bytes=0-9999", "bytes=10000-" + last})) << f;
    EXPECT_EQ(md5sum(downloads / f), md5sum(www / f)) << f;
  }
  ASSERT_EQ(gate->summaries.size(), 4u);
  for (const auto& s : gate->summaries) {
    // Every transfer was answered with 206 Partial Content, and every file is on disk at its full
    // size.
    EXPECT_EQ(s.http_code, 206);
    EXPECT_EQ(s.size_on_disk, s.size);
  }
  EXPECT_EQ(progress.file_set_hash, file_set_hash(set));
}

TEST_F(DownloadStageTest, AUserStopEndsASlowTransferAndTheNextRunResumesIt) {
  // Thirty blocks make the file large enough that the slow location cannot deliver it before the
  // stop.
  const std::string file = recording(1, 30);  // about 2 MB: half a minute at the slow rate
  const ODAFileSet slow = list({file}, url("/slow"));
  auto stage = make_stage();
  // The transfer is held once it delivers until the stop is asked: it cannot end first.
  testing::HoldPoint hold("download.data", [&] { return stop_reason != StopReason::CONTINUE; });
  std::thread stopper([&] {
    hold.wait_reached();
    stop_reason = StopReason::USER_REQUEST;
  });
  int code = 0;
  {
    PanelReader reader(progress);
    code = stage->download_files(slow);
  }
  stopper.join();
  // Code 7 for a user stop, and running cleared.
  EXPECT_EQ(code, 7);
  EXPECT_FALSE(running);
  // Ended by the stop, not by the end of the transfer.
  const uint64_t partial = fs::file_size(downloads / file);
  EXPECT_GT(partial, 0u);
  EXPECT_LT(partial, fs::file_size(www / file));

  stop_reason = StopReason::CONTINUE;
  running = true;
  // The same file name at the root location maps to the same download path, so the partial file is
  // resumed.
  const ODAFileSet set = list({file}, url());
  EXPECT_EQ(stage->download_files(set), 1);
  // Exactly one request, from the size on disk to the last byte.
  EXPECT_EQ(ranges(file), std::vector<std::string>{"bytes=" + std::to_string(partial) + "-" +
                                                   std::to_string(fs::file_size(www / file) - 1)});
  EXPECT_EQ(md5sum(downloads / file), (*set.begin())->md5_sum);
}

TEST_F(DownloadStageTest, StopReasonsGiveTheirCodes) {
  const struct {
    StopReason reason;  // requested before the start, or by the gate
    bool refuse_switch, refuse_throttle;
    int code;
  } cases[] = {
      {StopReason::LOW_DISK_SPACE, false, false, 7},
      {StopReason::ENGINE_DESTRUCT, false, false, 7},
      {StopReason::CONTINUE, true, false, 8},
      {StopReason::CONTINUE, false, true, 9},
  };
  const std::string file = recording(1, 30);
  const ODAFileSet set = list({file}, url("/slow"));
  for (const auto& c : cases) {
    // A fresh gate per case, so the counts below belong to that case alone.
    gate = std::make_shared<RecordingGate>();
    gate->refuse_switch = c.refuse_switch;
    gate->refuse_throttle = c.refuse_throttle;
    stop_reason = c.reason;
    running = true;
    auto stage = make_stage();
    int code = -1;
    // A refused switch or throttle, or a stop asked before the start, ends the download with a
    // code rather than an exception.
    EXPECT_NO_THROW(code = stage->download_files(set));
    EXPECT_EQ(code, c.code) << static_cast<int>(c.reason);
    EXPECT_FALSE(running);
    EXPECT_EQ(gate->inactive, 1);
    EXPECT_FALSE(stage->heartbeat_running());
  }
  // The log spans all four cases; each gate message appears once, from its own case.
  EXPECT_EQ(sink->count("Prevent switch detected. Stopping download"), 1);
  EXPECT_EQ(sink->count("Throttle DAZ download triggered. Stopping download"), 1);
}

TEST_F(DownloadStageTest, TheHeartbeatChecksEachPeriodAndSamplesTheRate) {
  const std::string file = recording(1, 30);
  heartbeat_period = 50ms;
  const ODAFileSet set = list({file}, url("/slow"));
  auto stage = make_stage();
  // Stops once the heartbeat has checked three times and sampled a rate (the limit only guards a
  // hang). The rate it saw is kept: a later sample may fall between the head transfer and the
  // rest of the file, when no transfer has delivered yet.
  double sampled_rate = 0.0;
  std::thread stopper([&] {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline &&
           (gate->switch_checks < 3 || sampled_rate == 0.0)) {
      sampled_rate = download_rate;
      std::this_thread::sleep_for(10ms);
    }
    stop_reason = StopReason::USER_REQUEST;
  });
  {
    PanelReader reader(progress);
    // Ended by the stopper's user stop, so code 7.
    EXPECT_EQ(stage->download_files(set), 7);
  }
  stopper.join();
  EXPECT_GE(gate->switch_checks, 3);
  // The heartbeat asks the switch and the throttle equally often, and sends one inactive message
  // on the stop.
  EXPECT_EQ(gate->switch_checks, gate->throttle_checks);
  EXPECT_EQ(gate->inactive, 1);
  EXPECT_GT(sampled_rate, 0.0);
}

}  // namespace
}  // namespace tolvane

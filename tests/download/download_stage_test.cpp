// The download stage against the loopback nginx of the "nginx" fixture. Each test serves its own
// synthetic recordings from its own folder of the document root, lists them with make_oda_list,
// and reads from the access log exactly which byte ranges it asked for.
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

#include "synthetic_guppi.hpp"
#include "tolvane/server/download/download_stage.hpp"
#include "tolvane/server/job/oda_file_list.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kState = TOLVANE_NGINX_STATE_DIR;

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    std::lock_guard lock(this->mutex_);
    return text_;
  }
  int count(const std::string& s) {
    const std::string t = text();
    int n = 0;
    for (size_t at = t.find(s); at != std::string::npos; at = t.find(s, at + 1)) ++n;
    return n;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    text_.append(msg.payload.data(), msg.payload.size());
    text_ += '\n';
  }
  void flush_() override {}

 private:
  std::string text_;
};

// A gate that counts what the heartbeat and the verification ask, and refuses on request.
struct RecordingGate : DownloadGate {
  std::atomic<int> attempts{0}, switch_checks{0}, throttle_checks{0}, inactive{0};
  std::atomic<bool> refuse_switch{false}, refuse_throttle{false};
  std::mutex mutex;
  std::vector<DownloadSummary> summaries;

  void begin_attempt() override { ++attempts; }
  bool check_download_switch() override {
    ++switch_checks;
    return refuse_switch;
  }
  bool check_download_throttle(uint64_t, double) override {
    ++throttle_checks;
    return refuse_throttle;
  }
  void send_download_inactive(uint64_t, double) override { ++inactive; }
  void send_download_summary(uint64_t, const DownloadSummary& s) override {
    std::lock_guard lock(mutex);
    summaries.push_back(s);
  }
};

std::string md5sum(const fs::path& path) {
  const std::string cmd = "md5sum '" + path.string() + "'";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  char buf[64] = {};
  const size_t n = std::fread(buf, 1, 32, p);
  ::pclose(p);
  return std::string(buf, n);
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class DownloadStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing here may reach a real cloud service.
    ::setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:9", 1);
    std::ifstream port_file(kState / "port");
    ASSERT_TRUE(port_file) << "nginx is not running (no port file)";
    port_file >> port;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name) {
      if (c == '/') c = '.';
    }
    www = kState / "www" / name;
    downloads = kState / "downloads" / name;
    fs::remove_all(www);
    fs::remove_all(downloads);
    fs::create_directories(www);
    fs::create_directories(downloads);
    sink = std::make_shared<CaptureSink>();
    logger = std::make_shared<spdlog::logger>("Engine", sink);
    logger->set_level(spdlog::level::debug);
  }

  std::string url(const std::string& location = "") const {
    return "http://127.0.0.1:" + std::to_string(port) + location + "/" + name;
  }

  // A synthetic recording in this test's document folder; returns its file name.
  std::string recording(int k, int64_t blocks = 3) {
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
    const fs::path out = downloads.parent_path() / (name + ".fb");
    std::string cmd = std::string(TOLVANE_MAKE_ODA_LIST) + " -o '" + out.string() + "' " + extra;
    if (!base_url.empty()) cmd += " --base-url '" + base_url + "'";
    for (const auto& f : files) cmd += " '" + (www / f).string() + "'";
    cmd += " >/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_oda_list failed: " + cmd);
    auto records = load_oda_file_list(out.string());
    if (!records) throw std::runtime_error(records.error().message);
    ODAFileSet set;
    for (auto& r : records.value()) set.insert(r);
    return set;
  }

  std::unique_ptr<DownloadStage> make_stage(const std::string& domain = ".example.org") {
    DownloadStageHost host{progress,
                           stop_reason,
                           running,
                           download_rate,
                           [this](EngineStage s) { stages.push_back(s); },
                           [this](const std::string& text) {
                             std::lock_guard lock(error_mutex);
                             error_msg = text;
                           },
                           {}};
    DownloadStageOptions options;
    options.downloads_dir = downloads;
    options.data_server_domain = domain;
    options.gate = gate;
    options.md5_file = md5_file;
    options.heartbeat_period = heartbeat_period;
    options.logger = logger;
    return std::make_unique<DownloadStage>(std::move(host), std::move(options));
  }

  // The Range headers of this test's requests in the access log ("-" for none), of paths
  // containing `part`.
  std::vector<std::string> ranges(const std::string& part = "") const {
    std::ifstream in(kState / "logs" / "access.log");
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
      const std::string uri = line.substr(0, line.find(' '));
      if (uri.find("/" + name + "/") == std::string::npos) continue;
      if (uri.find(part) == std::string::npos) continue;
      const auto q1 = line.find('"');
      const auto q2 = line.find('"', q1 + 1);
      out.push_back(line.substr(q1 + 1, q2 - q1 - 1));
    }
    return out;
  }

  std::string error() {
    std::lock_guard lock(error_mutex);
    return error_msg;
  }

  std::vector<DownloadFileState> states() {
    std::lock_guard lock(progress.mutex);
    std::vector<DownloadFileState> out;
    for (const auto& r : progress.results) out.push_back(r.state);
    return out;
  }

  int port = 0;
  std::string name;
  fs::path www, downloads;
  std::shared_ptr<CaptureSink> sink;
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<RecordingGate> gate = std::make_shared<RecordingGate>();
  Md5FileFunction md5_file;
  std::chrono::milliseconds heartbeat_period{60s};

  DownloadProgress progress;
  std::atomic<StopReason> stop_reason{StopReason::CONTINUE};
  std::atomic<bool> running{true};
  std::atomic<double> download_rate{0.0};
  std::vector<EngineStage> stages;
  std::mutex error_mutex;
  std::string error_msg;
};

// The status panel and the heartbeat, as they read the progress record: the progress lock, then
// each transfer's own, every millisecond.
class PanelReader {
 public:
  explicit PanelReader(DownloadProgress& progress)
      : thread_([this, &progress] {
          while (!stop_) {
            {
              std::lock_guard lock(progress.mutex);
              for (auto& t : progress.active) t->update_rate();
              for (auto& r : progress.results) {
                sum_ += r.md5_progress + static_cast<double>(r.state) + r.md5_computed.size();
              }
            }
            sum_ += progress.active_rate();
            std::this_thread::sleep_for(1ms);
          }
        }) {}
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
  for (const auto& c : cases) EXPECT_EQ(file_set_hash(c.links), c.hash) << c.links.size();
  EXPECT_EQ(file_set_hash(ODAFileSet{}), 14695981039346656037ULL);
}

TEST_F(DownloadStageTest, DownloadPathTakesTheLastComponentAndRefusesOtherNames) {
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
  std::vector<std::string> ranges;
};

class ResumeTest : public DownloadStageTest, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(ResumeTest, AsksForTheMissingBytesOnly) {
  const ResumeCase& c = GetParam();
  const std::string file = recording(1);
  const std::string whole = read_bytes(www / file);
  if (c.on_disk >= 0) write_bytes(downloads / file, whole.substr(0, c.on_disk));
  if (c.on_disk == kOneMore) write_bytes(downloads / file, whole + "x");
  if (c.on_disk == kWhole) write_bytes(downloads / file, whole);
  const ODAFileSet files = list({file}, url());

  auto stage = make_stage(c.data_server ? ".0.0.1" : ".example.org");
  EXPECT_EQ(stage->download_files(files), 1) << sink->text();
  EXPECT_EQ(ranges(), c.ranges);
  EXPECT_EQ(states(), std::vector<DownloadFileState>{DownloadFileState::SUCCESS});
  EXPECT_EQ(md5sum(downloads / file), (*files.begin())->md5_sum);
  ASSERT_EQ(gate->summaries.size(), 1u);
  EXPECT_EQ(gate->summaries[0].size_on_disk, whole.size());
  if (c.ranges.empty()) {
    EXPECT_EQ(sink->count("1 already downloaded. Check its md5 sum..."), 1);
    EXPECT_EQ(gate->summaries[0].curl_code, 0);
    EXPECT_EQ(gate->summaries[0].http_code, 0);
  }
}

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

}  // namespace
}  // namespace tolvane

// The cloud download gate: the switch object in s3rver, the throttle function of the stand-in, and
// the download stage driven by them against the "nginx" fixture. Messages are read back from the
// stand-in's record of this test's session (its configuration uuid), members and JSON types alike.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud_test_env.hpp"
#include "support/hold_point.hpp"
#include "tolvane/common/cloud/anon_aws_authenticator.hpp"
#include "tolvane/common/cloud/deployment.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/hook_points.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/random_id.hpp"
#include "tolvane/server/download/cloud_download_gate.hpp"
#include "tolvane/server/download/download_stage.hpp"

using namespace tolvane;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

const fs::path kNginx = TOLVANE_NGINX_STATE_DIR;
const std::string kWord = cloud::deployment::kSwitchWord;

// An unsigned PUT (s3rver's CreateBucket, the stand-in's control routes); returns the status.
long http_put(const std::string& url, const std::string& body) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return status;
}

class DownloadGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_common_loggers();
    create_loggers();
    capture = std::make_shared<cloud_test::CaptureSink>();
    add_upload_sink(capture);
    logger = std::make_shared<spdlog::logger>("Engine", capture);
    logger->set_level(spdlog::level::debug);
    services = cloud_test::Services::load();
    services.use();

    std::ifstream port_file(kNginx / "port");
    ASSERT_TRUE(port_file) << "nginx is not running (no port file)";
    port_file >> nginx_port;
    name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    www = kNginx / "www" / ("gate." + name);
    downloads = kNginx / "downloads" / ("gate." + name);
    fs::remove_all(www);
    fs::remove_all(downloads);
    fs::create_directories(www);
    fs::create_directories(downloads);
  }

  // A logged-in authenticator of the loopback services (as the environment points them now).
  std::shared_ptr<AnonAwsAuthenticator> login() {
    auto auth = std::make_shared<AnonAwsAuthenticator>("gate", identity);
    auth->login(AnonAwsCredentials{}, YAML::Node());
    cloud_test::wait_for([&] { return auth->get_login_state() != kLoggingIn; }, 60s);
    return auth;
  }

  // A new switch bucket of this test's own, holding `body` (or no object).
  std::string switch_bucket(AnonAwsAuthenticator& auth, const std::optional<std::string>& body) {
    const std::string bucket = "sw" + std::to_string(++buckets) + "-" + uuid;
    EXPECT_EQ(http_put(cloud_test::local_url(services.s3) + "/" + bucket, ""), 200);
    if (body) put_switch(auth, bucket, *body);
    return bucket;
  }

  static void put_switch(AnonAwsAuthenticator& auth, const std::string& bucket,
                         const std::string& body) {
    auto put = auth.get_s3_client()->put_object(bucket, CloudDownloadGate::kSwitchKey, body);
    ASSERT_TRUE(put) << put.error().describe();
  }

  // Scripts the throttle function's reply to messages of `type` in this test's session.
  void script(const std::string& type, const json& reply) {
    ASSERT_EQ(
        http_put(cloud_test::local_url(services.standin) + "/__throttle/" + uuid + "/reply/" + type,
                 reply.dump()),
        200);
  }

  // Every message the throttle function received in this session, parsed in its members' order.
  std::vector<ordered_json> record() {
    const json bodies = json::parse(cloud_test::http_get(cloud_test::local_url(services.standin) +
                                                         "/__throttle/" + uuid + "/record"));
    std::vector<ordered_json> out;
    for (const auto& body : bodies) out.push_back(ordered_json::parse(body.get<std::string>()));
    return out;
  }

  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const auto& m : record()) out.push_back(m.at("type"));
    return out;
  }

  int count(const std::string& text) {
    const std::string t = capture->text();
    int n = 0;
    for (size_t at = t.find(text); at != std::string::npos; at = t.find(text, at + 1)) ++n;
    return n;
  }

  // A file of `bytes` random bytes served by nginx; returns its request (path in `downloads`).
  DownloadRequest serve(int k, size_t bytes, bool slow = false) {
    const std::string file = "blc00_guppi_59000_0000" + std::to_string(k) + "_A_0001.0000.raw";
    std::string data(bytes, '\0');
    std::mt19937 random(static_cast<unsigned>(k));
    for (char& c : data) c = static_cast<char>(random());
    std::ofstream(www / file, std::ios::binary) << data;
    const std::string location = slow ? "/slow/" : "/";
    return {
        "http://127.0.0.1:" + std::to_string(nginx_port) + location + "gate." + name + "/" + file,
        (downloads / file).string(), bytes, crypto::md5_hex(data), static_cast<uint64_t>(k)};
  }

  std::unique_ptr<DownloadStage> make_stage(std::shared_ptr<DownloadGate> gate,
                                            std::chrono::milliseconds period = 60s) {
    DownloadStageHost host{progress,
                           stop_reason,
                           running,
                           download_rate,
                           [](EngineStage) {},
                           [](const std::string&) {},
                           {}};
    DownloadStageOptions options;
    options.downloads_dir = downloads;
    options.data_server_domain = ".example.org";
    options.gate = std::move(gate);
    options.heartbeat_period = period;
    options.logger = logger;
    return std::make_unique<DownloadStage>(std::move(host), std::move(options));
  }

  AnonAwsAuthenticator::Identity identity{"000000000000", "us-east-1:pool"};
  std::shared_ptr<cloud_test::CaptureSink> capture;
  std::shared_ptr<spdlog::logger> logger;
  cloud_test::Services services;
  const std::string uuid = generate_uuid();
  int nginx_port = 0;
  int buckets = 0;
  std::string name;
  fs::path www, downloads;

  DownloadProgress progress;
  std::atomic<StopReason> stop_reason{StopReason::CONTINUE};
  std::atomic<bool> running{true};
  std::atomic<double> download_rate{0.0};
};

// The members of each message type, with their JSON types.
void expect_members(const ordered_json& m) {
  const std::string type = m.at("type");
  std::vector<std::string> keys;
  for (const auto& [key, value] : m.items()) keys.push_back(key);
  EXPECT_TRUE(m.at("id").is_string());
  if (type == "active") {
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "restart", "download_rate"}));
    EXPECT_EQ(m.at("restart"), false);
    EXPECT_TRUE(m.at("download_rate").is_number_float());
  } else if (type == "inactive") {
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "download_rate"}));
    EXPECT_TRUE(m.at("download_rate").is_number_float());
  } else {
    ASSERT_EQ(type, "summary");
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "host", "url", "curl_code", "http_code",
                                              "bytes_delta", "md5"}));
    for (const char* k : {"host", "url", "md5"}) EXPECT_TRUE(m.at(k).is_string()) << k;
    for (const char* k : {"curl_code", "http_code", "bytes_delta"}) {
      EXPECT_TRUE(m.at(k).is_number_integer()) << k;
    }
  }
}

}  // namespace

// --- The switch ---

TEST_F(DownloadGateTest, TheSwitchAllowsOnlyItsExactWord) {
  ASSERT_EQ(kWord.size(), 8u);
  auto auth = login();
  ASSERT_EQ(auth->get_login_state(), kLoggedIn) << capture->text();

  // The build's switch bucket, where the fixture has put the word.
  EXPECT_FALSE(CloudDownloadGate(auth, uuid, logger).check_download_switch());
  EXPECT_EQ(count("PREVENT_DAZ"), 0);
  EXPECT_EQ(count("ALLOW_DAZ_DOWNLOADS switch found"), 0);

  const std::string wrong =
      "[error] ALLOW_DAZ_DOWNLOADS switch found, but value is incorrect. Download not allowed to "
      "proceed";
  const struct {
    std::optional<std::string> body;  // none: no object
    std::string line;
  } refusals[] = {
      {std::nullopt, "[info] PREVENT_DAZ_DOWNLOADS switch. Download not allowed"},
      {kWord + "\n", wrong},
      {kWord.substr(0, 7), wrong},
      {"", wrong},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.body.value_or("(no object)"));
    CloudDownloadGate gate(auth, uuid, logger, switch_bucket(*auth, r.body));
    const int before = count(r.line);
    EXPECT_TRUE(gate.check_download_switch());
    EXPECT_EQ(count(r.line), before + 1) << capture->text();
  }
  EXPECT_TRUE(record().empty());  // the switch never calls the function
}

TEST_F(DownloadGateTest, ARefusingSwitchStopsTheDownloadAtTheFirstCheck) {
  const DownloadRequest slow = serve(1, 512 * 1024, true);  // 8 s at nginx's slow rate
  const struct {
    const char* label;
    std::optional<std::string> body;  // none: no object
    bool closed_s3;
    const char* line;
  } cases[] = {
      {"word and line break", kWord + "\n", false, "ALLOW_DAZ_DOWNLOADS switch found, but value"},
      {"no object", std::nullopt, false, "PREVENT_DAZ_DOWNLOADS switch. Download not allowed"},
      {"S3 on a closed port", kWord, true, "PREVENT_DAZ_DOWNLOADS switch. Download not allowed"},
  };
  int stops = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    services.use();
    auto auth = login();
    const std::string bucket = switch_bucket(*auth, c.body);
    if (c.closed_s3) {
      ::setenv("AWS_ENDPOINT_URL_S3", cloud_test::local_url(cloud_test::closed_port()).c_str(), 1);
      auth = login();  // its S3 client reaches nothing
    }
    ASSERT_EQ(auth->get_login_state(), kLoggedIn) << capture->text();
    stop_reason = StopReason::CONTINUE;
    fs::remove_all(downloads);
    fs::create_directories(downloads);
    const int before = count(c.line);
    auto stage = make_stage(std::make_shared<CloudDownloadGate>(auth, uuid, logger, bucket));
    EXPECT_EQ(stage->download_files({slow}, 42), 8);
    EXPECT_EQ(count(c.line), before + 1);
    EXPECT_EQ(count("Prevent switch detected. Stopping download"), ++stops);
  }
  // Refused before any "active" message: one "inactive" per attempt, and nothing else.
  EXPECT_EQ(types(), (std::vector<std::string>{"inactive", "inactive", "inactive"}));
}

// --- The throttle's replies ---

TEST_F(DownloadGateTest, OnlyASuccessStatusAllowsAndEveryOtherReplyIsLogged) {
  auto auth = login();
  ASSERT_EQ(auth->get_login_state(), kLoggedIn) << capture->text();
  CloudDownloadGate gate(auth, uuid, logger);
  const std::string get_status = "[error] Failed to get status from Lambda function: ";
  const std::string get_message = "[error] Failed to get message from Lambda function: ";
  const struct {
    json script;
    bool refuse;
    std::string line;  // empty: no error line at all
  } cases[] = {
      {{{"payload", {{"status", "busy"}, {"message", "full"}}}}, true, get_message + "full"},
      {{{"payload", {{"status", "success"}}}}, false, ""},
      {{{"payload", {{"status", "success"}, {"message", 7}}}}, false, ""},
      {{{"payload", {{"message", "m"}}}}, true, get_status + "no status"},
      {{{"payload", {{"status", 1}, {"message", "m"}}}}, true, get_status + "status not string"},
      {{{"payload", {{"status", "busy"}}}}, true, get_message + "no message"},
      {{{"payload", {{"status", "busy"}, {"message", 5}}}},
       true,
       get_message + "message not string"},
      {{{"payload", json::array()}}, true, get_status + "no status"},
      // A function error's payload is the error object, whatever it holds.
      {{{"payload", {{"status", "success"}}}, {"function_error", "Unhandled"}},
       true,
       get_status + "no status"},
      {{{"raw", "not JSON"}}, true, "[error] Failed to parse the reply of the Lambda function"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script.dump());
    script("active", c.script);
    const int errors_before = count("[error]");
    const int lines_before = c.line.empty() ? 0 : count(c.line);
    EXPECT_EQ(gate.check_download_throttle(7, 1.5), c.refuse);
    if (c.line.empty()) {
      EXPECT_EQ(count("[error]"), errors_before);
    } else {
      EXPECT_EQ(count(c.line), lines_before + 1) << capture->text();
      EXPECT_EQ(count("[error]"), errors_before + 1);
    }
  }
  EXPECT_EQ(count("Throttling: {"), static_cast<int>(std::size(cases)));
  const auto messages = record();
  ASSERT_EQ(messages.size(), std::size(cases));
  for (const auto& m : messages) {
    expect_members(m);
    EXPECT_EQ(m.at("id"), uuid + "-7");
    EXPECT_EQ(m.at("type"), "active");
    EXPECT_EQ(m.at("download_rate"), 1.5);
  }
}

TEST_F(DownloadGateTest, ARefusingThrottleOrAnUnreachableFunctionStopsTheDownloadWith9) {
  const DownloadRequest slow = serve(1, 256 * 1024, true);
  auto auth = login();
  ASSERT_EQ(auth->get_login_state(), kLoggedIn) << capture->text();
  const std::string bucket = switch_bucket(*auth, kWord);

  script("active", {{"payload", {{"status", "busy"}, {"message", "full"}}}});
  auto stage = make_stage(std::make_shared<CloudDownloadGate>(auth, uuid, logger, bucket));
  EXPECT_EQ(stage->download_files({slow}, 42), 9);
  EXPECT_EQ(count("[error] Failed to get message from Lambda function: full"), 1);
  EXPECT_EQ(count("Throttle DAZ download triggered. Stopping download"), 1);
  // The heartbeat refused, and still says it is no longer downloading.
  const auto messages = record();
  EXPECT_EQ(types(), (std::vector<std::string>{"active", "inactive"}));
  for (const auto& m : messages) expect_members(m);

  // The function unreachable: a login whose Lambda client goes to a closed port.
  ::setenv("AWS_ENDPOINT_URL_LAMBDA", cloud_test::local_url(cloud_test::closed_port()).c_str(), 1);
  stop_reason = StopReason::CONTINUE;
  running = true;
  auto unreachable = login();
  stage = make_stage(std::make_shared<CloudDownloadGate>(unreachable, uuid, logger, bucket));
  EXPECT_EQ(stage->download_files({slow}, 42), 9);
  EXPECT_EQ(count("[error] Failed to invoke Lambda function: "), 2);  // "active", "inactive"
  EXPECT_EQ(record().size(), 2u);
}

// --- The messages of a download ---

TEST_F(DownloadGateTest, AnAttemptSendsActiveEachPeriodOneInactiveAndOneSummaryPerFile) {
  // 6 s at nginx's slow rate, which sends a second's worth at a time: the body arrives in parts.
  const DownloadRequest slow = serve(1, 384 * 1024, true);
  DownloadRequest complete = serve(2, 5000);
  fs::copy_file(www / fs::path(complete.path).filename(), complete.path);
  for (char& c : complete.md5_sum) c = static_cast<char>(std::toupper(c));  // still matches
  DownloadRequest wrong_md5 = serve(3, 7000);
  const std::string computed = wrong_md5.md5_sum;
  wrong_md5.md5_sum = std::string(32, '0');

  auto auth = login();
  ASSERT_EQ(auth->get_login_state(), kLoggedIn) << capture->text();
  const std::string bucket = switch_bucket(*auth, kWord);
  auto stage = make_stage(std::make_shared<CloudDownloadGate>(auth, uuid, logger, bucket), 200ms);
  const std::vector<DownloadRequest> requests = {complete, slow, wrong_md5};
  progress.file_set_hash = 1234;
  progress.file_count = requests.size();
  progress.requests = requests;
  // The status panel refreshes the transfers' rates, which the heartbeat sums.
  std::atomic<bool> done{false};
  // The slow transfer is held at the first part it delivers after libcurl has reported progress
  // (so that the panel shows a rate), until the heartbeat has sent at least three "active"
  // messages, the last two read after the rate was shown (each message reads the rate before it
  // is logged): the messages come from the running transfer however slow the machine is. The
  // time limit only guards against a hang.
  std::atomic<bool> held{false};
  hook_points::install(
      [&](std::string_view) {
        if (held) return;
        bool reported = false;
        {
          std::lock_guard lock(progress.mutex);
          for (const auto& t : progress.active) {
            std::lock_guard transfer_lock(t->mutex);
            reported = reported || t->dlnow > 0;
          }
        }
        if (!reported) return;
        held = true;
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (progress.active_rate() <= 0.0 && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(5ms);
        }
        const int sent = std::max(3, count("Throttling: {") + 2);
        while (count("Throttling: {") < sent && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(5ms);
        }
      },
      {"download.data"});
  struct Disarm {
    ~Disarm() { hook_points::install({}, {}); }
  } disarm;
  std::thread panel([&] {
    while (!done) {
      {
        std::lock_guard lock(progress.mutex);
        for (auto& t : progress.active) t->update_rate();
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(stage->download_many(1), static_cast<int>(DownloadFileState::MD5_MISMATCH));
  done = true;
  panel.join();
  EXPECT_TRUE(held);  // else the counts below would have depended on the machine's speed
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);

  const auto messages = record();
  for (const auto& m : messages) {
    expect_members(m);
    EXPECT_EQ(m.at("id"), uuid + "-1234");
  }
  // "active" at the start and then once per period, then one "inactive", then the summaries.
  size_t actives = 0;
  while (actives < messages.size() && messages[actives].at("type") == "active") ++actives;
  EXPECT_GE(actives, 3u);
  EXPECT_LE(actives, static_cast<size_t>(took.count() / 200 + 2));
  ASSERT_EQ(messages.size(), actives + 4);
  EXPECT_EQ(messages[actives].at("type"), "inactive");
  double fastest = 0.0;
  for (size_t i = 0; i < actives; ++i) {
    fastest = std::max(fastest, messages[i].at("download_rate").get<double>());
  }
  EXPECT_GT(fastest, 0.0);  // the slow transfer's rate, sampled

  const ordered_json* summaries = &messages[actives + 1];
  // The file already complete: no transfer.
  EXPECT_EQ(summaries[0].at("url"), complete.link);
  EXPECT_EQ(summaries[0].at("host"), "127.0.0.1:" + std::to_string(nginx_port));
  EXPECT_EQ(summaries[0].at("curl_code"), 0);
  EXPECT_EQ(summaries[0].at("http_code"), 0);
  EXPECT_EQ(summaries[0].at("bytes_delta"), 0);
  EXPECT_EQ(summaries[0].at("md5"), "");
  // The slow transfer, verified.
  EXPECT_EQ(summaries[1].at("url"), slow.link);
  EXPECT_EQ(summaries[1].at("curl_code"), 0);
  EXPECT_EQ(summaries[1].at("http_code"), 200);
  EXPECT_EQ(summaries[1].at("bytes_delta"), 0);
  EXPECT_EQ(summaries[1].at("md5"), "");
  // The file whose listed MD5 is wrong: the computed one.
  EXPECT_EQ(summaries[2].at("url"), wrong_md5.link);
  EXPECT_EQ(summaries[2].at("http_code"), 200);
  EXPECT_EQ(summaries[2].at("md5"), computed);
  EXPECT_EQ(count("Sending download heartbeat: {"), 1);
  EXPECT_EQ(count("Summary: {"), 3);
}

TEST_F(DownloadGateTest, AUserStopDuringTheWaitEndsTheHeartbeatAtOnce) {
  const DownloadRequest slow = serve(1, 256 * 1024, true);
  auto auth = login();
  ASSERT_EQ(auth->get_login_state(), kLoggedIn) << capture->text();
  const std::string bucket = switch_bucket(*auth, kWord);
  auto stage = make_stage(std::make_shared<CloudDownloadGate>(auth, uuid, logger, bucket), 60s);
  // The transfer is held once it delivers until the stop is asked: it cannot end first.
  tolvane::testing::HoldPoint hold("download.data",
                                   [&] { return stop_reason != StopReason::CONTINUE; });
  std::thread stopper([&] {
    cloud_test::wait_for([&] { return !record().empty(); }, 60s);  // the first "active"
    hold.wait_reached();
    stop_reason = StopReason::USER_REQUEST;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(stage->download_files({slow}, 42), 7);
  stopper.join();
  // Well below the 60 s period: the stop woke the heartbeat's wait (the margin is for a loaded
  // machine).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 45s);
  EXPECT_EQ(types(), (std::vector<std::string>{"active", "inactive"}));
}

// --- Summaries sent directly ---

TEST_F(DownloadGateTest, SummariesCarryTheHostIdSignedDeltaAndDifferingMd5) {
  auto auth = login();
  ASSERT_EQ(auth->get_login_state(), kLoggedIn) << capture->text();
  CloudDownloadGate gate(auth, uuid, logger);
  const std::string md5 = crypto::md5_hex("a");
  std::string upper = md5;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const struct {
    DownloadSummary summary;
    const char* host;
    int64_t delta;
    std::string md5;
  } cases[] = {
      {{"https://h.x/a", 0, 206, 10, 10, md5, md5}, "h.x", 0, ""},
      {{"h.x/a", 28, 0, 5, 10, md5, upper}, "h.x", -5, ""},
      {{"http://127.0.0.1:8080/f", 0, 200, 0, 1'000'000'000'000, md5, std::string(32, '0')},
       "127.0.0.1:8080",
       -1'000'000'000'000,
       md5},
      {{"http://h/f", 0, 200, 12, 2, "", md5}, "h", 10, ""},
      {{"", 0, 200, 2, 2, md5, ""}, "", 0, md5},
  };
  const uint64_t hash = 18446744073709551615ULL;  // printed unsigned
  for (const auto& c : cases) gate.send_download_summary(hash, c.summary);
  const auto messages = record();
  ASSERT_EQ(messages.size(), std::size(cases));
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    const auto& c = cases[i];
    SCOPED_TRACE(c.summary.link);
    expect_members(m);
    EXPECT_EQ(m.at("id"), uuid + "-18446744073709551615");
    EXPECT_EQ(m.at("host"), c.host);
    EXPECT_EQ(m.at("url"), c.summary.link);
    EXPECT_EQ(m.at("curl_code"), c.summary.curl_code);
    EXPECT_EQ(m.at("http_code"), c.summary.http_code);
    EXPECT_EQ(m.at("bytes_delta").dump(), std::to_string(c.delta));  // no unsigned wrap
    EXPECT_EQ(m.at("md5"), c.md5);
  }
  EXPECT_EQ(count("[error]"), 0) << capture->text();
}

// --- Without a client ---

TEST_F(DownloadGateTest, WithoutAClientNothingIsSentAndBothChecksRefuse) {
  const DownloadRequest slow = serve(1, 256 * 1024, true);
  // A login that failed: the identity service is not there.
  ::setenv("AWS_ENDPOINT_URL_COGNITO_IDENTITY",
           cloud_test::local_url(cloud_test::closed_port()).c_str(), 1);
  auto failed = login();
  ASSERT_EQ(failed->get_login_state(), kLoginFailed);
  services.use();
  for (const auto& auth : {failed, std::shared_ptr<AnonAwsAuthenticator>()}) {
    SCOPED_TRACE(auth ? "failed login" : "no authenticator");
    CloudDownloadGate gate(auth, uuid, logger);
    EXPECT_TRUE(gate.check_download_switch());
    EXPECT_TRUE(gate.check_download_throttle(42, 1.0));
    gate.send_download_inactive(42, 1.0);
    gate.send_download_summary(42, {slow.link, 0, 200, 1, 1, "", ""});
    stop_reason = StopReason::CONTINUE;
    running = true;
    auto stage = make_stage(std::make_shared<CloudDownloadGate>(auth, uuid, logger));
    EXPECT_EQ(stage->download_files({slow}, 42), 8);
  }
  EXPECT_EQ(count("[error] No cloud login: the download switch cannot be read"), 4);
  EXPECT_EQ(count("[error] No cloud login: the \"active\" message is not sent"), 2);
  EXPECT_EQ(count("[error] No cloud login: the \"inactive\" message is not sent"), 4);
  EXPECT_EQ(count("[error] No cloud login: the \"summary\" message is not sent"), 2);
  EXPECT_GE(count("[warning] Not logged in!"), 4);
  EXPECT_EQ(count("PREVENT_DAZ"), 0);  // no request was made
  EXPECT_TRUE(record().empty());
}

// The log upload sink: what an error uploads, to which key, and that uploads need a login.
#include <gtest/gtest.h>

#include <regex>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "cloud_test_env.hpp"
#include "tolvane/common/cloud/alpha_sink.hpp"
#include "tolvane/common/cloud/anon_aws_authenticator.hpp"
#include "tolvane/common/cloud/deployment.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/random_id.hpp"

using namespace tolvane;

namespace {

const std::string kPrefix = "logs/tolvane/2.2.0/";

class LogUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    register_engine_loggers();
    create_loggers();
    services = cloud_test::Services::load();
    services.use();
    auth = std::make_shared<AnonAwsAuthenticator>(
        "Tolvane Public", AnonAwsAuthenticator::Identity{"000000000000", "us-east-1:pool"});
    add_alpha_sink(auth);
    auth->login(AnonAwsCredentials{}, YAML::Node());
    ASSERT_TRUE(cloud_test::wait_for([&] { return auth->get_login_state() == kLoggedIn; },
                                     std::chrono::seconds(60)));
    marker = generate_uuid();
  }
  // Ends the uploads as the programs do at exit, which shuts spdlog down and drops its default
  // logger; a new one lets later tests in this process log (run directly, not one per process).
  void TearDown() override {
    shutdown_loggers();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>(
        "", std::make_shared<spdlog::sinks::stdout_color_sink_mt>()));
  }

  // Bodies of the uploaded objects that mention this test's marker, keyed by object key.
  std::map<std::string, std::string> uploads() {
    EXPECT_TRUE(cloud::LogUploader::instance().wait_idle(std::chrono::seconds(60)));
    std::map<std::string, std::string> out;
    auto s3 = auth->get_s3_client();
    for (const auto& key :
         cloud_test::list_keys(services.s3, cloud::deployment::kLogBucket, kPrefix)) {
      auto got = s3->get_object(cloud::deployment::kLogBucket, key);
      if (got && got.result().body.find(marker) != std::string::npos) out[key] = got.result().body;
    }
    return out;
  }

  static std::vector<std::string> lines(const std::string& body) {
    std::vector<std::string> out;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  cloud_test::Services services;
  std::shared_ptr<AnonAwsAuthenticator> auth;
  std::string marker;
};

}  // namespace

TEST_F(LogUpload, AnErrorUploadsTheLastHundredMessagesOldestFirst) {
  auto engine = spdlog::get("Engine");
  engine->trace("{} trace is not kept", marker);
  for (int i = 0; i < 150; ++i) engine->debug("{} line {:03}", marker, i);
  engine->warn("{} a warning is kept", marker);
  engine->error("{} the error", marker);

  const auto up = uploads();
  ASSERT_EQ(up.size(), 1u);
  const auto& [key, body] = *up.begin();
  EXPECT_TRUE(std::regex_match(
      key,
      std::regex(
          R"(logs/tolvane/2\.2\.0/\d{8}_\d{6}-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\.txt)")))
      << key;
  const auto l = lines(body);
  ASSERT_EQ(l.size(), 100u) << body;
  EXPECT_NE(l.front().find("line 052"), std::string::npos) << l.front();
  EXPECT_NE(l[97].find("line 149"), std::string::npos);
  EXPECT_NE(l[98].find("[warning]"), std::string::npos);
  EXPECT_NE(l.back().find("[error]"), std::string::npos);
  EXPECT_NE(l.back().find("the error"), std::string::npos);
  EXPECT_EQ(body.find("trace is not kept"), std::string::npos);
  EXPECT_NE(l.front().find("[Engine]"), std::string::npos);
}

TEST_F(LogUpload, TwoErrorsInARowGiveTwoUploads) {
  auto logger = spdlog::get("Stage1");
  logger->info("{} before", marker);
  logger->error("{} first", marker);
  ASSERT_TRUE(cloud::LogUploader::instance().wait_idle(std::chrono::seconds(60)));
  logger->critical("{} second", marker);
  const auto up = uploads();
  ASSERT_EQ(up.size(), 2u);
  for (const auto& [key, body] : up) {
    if (body.find("second") != std::string::npos) {
      EXPECT_EQ(lines(body).size(), 1u) << body;
    } else {
      EXPECT_NE(body.find("before"), std::string::npos);
    }
  }
}

TEST_F(LogUpload, OnlyTheSinkOfALoggedInLoginUploads) {
  // A second login attempt that never completes attaches a second sink: every logger then feeds
  // both, and only the logged-in one uploads.
  ::setenv("AWS_ENDPOINT_URL_COGNITO_IDENTITY",
           cloud_test::local_url(cloud_test::closed_port()).c_str(), 1);
  auto failed = std::make_shared<AnonAwsAuthenticator>(
      "Tolvane Public", AnonAwsAuthenticator::Identity{"000000000000", "us-east-1:pool"});
  add_alpha_sink(failed);
  auto child = create_child_logger("AnonAwsAuth", "made later");
  child->error("{} from a child made after the sinks", marker);
  EXPECT_EQ(uploads().size(), 1u);
}

TEST_F(LogUpload, FourThreadsLoggingWhileASinkIsAdded) {
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  const auto names = std::vector<std::string>{"Engine", "Stage1", "GupRead", "TolCentral"};
  for (const auto& name : names) {
    threads.emplace_back([&, name] {
      auto logger = spdlog::get(name);
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        logger->debug("{} {} {}", marker, name, i);
        if (i % 50 == 49) logger->error("{} {} error {}", marker, name, i);
      }
    });
  }
  go = true;
  add_alpha_sink(auth);  // attached while the four threads log
  for (auto& t : threads) t.join();
  // Every error drains a ring and uploads (the second sink's first drains may come up short).
  const auto up = uploads();
  EXPECT_GE(up.size(), 16u);
  EXPECT_LE(up.size(), 32u);
}

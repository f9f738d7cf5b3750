#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>

#include "tolvane/common/loggers.hpp"

using namespace tolvane;

namespace {

// The loggers are process-wide, so one fixture creates them once for all tests here.
class Loggers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool created = false;
    if (!created) {
      register_engine_loggers();
      create_loggers();
      created = true;
    }
  }
};

size_t count_name(const std::string& name) {
  const auto names = logger_names_snapshot();
  return static_cast<size_t>(std::count(names.begin(), names.end(), name));
}

}  // namespace

TEST_F(Loggers, NamesInRegistrationOrderAndRegistered) {
  const auto names = logger_names_snapshot();
  ASSERT_GE(names.size(), 20u);
  EXPECT_EQ(names[0], "AnonAwsAuth");
  EXPECT_EQ(names[4], "PluginFactories");
  EXPECT_EQ(names[5], "Engine");
  EXPECT_EQ(names[19], "Stage3Writer");
  for (const auto& n : names) {
    auto logger = spdlog::get(n);
    ASSERT_TRUE(logger) << n;
    EXPECT_EQ(logger->level(), spdlog::level::trace);
  }
  // One console sink shared by all.
  EXPECT_EQ(spdlog::get("Engine")->sinks()[0], spdlog::get("Stage1")->sinks()[0]);
}

TEST_F(Loggers, ChildLoggers) {
  auto parent = spdlog::get("AnonAwsAuth");
  EXPECT_EQ(create_child_logger("AnonAwsAuth", ""), parent);
  EXPECT_EQ(count_name("AnonAwsAuth_"), 0u);
  auto child = create_child_logger("AnonAwsAuth", "Tolvane Public");
  EXPECT_EQ(child->name(), "AnonAwsAuth_Tolvane Public");
  EXPECT_EQ(child->sinks(), parent->sinks());
  EXPECT_EQ(create_child_logger("AnonAwsAuth", "Tolvane Public"), child);
  EXPECT_EQ(count_name("AnonAwsAuth_Tolvane Public"), 1u);
  try {
    create_child_logger("NoSuchParent", "x");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Parent logger NoSuchParent not found");
  }
  EXPECT_EQ(count_name("NoSuchParent_x"), 0u);
}

TEST_F(Loggers, ChildrenFromManyThreadsAreMadeOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto a = create_child_logger("Config", "c" + std::to_string(i));
        auto b = spdlog::get("Config_c" + std::to_string(i));
        if (a != b) ++mismatches;
        set_sink_level(0, spdlog::level::info);  // walks the list while others append
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(count_name("Config_c" + std::to_string(i)), 1u);
}

TEST_F(Loggers, ConsoleLevelFromSettingsAndMissingSinkPositions) {
  auto console = spdlog::get("Engine")->sinks()[0];
  const std::vector<std::pair<int, spdlog::level::level_enum>> table = {
      {0, spdlog::level::err},   {1, spdlog::level::warn},  {2, spdlog::level::info},
      {3, spdlog::level::debug}, {4, spdlog::level::trace}, {5, spdlog::level::critical},
  };
  for (const auto& [setting, level] : table) {
    EXPECT_TRUE(apply_console_log_level(setting));
    EXPECT_EQ(console->level(), level) << setting;
  }
  apply_console_log_level(2);
  EXPECT_FALSE(apply_console_log_level(6));
  EXPECT_FALSE(apply_console_log_level(-1));
  EXPECT_EQ(console->level(), spdlog::level::info);
  // Position 1 is the upload slot; no logger has a sink at position 7: nothing is read past the
  // end.
  EXPECT_NO_THROW(set_sink_level(1, spdlog::level::debug));
  EXPECT_NO_THROW(set_sink_level(7, spdlog::level::debug));
  EXPECT_EQ(console->level(), spdlog::level::info);
}

TEST_F(Loggers, ConsoleLevelFiltersWhileLoggersPassEverything) {
  std::ostringstream upload;
  auto extra = std::make_shared<spdlog::sinks::ostream_sink_mt>(upload);
  extra->set_level(spdlog::level::debug);
  auto child = create_child_logger("Eula", "filter");
  child->sinks().push_back(extra);
  set_sink_level(0, spdlog::level::warn);
  set_sink_level(1, spdlog::level::debug);
  child->debug("quiet on the console");
  EXPECT_NE(upload.str().find("quiet on the console"), std::string::npos);
  child->sinks().pop_back();
  set_sink_level(0, spdlog::level::info);
}

namespace {
std::string hook_calls;
void first_hook() { hook_calls += "1"; }
void second_hook() { hook_calls += "2"; }
}  // namespace

// Rooms above the loggers (the log uploader) stop their threads through these hooks. Run in a
// child process, since shutting the loggers down ends them for every later test.
TEST(LoggerShutdownHooks, RunInOrderOnceEachOnEveryShutdown) {
  EXPECT_EXIT(
      {
        add_logger_shutdown_hook(first_hook);
        add_logger_shutdown_hook(second_hook);
        add_logger_shutdown_hook(first_hook);
        shutdown_loggers();
        shutdown_loggers();
        std::exit(hook_calls == "1212" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// After the loggers are shut down (at exit, while a worker may still log), every logger handed
// out is a working one that writes nowhere: never the released default logger. In a child
// process, like the test above.
TEST(LoggerShutdown, LateLoggersAreSilentNeverNull) {
  EXPECT_EXIT(
      {
        register_engine_loggers();
        create_loggers();
        shutdown_loggers();
        const auto named = get_logger("Engine");
        const auto unknown = get_logger("no such logger");
        if (!named || !unknown || !default_or_silent_logger()) std::exit(1);
        named->error("after shutdown {}", 1);
        unknown->critical("after shutdown {}", 2);
        std::exit(named->sinks().empty() && unknown->sinks().empty() ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

#pragma once
// What the Explorer's test programs share (the windowless ones here and those in tests/gui/).
#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "common/settings/config_test_support.hpp"
#include "support/test_helpers.hpp"
#include "tolvane/client/backends/explorer_loggers.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/config.hpp"

namespace tolvane::test {

// Registers the Explorer's logger names and creates the loggers, once per program.
inline void ensure_explorer_loggers() {
  static const bool made = [] {
    register_explorer_loggers();
    create_loggers();
    return true;
  }();
  (void)made;
}

// A scratch share whose settings have no backends (written), with the Explorer's loggers made;
// `config_` is the live settings record.
class ExplorerSettings : public tolvane_test::TempShare {
 protected:
  void SetUp() override {
    ensure_explorer_loggers();
    TempShare::SetUp();
    config_ = tolvane_test::settings_without_backends();
  }
  void TearDown() override {
    config_.reset();
    TempShare::TearDown();
  }

  // Adds an HTTP backend row (plain HTTP, no password, hash checks off, 5 s time-out).
  HttpBackendConfig& add_http(const std::string& host, int port, bool enable = true) {
    auto lock = Config::edit_lock();
    HttpBackendConfig entry(false, host, port, "", false, 5000);
    entry.enable = enable;
    config_->http_backends.push_back(entry);
    return config_->http_backends.back();
  }

  std::shared_ptr<ConfigStruct> config_;
};

// Collects what one named logger writes while it lives.
class LoggerCapture {
 public:
  explicit LoggerCapture(const std::string& name) : logger_(get_logger(name)) {
    sink_ = std::make_shared<tolvane::testing::LineSink>();
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
  }
  ~LoggerCapture() { logger_->sinks().pop_back(); }
  std::string text() const { return sink_->text(); }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<tolvane::testing::LineSink> sink_;
};

// Collects, at every level, what the children of logger `parent` made from now on write (a child
// copies its parent's sinks when it is made), each line as "<logger name> <message>", so that a
// test can wait for one object's line: "IQPlaneBuffer_proc abort_in_progress_plane". Children
// made earlier in the program (a name is made once) are not heard: make it before the objects.
class ChildLogCapture {
 public:
  explicit ChildLogCapture(const std::string& parent) : parent_(get_logger(parent)) {
    sink_ = std::make_shared<tolvane::testing::LineSink>();
    sink_->set_pattern("%n %v");
    parent_->sinks().push_back(sink_);
    level_ = parent_->level();
    parent_->set_level(spdlog::level::trace);
  }
  // Call once the children that log here have ended.
  ~ChildLogCapture() {
    auto& sinks = parent_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    parent_->set_level(level_);
  }
  ChildLogCapture(const ChildLogCapture&) = delete;
  ChildLogCapture& operator=(const ChildLogCapture&) = delete;

  // True once a line holds `text`; false after `limit` (only a guard against a hang).
  bool wait_for(const std::string& text,
                std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (sink_->text().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  std::shared_ptr<spdlog::logger> parent_;
  std::shared_ptr<tolvane::testing::LineSink> sink_;
  spdlog::level::level_enum level_;
};

}  // namespace tolvane::test

#pragma once
// What the Explorer's test programs share (the windowless ones here and those in tests/gui/).
#include <memory>
#include <sstream>
#include <string>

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

}  // namespace tolvane::test

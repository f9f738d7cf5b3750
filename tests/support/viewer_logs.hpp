#pragma once
// The viewer's loggers for tests: the parents "Plane", "PlaneContent", "PlaneBuffer",
// "TDSAssembler" and their IQ counterparts registered once per process with one capturing sink, so
// that the child loggers the components make (named after each object) write into it. Name objects
// uniquely per test (unique_name): a child logger keeps the sinks it was made with.
//
// Call it before the first object is made (the first call registers them).
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>

#include "support/test_helpers.hpp"

namespace tolvane::testing {

inline CapturingLogger& viewer_logs() {
  static CapturingLogger* capture = [] {
    auto* c = new CapturingLogger("viewer_capture");
    for (const char* parent : {"Plane", "PlaneContent", "PlaneBuffer", "TDSAssembler", "IQPlane",
                               "IQPlaneContent", "IQPlaneBuffer", "IQAssembler"}) {
      if (auto existing = spdlog::get(parent)) {
        // The Explorer's loggers are in (create_loggers): the capture joins their sinks.
        existing->sinks().push_back(c->get()->sinks().front());
        existing->set_level(spdlog::level::trace);
        continue;
      }
      auto logger = std::make_shared<spdlog::logger>(parent, c->get()->sinks().begin(),
                                                     c->get()->sinks().end());
      logger->set_level(spdlog::level::trace);
      spdlog::register_logger(logger);
    }
    return c;
  }();
  return *capture;
}

inline std::string unique_name(const std::string& stem) {
  static std::atomic<int> serial{0};
  return stem + std::to_string(serial.fetch_add(1));
}

// Waits until the captured log holds `text`; false after `limit` (only a guard against a hang).
inline bool wait_for_log(const std::string& text,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!viewer_logs().contains(text)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tolvane::testing

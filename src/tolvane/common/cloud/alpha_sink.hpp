#pragma once
// The log upload sink. Keeps the most recent formatted messages (debug and up) in memory and, when
// an error or critical message arrives, hands everything kept to the process-wide log uploader,
// which puts it as one object into the log bucket through the S3 client of its login (nothing is
// uploaded unless that login is logged in). Attached to every named logger by add_alpha_sink. The
// sink does not keep its login alive: the login's own logger carries the sink, so a strong
// reference would be a cycle that frees neither; once the login is gone, errors upload nothing.
// Any thread that logs calls it; spdlog's lock serialises the calls and `lock_` guards the ring.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "tolvane/common/cloud/log_uploader.hpp"

namespace tolvane {

class AnonAwsAuthenticator;

template <typename Mutex>
class alpha_sink : public spdlog::sinks::base_sink<Mutex> {
 public:
  static constexpr std::uint64_t max_messages = 100;

  explicit alpha_sink(const std::shared_ptr<AnonAwsAuthenticator>& authenticator)
      : authenticator_(std::move(authenticator)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    this->formatter_->format(msg, formatted);
    std::lock_guard guard(lock_);
    messages_.emplace_back(formatted.data(), formatted.size());
    if (messages_.size() > max_messages) messages_.pop_front();
    if (msg.level >= spdlog::level::err) drain_locked();
  }

  void flush_() override {
    std::lock_guard guard(lock_);
    drain_locked();
  }

 private:
  // Empties the ring, oldest first into one text, whether or not an upload follows.
  void drain_locked() {
    if (messages_.empty()) return;
    std::string body;
    for (const auto& m : messages_) body += m;
    messages_.clear();
    if (auto authenticator = authenticator_.lock()) {
      cloud::LogUploader::instance().submit(std::move(authenticator), std::move(body));
    }
  }

  std::mutex lock_;
  std::deque<std::string> messages_;
  std::weak_ptr<AnonAwsAuthenticator> authenticator_;
};

// Makes an upload sink for `authenticator` (level debug) and attaches it to every named logger.
// Safe while other threads log. Throws "Logger {} not found" like add_upload_sink.
std::shared_ptr<alpha_sink<std::mutex>> add_alpha_sink(
    std::shared_ptr<AnonAwsAuthenticator> authenticator);

}  // namespace tolvane

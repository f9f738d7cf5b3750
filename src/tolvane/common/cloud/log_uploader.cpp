#include "tolvane/common/cloud/log_uploader.hpp"

#include <ctime>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "tolvane/common/cloud/anon_aws_authenticator.hpp"
#include "tolvane/common/cloud/deployment.hpp"
#include "tolvane/common/cloud/service_caller.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/random_id.hpp"

namespace tolvane::cloud {

LogUploader& LogUploader::instance() {
  static LogUploader uploader;
  // Registered on first use, so that shutdown_loggers() joins the thread before spdlog goes (an
  // upload after spdlog's shutdown would log through the released default logger).
  static const bool hooked = (add_logger_shutdown_hook([] { uploader.stop(); }), true);
  (void)hooked;
  return uploader;
}

LogUploader::~LogUploader() { stop_worker(); }

bool LogUploader::submit(std::shared_ptr<AnonAwsAuthenticator> authenticator, std::string body) {
  std::lock_guard lock(mutex_);
  if (stopping_ || queue_.size() >= kMaxQueuedBatches) return false;
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  queue_.push_back({std::move(authenticator), std::move(body)});
  cv_.notify_all();
  return true;
}

void LogUploader::stop() {
  stop_worker();
  // A batch submitted after this (a late error during teardown) starts the thread again; the
  // static instance's destructor joins it.
  std::lock_guard lock(mutex_);
  stopping_ = false;
}

void LogUploader::stop_worker() {
  std::thread worker;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
    worker = std::move(thread_);
    cv_.notify_all();
  }
  if (worker.joinable()) worker.join();
}

bool LogUploader::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return queue_.empty() && !busy_; });
}

void LogUploader::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) break;
    Batch batch = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    try {
      upload(batch.authenticator, std::move(batch.body));
    } catch (const std::exception& e) {
      default_or_silent_logger()->debug("Log upload failed: {}", e.what());
    }
    batch.authenticator.reset();  // the last reference may end a login: not under our lock
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

std::string LogUploader::object_key(const std::tm& utc, const std::string& uuid) {
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &utc);
  return fmt::format("logs/{}/{}/{}-{}.txt", deployment::kProductName, deployment::kProductVersion,
                     stamp, uuid);
}

void LogUploader::upload(const std::shared_ptr<AnonAwsAuthenticator>& authenticator,
                         std::string body) {
  // Messages kept before the login completed are discarded.
  if (!authenticator || authenticator->get_login_state() != kLoggedIn) return;
  auto s3 = authenticator->get_s3_client();
  if (!s3) return;
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (!gmtime_r(&now, &utc)) {
    default_or_silent_logger()->critical("failed to get UTC time, can't flush logs to server");
    return;
  }
  const auto quiet = s3->with_logger(default_or_silent_logger());
  const auto outcome =
      quiet.put_object(deployment::kLogBucket, object_key(utc, generate_uuid()), std::move(body));
  if (!outcome)
    default_or_silent_logger()->debug("Log upload failed: {}", outcome.error().describe());
}

}  // namespace tolvane::cloud

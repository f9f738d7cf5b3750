#pragma once
// The one process-wide thread that uploads batches of log lines to the log bucket. Upload sinks
// hand it their drained messages; it puts each batch as one object through the S3 client of the
// batch's login, logging only through spdlog's default logger so that a failing upload never feeds
// another one. The queue is bounded: when it is full, a new batch is dropped (logging never waits
// for the network). Any thread may submit; `stop` joins the thread (at logger shutdown, through the
// hook that `instance` registers on first use).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tolvane {
class AnonAwsAuthenticator;
}

namespace tolvane::cloud {

class LogUploader {
 public:
  static constexpr std::size_t kMaxQueuedBatches = 16;

  static LogUploader& instance();
  ~LogUploader();

  // Queues one batch; false when it was dropped (queue full, or the uploader is stopping).
  bool submit(std::shared_ptr<AnonAwsAuthenticator> authenticator, std::string body);
  // Drops what is queued, waits for the upload in flight and ends the thread.
  void stop();
  // Waits until nothing is queued or in flight (tests); false on time-out.
  bool wait_idle(std::chrono::milliseconds timeout);

  // The object key of a batch uploaded at `utc`: "logs/tolvane/2.2.0/%Y%m%d_%H%M%S-<uuid>.txt".
  static std::string object_key(const std::tm& utc, const std::string& uuid);

 private:
  LogUploader() = default;
  void run();
  // Drops queued batches, wakes the worker and joins it (the batch in flight finishes).
  void stop_worker();
  static void upload(const std::shared_ptr<AnonAwsAuthenticator>& authenticator, std::string body);

  struct Batch {
    std::shared_ptr<AnonAwsAuthenticator> authenticator;
    std::string body;
  };

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Batch> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tolvane::cloud

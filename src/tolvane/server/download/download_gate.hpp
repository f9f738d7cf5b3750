#pragma once
// What the download heartbeat and the verification ask of the cloud back end: the download switch,
// the throttle, and the "inactive" and "summary" messages. The local gate, for an engine without a
// cloud login, allows both checks and sends nothing. Called from the heartbeat thread (checks,
// "inactive") and the job thread ("summary") at the same time: implementations are thread-safe.
#include <cstdint>
#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace tolvane {

// One verified file, as the "summary" message reports it.
struct DownloadSummary {
  std::string link;
  int curl_code = 0;
  int64_t http_code = 0;
  uint64_t size_on_disk = 0;
  uint64_t size = 0;
  std::string md5_computed;
  std::string md5_sum;
};

class DownloadGate {
 public:
  virtual ~DownloadGate() = default;
  // Once at the start of each attempt's heartbeat, before its first checks.
  virtual void begin_attempt() {}
  // True when downloads are not allowed.
  virtual bool check_download_switch() = 0;
  // True when this engine must stop downloading. `active_rate`: bytes per second now.
  virtual bool check_download_throttle(uint64_t file_set_hash, double active_rate) = 0;
  // The heartbeat has ended; `download_rate` is its last sample.
  virtual void send_download_inactive(uint64_t file_set_hash, double download_rate) = 0;
  virtual void send_download_summary(uint64_t file_set_hash, const DownloadSummary& summary) = 0;
};

// Local-only mode: both checks allow; the messages are skipped with a debug line.
class LocalDownloadGate : public DownloadGate {
 public:
  explicit LocalDownloadGate(std::shared_ptr<spdlog::logger> logger);
  void begin_attempt() override;
  bool check_download_switch() override;
  bool check_download_throttle(uint64_t file_set_hash, double active_rate) override;
  void send_download_inactive(uint64_t file_set_hash, double download_rate) override;
  void send_download_summary(uint64_t file_set_hash, const DownloadSummary& summary) override;

 private:
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace tolvane

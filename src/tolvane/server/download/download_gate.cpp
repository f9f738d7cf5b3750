/*
 * Implements the local-only gate. Both checks return false, which the heartbeat reads as allowed.
 * The messages are only logged at debug level, so no request leaves the engine. begin_attempt
 * notes once per attempt that the checks are not consulted.
 */
#include "tolvane/server/download/download_gate.hpp"

namespace tolvane {

LocalDownloadGate::LocalDownloadGate(std::shared_ptr<spdlog::logger> logger)
    : logger_(std::move(logger)) {}

void LocalDownloadGate::begin_attempt() {
  logger_->info("Local-only mode: the download switch and throttle are not consulted");
}

bool LocalDownloadGate::check_download_switch() { return false; }

bool LocalDownloadGate::check_download_throttle(uint64_t, double) { return false; }

void LocalDownloadGate::send_download_inactive(uint64_t, double) {
  logger_->debug("Local-only mode: no inactive message sent");
}

void LocalDownloadGate::send_download_summary(uint64_t, const DownloadSummary& summary) {
  logger_->debug("Local-only mode: no summary sent for {}", summary.link);
}

}  // namespace tolvane

/*
 * Tracks the byte counts of each libcurl transfer and turns them into rates. The progress callback
 * stores counts and a timestamp under the transfer's mutex, and update_rate later derives elapsed
 * time, rate, ETA and percent from them. DownloadProgress sums those rates for the heartbeat and
 * drops its records on reset. The file-set hash is FNV-1a, so the same links in the same order
 * give the same id.
 */
#include "tolvane/server/download/download_progress.hpp"

namespace tolvane {

DownloadTransfer::DownloadTransfer()
    : start_time(std::chrono::steady_clock::now()), last_progress_time(start_time) {}

DownloadTransfer::~DownloadTransfer() {
  if (easy_handle != nullptr) curl_easy_cleanup(easy_handle);
  if (file != nullptr) std::fclose(file);
}

void DownloadTransfer::update_rate() {
  std::lock_guard lock(mutex);
  double secs = std::chrono::duration<double>(last_progress_time - start_time).count();
  // The floor keeps the division finite when the last callback time is not after the start time
  // (zero or negative); the negated test also catches NaN.
  if (!(secs > 0.0)) secs = 1e-6;
  const double r = static_cast<double>(dlnow) / secs;
  elapsed = secs;
  rate = r;
  // Example: 5,000,000 of 10,000,000 bytes after 2 s gives a rate of 2.5e6, an eta of 2 s and 50
  // percent; an unknown total (0) leaves eta at -1 and percent at 0.
  eta = dltotal > 0 && r > 1e-6 ? static_cast<double>(dltotal - dlnow) / r : -1.0;
  percent = dltotal > 0 ? 100.0 * static_cast<double>(dlnow) / static_cast<double>(dltotal) : 0.0;
}

int transfer_progress_callback(void* clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t,
                               curl_off_t) {
  auto* transfer = static_cast<DownloadTransfer*>(clientp);
  std::lock_guard lock(transfer->mutex);
  transfer->dltotal = dltotal;
  transfer->dlnow = dlnow;
  transfer->last_progress_time = std::chrono::steady_clock::now();
  // Returning 0 lets libcurl go on; a non-zero value would abort the transfer.
  return 0;
}

DownloadFile make_complete_record(const DownloadRequest& request) {
  DownloadFile record;
  record.link = request.link;
  record.path = request.path;
  record.size = request.size;
  record.md5_sum = request.md5_sum;
  record.index = request.index;
  record.rate = 0.0;
  record.percent = 100.0;
  return record;
}

uint64_t file_set_hash(const std::vector<std::string>& links) {
  uint64_t hash = 14695981039346656037ULL;
  for (const auto& link : links) {
    for (const unsigned char c : link) {
      hash ^= c;
      hash *= 1099511628211ULL;
    }
  }
  return hash;
}

uint64_t file_set_hash(const ODAFileSet& files) {
  std::vector<std::string> links;
  links.reserve(files.size());
  for (const auto& f : files) links.push_back(f->download_link);
  return file_set_hash(links);
}

void DownloadProgress::reset() {
  // These are cleared without the lock: only the job thread writes them, and the counts are
  // atomic.
  file_set_hash = 0;
  file_count = 0;
  requests.clear();
  std::vector<std::unique_ptr<DownloadTransfer>> old_active;
  std::vector<DownloadFile> old_results;
  {
    std::lock_guard lock(mutex);
    old_active.swap(active);
    old_results.swap(results);
  }
  // Destroyed outside the lock: a pending MD5 future waits for its task here.
}

double DownloadProgress::active_rate() {
  std::lock_guard lock(mutex);
  double sum = 0.0;
  for (const auto& t : active) sum += t->rate;
  return sum;
}

}  // namespace tolvane

#pragma once
// The download part of a job's progress record: the job's files (DownloadRequest), the transfers
// under way (DownloadTransfer) and one result record per finished file (DownloadFile), with the
// file-set hash that names the download in the heartbeat's messages.
//
// Threads and locks: the job thread changes everything; the status panel and the heartbeat read.
// `DownloadProgress::mutex` guards `active` and `results` (and the fields of a record in
// `results`); a transfer's own `mutex` guards its byte counts. The progress mutex is always taken
// before a transfer's mutex, never inside the job record's (EngineProgress) mutex.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/server/job/open_data_archive_file.hpp"
#include "tolvane/server/level_0/raw_file_identity.hpp"

namespace tolvane {

// The verdict on one file; also the result codes of an attempt (DownloadStage::download_many).
enum class DownloadFileState : int32_t {
  UNKNOWN = -1,  // not judged yet
  SUCCESS = 1,
  SIZE_MISMATCH = 2,
  MD5_MISMATCH = 3,
  CURL_ERROR = 4,
  HTTP_ERROR = 6,
};

// One file to fetch.
struct DownloadRequest {
  std::string link;     // the recording's download URL
  std::string path;     // the local file (DownloadStage::download_path of link)
  uint64_t size = 0;    // expected size in bytes
  std::string md5_sum;  // expected MD5, as the archive lists it
  uint64_t index = 0;   // 1-based position in the job's file set
};

// The result record of one finished file.
// A downloaded file's MD5 and the identity the file had while it was read.
struct Md5Check {
  std::string md5;  // lower-case hex; empty when the file could not be read
  std::optional<RawFileIdentity> identity;
};

struct DownloadFile {
  std::string link;
  std::string path;
  uint64_t size = 0;
  std::string md5_sum;
  uint64_t index = 0;
  int32_t curl_code = 0;   // libcurl's result (0 when no transfer was needed)
  int32_t http_code = 0;   // HTTP status (0 when no transfer was needed)
  std::string curl_error;  // libcurl's error buffer when curl_code is not 0
  double rate = 0.0;       // bytes per second when the transfer ended
  double percent = 0.0;
  double md5_progress = 0.0;  // 0 no MD5 task, 1 task started, 100 value taken
  std::future<Md5Check> md5_future;
  std::string md5_computed;  // lower-case hex; empty until taken
  // The file's identity while its MD5 was read (taken with md5_computed); none when the file
  // could not be examined.
  std::optional<RawFileIdentity> md5_identity;
  DownloadFileState state = DownloadFileState::UNKNOWN;
};

// One libcurl transfer. Made by DownloadStage::make_transfer; owns its easy handle and file, which
// it releases when destroyed (the stage removes the handle from its multi handle first).
struct DownloadTransfer {
  DownloadTransfer();
  ~DownloadTransfer();
  DownloadTransfer(const DownloadTransfer&) = delete;
  DownloadTransfer& operator=(const DownloadTransfer&) = delete;

  // Recomputes elapsed, rate, eta and percent from the last progress callback. Takes `mutex`;
  // the caller may hold the DownloadProgress mutex (the status panel does).
  void update_rate();

  CURL* easy_handle = nullptr;
  std::FILE* file = nullptr;
  std::string link;
  std::string path;
  uint64_t size = 0;
  std::string md5_sum;
  uint64_t index = 0;
  char error_buffer[256] = {};
  uint64_t range_start = 0;  // first byte asked for
  uint64_t range_end = 0;    // one past the last byte asked for; 0 = to the end
  bool head = false;         // the head transfer of a data-server link
  // Kept by the write callback (the job thread): the file offset of the next byte; whether the
  // body has begun; whether the server sent more than `size` bytes (refused, which ends the
  // transfer); whether it answered a ranged request with the whole file (the partial file was
  // truncated and the whole body taken).
  uint64_t write_offset = 0;
  bool body_started = false;
  bool excess = false;
  bool restarted_whole = false;
  int64_t dltotal = 0;
  int64_t dlnow = 0;
  std::chrono::steady_clock::time_point start_time;
  std::chrono::steady_clock::time_point last_progress_time;
  std::mutex mutex;
  std::atomic<double> elapsed{0.0};  // s
  std::atomic<double> rate{0.0};     // bytes per second
  std::atomic<double> eta{-1.0};     // s; -1 when it cannot be computed
  std::atomic<double> percent{0.0};
};

// libcurl's transfer-info callback (`clientp` is the DownloadTransfer): stores the byte counts and
// the time under the transfer's mutex. Never aborts.
int transfer_progress_callback(void* clientp, curl_off_t dltotal, curl_off_t dlnow,
                               curl_off_t ultotal, curl_off_t ulnow);

// The record of a file already complete on disk: the request's fields, rate 0, percent 100.
DownloadFile make_complete_record(const DownloadRequest& request);

// Whether a computed MD5 matches the listed one (crypto::md5_matches, which stage 1 shares).
using crypto::md5_matches;

// 64-bit FNV-1a over the concatenated download links, in the set's order.
uint64_t file_set_hash(const ODAFileSet& files);
uint64_t file_set_hash(const std::vector<std::string>& links);

struct DownloadProgress {
  // Zero counts, no requests, transfers or results. No transfer may hold a handle of a live multi
  // handle when this is called.
  void reset();
  // Sum of the active transfers' last computed rates, bytes per second. Takes `mutex`.
  double active_rate();

  std::vector<DownloadRequest> requests;
  std::vector<std::unique_ptr<DownloadTransfer>> active;
  std::vector<DownloadFile> results;
  std::mutex mutex;
  std::atomic<uint64_t> file_set_hash{0};
  std::atomic<uint64_t> file_count{0};
};

}  // namespace tolvane

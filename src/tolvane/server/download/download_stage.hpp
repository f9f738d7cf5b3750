#pragma once
// The download stage of a job: fetches the job's GUPPI recordings over HTTP(S) into the downloads
// folder through libcurl's multi interface, one transfer at a time, resuming partial files, checks
// each file's size and MD5 (hashing on worker threads while the next file downloads), and reports
// one result code. A heartbeat thread asks a DownloadGate at the start of each attempt and then
// once per period whether downloading may go on.
//
// The Engine owns one DownloadStage and calls download_files from its job thread; the stage keeps
// the Engine's download members (multi handle, downloads folder, heartbeat thread, flag, mutex and
// condition variable) and reaches the rest of the Engine (stop reason, running flag, progress
// record, stage and error setters) through DownloadStageHost.
//
// Threads: download_files and everything it calls run on the job thread only; the heartbeat runs
// on its own thread; the MD5 tasks on std::async workers. Every way out of an attempt, exceptions
// included, removes and frees the transfers, cleans up the multi handle and stops and joins the
// heartbeat. Locks: DownloadProgress::mutex, then a transfer's mutex; set_error is called with
// neither held.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <curl/curl.h>
#include <spdlog/logger.h>

#include "tolvane/common/cloud/cloud_layer.hpp"
#include "tolvane/server/download/download_gate.hpp"
#include "tolvane/server/download/download_progress.hpp"
#include "tolvane/server/job/job_state.hpp"
#include "tolvane/server/job/open_data_archive_file.hpp"

namespace tolvane {

// The parts of the Engine that the stage uses but does not own.
struct DownloadStageHost {
  DownloadProgress& progress;                         // the job record's `download`
  std::atomic<StopReason>& stop_reason;               // polled by the transfer loop
  std::atomic<bool>& running;                         // cleared when the download ends the job
  std::atomic<double>& download_rate;                 // the heartbeat's last sample
  std::function<void(EngineStage)> set_stage;         // stores the stage (and pushes the record)
  std::function<void(const std::string&)> set_error;  // the user-facing error text
  std::function<void(StopReason)> request_stop;       // called by the heartbeat
};

// MD5 of a whole file as lower-case hex text; runs on a worker thread. May throw, which fails the
// download (the exception comes out of download_files). The stage takes the file's identity just
// before and just after it and throws RawFileChanged naming the file when they differ.
using Md5FileFunction = std::function<std::string(const std::string& path)>;

struct DownloadStageOptions {
  std::filesystem::path downloads_dir;
  // The domain text shared by the archive's data servers, with its leading dot: links containing
  // it get a head transfer of their first 10,000 bytes before the rest.
  std::string data_server_domain;
  std::shared_ptr<DownloadGate> gate;
  std::chrono::milliseconds heartbeat_period{std::chrono::seconds(60)};
  Md5FileFunction md5_file;  // empty: crypto::md5_file_hex (a file it cannot read hashes to "")
  std::shared_ptr<spdlog::logger> logger;  // empty: the "Engine" logger
};

class DownloadStage {
 public:
  // The data servers' domain of this build (TOLVANE_DATA_SERVER_DOMAIN).
  static const char* default_data_server_domain();

  DownloadStage(DownloadStageHost host, DownloadStageOptions options);
  ~DownloadStage();
  DownloadStage(const DownloadStage&) = delete;
  DownloadStage& operator=(const DownloadStage&) = delete;

  // Up to three attempts over the job's files. 1 all downloaded and verified; 7 stopped by the
  // user, the engine's end or low disk space; 8 by the download switch; 9 by the throttle; else
  // the third attempt's code (0, 2, 3, 4, 6).
  int download_files(const ODAFileSet& files);
  int download_files(const std::vector<DownloadRequest>& requests, uint64_t file_set_hash);

  // One attempt over every request: 1, 0, a DownloadFileState's value, or 7 (stopped).
  int download_many(int max_connections);

  // After an attempt that verified every file: each file's identity while its MD5 was read, by
  // file name (what stage 1 holds the files to). Job thread.
  CheckedRawFiles checked_files() const;

  // The local file of a link: its last path component in the downloads folder. Throws
  // std::invalid_argument for a name that is not a GUPPI raw file name.
  std::string download_path(const std::string& link) const;

  // Makes a transfer for the request, or none when the file cannot be opened or libcurl cannot
  // make a handle (logged).
  std::unique_ptr<DownloadTransfer> make_transfer(const DownloadRequest& request);

  // The multi handle of the running attempt; null outside one (tests).
  CURLM* multi_handle() const { return multi_handle_; }
  bool heartbeat_running() const { return heartbeat_thread_.joinable(); }
  void set_downloads_dir(std::filesystem::path dir) { options_.downloads_dir = std::move(dir); }

 private:
  struct Attempt;

  std::unique_ptr<DownloadTransfer> make_transfer(const DownloadRequest& request,
                                                  bool head_allowed);
  bool start_transfers(Attempt& attempt);
  void complete_transfer(Attempt& attempt, CURLMsg* msg);
  void finish_attempt() noexcept;
  int verify_results(int result);
  void start_heartbeat();
  void stop_heartbeat() noexcept;
  void download_heartbeat();
  std::future<Md5Check> start_md5(const std::string& path) const;
  bool is_data_server_link(const std::string& link) const;

  DownloadStageHost host_;
  DownloadStageOptions options_;
  std::shared_ptr<spdlog::logger> logger_;
  CURLM* multi_handle_ = nullptr;
  std::thread heartbeat_thread_;
  std::atomic<bool> heartbeat_stop_{false};
  std::mutex heartbeat_mutex_;
  std::condition_variable heartbeat_cv_;
};

}  // namespace tolvane

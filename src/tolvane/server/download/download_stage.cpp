#include "tolvane/server/download/download_stage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "tolvane/common/cloud/deployment.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/store_result.hpp"
#include "tolvane/common/guppi_file_name.hpp"
#include "tolvane/common/hook_points.hpp"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// Bytes of the head transfer of a data-server link.
constexpr uint64_t kHeadBytes = 10000;

// Runs on the thread that drives the transfers; "download.data" lets a test hold a transfer that
// has begun to deliver. Writes only the body of a successful answer, and never past the listed
// size: a server that sends more is refused (a short return ends the transfer), so a hostile or
// broken server cannot fill the disk.
size_t write_block(char* data, size_t size, size_t count, void* clientp) {
  hook_points::hit("download.data");
  auto& t = *static_cast<DownloadTransfer*>(clientp);
  const size_t n = size * count;
  long code = 0;
  curl_easy_getinfo(t.easy_handle, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200 && code != 206) return n;  // an error page is not part of the recording
  if (!t.body_started) {
    t.body_started = true;
    if (code == 200 && t.range_start > 0) {
      // The server ignored the range and sends the whole file: it replaces the partial one.
      if (std::fflush(t.file) != 0 || ::ftruncate(::fileno(t.file), 0) != 0) return 0;
      t.write_offset = 0;
      t.restarted_whole = true;
    }
  }
  const uint64_t room = t.size > t.write_offset ? t.size - t.write_offset : 0;
  const size_t take = static_cast<size_t>(std::min<uint64_t>(room, n));
  const size_t written = take == 0 ? 0 : std::fwrite(data, 1, take, t.file);
  t.write_offset += written;
  if (take < n) t.excess = true;
  return written;
}

uint64_t size_on_disk(const std::string& path) {
  std::error_code ec;
  const uint64_t size = fs::file_size(path, ec);
  if (ec) throw fs::filesystem_error("file_size", path, ec);
  return size;
}

}  // namespace

// The pending queue and running count of one attempt.
struct DownloadStage::Attempt {
  std::deque<DownloadRequest> pending;
  std::set<uint64_t> heads;  // the indexes whose head transfer this attempt has made
  int still_running = 0;
  int result = -1;
};

const char* DownloadStage::default_data_server_domain() {
  return cloud::deployment::kDataServerDomain;
}

DownloadStage::DownloadStage(DownloadStageHost host, DownloadStageOptions options)
    : host_(std::move(host)), options_(std::move(options)) {
  logger_ = options_.logger ? options_.logger : spdlog::get("Engine");
  if (!logger_) logger_ = spdlog::default_logger();
  if (!host_.request_stop) {
    host_.request_stop = [&reason = host_.stop_reason](StopReason r) { reason = r; };
  }
  if (!options_.gate) options_.gate = std::make_shared<LocalDownloadGate>(logger_);
  if (!options_.md5_file) {
    options_.md5_file = [logger = logger_](const std::string& path) {
      auto digest = crypto::md5_file_hex(path);
      if (!digest) {
        log_store_error(logger, spdlog::level::err, digest.error());
        return std::string();
      }
      return std::move(digest).value();
    };
  }
}

DownloadStage::~DownloadStage() { finish_attempt(); }

std::string DownloadStage::download_path(const std::string& link) const {
  const auto slash = link.find_last_of("/\\");
  const std::string name = slash == std::string::npos ? link : link.substr(slash + 1);
  if (!is_guppi_file_name(name)) {
    throw std::invalid_argument(
        fmt::format("Refusing to download {}: \"{}\" is not a GUPPI raw file name", link, name));
  }
  return (options_.downloads_dir / name).string();
}

bool DownloadStage::is_data_server_link(const std::string& link) const {
  const std::string& domain = options_.data_server_domain;
  return !domain.empty() && link.size() >= domain.size() && link.find(domain) != std::string::npos;
}

std::future<Md5Check> DownloadStage::start_md5(const std::string& path) const {
  return std::async(std::launch::async, [md5_file = options_.md5_file, path] {
    // The identity just before the first byte is read and just after the last: stage 1 holds the
    // file to it, so bytes changed after the check cannot pass under this MD5. A file that cannot
    // be examined has none (and no MD5: it fails the check).
    Md5Check check;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) check.identity = RawFileIdentity::of(st);
    check.md5 = md5_file(path);
    if (check.identity)
      require_unchanged_while_read(path, *check.identity, raw_file_identity(path));
    return check;
  });
}

CheckedRawFiles DownloadStage::checked_files() const {
  CheckedRawFiles checked;
  std::lock_guard lock(host_.progress.mutex);
  for (const DownloadFile& record : host_.progress.results) {
    if (record.state != DownloadFileState::SUCCESS || !record.md5_identity) continue;
    checked[fs::path(record.path).filename().string()] = *record.md5_identity;
  }
  return checked;
}

// --- Attempts ---

int DownloadStage::download_files(const ODAFileSet& files) {
  std::vector<DownloadRequest> requests;
  uint64_t index = 0;
  for (const auto& file : files) {
    requests.push_back({file->download_link, download_path(file->download_link), file->size_bytes,
                        file->md5_sum, ++index});
  }
  return download_files(requests, file_set_hash(files));
}

int DownloadStage::download_files(const std::vector<DownloadRequest>& requests, uint64_t set_hash) {
  auto& progress = host_.progress;
  progress.reset();
  progress.file_set_hash = set_hash;
  progress.file_count = requests.size();
  progress.requests = requests;

  // libcurl's global state, shared with the cloud clients, for as long as the download runs.
  const cloud::CloudLayerRef cloud_layer = cloud::acquire_cloud_layer();

  int code = 0;
  bool stopped = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    code = download_many(1);
    if (host_.stop_reason.load() != StopReason::CONTINUE) {
      stopped = true;
      break;
    }
    if (code == 1) return 1;
  }
  host_.running = false;
  if (!stopped) return code;

  logger_->info("Download stopped");
  switch (host_.stop_reason.load()) {
    case StopReason::PREVENT_SWITCH:
      return 8;
    case StopReason::THROTTLE_SWITCH:
      return 9;
    default:
      // USER_REQUEST, ENGINE_DESTRUCT, and LOW_DISK_SPACE, which the job thread reports itself.
      return 7;
  }
}

int DownloadStage::download_many(int max_connections) {
  logger_->debug("Setup download");
  host_.set_stage(EngineStage::DOWNLOAD);
  const cloud::CloudLayerRef cloud_layer = cloud::acquire_cloud_layer();

  std::vector<DownloadFile> old_results;
  {
    std::lock_guard lock(host_.progress.mutex);
    old_results.swap(host_.progress.results);
  }
  old_results.clear();  // waits for an earlier attempt's MD5 tasks, without the lock
  if (multi_handle_ != nullptr) {
    curl_multi_cleanup(multi_handle_);
    multi_handle_ = nullptr;
  }

  start_heartbeat();
  // Every way out from here (returns and exceptions) ends the transfers, the multi handle and
  // the heartbeat.
  struct Finish {
    DownloadStage* stage;
    ~Finish() { stage->finish_attempt(); }
  } finish{this};

  multi_handle_ = curl_multi_init();
  if (multi_handle_ == nullptr) {
    logger_->error("Failed to initialized downloader");
    return static_cast<int>(DownloadFileState::CURL_ERROR);
  }
  curl_multi_setopt(multi_handle_, CURLMOPT_MAX_TOTAL_CONNECTIONS,
                    static_cast<long>(max_connections));
  curl_multi_setopt(multi_handle_, CURLMOPT_MAX_HOST_CONNECTIONS, 6L);
  curl_multi_setopt(multi_handle_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);

  Attempt attempt;
  attempt.pending.assign(host_.progress.requests.begin(), host_.progress.requests.end());
  for (int i = 0; i < max_connections; ++i) {
    if (!start_transfers(attempt)) break;
  }
  curl_multi_perform(multi_handle_, &attempt.still_running);

  // The loop runs until every transfer has reported its end. libcurl's running count is not
  // enough: it drops to 0 as soon as the last transfer ends, before the loop has read its message
  // (the file just started after a completion would never be fetched, and a transfer that failed
  // in the first perform would get no record).
  while (attempt.still_running != 0 || !attempt.pending.empty() || !host_.progress.active.empty()) {
    {
      std::lock_guard lock(host_.progress.mutex);
      for (auto& record : host_.progress.results) {
        if (record.md5_future.valid() && record.md5_computed.empty() &&
            record.md5_future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
          Md5Check check = record.md5_future.get();
          record.md5_computed = std::move(check.md5);
          record.md5_identity = check.identity;
          record.md5_progress = 100.0;
        }
      }
    }
    if (host_.stop_reason.load() != StopReason::CONTINUE) {
      logger_->info("Download stopped inside download_many loop");
      attempt.result = 7;
      break;
    }
    const CURLMcode polled = curl_multi_poll(multi_handle_, nullptr, 0, 500, nullptr);
    if (polled != CURLM_OK) {
      logger_->error("curl_multi_poll: {}", curl_multi_strerror(polled));
      attempt.result = static_cast<int>(DownloadFileState::CURL_ERROR);
      break;
    }
    curl_multi_perform(multi_handle_, &attempt.still_running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_handle_, &queued)) {
      if (msg->msg == CURLMSG_DONE) complete_transfer(attempt, msg);
    }
  }

  finish_attempt();
  return verify_results(attempt.result);
}

bool DownloadStage::start_transfers(Attempt& attempt) {
  auto& progress = host_.progress;
  while (!attempt.pending.empty()) {
    const DownloadRequest request = attempt.pending.front();
    std::error_code ec;
    // Not followed: a link in the downloads folder is not a downloaded file.
    const fs::file_status status = fs::symlink_status(request.path, ec);
    if (ec && status.type() != fs::file_type::not_found) {
      throw fs::filesystem_error("status", request.path, ec);
    }
    if (fs::is_regular_file(status) && fs::file_size(request.path, ec) == request.size && !ec) {
      logger_->debug("{} already downloaded. Check its md5 sum...", request.index);
      DownloadFile record = make_complete_record(request);
      record.md5_progress = 1.0;
      record.md5_future = start_md5(request.path);
      {
        std::lock_guard lock(progress.mutex);
        progress.results.push_back(std::move(record));
      }
      attempt.pending.pop_front();
      continue;
    }
    logger_->debug("Make transfer for {}", request.index);
    // The head transfer runs at most once per file and attempt.
    const bool head_allowed = attempt.heads.insert(request.index).second;
    std::unique_ptr<DownloadTransfer> transfer = make_transfer(request, head_allowed);
    attempt.pending.pop_front();
    if (!transfer) continue;
    logger_->debug("Start transfer for {}", request.index);
    curl_multi_add_handle(multi_handle_, transfer->easy_handle);
    std::lock_guard lock(progress.mutex);
    progress.active.push_back(std::move(transfer));
    return true;
  }
  return false;
}

std::unique_ptr<DownloadTransfer> DownloadStage::make_transfer(const DownloadRequest& request) {
  return make_transfer(request, true);
}

std::unique_ptr<DownloadTransfer> DownloadStage::make_transfer(const DownloadRequest& request,
                                                               bool head_allowed) {
  auto transfer = std::make_unique<DownloadTransfer>();
  transfer->link = request.link;
  transfer->path = request.path;
  transfer->size = request.size;
  transfer->md5_sum = request.md5_sum;
  transfer->index = request.index;

  // What is on disk already, not following a link: only a regular file is a partial download. A
  // link would make the download write wherever it points, and a FIFO would block the open.
  uint64_t existing = 0;
  struct stat st {};
  if (::lstat(request.path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      logger_->error("Unable to fopen {}: not a regular file", request.path);
      return nullptr;
    }
    existing = static_cast<uint64_t>(st.st_size);
  } else if (errno != ENOENT) {
    logger_->error("Unable to fopen {}: {}", request.path, std::strerror(errno));
    return nullptr;
  }
  // A file longer than the recording cannot be resumed (the server would answer every attempt
  // with 416): it is fetched anew. (A file of the listed size is checked, never fetched: see
  // start_transfers.)
  if (existing >= request.size) existing = 0;

  // The bytes asked for: [start, end). Never past the listed size, so that a server that sends
  // more can be told at once.
  uint64_t start = existing;
  uint64_t end = request.size;
  if (is_data_server_link(request.link) && start < kHeadBytes && head_allowed && end > 0) {
    start = 0;
    end = std::min(kHeadBytes, request.size);
    transfer->head = true;
  }
  transfer->range_start = start;
  transfer->range_end = end;
  transfer->write_offset = start;

  const int flags =
      O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (start > 0 ? O_APPEND : O_TRUNC);
  const int fd = ::open(request.path.c_str(), flags, 0644);
  struct stat opened {};
  if (fd < 0 || ::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    const int err = fd < 0 ? errno : EINVAL;
    if (fd >= 0) ::close(fd);
    logger_->error("Unable to fopen {}: {}", request.path,
                   err == EINVAL ? "not a regular file" : std::strerror(err));
    return nullptr;
  }
  transfer->file = ::fdopen(fd, start > 0 ? "ab" : "wb");
  if (transfer->file == nullptr) {
    logger_->error("Unable to fopen {}: {}", request.path, std::strerror(errno));
    ::close(fd);
    return nullptr;
  }
  transfer->easy_handle = curl_easy_init();
  if (transfer->easy_handle == nullptr) {
    logger_->error("curl_easy_init failed");
    return nullptr;  // the transfer's destructor closes the file
  }
  transfer->start_time = std::chrono::steady_clock::now();

  CURL* h = transfer->easy_handle;
  curl_easy_setopt(h, CURLOPT_URL, request.link.c_str());
  // Only the web's schemes, for the link and for every redirect: a list entry or a server must
  // not make the engine read local files or speak other protocols.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_block);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, transfer.get());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, transfer_progress_callback);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, transfer.get());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 20L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 30L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_REVOKE));
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, transfer->error_buffer);

  if (start > 0 || transfer->head) {
    const std::string range = fmt::format("{}-{}", start, end - 1);
    curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
    logger_->debug("Asking {} for bytes {}", request.link, range);
  }
  return transfer;
}

void DownloadStage::complete_transfer(Attempt& attempt, CURLMsg* msg) {
  auto& progress = host_.progress;
  logger_->debug("downloaded ended for a transfer");
  if (msg->easy_handle == nullptr) return;
  // Only this thread changes `active`, so it is read here without the lock.
  auto it = std::find_if(progress.active.begin(), progress.active.end(),
                         [&](const auto& t) { return t->easy_handle == msg->easy_handle; });
  if (it == progress.active.end()) return;
  DownloadTransfer& transfer = **it;
  logger_->debug("downloaded ended for {}", transfer.index);

  DownloadFile record;
  record.link = transfer.link;
  record.path = transfer.path;
  record.size = transfer.size;
  record.md5_sum = transfer.md5_sum;
  record.index = transfer.index;
  // The message belongs to libcurl and is freed with the handle below: its result is read now.
  const CURLcode result = msg->data.result;
  record.curl_code = static_cast<int32_t>(result);
  long http_code = 0;
  curl_easy_getinfo(transfer.easy_handle, CURLINFO_RESPONSE_CODE, &http_code);
  record.http_code = static_cast<int32_t>(http_code);
  if (record.curl_code != 0 && transfer.error_buffer[0] != '\0') {
    record.curl_error = transfer.error_buffer;
  }
  record.rate = transfer.rate;
  record.percent = transfer.percent;

  curl_multi_remove_handle(multi_handle_, transfer.easy_handle);
  curl_easy_cleanup(transfer.easy_handle);
  transfer.easy_handle = nullptr;
  std::fclose(transfer.file);
  transfer.file = nullptr;

  const bool head = transfer.head && record.curl_code == 0 && record.http_code == 206;
  uint64_t on_disk = size_on_disk(transfer.path);
  if (transfer.restarted_whole) {
    logger_->warn("The server ignored the range asked for {}: the file is fetched whole",
                  transfer.index);
  }

  bool keep_record = true;
  std::string error_text;
  if (transfer.excess) {
    logger_->error("The server sent more than the {} bytes listed for {}", transfer.size,
                   transfer.link);
    record.state = DownloadFileState::SIZE_MISMATCH;
    error_text = fmt::format(
        "The server sent more than the {} bytes listed for {}: the download was refused after {} "
        "bytes",
        transfer.size, transfer.link, on_disk);
  } else if (head) {
    if (on_disk == transfer.range_end && on_disk == transfer.size) {
      logger_->debug("Head was the whole file for {}", transfer.index);
      record.md5_progress = 1.0;
      record.md5_future = start_md5(transfer.path);
    } else if (on_disk == transfer.range_end) {
      logger_->debug("Head was successfully transferred for {}", transfer.index);
      attempt.pending.push_back(
          {transfer.link, transfer.path, transfer.size, transfer.md5_sum, transfer.index});
      keep_record = false;
    } else {
      logger_->error("Head transfer of {} ended after {} of {} bytes", transfer.link, on_disk,
                     transfer.range_end);
      record.state = DownloadFileState::SIZE_MISMATCH;
      error_text = fmt::format("The first {} bytes of {} were asked for, but {} arrived",
                               transfer.range_end, transfer.link, on_disk);
    }
  } else if (record.curl_code != 0) {
    logger_->error("Download failed: Curl error {}. Only {} of {} bytes downloaded.",
                   curl_easy_strerror(result), on_disk, transfer.size);
    record.state = DownloadFileState::CURL_ERROR;
    if (result == CURLE_RANGE_ERROR) {
      // The server cannot resume: the partial file goes, and the next attempt fetches it whole.
      std::error_code ec;
      fs::resize_file(transfer.path, 0, ec);
      on_disk = 0;
    }
    error_text = fmt::format(
        "Downloading {} failed: {}. {} of {} bytes are on disk.", transfer.link,
        record.curl_error.empty() ? curl_easy_strerror(result) : record.curl_error.c_str(), on_disk,
        transfer.size);
  } else if (record.http_code != 200 && record.http_code != 206) {
    logger_->error("Downloaded failed with code {}. Only {} byte downloaded.", record.http_code,
                   on_disk);
    record.state = DownloadFileState::HTTP_ERROR;
    error_text = fmt::format(
        "A {} HTTP error occurred while downloading {}. Please visit the tolvane Discord channel "
        "if you'd like to help investigate the issue further.",
        record.http_code, transfer.link);
  } else if (on_disk == transfer.size) {
    record.md5_progress = 1.0;
    record.md5_future = start_md5(transfer.path);
  } else {
    logger_->warn("Unexpected number of bytes downloaded: {} vs {}", on_disk, transfer.size);
    record.state = DownloadFileState::SIZE_MISMATCH;
    error_text = fmt::format(
        "The download claimed to be successful, but had an unexpected size of {} vs {} bytes",
        on_disk, transfer.size);
  }

  std::unique_ptr<DownloadTransfer> done;
  {
    std::lock_guard lock(progress.mutex);
    if (keep_record) progress.results.push_back(std::move(record));
    done = std::move(*it);
    progress.active.erase(it);
  }
  if (!error_text.empty()) host_.set_error(error_text);
  done.reset();

  // The freed connection takes the next file.
  start_transfers(attempt);
}

void DownloadStage::finish_attempt() noexcept {
  auto& progress = host_.progress;
  if (multi_handle_ != nullptr) {
    logger_->debug("Exited still_running download loop");
    for (auto& transfer : progress.active) {
      logger_->debug("Cleaning up active download {}", transfer->index);
      if (transfer->easy_handle != nullptr) {
        curl_multi_remove_handle(multi_handle_, transfer->easy_handle);
        curl_easy_cleanup(transfer->easy_handle);
        transfer->easy_handle = nullptr;
      }
      if (transfer->file != nullptr) {
        std::fclose(transfer->file);  // the partial file stays for the next attempt
        transfer->file = nullptr;
      }
    }
    std::vector<std::unique_ptr<DownloadTransfer>> gone;
    {
      std::lock_guard lock(progress.mutex);
      logger_->debug("Clearing {} active downloads", progress.active.size());
      gone.swap(progress.active);
    }
    curl_multi_cleanup(multi_handle_);
    multi_handle_ = nullptr;
  }
  stop_heartbeat();
}

int DownloadStage::verify_results(int result) {
  auto& progress = host_.progress;
  size_t count = 0;
  {
    std::lock_guard lock(progress.mutex);
    count = progress.results.size();
  }
  // Only this thread changes `results`, so a record's plain fields are read here without the lock.
  for (size_t i = 0; i < count; ++i) {
    DownloadFile& record = progress.results[i];
    logger_->debug("Checking result {}", record.index);
    if (record.state != DownloadFileState::UNKNOWN) continue;
    logger_->debug("result {} in unknown state", record.index);
    std::future<Md5Check> pending;
    {
      std::lock_guard lock(progress.mutex);
      if (record.md5_future.valid()) pending = std::move(record.md5_future);
    }
    if (!pending.valid()) {
      logger_->debug("md5 future not valid");
    } else {
      logger_->debug("Waiting for md5 for {}", record.index);
      Md5Check check = pending.get();
      std::lock_guard lock(progress.mutex);
      record.md5_computed = std::move(check.md5);
      record.md5_identity = check.identity;
      record.md5_progress = 100.0;
    }
    const bool matches = md5_matches(record.md5_computed, record.md5_sum);
    {
      std::lock_guard lock(progress.mutex);
      record.state = matches ? DownloadFileState::SUCCESS : DownloadFileState::MD5_MISMATCH;
    }
    if (matches) {
      logger_->info("Download succeeded");
    } else {
      logger_->error("MD5 sum mismatch: {} vs {} for file {}", record.md5_computed, record.md5_sum,
                     record.link);
      host_.set_error(fmt::format(
          "The download claimed to be successful, but {} had an unexpected MD5 sum: {} vs {}. You "
          "can try to download it again.",
          record.link, record.md5_computed, record.md5_sum));
    }
    const uint64_t on_disk = size_on_disk(record.path);
    if (!matches) {
      // Kept, the same bytes would only be hashed again by every later attempt and job.
      std::error_code ec;
      fs::remove(record.path, ec);
      if (ec) logger_->error("Failed to remove {}: {}", record.path, ec.message());
    }
    logger_->debug("Notify download complete for {}", record.index);
    options_.gate->send_download_summary(progress.file_set_hash,
                                         {record.link, record.curl_code, record.http_code, on_disk,
                                          record.size, record.md5_computed, record.md5_sum});
  }

  if (result != -1) {
    logger_->debug("state != DownloadFileState::UNKNOWN. Returning");
    return result;
  }
  logger_->debug("Determining download result states");
  for (size_t i = 0; i < count; ++i) {
    const DownloadFileState state = progress.results[i].state;
    if (state != DownloadFileState::SUCCESS) return static_cast<int>(state);
  }
  return count == progress.file_count ? 1 : 0;
}

// --- Heartbeat ---

void DownloadStage::start_heartbeat() {
  {
    std::lock_guard lock(heartbeat_mutex_);
    heartbeat_stop_ = false;
  }
  heartbeat_thread_ = std::thread([this] { download_heartbeat(); });
}

void DownloadStage::stop_heartbeat() noexcept {
  if (!heartbeat_thread_.joinable()) return;
  logger_->debug("Joining download_thread");
  {
    std::lock_guard lock(heartbeat_mutex_);
    logger_->debug("tell download thread to stop...");
    heartbeat_stop_ = true;
  }
  logger_->debug("notify download thread...");
  heartbeat_cv_.notify_all();
  logger_->debug("join download thread...");
  heartbeat_thread_.join();
  logger_->debug("download thread joined.");
}

void DownloadStage::download_heartbeat() {
  auto& gate = *options_.gate;
  const uint64_t set_hash = host_.progress.file_set_hash;
  try {
    gate.begin_attempt();
    while (!heartbeat_stop_) {
      logger_->debug("Download heartbeat");
      if (gate.check_download_switch()) {
        logger_->warn("Prevent switch detected. Stopping download");
        host_.request_stop(StopReason::PREVENT_SWITCH);
        break;
      }
      if (gate.check_download_throttle(set_hash, host_.progress.active_rate())) {
        logger_->warn("Throttle DAZ download triggered. Stopping download");
        host_.request_stop(StopReason::THROTTLE_SWITCH);
        break;
      }
      {
        std::unique_lock lock(heartbeat_mutex_);
        if (heartbeat_cv_.wait_for(lock, options_.heartbeat_period,
                                   [this] { return heartbeat_stop_.load(); })) {
          logger_->debug("Download not running, exit download_heartbeat thread");
          break;
        }
      }
      host_.download_rate = host_.progress.active_rate();
    }
    gate.send_download_inactive(set_hash, host_.download_rate);
  } catch (const std::exception& e) {
    logger_->error("Download heartbeat: {}", e.what());
  }
}

}  // namespace tolvane

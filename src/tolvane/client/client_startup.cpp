#include "tolvane/client/client_startup.hpp"

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "tolvane/client/backends/aws_backend_client.hpp"
#include "tolvane/client/backends/http_authenticator.hpp"
#include "tolvane/client/backends/http_backend_client.hpp"
#include "tolvane/client/backends/local_authenticator.hpp"
#include "tolvane/client/backends/local_backend_client.hpp"
#include "tolvane/client/backends/tol_backend.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/hook_points.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/common/ui/imgui_utils.hpp"

namespace tolvane {

namespace {

constexpr const char* kPublicBackendName = "Tolvane Public";
constexpr auto kSlotWait = std::chrono::milliseconds(100);
constexpr auto kStatusPoll = std::chrono::milliseconds(1);

}  // namespace

ClientStartup::Factories ClientStartup::default_factories() {
  Factories f;
  f.settings = [] { return Config::snapshot(); };
  // The run starts what the snapshot lists and never writes the settings: an entry removed from
  // the live list meanwhile must not come back. The authenticators are logged in from their
  // construction; only a login page's "Next" records a new entry.
  f.local = [](const LocalBackendConfig& entry) -> std::shared_ptr<BaseBackendClient> {
    return std::make_shared<LocalBackendClient>(std::make_shared<LocalAuthenticator>(entry.name),
                                                entry);
  };
  f.http = [](const HttpBackendConfig& entry) -> std::shared_ptr<BaseBackendClient> {
    return std::make_shared<HttpBackendClient>(std::make_shared<HttpAuthenticator>(entry.address),
                                               entry);
  };
  return f;
}

ClientStartup::ClientStartup(std::shared_ptr<spdlog::logger> logger, Factories factories)
    : logger_(std::move(logger)), factories_(std::move(factories)) {}

ClientStartup::~ClientStartup() { release_retired(); }

void ClientStartup::retire(std::shared_ptr<BaseBackendClient> backend) {
  if (!backend) return;
  backend->request_stop();
  std::lock_guard lock(retired_mutex_);
  retired_.push_back(std::move(backend));
}

void ClientStartup::release_retired() {
  std::vector<std::shared_ptr<BaseBackendClient>> retired;
  {
    std::lock_guard lock(retired_mutex_);
    retired.swap(retired_);
  }
  for (auto& backend : retired) backend->request_stop();
  retired.clear();  // their destructors join the workers
}

void ClientStartup::set_status(const std::string& text) {
  {
    std::lock_guard lock(status_mutex_);
    status_text_ = text;
  }
  imgui_utils::request_redraw();  // a resting window shows it now
}

std::string ClientStartup::status_text() const {
  std::lock_guard lock(status_mutex_);
  return status_text_;
}

void ClientStartup::record_failure(Kind kind, const std::string& name, const std::string& error) {
  {
    std::lock_guard lock(failures_mutex_);
    (kind == Kind::kLocal ? failed_local_ : failed_http_)[name] = error;
  }
  imgui_utils::request_redraw();  // the configuration window's reason column
}

void ClientStartup::clear_failure(Kind kind, const std::string& name) {
  std::lock_guard lock(failures_mutex_);
  (kind == Kind::kLocal ? failed_local_ : failed_http_).erase(name);
  (kind == Kind::kLocal ? waiting_local_ : waiting_http_).erase(name);
}

void ClientStartup::record_waiting(Kind kind, const std::string& name) {
  logger_->warn("Backend {} not started: checking its data hashes needs the Tolvane Public login",
                name);
  {
    std::lock_guard lock(failures_mutex_);
    (kind == Kind::kLocal ? failed_local_ : failed_http_)[name] = kNeedsPublicLogin;
    (kind == Kind::kLocal ? waiting_local_ : waiting_http_).insert(name);
  }
  imgui_utils::request_redraw();
}

void ClientStartup::clear_waiting() {
  std::lock_guard lock(failures_mutex_);
  for (const std::string& name : waiting_local_) failed_local_.erase(name);
  for (const std::string& name : waiting_http_) failed_http_.erase(name);
  waiting_local_.clear();
  waiting_http_.clear();
}

std::vector<std::string> ClientStartup::waiting_for_public_login(Kind kind) const {
  std::lock_guard lock(failures_mutex_);
  const auto& names = kind == Kind::kLocal ? waiting_local_ : waiting_http_;
  return {names.begin(), names.end()};
}

bool ClientStartup::any_waiting_for_public_login() const {
  std::lock_guard lock(failures_mutex_);
  return !waiting_local_.empty() || !waiting_http_.empty();
}

void ClientStartup::decline_public_login() {
  std::lock_guard lock(tol_backend_mutex);
  // Nothing asked: a later run asks again. An answer that comes after the request but before
  // the wait has begun is kept for the wait, which would otherwise wait for ever.
  if (!login_asked_) return;
  logger_->info("Public login declined: starting the backends that need none");
  public_login_declined_.store(true);
  tol_backend_cv.notify_all();
}

std::optional<std::string> ClientStartup::startup_failure(Kind kind,
                                                          const std::string& name) const {
  std::lock_guard lock(failures_mutex_);
  const auto& failures = kind == Kind::kLocal ? failed_local_ : failed_http_;
  const auto it = failures.find(name);
  if (it == failures.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string> ClientStartup::startup_failures(Kind kind) const {
  std::lock_guard lock(failures_mutex_);
  return kind == Kind::kLocal ? failed_local_ : failed_http_;
}

void ClientStartup::request_close() {
  closing_.store(true);
  // Wake a wait for the public backend now rather than at its next timed check.
  std::lock_guard lock(tol_backend_mutex);
  tol_backend_cv.notify_all();
}

bool ClientStartup::trigger_tol_backend_if_need_check_hash(const ConfigStruct& settings) {
  std::lock_guard lock(tol_backend_mutex);
  if (tol_backend) return false;
  bool needed = false;
  for (const auto& entry : settings.local_backends) {
    if (entry.enable && entry.check_data_hash) needed = true;
  }
  for (const auto& entry : settings.http_backends) {
    if (entry.enable) needed = true;
  }
  if (needed) {
    public_login_declined_.store(false);  // an answer to an earlier request does not count
    login_asked_ = true;
    tol_backend_login_requested.store(true);
  }
  return needed;
}

bool ClientStartup::wait_for_tol_backend() {
  std::unique_lock lock(tol_backend_mutex);
  login_asked_ = true;
  waiting_for_tol_backend_.store(true);
  const auto done = [&](bool logged_in) {
    login_asked_ = false;
    waiting_for_tol_backend_.store(false);
    return logged_in;
  };
  while (!tol_backend) {
    if (closing_.load()) {
      logger_->info("Window closed, not waiting for tol backend init");
      return done(false);
    }
    if (public_login_declined_.exchange(false)) return done(false);
    tol_backend_cv.wait_for(lock, kSlotWait);
  }
  return done(true);
}

ClientStartup::Outcome ClientStartup::start_backend(
    Kind kind, const std::string& name, const std::string& key,
    const std::function<std::shared_ptr<BaseBackendClient>()>& make, bool records_only) {
  if (closing_.load()) return Outcome::kClosed;
  clear_failure(kind, name);
  std::shared_ptr<BaseBackendClient> backend;
  BackendStatus status = BackendStatus::IDLE;
  std::string error;
  try {
    if (kind == Kind::kLocal) logger_->info("Logging in to {}", name);
    backend = make();
    logger_->info("Adding backend {}", backend->name);
    backend->query_tdcs();
    while ((status = backend->get_query_status()) == BackendStatus::LOADING) {
      if (closing_.load()) {
        // Nobody will look at this backend again: stop it, and leave the join of its worker to
        // whoever releases this object, so that the window's teardown does not wait for it.
        backend->request_stop();
        std::lock_guard lock(retired_mutex_);
        retired_.push_back(std::move(backend));
        return Outcome::kClosed;
      }
      std::this_thread::sleep_for(kStatusPoll);
    }
    if (status == BackendStatus::FAILED) error = backend->get_query_error();
  } catch (const std::exception& e) {
    status = BackendStatus::FAILED;
    error = e.what();
  } catch (...) {
    status = BackendStatus::FAILED;
    error = "unknown error";
  }
  if (status == BackendStatus::FINISHED && records_only) {
    const auto* local = dynamic_cast<const LocalBackendClient*>(backend.get());
    if (const size_t unchecked = local ? local->unchecked_without_public_backend() : 0;
        unchecked > 0) {
      logger_->warn("Backend {}: {} collections have no digest in the local collection records",
                    name, unchecked);
      retire(std::move(backend));
      record_waiting(kind, name);
      return Outcome::kOther;
    }
  }
  if (status == BackendStatus::FINISHED) {
    {
      std::lock_guard lock(backends_mutex);
      backends[key] = std::move(backend);
    }
    hook_points::hit("client_startup.backend_stored");
    // A resting window draws the new backend now rather than at its idle wake-up (up to a
    // second late, with nothing else to wake it).
    imgui_utils::request_redraw();
    return Outcome::kStored;
  }
  if (status == BackendStatus::FAILED) {
    logger_->warn("Backend {} did not start: {}", name, error);
    record_failure(kind, name, error);
    return Outcome::kFailed;
  }
  return Outcome::kOther;
}

void ClientStartup::init_backends() {
  try {
    logger_->info("Initializing local backends");
    std::shared_ptr<const ConfigStruct> settings;
    try {
      settings = factories_.settings();
    } catch (const std::exception& e) {
      logger_->error("Cannot read the settings to start the backends: {}", e.what());
    }
    clear_waiting();  // each run decides again, from the settings it reads
    // Without the public backend (its login declined or failed) the backends that check
    // digests against it cannot start; the others start all the same.
    bool public_ready = true;
    if (settings && trigger_tol_backend_if_need_check_hash(*settings)) {
      set_status(kWaitingForPublicLogin);
      hook_points::hit("client_startup.login_requested");  // the user may answer from here on
      public_ready = wait_for_tol_backend();
      if (closing_.load()) {
        logger_->info("Window closed, not initializing backends");
        return;
      }
    }
    auto known = [this](const std::string& key) {
      std::lock_guard lock(backends_mutex);
      return backends.count(key) != 0;
    };
    if (settings) {
      for (const auto& entry : settings->local_backends) {
        if (!entry.enable) continue;
        const std::string key = crypto::md5_hex(entry.name);
        if (known(key)) {
          logger_->info("Local backend {} already initialized", entry.name);
          continue;
        }
        // Without the public backend, a backend that checks digests takes them from the Engine's
        // local collection records: it starts when they cover every collection of its folder.
        const bool records_only = entry.check_data_hash && !public_ready;
        set_status(fmt::format("Initializing local backend {}...", entry.name));
        if (start_backend(
                Kind::kLocal, entry.name, key, [&] { return factories_.local(entry); },
                records_only) == Outcome::kClosed) {
          logger_->info("Window closed, not initializing backends");
          return;
        }
      }
    }
    logger_->info("Initializing http backends");
    if (settings) {
      for (const auto& entry : settings->http_backends) {
        if (!entry.enable) continue;
        const std::string key = crypto::md5_hex(entry.address);
        if (known(key)) {
          logger_->info("HTTP backend {} already initialized", entry.address);
          continue;
        }
        if (!public_ready) {
          record_waiting(Kind::kHttp, entry.address);
          continue;
        }
        set_status(fmt::format("Initializing HTTP backend {}. Timeout {} seconds...", entry.address,
                               entry.timeout_ms / 1000));
        if (start_backend(Kind::kHttp, entry.address, key,
                          [&] { return factories_.http(entry); }) == Outcome::kClosed) {
          logger_->info("Window closed, not initializing backends");
          return;
        }
      }
    }
  } catch (const std::exception& e) {
    logger_->error("Initializing backends failed: {}", e.what());
  } catch (...) {
    logger_->error("Initializing backends failed");
  }
  set_status("Initializing backends complete");
  logger_->info("Initializing backends complete");
  starting_up.store(false);
  reinitializing_backends.store(false);
  imgui_utils::request_redraw();  // the main view replaces the start screen now
}

void ClientStartup::add_logged_in_backend(std::shared_ptr<BaseBackendClient> backend) {
  const std::string name = backend->name;
  const std::string key = crypto::md5_hex(name);
  logger_->debug("Adding backend {} -> {}", key, name);
  std::shared_ptr<BaseBackendClient> replaced;
  std::shared_ptr<AwsBackendClient> replaced_public;
  {
    std::lock_guard lock(backends_mutex);
    auto& slot = backends[key];
    replaced = std::exchange(slot, backend);
    backend->query_tdcs();
    if (name == kPublicBackendName) {
      std::lock_guard slot_lock(tol_backend_mutex);
      replaced_public =
          std::exchange(tol_backend, std::dynamic_pointer_cast<AwsBackendClient>(backend));
      tol_backend_cv.notify_all();
    }
  }
  if (replaced_public != replaced) retire(std::move(replaced_public));
  if (name == kPublicBackendName && on_public_login && any_waiting_for_public_login()) {
    logger_->info("Public backend logged in: starting the backends that waited for it");
    on_public_login();
  }
  // The replaced backend's destructor joins its workers: released after the frame, since the
  // dialog runs inside the configuration window's settings lock.
  retire(std::move(replaced));
  logger_->debug("Added backend {}", name);
}

}  // namespace tolvane

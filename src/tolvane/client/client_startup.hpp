#pragma once
// What the Explorer's window starts with, without the window: the backends map and its lock, the
// start-up run that fills it from the configured local and HTTP backends (InitBackends), the
// status text the start screen shows, the request for the public backend's login, and the step
// that stores a backend once the add-backend dialog has logged it in.
//
// Threads: init_backends runs on the start-up thread (or a test's); add_logged_in_backend and the
// readers run on the GUI thread. backends_mutex guards `backends` and is taken before
// tol_backend_mutex. init_backends reads the settings only through snapshots and never writes them
// (a failed start is recorded in the run-time failure list instead of the entry's `enable`).
// request_close() may come from any thread: the waits of init_backends notice it within 100 ms and
// stop the backend they wait for.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "tolvane/client/backends/base_backend_client.hpp"
#include "tolvane/common/settings/config_struct.hpp"

namespace tolvane {

class ClientStartup {
 public:
  using BackendMap = std::map<std::string, std::shared_ptr<BaseBackendClient>>;
  using SettingsSource = std::function<std::shared_ptr<const ConfigStruct>()>;
  // Logs a configured backend in and makes its client (its query not started yet). May throw:
  // the entry then counts as failed.
  using LocalFactory =
      std::function<std::shared_ptr<BaseBackendClient>(const LocalBackendConfig& entry)>;
  using HttpFactory =
      std::function<std::shared_ptr<BaseBackendClient>(const HttpBackendConfig& entry)>;

  struct Factories {
    SettingsSource settings;  // Config::snapshot
    LocalFactory local;       // LocalLogin + LocalAuthenticator + LocalBackendClient
    HttpFactory http;         // HttpLogin + HttpAuthenticator + HttpBackendClient
  };
  // The program's factories (each needs the process-wide Config).
  static Factories default_factories();

  enum class Kind { kLocal, kHttp };

  ClientStartup(std::shared_ptr<spdlog::logger> logger, Factories factories);
  // Stops and releases the backends that a close left running.
  ~ClientStartup();
  ClientStartup(const ClientStartup&) = delete;
  ClientStartup& operator=(const ClientStartup&) = delete;

  // One start-up run. Never throws; always ends with "Initializing backends complete" unless the
  // window closed meanwhile.
  void init_backends();

  // Raises tol_backend_login_requested and returns true when the public backend is not logged in
  // and an enabled local backend checks hashes or an enabled HTTP backend exists (HTTP backends
  // always ask it for the central digests). Reads nothing of the window.
  bool trigger_tol_backend_if_need_check_hash(const ConfigStruct& settings);
  // Returns true once tol_backend is set, false when the window is closing or the user declined
  // the login (decline_public_login).
  bool wait_for_tol_backend();
  // The public login asked for by the start-up run was cancelled, or failed and was acknowledged
  // (an answer that comes before the run's wait has begun is kept for it): the run stops waiting
  // for it, starts every backend that needs no login (and each local backend
  // whose collections all have their digest in the Engine's local collection records) and records
  // the others as waiting for it (waiting_for_public_login). A later login starts them
  // (on_public_login).
  void decline_public_login();
  // The status text while the run waits for the answer on the public login page.
  static constexpr const char* kWaitingForPublicLogin =
      "Waiting for your answer on the Tolvane Public login page";
  // The reason shown for a backend that waits for the public login.
  static constexpr const char* kNeedsPublicLogin =
      "Not started: checking its data hashes needs the Tolvane Public login";
  // The configured backends that the last run left waiting for the public login (local backends
  // by name, HTTP backends by address).
  std::vector<std::string> waiting_for_public_login(Kind kind) const;
  bool any_waiting_for_public_login() const;
  // Called (outside every lock) when a login stores the public backend while some backend waits
  // for it: the window restarts the start-up run then.
  std::function<void()> on_public_login;
  // True while wait_for_tol_backend waits.
  bool waiting_for_tol_backend() const { return waiting_for_tol_backend_.load(); }

  // The logged-in step of the add-backend dialog: stores `backend` under md5_hex of its name
  // (a backend replaced there is stopped), starts its query and, for the exact name "Tolvane
  // Public", sets or empties tol_backend and wakes its waiters.
  void add_logged_in_backend(std::shared_ptr<BaseBackendClient> backend);

  // A backend taken out of `backends` (replaced, removed): stopped now, released by the next
  // release_retired. Releasing joins its workers, which may wait for the settings or the public
  // backend's slot, so nobody releases a backend while holding the settings lock or
  // backends_mutex: the GUI thread calls release_retired after each frame, outside every lock.
  void retire(std::shared_ptr<BaseBackendClient> backend);
  void release_retired();

  // Called when the window closes (MainLoop's end): the waits return and stop what they wait for.
  void request_close();
  bool closing() const { return closing_.load(); }

  std::string status_text() const;
  // The query error of a configured backend whose last start-up attempt failed (local backends
  // by name, HTTP backends by address); nothing when it started or was not tried.
  std::optional<std::string> startup_failure(Kind kind, const std::string& name) const;
  std::map<std::string, std::string> startup_failures(Kind kind) const;

  std::mutex backends_mutex;
  BackendMap backends;  // guarded by backends_mutex
  std::atomic<bool> starting_up{true};
  std::atomic<bool> reinitializing_backends{false};

 private:
  enum class Outcome { kStored, kFailed, kClosed, kOther };
  // Makes the backend, runs its first query and stores it when the query finished. With
  // `records_only` (a local backend checking digests while the public login is declined) a
  // backend that found collections without a local record is not stored but waits for the login.
  Outcome start_backend(Kind kind, const std::string& name, const std::string& key,
                        const std::function<std::shared_ptr<BaseBackendClient>()>& make,
                        bool records_only = false);
  void set_status(const std::string& text);
  void record_failure(Kind kind, const std::string& name, const std::string& error);
  void record_waiting(Kind kind, const std::string& name);
  void clear_waiting();
  void clear_failure(Kind kind, const std::string& name);

  std::shared_ptr<spdlog::logger> logger_;
  Factories factories_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> waiting_for_tol_backend_{false};
  std::atomic<bool> public_login_declined_{false};
  // From the run's request for the public login until its wait returns: a decline in that span
  // is an answer to it. Guarded by tol_backend_mutex.
  bool login_asked_ = false;

  mutable std::mutex status_mutex_;
  std::string status_text_;

  mutable std::mutex failures_mutex_;
  std::map<std::string, std::string> failed_local_;  // name -> query error
  std::map<std::string, std::string> failed_http_;   // address -> query error
  std::set<std::string> waiting_local_;              // names, also in failed_local_
  std::set<std::string> waiting_http_;               // addresses, also in failed_http_

  std::mutex retired_mutex_;
  std::vector<std::shared_ptr<BaseBackendClient>> retired_;  // stopped, not yet joined
};

}  // namespace tolvane

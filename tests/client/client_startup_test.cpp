// The Explorer's start-up run without a window: which configured backends it starts, what a failed
// start leaves behind, the public-backend request and wait, closing while a backend starts, and the
// add-backend dialog's logged-in step. Settings live in a temporary TOLVANE_SHARE.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "client/explorer_test_support.hpp"
#include "common/settings/config_test_support.hpp"
#include "support/fake_backend.hpp"
#include "support/test_helpers.hpp"
#include "tolvane/client/add_backend_dialog.hpp"
#include "tolvane/client/backends/aws_backend_client.hpp"
#include "tolvane/client/backends/tol_backend.hpp"
#include "tolvane/client/client_startup.hpp"
#include "tolvane/client/local_login.hpp"
#include "tolvane/common/cloud/anon_aws_authenticator.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/hook_points.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/config.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::CapturingLogger;
using testing::FakeBackend;

// A public backend that is not logged in: enough to fill the slot.
std::shared_ptr<AwsBackendClient> public_backend(const std::string& name = "Tolvane Public") {
  auto auth = std::make_shared<AnonAwsAuthenticator>(
      name, AnonAwsAuthenticator::Identity{"000000000000", "us-east-1:pool"});
  return std::make_shared<AwsBackendClient>(auth);
}

void set_slot(std::shared_ptr<AwsBackendClient> backend) {
  std::lock_guard lock(tol_backend_mutex);
  tol_backend = std::move(backend);
  tol_backend_cv.notify_all();
}

// Waits for `condition`; the limit only guards a hang.
template <class Condition>
bool wait_until(Condition condition) {
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

class ExplorerStartup : public test::ExplorerSettings {
 protected:
  void SetUp() override {
    ExplorerSettings::SetUp();
    set_slot(nullptr);
    tol_backend_login_requested.store(false);
  }
  void TearDown() override {
    hook_points::install({}, {});
    set_slot(nullptr);
    tol_backend_login_requested.store(false);
    ExplorerSettings::TearDown();
  }

  // A configured local backend over root_/name (its public folder made unless told otherwise).
  LocalBackendConfig& add_local(const std::string& name, bool with_public = true,
                                bool enable = true) {
    const fs::path dir = root_ / name;
    fs::create_directories(with_public ? dir / "public" : dir);
    auto lock = Config::edit_lock();
    LocalBackendConfig entry;
    entry.name = name;
    entry.data_directory = dir.string();
    entry.check_data_hash = false;
    entry.enable = enable;
    config_->local_backends.push_back(entry);
    return config_->local_backends.back();
  }

  // The program's factories, with HTTP backends replaced by fakes named after their address.
  ClientStartup::Factories factories() {
    auto f = ClientStartup::default_factories();
    f.http = [](const HttpBackendConfig& entry) -> std::shared_ptr<BaseBackendClient> {
      return FakeBackend::create({.name = entry.address, .provider = Provider::HTTP});
    };
    return f;
  }

  CapturingLogger log_;
};

TEST_F(ExplorerStartup, NoEntriesCompleteAtOnce) {
  ClientStartup startup(log_.get(), factories());
  EXPECT_TRUE(startup.starting_up.load());
  startup.reinitializing_backends.store(true);
  startup.init_backends();
  EXPECT_FALSE(startup.starting_up.load());
  EXPECT_FALSE(startup.reinitializing_backends.load());
  EXPECT_EQ(startup.status_text(), "Initializing backends complete");
  EXPECT_TRUE(startup.backends.empty());
  const std::string text = log_.text();
  const auto local = text.find("info Initializing local backends");
  const auto http = text.find("info Initializing http backends");
  const auto done = text.find("info Initializing backends complete");
  ASSERT_NE(done, std::string::npos);
  EXPECT_LT(local, http);
  EXPECT_LT(http, done);
  EXPECT_FALSE(tol_backend_login_requested.load());
}

TEST_F(ExplorerStartup, DisabledEntriesAreSkippedAndDuplicatesMakeOneBackend) {
  add_local("off", true, false);
  add_local("fx");
  add_local("fx");
  add_http("127.0.0.1", 8080, false);
  add_http("127.0.0.1", 8081);
  add_http("127.0.0.1", 8081);
  set_slot(public_backend());  // HTTP backends need it
  ClientStartup startup(log_.get(), factories());
  startup.init_backends();
  ASSERT_EQ(startup.backends.size(), 2u);
  EXPECT_EQ(startup.backends.at(crypto::md5_hex("fx"))->name, "fx");
  EXPECT_EQ(startup.backends.at(crypto::md5_hex("127.0.0.1:8081"))->name, "127.0.0.1:8081");
  EXPECT_TRUE(log_.contains("info Logging in to fx"));
  EXPECT_TRUE(log_.contains("info Adding backend fx"));
  EXPECT_TRUE(log_.contains("info Local backend fx already initialized"));
  EXPECT_TRUE(log_.contains("info HTTP backend 127.0.0.1:8081 already initialized"));
  EXPECT_FALSE(log_.contains("Adding backend off"));
  EXPECT_FALSE(log_.contains("127.0.0.1:8080"));
  EXPECT_EQ(startup.status_text(), "Initializing backends complete");
}

// A failed start must not switch the backend off for good: the entry keeps `enable` (in memory and
// in the file), the failure is remembered with its error, and the next run tries again.
TEST_F(ExplorerStartup, AFailedStartKeepsTheEntryEnabledAndTheNextRunRetriesIt) {
  add_local("gone", /*with_public=*/false);
  Config::write_instance();
  ClientStartup startup(log_.get(), factories());
  startup.init_backends();
  EXPECT_TRUE(startup.backends.empty());
  const auto failure = startup.startup_failure(ClientStartup::Kind::kLocal, "gone");
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->find("Root directory"), std::string::npos) << *failure;
  EXPECT_TRUE(log_.contains("warning Backend gone did not start: Root directory"));
  EXPECT_TRUE(Config::config_struct()->local_backends.at(0).enable);
  // Any later write of the settings (a resize) keeps it enabled too.
  Config::write_instance();
  const auto tree = YAML::LoadFile(settings_path().string());
  EXPECT_TRUE(tree["server"]["local_backends"][0]["enable"].as<bool>());
  EXPECT_FALSE(startup.starting_up.load());

  fs::create_directories(root_ / "gone" / "public");
  startup.init_backends();
  EXPECT_EQ(startup.backends.count(crypto::md5_hex("gone")), 1u);
  EXPECT_FALSE(startup.startup_failure(ClientStartup::Kind::kLocal, "gone").has_value());
  EXPECT_TRUE(startup.startup_failures(ClientStartup::Kind::kLocal).empty());
}

// A factory that throws (a settings record's file-system error, say) fails that entry only.
TEST_F(ExplorerStartup, AnEntryThatThrowsFailsAloneAndTheRunCompletes) {
  add_local("bad");
  add_local("good");
  auto f = factories();
  auto local = f.local;
  f.local = [local](const LocalBackendConfig& entry) -> std::shared_ptr<BaseBackendClient> {
    if (entry.name == "bad") throw fs::filesystem_error("status", std::error_code());
    return local(entry);
  };
  ClientStartup startup(log_.get(), f);
  startup.init_backends();
  EXPECT_EQ(startup.backends.size(), 1u);
  EXPECT_EQ(startup.backends.count(crypto::md5_hex("good")), 1u);
  EXPECT_TRUE(startup.startup_failure(ClientStartup::Kind::kLocal, "bad").has_value());
  EXPECT_EQ(startup.status_text(), "Initializing backends complete");

  // Even the settings themselves failing ends in "complete", so the start screen goes away.
  f.settings = []() -> std::shared_ptr<const ConfigStruct> { throw std::runtime_error("none"); };
  ClientStartup without_settings(log_.get(), f);
  without_settings.init_backends();
  EXPECT_FALSE(without_settings.starting_up.load());
}

TEST_F(ExplorerStartup, TriggerTable) {
  ClientStartup startup(log_.get(), factories());
  struct Case {
    const char* what;
    bool slot;
    bool local_enabled;
    bool local_hashes;
    bool http_enabled;
    bool expected;
  };
  const Case cases[] = {
      {"slot set", true, true, true, true, false},
      {"enabled local with hashes", false, true, true, false, true},
      {"enabled local without hashes", false, true, false, false, false},
      {"enabled HTTP", false, false, false, true, true},
      {"only disabled entries", false, false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_slot(c.slot ? public_backend() : nullptr);
    tol_backend_login_requested.store(false);
    ConfigStruct settings;
    settings.local_backends.clear();
    LocalBackendConfig local;
    local.enable = c.local_enabled;
    local.check_data_hash = c.local_hashes;
    settings.local_backends.push_back(local);
    HttpBackendConfig http(false, "127.0.0.1", 80, "", false, 1000);
    http.enable = c.http_enabled;
    settings.http_backends.push_back(http);
    EXPECT_EQ(startup.trigger_tol_backend_if_need_check_hash(settings), c.expected);
    EXPECT_EQ(tol_backend_login_requested.load(), c.expected);
  }
}

// The waits end on the event they wait for; the times are printed, not judged.
TEST_F(ExplorerStartup, WaitForThePublicBackendEndsWhenItIsSetOrTheWindowCloses) {
  {
    ClientStartup startup(log_.get(), factories());
    auto waited = std::async(std::launch::async, [&] { return startup.wait_for_tol_backend(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto t0 = Clock::now();
    set_slot(public_backend());
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(waited.get());
    std::printf("set -> returned after %.1f ms\n",
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  set_slot(nullptr);
  {
    ClientStartup startup(log_.get(), factories());
    auto waited = std::async(std::launch::async, [&] { return startup.wait_for_tol_backend(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto t0 = Clock::now();
    startup.request_close();
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(waited.get());
    std::printf("close -> returned after %.1f ms\n",
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    EXPECT_TRUE(log_.contains("info Window closed, not waiting for tol backend init"));
  }
}

TEST_F(ExplorerStartup, ClosingWhileWaitingForThePublicBackendEndsTheRun) {
  add_local("hashed").check_data_hash = true;
  ClientStartup startup(log_.get(), factories());
  auto run = std::async(std::launch::async, [&] { startup.init_backends(); });
  while (!tol_backend_login_requested.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  startup.request_close();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(log_.contains("info Window closed, not initializing backends"));
  EXPECT_FALSE(log_.contains("Adding backend"));
  EXPECT_TRUE(startup.starting_up.load());
}

// The user's Cancel of the public login may land after the run has asked for the login but
// before its wait has begun (the page opens on the GUI thread as soon as it is asked for). The
// answer is kept for the wait: it was dropped, and the run waited for ever with no page left.
TEST_F(ExplorerStartup, ADeclineBeforeTheWaitBeginsIsKeptForIt) {
  add_local("hashed").check_data_hash = true;
  ClientStartup startup(log_.get(), factories());
  hook_points::install([&](std::string_view) { startup.decline_public_login(); },
                       {"client_startup.login_requested"});
  auto run = std::async(std::launch::async, [&] { startup.init_backends(); });
  const bool ended = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!ended) startup.request_close();  // the lost answer: free the run
  run.wait();
  ASSERT_TRUE(ended) << "the decline was lost: the run kept waiting for the login";
  EXPECT_FALSE(startup.starting_up.load());
  EXPECT_TRUE(log_.contains("info Public login declined: starting the backends that need none"));
  EXPECT_TRUE(log_.contains("info Initializing backends complete"));
  {
    std::lock_guard lock(startup.backends_mutex);
    for (auto& [key, backend] : startup.backends) backend->request_stop();
  }
}

// The run starts from its snapshot of the settings: an entry removed while it waits for the
// public login stays removed, in the live settings and in the file.
TEST_F(ExplorerStartup, AnEntryRemovedWhileTheRunWaitsIsNeverWrittenBack) {
  add_local("gone").check_data_hash = true;
  Config::write_instance();
  ClientStartup startup(log_.get(), factories());
  auto run = std::async(std::launch::async, [&] { startup.init_backends(); });
  ASSERT_TRUE(wait_until([&] { return startup.waiting_for_tol_backend(); }));
  {
    auto lock = Config::edit_lock();
    config_->local_backends.clear();
    Config::write_instance();
  }
  set_slot(public_backend());
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(config_->local_backends.empty());
  std::ifstream in(settings_path());
  const std::string file((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(file.find("gone"), std::string::npos) << file;
  {
    std::lock_guard lock(startup.backends_mutex);
    for (auto& [key, backend] : startup.backends) backend->request_stop();
  }
}

// Closing while a backend's scan is held: the run returns without waiting for the scan, and the
// stopped backend is released (its worker joined) only with the start-up object.
TEST_F(ExplorerStartup, ClosingWhileABackendStartsDoesNotWaitForItsQuery) {
  add_local("slow");
  std::mutex m;
  std::condition_variable cv;
  bool held = false;
  bool released = false;
  hook_points::install(
      [&](std::string_view) {
        std::unique_lock lock(m);
        held = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
      },
      {"local.scan_entry"});
  fs::create_directories(root_ / "slow" / "public" / "entry");
  auto startup = std::make_unique<ClientStartup>(log_.get(), factories());
  auto run = std::async(std::launch::async, [&] { startup->init_backends(); });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return held; }));
  }
  const auto t0 = Clock::now();
  startup->request_close();
  EXPECT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  std::printf("close -> run returned after %.1f ms with the scan held\n",
              std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  EXPECT_TRUE(startup->backends.empty());
  EXPECT_TRUE(log_.contains("info Window closed, not initializing backends"));
  {
    std::lock_guard lock(m);
    released = true;
  }
  cv.notify_all();
  startup.reset();  // joins the stopped backend's scan
}

TEST_F(ExplorerStartup, TheLoggedInStepStoresByNameDigestAndFillsThePublicSlot) {
  ClientStartup startup(log_.get(), factories());
  CapturingLogger fake_log;
  auto first = FakeBackend::create({.name = "archive", .logger = fake_log.get()});
  startup.add_logged_in_backend(first);
  first->wait_for_query();
  EXPECT_EQ(startup.backends.at(crypto::md5_hex("archive")), first);
  EXPECT_EQ(first->get_query_status(), BackendStatus::FINISHED);
  EXPECT_TRUE(
      log_.contains(fmt::format("debug Adding backend {} -> archive", crypto::md5_hex("archive"))));

  // Same name: replaced, and the old one stopped (it refuses further queries).
  auto second = FakeBackend::create({.name = "archive"});
  startup.add_logged_in_backend(second);
  EXPECT_EQ(startup.backends.at(crypto::md5_hex("archive")), second);
  first->query_tdcs();
  EXPECT_TRUE(fake_log.contains("query_tdcs stop requested"));
  second->wait_for_query();

  // "Tolvane Public" as a public backend fills the slot and wakes a waiter.
  auto waited = std::async(std::launch::async, [&] { return startup.wait_for_tol_backend(); });
  auto pub = public_backend();
  startup.add_logged_in_backend(pub);
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(waited.get());
  {
    std::lock_guard lock(tol_backend_mutex);
    EXPECT_EQ(tol_backend, pub);
  }
  // Another name leaves the slot as it was, even for a public backend.
  startup.add_logged_in_backend(public_backend("Mirror"));
  {
    std::lock_guard lock(tol_backend_mutex);
    EXPECT_EQ(tol_backend, pub);
  }
  // "Tolvane Public" of another kind empties it.
  startup.add_logged_in_backend(FakeBackend::create({.name = "Tolvane Public"}));
  {
    std::lock_guard lock(tol_backend_mutex);
    EXPECT_EQ(tol_backend, nullptr);
  }
  EXPECT_EQ(startup.backends.size(), 3u);  // archive, Mirror, Tolvane Public
}

// The dialog's type step and its programming errors, without drawing.
TEST_F(ExplorerStartup, AddBackendTypeStep) {
  ClientStartup startup(log_.get(), factories());
  AddBackendDialog dialog(log_.get(), startup);
  EXPECT_FALSE(dialog.press_next());
  EXPECT_STREQ(dialog.backend_type_message, "Please select backend type");
  EXPECT_TRUE(log_.contains("info No backend type selected"));
  dialog.selected_backend_type = 2;
  EXPECT_TRUE(dialog.press_next());
  EXPECT_TRUE(log_.contains("info Selected backend type: 2"));
  EXPECT_EQ(dialog.selected_backend_type, 0);
  EXPECT_STREQ(dialog.backend_type_message, "");
  ASSERT_TRUE(dialog.has_page());
  EXPECT_NE(dynamic_cast<LocalLogin*>(dialog.login_object().get()), nullptr);

  EXPECT_THROW(
      {
        try {
          make_login_page(4);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "DEVELOPER ERROR. backend_type unknown");
          throw;
        }
      },
      std::runtime_error);
  struct OtherPage : BaseLogin {
    void draw() override {}
  };
  EXPECT_THROW(make_logged_in_backend(OtherPage{}), std::runtime_error);
}

// A local page logged in through its own "Next" becomes a stored, listed backend.
TEST_F(ExplorerStartup, ALocalLoginBecomesABackend) {
  fs::create_directories(root_ / "added" / "public");
  ClientStartup startup(log_.get(), factories());
  AddBackendDialog dialog(log_.get(), startup);
  dialog.selected_backend_type = 2;
  ASSERT_TRUE(dialog.press_next());
  auto* page = dynamic_cast<LocalLogin*>(dialog.login_object().get());
  ASSERT_NE(page, nullptr);
  LocalLogin::form() = LocalLogin::Form{};
  std::snprintf(LocalLogin::form().name, sizeof LocalLogin::form().name, "added");
  std::snprintf(LocalLogin::form().directory, sizeof LocalLogin::form().directory, "%s",
                (root_ / "added").c_str());
  LocalLogin::form().check_hashes = false;
  page->press_next();
  ASSERT_NE(page->authenticator, nullptr) << LocalLogin::form().error;
  EXPECT_TRUE(dialog.finish_login());
  EXPECT_FALSE(dialog.has_page());
  ASSERT_EQ(startup.backends.count(crypto::md5_hex("added")), 1u);
  EXPECT_EQ(startup.backends.at(crypto::md5_hex("added"))->get_provider(), Provider::LOCAL);
  LocalLogin::form() = LocalLogin::Form{};
}

}  // namespace
}  // namespace tolvane

// The local and HTTP login pages ("Next" and "Cancel" without a window, then drawn headless),
// their authenticators' logins into the settings, the backend-name rules and the removal of a
// local backend with its files. Settings live in a temporary TOLVANE_SHARE.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "common/settings/config_test_support.hpp"
#include "common/ui/headless_imgui.hpp"
#include "tolvane/client/backends/http_authenticator.hpp"
#include "tolvane/client/backends/local_authenticator.hpp"
#include "tolvane/client/backends/local_backend_removal.hpp"
#include "tolvane/client/http_login.hpp"
#include "tolvane/client/local_login.hpp"
#include "tolvane/common/settings/config.hpp"

using namespace tolvane;
using namespace tolvane_test;

namespace {

// Routes the default logger (which the login loggers fall back to when theirs are not made) and
// every logger already made (an earlier test may have made the login loggers) into a text.
class LogCapture {
 public:
  // The saved default logger is put back by the destructor, so later tests log where they did
  // before this capture existed.
  LogCapture() : saved_(spdlog::default_logger()) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(text_);
    // Lines read as "<level> <message>", which is the form the login test searches for, such as
    // "error Local backend ...".
    sink_->set_pattern("%l %v");
    // Each logger already registered gets the sink added to its own sinks and is recorded, so the
    // destructor can take it out again.
    spdlog::apply_all([this](const std::shared_ptr<spdlog::logger>& logger) {
      logger->sinks().push_back(sink_);
      touched_.push_back(logger);
    });
    // A fresh default logger at trace level captures every message from loggers that fall back to
    // the default.
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  // The touched loggers outlive this object, so the sink is removed from each of them before the
  // text it writes into is destroyed.
  ~LogCapture() {
    for (const auto& logger : touched_) {
      auto& sinks = logger->sinks();
      sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    spdlog::set_default_logger(saved_);
  }
  std::string text() const { return text_.str(); }

 private:
  std::shared_ptr<spdlog::logger> saved_;
  // Declared before sink_, so it already exists when the constructor builds the sink that writes
  // into it.
  std::ostringstream text_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::vector<std::shared_ptr<spdlog::logger>> touched_;
};

// Returns the error text, or an empty string when the result holds a config; comparing with ""
// therefore checks for success.
std::string error_of(const std::variant<std::string, HttpBackendConfig>& result) {
  const auto* error = std::get_if<std::string>(&result);
  return error ? *error : "";
}
std::string error_of(const std::variant<std::string, LocalBackendConfig>& result) {
  const auto* error = std::get_if<std::string>(&result);
  return error ? *error : "";
}

class LoginPages : public TempShare {
 protected:
  void SetUp() override {
    TempShare::SetUp();
    // Every test starts from settings with no local and no HTTP backends, so backend counts start
    // at zero.
    config_ = settings_without_backends();
    // form() returns one form shared by every page of its kind, so text typed in one test would
    // otherwise reach the next; it is reset on both SetUp and TearDown.
    LocalLogin::form() = LocalLogin::Form{};
    HttpLogin::form() = HttpLogin::Form{};
  }
  void TearDown() override {
    LocalLogin::form() = LocalLogin::Form{};
    HttpLogin::form() = HttpLogin::Form{};
    // The settings are dropped before the temporary share is removed.
    config_.reset();
    TempShare::TearDown();
  }

  fs::path make_dir(const std::string& relative) {
    const fs::path dir = root_ / relative;
    fs::create_directories(dir);
    return dir;
  }
  // Asserts that the text fits with its terminator, because snprintf would otherwise cut it
  // silently and the test would check a different text.
  void type(char* field, size_t size, const std::string& text) {
    ASSERT_LT(text.size(), size);
    std::snprintf(field, size, "%s", text.c_str());
  }
  // Builds a separate form without touching the shared one; texts that do not fit are cut by
  // snprintf.
  static HttpLogin::Form http_form(bool https, const std::string& host, const std::string& port) {
    HttpLogin::Form f;
    f.use_https = https;
    std::snprintf(f.host, sizeof(f.host), "%s", host.c_str());
    std::snprintf(f.port, sizeof(f.port), "%s", port.c_str());
    return f;
  }

  std::shared_ptr<ConfigStruct> config_;
};

}  // namespace

// --- HTTP page ---

TEST_F(LoginPages, PortTextTable) {
  const std::string range = "Port must be between 1 and 65535";
  struct Case {
    std::string text;
    bool https;
    int32_t port;  // 0: refused with the range text
  };
  // An empty text takes the scheme's default port (443 or 80); "80x" keeps its leading digits,
  // giving 80; " +81" accepts a leading space and plus sign; the rest are refused.
  const std::vector<Case> cases = {
      {"", true, 443},    {"", false, 80},           {"8080", false, 8080}, {"80x", false, 80},
      {" +81", true, 81}, {"-5", false, 0},          {"0", false, 0},       {"70000", false, 0},
      {"abc", false, 0},  {"99999999999", false, 0}, {"+", false, 0},       {" ", false, 0}};
  for (const Case& c : cases) {
    HttpLogin::Form f = http_form(c.https, "h", "");
    // "99999999999" is longer than the 7-character field: check the parser and the page's text.
    if (c.text.size() < sizeof(f.port)) {
      // The page is tried only when the text fits the port field, because http_form would cut a
      // longer text and the page would see another text.
      const auto result = http_login_next(http_form(c.https, "h", c.text));
      if (c.port == 0) {
        EXPECT_EQ(error_of(result), range) << '"' << c.text << '"';
      } else {
        ASSERT_TRUE(std::holds_alternative<HttpBackendConfig>(result)) << c.text;
        EXPECT_EQ(std::get<HttpBackendConfig>(result).port, c.port) << '"' << c.text << '"';
      }
    }
    // For refused texts the parser may return nothing or an out-of-range number; it is the page
    // that applies the 1 to 65535 rule.
    const auto parsed = parse_port_text(c.text, c.https);
    if (c.port != 0) EXPECT_EQ(parsed, c.port) << '"' << c.text << '"';
    else EXPECT_TRUE(!parsed || *parsed < 1 || *parsed > 65535) << '"' << c.text << '"';
  }
  // A value beyond int32 gives no number, while "-5" parses to -5 and is refused only by the range
  // check.
  EXPECT_EQ(parse_port_text("99999999999", false), std::nullopt);
  EXPECT_EQ(parse_port_text("-5", false), -5);
}

TEST_F(LoginPages, HttpsAddressBaseUrlAndPreview) {
  // An HTTPS form with host "h" and port "8080" gives address "h:8080", SSL on with no cert or
  // key, and the 30000 ms default time-out.
  const auto result = http_login_next(http_form(true, "h", "8080"));
  ASSERT_TRUE(std::holds_alternative<HttpBackendConfig>(result));
  const auto& config = std::get<HttpBackendConfig>(result);
  EXPECT_EQ(config.address, "h:8080");
  EXPECT_EQ(config.base_url(), "https://h:8080");
  EXPECT_TRUE(config.enable);
  EXPECT_TRUE(config.ssl.enable);
  EXPECT_EQ(config.ssl.cert, "");
  EXPECT_EQ(config.ssl.key, "");
  EXPECT_EQ(config.timeout_ms, 30000);
  EXPECT_EQ(http_login_preview(http_form(true, "h", "8080")), "https://h:8080");
  // The preview leaves out the port when it is empty or is the scheme's default, so "443" is
  // hidden for HTTPS but shown for HTTP.
  EXPECT_EQ(http_login_preview(http_form(true, "h", "")), "https://h");
  EXPECT_EQ(http_login_preview(http_form(true, "h", "443")), "https://h");
  EXPECT_EQ(http_login_preview(http_form(false, "h", "443")), "http://h:443");
  // The record goes through the settings unchanged.
  const HttpBackendConfig again(config.to_yaml());
  EXPECT_EQ(again.address, "h:8080");
  EXPECT_EQ(again.ssl.enable, true);
}

TEST_F(LoginPages, HttpNextCancelAndTheLongCaPath) {
  HttpLogin page;
  HttpLogin::Form& f = HttpLogin::form();
  f.use_https = true;
  // With no host, Next sets the error and creates no authenticator.
  page.press_next();
  EXPECT_STREQ(f.error, "Must specify a host");
  EXPECT_EQ(page.authenticator, nullptr);

  type(f.host, sizeof(f.host), "data.example.org");
  type(f.port, sizeof(f.port), "abc");
  page.press_next();  // must not throw
  EXPECT_STREQ(f.error, "Port must be between 1 and 65535");
  EXPECT_EQ(page.authenticator, nullptr);

  // The path is 200 characters long; type asserts that it fits the cacert field, and the checks
  // below show it is kept whole through the page, the settings and the file.
  const std::string ca = "/" + std::string(199, 'c');
  type(f.port, sizeof(f.port), "8443");
  type(f.cacert, sizeof(f.cacert), ca);
  f.check_data_hashes = false;
  f.timeout_seconds = 5;
  // The form carries both the seconds and the milliseconds: 5 seconds gives the 5000 ms that the
  // stored backend shows.
  f.timeout_ms = timeout_seconds_to_ms(5);
  page.press_next();
  ASSERT_NE(page.authenticator, nullptr);
  // The authenticator is named after host and port, joined as the address.
  EXPECT_EQ(page.authenticator->name, "data.example.org:8443");
  EXPECT_EQ(page.authenticator->get_login_state(), kLoggedIn);
  EXPECT_EQ(page.settings["ssl"]["cacert"].as<std::string>(), ca);
  ASSERT_EQ(config_->http_backends.size(), 1u);
  EXPECT_EQ(config_->http_backends[0].ssl.cacert, ca);
  EXPECT_EQ(config_->http_backends[0].timeout_ms, 5000);
  EXPECT_FALSE(config_->http_backends[0].check_data_hash);
  // The settings file has it too.
  EXPECT_EQ(YAML::LoadFile(settings_path().string())["server"]["http_backends"][0]["ssl"]["cacert"]
                .as<std::string>(),
            ca);
  // Reset after Next: fields emptied, defaults back, the scheme kept.
  EXPECT_STREQ(f.host, "");
  EXPECT_STREQ(f.cacert, "");
  EXPECT_TRUE(f.check_data_hashes);
  EXPECT_EQ(f.timeout_ms, 30000);
  EXPECT_TRUE(f.use_https);

  // The second page uses the same shared form, so its Cancel clears the text that was typed for
  // it, while the scheme stays HTTPS.
  HttpLogin cancelled;
  type(f.host, sizeof(f.host), "x");
  type(f.port, sizeof(f.port), "1");
  type(f.error, sizeof(f.error), "old");
  cancelled.press_cancel();
  EXPECT_TRUE(cancelled.canceled);
  EXPECT_STREQ(f.host, "");
  EXPECT_STREQ(f.port, "");
  EXPECT_STREQ(f.error, "");
  EXPECT_TRUE(f.use_https);

  // 3000000 seconds is 3e9 ms, more than the 2147483647 of INT32_MAX, so the result is clamped to
  // INT32_MAX.
  EXPECT_EQ(timeout_seconds_to_ms(3000000), INT32_MAX);  // no signed overflow
}

// --- Names and the local page ---

TEST_F(LoginPages, BackendNameTable) {
  // One local and one HTTP backend are seeded so that duplicate names can be checked against both
  // lists; the HTTP name is its address "Data.Example.org:8080".
  LocalBackendConfig archive("Archive", (root_ / "nowhere").string(), true);
  config_->local_backends.push_back(archive);
  config_->http_backends.push_back(HttpBackendConfig(false, "Data.Example.org", 8080, "", true, 1));
  struct Case {
    std::string name;
    std::string error;
  };
  // 64 characters pass and 65 fail; "tolvane" is refused in any letter case but "tolvan" is
  // allowed; duplicates are matched without regard to ASCII letter case, across both backend
  // lists.
  const std::vector<Case> cases = {
      {"", "Name cannot be empty"},
      {std::string(64, 'a'), ""},
      {std::string(65, 'a'), "Name cannot be longer than 64 characters"},
      {"myTOLVANEx", "Name cannot contain 'tolvane'"},
      {"tolvan", ""},
      {"aRCHIVE", "Name already exists"},
      {"data.example.ORG:8080", "Name already exists"},
      {"\xC3\x84rchive \xE5\x90\x8D", ""},  // bytes >= 0x80 are kept, not lower-cased
      {"\xC3\x84RCHIVE", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_backend_name(c.name), c.error) << c.name;
}

TEST_F(LoginPages, LocalNextChecksInOrder) {
  const fs::path regular = root_ / "file.txt";
  write_file(regular, "x");
  const std::string missing = (root_ / "missing").string();
  struct Case {
    std::string name;
    std::string directory;
    std::string error;
  };
  // The checks run in order: the name, then an empty directory, a regular file, a missing path; a
  // path below a regular file counts as missing.
  const std::vector<Case> cases = {
      {"", "", "Name cannot be empty"},
      {"good", "", "Must specify a directory"},
      {"good", regular.string(), "This isn't a directory"},
      {"good", missing, "Directory doesn't exist"},
      {"good", (regular / "below").string(), "Directory doesn't exist"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(local_login_next(c.name, c.directory, true)), c.error) << c.directory;
  }

  // Root ignores permission bits, so these cases only run for other users.
  if (::geteuid() != 0) {
    const fs::path locked = make_dir("locked");
    fs::create_directory(locked / "data");
    // With the parent closed, the data folder below it cannot be queried, and the error is "Cannot
    // access <dir>: " followed by the system's permission-denied text.
    fs::permissions(locked, fs::perms::none);
    const std::string dir = (locked / "data").string();
    const std::string error = error_of(local_login_next("good", dir, true));
    // Permissions are restored before the checks, so the temporary share can still be removed
    // whatever the checks find.
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_EQ(error.rfind("Cannot access " + dir + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(std::make_error_code(std::errc::permission_denied).message()),
              std::string::npos);

    // A folder that can be listed but not entered: the scan's refused status query is shown.
    const fs::path data = make_dir("unsearchable");
    fs::create_directories(data / "public");
    // Read without execute lets the folder be listed but not entered, so the directory check
    // passes and the later scan inside it fails.
    fs::permissions(data, fs::perms::owner_read);
    const std::string scan_error = error_of(local_login_next("good", data.string(), true));
    fs::permissions(data, fs::perms::owner_all);
    EXPECT_EQ(scan_error.rfind("Cannot access ", 0), 0u) << scan_error;
  }
  // No refused Next adds a backend to the settings.
  EXPECT_TRUE(config_->local_backends.empty());
}

// The help asks for the data directory; its public folder, picked instead, names the same backend
// (the backend reads <data directory>/public). A folder named public that holds its own public
// folder is a data directory itself.
TEST_F(LoginPages, LocalNextTakesTheDataDirectoryOrItsPublicFolder) {
  const fs::path data = make_dir("store");
  fs::create_directories(data / "public");
  const fs::path nested = make_dir("public");
  fs::create_directories(nested / "public");
  struct Case {
    std::string picked;
    fs::path data_directory;
  };
  // The data directory itself, its public folder with or without a trailing slash, and a folder
  // named public that holds its own public folder.
  const std::vector<Case> cases = {
      {data.string(), data},
      {(data / "public").string(), data},
      {(data / "public").string() + "/", data},
      {nested.string(), nested},
  };
  for (const Case& c : cases) {
    const auto result = local_login_next("good", c.picked, false);
    ASSERT_TRUE(std::holds_alternative<LocalBackendConfig>(result)) << error_of(result);
    EXPECT_EQ(fs::path(std::get<LocalBackendConfig>(result).data_directory), c.data_directory)
        << c.picked;
    EXPECT_EQ(std::get<LocalBackendConfig>(result).public_path(), c.data_directory / "public");
  }
}

TEST_F(LoginPages, LocalNextLogsInAndRecordsTheBackend) {
  const fs::path data = make_dir("store");
  LocalLogin page;
  LocalLogin::Form& f = LocalLogin::form();
  // The page reads the shared form, so text typed here is what press_next uses.
  type(f.name, sizeof(f.name), "Store");
  type(f.directory, sizeof(f.directory), data.string());
  f.check_hashes = false;
  page.press_next();
  EXPECT_STREQ(f.error, "");
  ASSERT_NE(page.authenticator, nullptr);
  EXPECT_EQ(page.authenticator->name, "Store");
  EXPECT_EQ(page.authenticator->get_login_state(), kLoggedIn);
  EXPECT_EQ(page.settings["name"].as<std::string>(), "Store");
  EXPECT_EQ(page.settings["data_directory"].as<std::string>(), data.string());
  // The unticked hash check is carried into the settings node as check_data_hash false.
  EXPECT_FALSE(page.settings["check_data_hash"].as<bool>());
  ASSERT_EQ(config_->local_backends.size(), 1u);
  EXPECT_EQ(config_->local_backends[0].name, "Store");
  EXPECT_EQ(YAML::LoadFile(settings_path().string())["server"]["local_backends"][0]["name"]
                .as<std::string>(),
            "Store");
  // After a successful Next the name and directory are cleared while the hash choice stays.
  EXPECT_STREQ(f.name, "");
  EXPECT_STREQ(f.directory, "");
  EXPECT_FALSE(f.check_hashes);  // kept

  // The same name again, in other letter case, is refused by the page.
  type(f.name, sizeof(f.name), "STORE");
  type(f.directory, sizeof(f.directory), data.string());
  // A new page sees the shared form, now holding the same directory under the upper-case name.
  LocalLogin second;
  second.press_next();
  EXPECT_STREQ(f.error, "Name already exists");
  EXPECT_EQ(second.authenticator, nullptr);

  second.press_cancel();
  EXPECT_TRUE(second.canceled);
  EXPECT_STREQ(f.name, "");
  EXPECT_STREQ(f.directory, "");
  EXPECT_STREQ(f.error, "");
}

// --- Logins into the settings ---

TEST_F(LoginPages, LoggingInAgainChangesNothing) {
  const fs::path data = make_dir("store");
  const LocalBackendConfig local("Store", data.string(), true);
  // The first logins add one entry to each list; the file text is then saved for a byte-for-byte
  // comparison.
  LocalAuthenticator(local.name).login(LocalCredentials(), local.to_yaml());
  const HttpBackendConfig http(false, "h", 8080, "", true, 30000);
  HttpAuthenticator(http.address).login(HttpCredentials(), http.to_yaml());
  ASSERT_EQ(config_->local_backends.size(), 1u);
  ASSERT_EQ(config_->http_backends.size(), 1u);
  const std::string before = read_file(settings_path());

  // As the start-up does for configured backends.
  LocalAuthenticator(local.name).login(LocalCredentials(), local.to_yaml());
  HttpAuthenticator(http.address).login(HttpCredentials(), http.to_yaml());
  // Same host and port, other TLS, CA and time-out: matched by host and port only.
  const HttpBackendConfig https(true, "h", 8080, "ca.pem", false, 1000);
  HttpAuthenticator(https.address).login(HttpCredentials(), https.to_yaml());
  // Same name, other directory: logged, not added.
  LogCapture log;
  const LocalBackendConfig moved("Store", make_dir("elsewhere").string(), true);
  LocalAuthenticator moved_auth(moved.name);
  moved_auth.login(LocalCredentials(), moved.to_yaml());
  EXPECT_EQ(moved_auth.get_login_state(), kLoggedIn);
  EXPECT_NE(log.text().find("error Local backend Store already exists in config with different "
                            "data_directory"),
            std::string::npos)
      << log.text();

  // None of the repeated logins rewrote the settings file.
  EXPECT_EQ(read_file(settings_path()), before);
  ASSERT_EQ(config_->local_backends.size(), 1u);
  EXPECT_EQ(config_->local_backends[0].data_directory, data.string());
  ASSERT_EQ(config_->http_backends.size(), 1u);
  // The stored HTTP entry keeps its first record, with TLS off, rather than taking the HTTPS one.
  EXPECT_FALSE(config_->http_backends[0].ssl.enable);

  // Another port is another backend.
  const HttpBackendConfig other(false, "h", 8081, "", true, 30000);
  HttpAuthenticator(other.address).login(HttpCredentials(), other.to_yaml());
  // A different port is a new entry, and the file changes.
  EXPECT_EQ(config_->http_backends.size(), 2u);
  EXPECT_NE(read_file(settings_path()), before);
}

// --- Removal of a local backend ---

namespace {

// The collection base name and the tag file name are shaped like the files the scan counts; files
// with other names stay outside the lists.
const std::string kBase = "0123456789abcdef0123456789abcdef";
const std::string kTag = "01234567-89ab-cdef-0123-456789abcdef.tdt";

}  // namespace

class LocalRemoval : public LoginPages {
 protected:
  // A data directory with one counted file of each kind, and files outside the lists.
  LocalBackendConfig make_store(const std::string& name) {
    // Every counted kind gets one file: a download, a public .tdc and .uuid, a prep .chk, a
    // fragmented .tds and a tag under the collection folder; notes.txt and outside.tdc match no
    // list.
    const fs::path data = make_dir(name);
    for (const char* sub : {"downloads", "public", "prep/fragmented"}) {
      fs::create_directories(data / sub);
    }
    fs::create_directories(data / "public" / kBase);
    write_file(data / "downloads" / "blc07_guppi_59000_12345_X_0001.0000.raw", "d");
    write_file(data / "downloads" / "notes.txt", "keep");
    write_file(data / "public" / (kBase + ".tdc"), "p");
    write_file(data / "public" / (kBase + ".uuid"), "u");
    write_file(data / "prep" / (kBase + ".chk"), "c");
    write_file(data / "prep" / "fragmented" / (kBase + "-0.tds"), "f");
    write_file(data / "public" / kBase / kTag, "t");
    write_file(data / "public" / kBase / "notes.txt", "keep");
    write_file(data / "outside.tdc", "keep");
    // The config is built after the files exist, and the next test relies on its tag list already
    // holding the one tag.
    return LocalBackendConfig(name, data.string(), true);
  }
  static bool exists(const fs::path& p) { return fs::exists(p); }
};

TEST_F(LocalRemoval, DeletesOnlyTheTickedKindsAndListedFiles) {
  config_->local_backends.push_back(make_store("a"));
  const LocalBackendConfig& store = config_->local_backends[0];
  const fs::path data = store.data_directory_path();
  // The scan counted only the tag that existed at that time.
  ASSERT_EQ(store.tag_files.size(), 1u);
  // A tag made after the last scan is found by the removal's own scan.
  write_file(data / "public" / kBase / "11111111-2222-3333-4444-555555555555.tdt", "t");

  // Downloads and tags are ticked: one download plus two tags, the second found by the removal's
  // own scan, gives 3 deleted.
  const auto result = remove_local_backend(*config_, 0, {.downloads = true, .tags = true});
  EXPECT_TRUE(result.removed);
  EXPECT_EQ(result.deleted, 3u);
  EXPECT_EQ(result.kept, 0u);
  EXPECT_TRUE(config_->local_backends.empty());
  EXPECT_FALSE(exists(data / "downloads" / "blc07_guppi_59000_12345_X_0001.0000.raw"));
  EXPECT_FALSE(exists(data / "public" / kBase / kTag));
  for (const fs::path& stays :
       {data / "downloads" / "notes.txt", data / "public" / (kBase + ".tdc"),
        data / "public" / (kBase + ".uuid"), data / "prep" / (kBase + ".chk"),
        data / "prep" / "fragmented" / (kBase + "-0.tds"), data / "public" / kBase / "notes.txt",
        data / "outside.tdc"}) {
    EXPECT_TRUE(exists(stays)) << stays;
  }

  // Prep files go from prep and from its fragmented folder; public files are every file of the
  // collection, its identity file too.
  config_->local_backends.push_back(make_store("b"));
  const fs::path b = config_->local_backends[0].data_directory_path();
  // Store "a" is gone, so "b" is at index 0 again: .tdc, .uuid, .chk and the fragmented .tds give
  // 4 deleted.
  EXPECT_EQ(remove_local_backend(*config_, 0, {.public_files = true, .prep = true}).deleted, 4u);
  EXPECT_FALSE(exists(b / "prep" / "fragmented" / (kBase + "-0.tds")));
  EXPECT_FALSE(exists(b / "public" / (kBase + ".tdc")));
  EXPECT_FALSE(exists(b / "public" / (kBase + ".uuid")));
  EXPECT_TRUE(exists(b / "public" / kBase / "notes.txt"));
}

TEST_F(LocalRemoval, NamesWithADirectoryPartDeleteNothingOutsideTheirFolder) {
  LocalBackendConfig store = make_store("a");
  const fs::path data = store.data_directory_path();
  // Five public names, one download and one prep entry give the seven kept: names that step
  // outside their folder, empty or dot names, and a folder are all counted as kept, not deleted.
  store.public_files = {"../outside.tdc", "..", ".", "", kBase + "/" + kTag};
  store.download_files = {"../public/" + kBase + ".tdc"};
  store.prep_files = {"fragmented"};  // a folder, not a file
  config_->local_backends.push_back(store);
  const auto result =
      remove_local_backend(*config_, 0, {.downloads = true, .public_files = true, .prep = true});
  EXPECT_EQ(result.deleted, 0u);
  EXPECT_EQ(result.kept, 7u);
  EXPECT_TRUE(exists(data / "outside.tdc"));
  EXPECT_TRUE(exists(data / "public" / (kBase + ".tdc")));
  EXPECT_TRUE(exists(data / "public" / kBase / kTag));
  EXPECT_TRUE(exists(data / "prep" / "fragmented"));
}

TEST_F(LocalRemoval, MissingBackendDeletesNothingWhateverIsTicked) {
  LocalBackendConfig store = make_store("a");
  const fs::path data = store.data_directory_path();
  const auto listed = store.download_files;
  store.enable = false;  // keeps its lists, as a failed free-space query does
  config_->local_backends.push_back(store);
  // All four kinds are ticked; the disabled entry is taken off the list but none of its files is
  // deleted.
  const auto result = remove_local_backend(*config_, 0, {true, true, true, true});
  EXPECT_TRUE(result.removed);
  EXPECT_EQ(result.deleted, 0u);
  EXPECT_TRUE(config_->local_backends.empty());
  EXPECT_TRUE(exists(data / "downloads" / listed.at(0)));
  EXPECT_TRUE(exists(data / "public" / kBase / kTag));
}

TEST_F(LocalRemoval, UndeletableFileIsCountedAndTheRestGoes) {
  if (::geteuid() == 0) GTEST_SKIP() << "root removes files from read-only folders";
  config_->local_backends.push_back(make_store("a"));
  const fs::path data = config_->local_backends[0].data_directory_path();
  // Without write permission the fragmented folder's file cannot be unlinked, while the .chk
  // directly in prep can: one deleted, one kept.
  fs::permissions(data / "prep" / "fragmented", fs::perms::owner_read | fs::perms::owner_exec);
  const auto result = remove_local_backend(*config_, 0, {.prep = true});
  fs::permissions(data / "prep" / "fragmented", fs::perms::owner_all);
  EXPECT_TRUE(result.removed);
  EXPECT_EQ(result.deleted, 1u);
  EXPECT_EQ(result.kept, 1u);
  EXPECT_FALSE(exists(data / "prep" / (kBase + ".chk")));
  EXPECT_TRUE(exists(data / "prep" / "fragmented" / (kBase + "-0.tds")));
}

TEST_F(LocalRemoval, CurrentBackendIndexTable) {
  struct Case {
    int rows;
    int current;
    int removed;
    int expected;
    std::string current_name;  // the backend named by the index afterwards
  };
  const std::vector<Case> cases = {
      {3, 2, 0, 1, "n2"},  // a row before it: the same backend stays current
      {3, 1, 1, 1, "n2"},  // its own row: the index stays, naming the row that moved up
      {3, 2, 2, 0, "n0"},  // its own row, the last: 0
      {3, 0, 2, 0, "n0"},  // a row after it
      {1, 0, 0, 0, ""},    // the only row
  };
  for (const Case& c : cases) {
    ConfigStruct config;
    // Only the rows made here exist; each is disabled, so removal touches no files.
    config.local_backends.clear();
    for (int i = 0; i < c.rows; ++i) {
      LocalBackendConfig entry;
      entry.name = "n" + std::to_string(i);
      entry.enable = false;
      config.local_backends.push_back(entry);
    }
    config.current_local_backend = c.current;
    // No kinds are ticked; only the list and the current index change.
    EXPECT_TRUE(remove_local_backend(config, c.removed, {}).removed);
    EXPECT_EQ(config.current_local_backend, c.expected) << c.current << " " << c.removed;
    if (!c.current_name.empty()) {
      EXPECT_EQ(config.local_backends.at(config.current_local_backend).name, c.current_name);
    }
  }
  ConfigStruct config;
  config.local_backends.clear();
  // Removing from an empty list, at index 0 or -1, reports that nothing was removed.
  EXPECT_FALSE(remove_local_backend(config, 0, {}).removed);
  EXPECT_FALSE(remove_local_backend(config, -1, {}).removed);
}

// --- Drawing ---

TEST_F(LoginPages, PagesAndThePickerDrawHeadless) {
  HeadlessImGui gui;
  LocalLogin local;
  HttpLogin http;
  HttpLogin::Form& f = HttpLogin::form();
  f.use_https = true;
  type(f.host, sizeof(f.host), "h");
  type(f.port, sizeof(f.port), "8080");
  // The local form's error is typed in directly, so the page must show it without any Next.
  type(LocalLogin::form().error, sizeof(LocalLogin::form().error), "Must specify a directory");

  std::string local_text;
  std::string http_text;
  // Both pages are drawn over three frames; only the text of the last frame is checked.
  for (int frame = 0; frame < 3; ++frame) {
    gui.begin();
    local.draw();
    local_text = gui.end();
    gui.begin();
    http.draw();
    http_text = gui.end();
  }
  for (const char* text : {"Step 2: Details", "Name", "Local Directory", "Browse", "(?)",
                           "Must specify a directory", "Check Data Hashes", "Next", "Cancel"}) {
    EXPECT_NE(local_text.find(text), std::string::npos) << text << " in " << local_text;
  }
  for (const char* text :
       {"Step 2: Details", "HTTP", "HTTPS", "Host", "Port", "CA Cert", "Check Data Hashes",
        "Timeout (seconds)", "URL: https://h:8080", "Next", "Cancel"}) {
    EXPECT_NE(http_text.find(text), std::string::npos) << text << " in " << http_text;
  }
  const auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // The HTTP page shows six help markers and the local page two.
  EXPECT_EQ(count(http_text, "(?)"), 6u);
  EXPECT_EQ(count(local_text, "(?)"), 2u);

  // "Browse" opens the picker over the page; its choice lands in the directory field.
  local.picker().SetPwd(root_);
  local.picker().Open();
  for (int frame = 0; frame < 3; ++frame) {
    gui.begin_through_popup();
    local.draw();
    local_text = gui.end_through_popup();
  }
  // The listing of root_ shows the share folder as a directory entry.
  EXPECT_NE(local_text.find("[D] share"), std::string::npos) << local_text;
  local.picker().mark("share");
  local.picker().confirm();
  // One more frame of the page takes the confirmed choice into the form's directory field and
  // clears the picker's selection.
  gui.begin();
  local.draw();
  gui.end();
  EXPECT_EQ(std::string(LocalLogin::form().directory), (root_ / "share").string());
  EXPECT_FALSE(local.picker().HasSelected());
}

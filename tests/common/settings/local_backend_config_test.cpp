#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "common/settings/config_test_support.hpp"
#include "tolvane/common/settings/local_backend_config.hpp"
#include "tolvane/common/settings/local_backend_removal.hpp"

using namespace tolvane;
using namespace tolvane_test;

namespace {

const std::string kBase = "0123456789abcdef0123456789abcdef";
const std::string kOther = "ffffffffffffffffffffffffffffffff";
const std::string kTag = "01234567-89ab-cdef-0123-456789abcdef.tdt";

// Captures the default logger's warnings for one test.
class WarningCapture {
 public:
  WarningCapture() : saved_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text_);
    auto logger = std::make_shared<spdlog::logger>("capture", sink);
    logger->set_level(spdlog::level::warn);
    logger->set_pattern("%v");
    spdlog::set_default_logger(logger);
  }
  ~WarningCapture() { spdlog::set_default_logger(saved_); }
  std::string text() const { return text_.str(); }

 private:
  std::shared_ptr<spdlog::logger> saved_;
  std::ostringstream text_;
};

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

class LocalBackendScan : public TempShare {
 protected:
  void SetUp() override {
    TempShare::SetUp();
    data_ = root_ / "data";
    fs::create_directories(data_);
  }
  void file(const fs::path& relative, size_t size) {
    fs::create_directories((data_ / relative).parent_path());
    write_file(data_ / relative, std::string(size, 'x'));
  }
  // A record of the fixture's directory, not yet populated. (The default constructor has
  // scanned the default store, which does not exist here and so was disabled.)
  LocalBackendConfig unpopulated(const fs::path& directory) const {
    LocalBackendConfig backend;
    backend.name = "fixture";
    backend.data_directory = directory.string();
    backend.enable = true;
    return backend;
  }
  fs::path data_;
};

TEST_F(LocalBackendScan, CountsEachKindByItsPatterns) {
  file("downloads/blc07_guppi_59000_12345_X_0001.0000.raw", 10);
  file("downloads/blc07_guppi_59000_12345_X_0001.0000.raw.partial", 20);
  file("downloads/blc07_guppi_59000_12345_X_0001.0000.raw.tmp", 1000);
  file("downloads/xblc07_guppi_1.raw", 1000);
  // Every file of a collection counts, IQ and identity files too: a removal of the "public
  // files" that left them would keep most of an IQ collection's bytes.
  file("public/" + kBase + ".tdc", 3);
  file("public/" + kBase + ".tdm", 5);
  file("public/" + kBase + "-12.tds", 7);
  file("public/" + kBase + ".iqm", 100);
  file("public/" + kBase + "-3.iqs", 200);
  file("public/" + kBase + ".uuid", 36);
  file("public/" + kBase + ".tdc.tmp", 400);  // a write cut short before its rename
  for (const char* ignored : {".iqs", "-3.tds.tmp", ".txt", "-x.tds", ".tdc.bak"})
    file("public/" + kBase + ignored, 1000);
  file("public/0123456789ABCDEF0123456789abcdef.tdc", 1000);  // upper-case hex
  file("public/" + kBase + "/" + kTag, 11);
  file("public/" + kBase + "/notes.txt", 1000);
  file("public/" + kOther + "/" + kTag, 13);
  file("public/not-a-basename/" + kTag, 1000);
  file("prep/" + kBase + ".chk", 17);
  file("prep/" + kBase + "-0.tds", 19);
  file("prep/" + kBase + ".uuid", 36);
  file("prep/fragmented/" + kBase + "-0.tds", 23);
  file("prep/fragmented/" + kBase + ".iqm", 41);

  LocalBackendConfig backend = unpopulated(data_);
  WarningCapture warnings;
  backend.populate();
  EXPECT_EQ(warnings.text(), "");
  EXPECT_TRUE(backend.enable);
  EXPECT_EQ(sorted(backend.download_files),
            (std::vector<std::string>{"blc07_guppi_59000_12345_X_0001.0000.raw",
                                      "blc07_guppi_59000_12345_X_0001.0000.raw.partial"}));
  EXPECT_EQ(backend.download_bytes, 30u);
  EXPECT_EQ(
      sorted(backend.public_files),
      (std::vector<std::string>{kBase + "-12.tds", kBase + "-3.iqs", kBase + ".iqm", kBase + ".tdc",
                                kBase + ".tdc.tmp", kBase + ".tdm", kBase + ".uuid"}));
  EXPECT_EQ(backend.public_bytes, 3u + 5 + 7 + 100 + 200 + 36 + 400);
  EXPECT_EQ(sorted(backend.prep_files),
            (std::vector<std::string>{kBase + "-0.tds", kBase + "-0.tds", kBase + ".chk",
                                      kBase + ".iqm", kBase + ".uuid"}));
  EXPECT_EQ(backend.prep_bytes, 17u + 19 + 36 + 23 + 41);
  EXPECT_EQ(backend.tag_files, (std::vector<std::string>{kTag, kTag}));
  EXPECT_EQ(backend.tag_bytes, 24u);
  EXPECT_EQ(backend.used_bytes,
            30u + backend.public_bytes + backend.prep_bytes + backend.tag_bytes);
  EXPECT_GT(backend.available_bytes, 0u);

  // A copy is independent of its source, lists included.
  LocalBackendConfig copy = backend;
  copy.enable = false;
  copy.populate();
  EXPECT_TRUE(copy.tag_files.empty());
  EXPECT_EQ(backend.tag_files.size(), 2u);
}

TEST_F(LocalBackendScan, DisabledOrEmptyDirectories) {
  file("downloads/blc07_guppi_1.raw", 10);
  LocalBackendConfig disabled = unpopulated(data_);
  disabled.enable = false;
  disabled.download_files = {"stale"};
  disabled.used_bytes = 99;
  disabled.populate();
  EXPECT_TRUE(disabled.download_files.empty());
  EXPECT_EQ(disabled.used_bytes, 0u);
  EXPECT_EQ(disabled.download_bytes, 0u);
  EXPECT_EQ(disabled.available_bytes, 0u);

  fs::remove_all(data_ / "downloads");
  LocalBackendConfig empty = unpopulated(data_);
  WarningCapture warnings;
  empty.populate();
  EXPECT_EQ(warnings.text(), "");
  EXPECT_TRUE(empty.enable);
  EXPECT_EQ(empty.used_bytes, 0u);
}

// A folder named like a counted file is skipped and counted, and the scan of its kind goes on: the
// files listed after it are still counted.
TEST_F(LocalBackendScan, EntriesThatAreNotFilesAreSkippedAndCounted) {
  file("downloads/blc07_guppi_1.raw", 10);
  fs::create_directories(data_ / "public" / (kBase + ".tdc"));  // matches, but is a folder
  file("public/" + kBase + ".tdm", 7);
  file("public/" + kBase + "-0.tds", 9);
  file("prep/" + kBase + ".tdc", 4);
  fs::create_directories(data_ / "prep" / "fragmented" / (kBase + "-1.tds"));
  LocalBackendConfig backend = unpopulated(data_);
  WarningCapture warnings;
  backend.populate();
  const std::string text = warnings.text();
  EXPECT_NE(text.find("Skipping " + (data_ / "public" / (kBase + ".tdc")).string() +
                      ": not a regular file"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Error reading"), std::string::npos) << text;
  EXPECT_EQ(backend.download_bytes, 10u);
  EXPECT_EQ(sorted(backend.public_files),
            (std::vector<std::string>{kBase + "-0.tds", kBase + ".tdm"}));
  EXPECT_EQ(backend.public_bytes, 16u);
  EXPECT_EQ(backend.public_skipped, 1u);
  EXPECT_EQ(backend.prep_files, (std::vector<std::string>{kBase + ".tdc"}));
  EXPECT_EQ(backend.prep_bytes, 4u);
  EXPECT_EQ(backend.prep_skipped, 1u);
  EXPECT_EQ(backend.download_skipped, 0u);
  EXPECT_TRUE(backend.scan_error.empty());
  EXPECT_TRUE(backend.enable);
}

// A data directory that cannot be examined (here a symbolic-link loop, as a dead mount or a denied
// folder would be) or is a file throws nothing: the record is disabled, says why, and offers no
// free space; its removal takes it out of the settings and deletes nothing.
TEST_F(LocalBackendScan, UnusableDataDirectoryDisablesTheRecord) {
  const fs::path loop = root_ / "loop_data";
  fs::create_directory_symlink(root_ / "loop_other", loop);
  fs::create_directory_symlink(loop, root_ / "loop_other");
  LocalBackendConfig looped = unpopulated(loop);
  WarningCapture warnings;
  ASSERT_NO_THROW(looped.populate());
  EXPECT_FALSE(looped.enable);
  EXPECT_EQ(looped.folder_state, DataFolderState::kUnreadable);
  EXPECT_NE(looped.scan_error.find(loop.string()), std::string::npos) << looped.scan_error;

  const fs::path plain = root_ / "plain";
  write_file(plain, "abc");
  LocalBackendConfig file_record = unpopulated(plain);
  file_record.populate();
  EXPECT_FALSE(file_record.enable);
  EXPECT_EQ(file_record.folder_state, DataFolderState::kNotAFolder);
  EXPECT_EQ(file_record.available_bytes, 0u);  // not the free space of the file's volume
  EXPECT_NE(
      warnings.text().find("Local backend fixture disabled: " + plain.string() + ": not a folder"),
      std::string::npos)
      << warnings.text();

  ConfigStruct config;
  config.local_backends = {looped, file_record};
  LocalFileKinds kinds;
  ASSERT_NO_THROW(begin_local_removal(config, 0, kinds));
  const LocalRemovalResult result =
      remove_local_backend(config, 0, {true, true, true, true}, spdlog::default_logger());
  EXPECT_TRUE(result.removed);
  EXPECT_EQ(result.deleted, 0u);
  EXPECT_TRUE(
      remove_local_backend(config, 0, {.public_files = true}, spdlog::default_logger()).removed);
  EXPECT_TRUE(fs::is_regular_file(plain));
  EXPECT_TRUE(config.local_backends.empty());
}

// One odd entry anywhere under the data directory (a file named like a collection's tag folder, a
// tag folder that is a link, a file where a folder should be, a link loop) is skipped and counted:
// the backend stays reachable, the popup says what stays, and a Remove of that kind keeps the
// backend with a log line for the entry, after deleting the rest.
TEST_F(LocalBackendScan, OddFoldersAreSkippedCountedAndLogged) {
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path&)> make;  // returns the odd entry
    LocalFileKinds kind;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"a file named like a tag folder",
       [](const fs::path& d) {
         write_file(d / "public" / kOther, "abc");
         return d / "public" / kOther;
       },
       {.tags = true},
       "not a folder"},
      {"a tag folder that is a link",
       [](const fs::path& d) {
         fs::create_directories(d / "elsewhere");
         write_file(d / "elsewhere" / kTag, "tag");
         fs::create_directory_symlink(d / "elsewhere", d / "public" / kOther);
         return d / "public" / kOther;
       },
       {.tags = true},
       "a link, not followed"},
      {"prep that is a file",
       [](const fs::path& d) {
         write_file(d / "prep", "abc");
         return d / "prep";
       },
       {.prep = true},
       "not a folder"},
      {"downloads that is a link loop",
       [](const fs::path& d) {
         fs::create_directory_symlink(d / "loop", d / "downloads");
         fs::create_directory_symlink(d / "downloads", d / "loop");
         return d / "downloads";
       },
       {.downloads = true},
       std::make_error_code(std::errc::too_many_symbolic_link_levels).message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data_);
    file("public/" + kBase + "/" + kTag, 5);
    file("public/" + kBase + ".tdc", 7);
    const fs::path odd = c.make(data_);
    ConfigStruct config;
    config.local_backends = {unpopulated(data_)};
    LocalFileKinds kinds;
    begin_local_removal(config, 0, kinds);
    const LocalBackendConfig& entry = config.local_backends[0];
    EXPECT_TRUE(local_files_reachable(entry)) << entry.scan_error;
    EXPECT_EQ(entry.tag_files, (std::vector<std::string>{kTag}));  // the linked one not counted
    EXPECT_EQ(entry.public_files, (std::vector<std::string>{kBase + ".tdc"}));
    ASSERT_EQ(entry.skipped_entries.size(), 1u);
    EXPECT_EQ(entry.skipped_entries[0].text, odd.string() + ": " + c.why);
    EXPECT_EQ(local_skipped_text(entry).rfind("1 entry will stay: links are not followed", 0), 0u);

    std::ostringstream log;
    auto logger = std::make_shared<spdlog::logger>(
        "removal", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
    LocalFileKinds ticked = c.kind;
    ticked.public_files = ticked.tags = true;
    const LocalRemovalResult result = remove_local_backend(config, 0, ticked, logger);
    EXPECT_FALSE(result.removed);
    EXPECT_EQ(result.left, 1u);
    EXPECT_EQ(result.deleted, 2u);
    EXPECT_EQ(local_removal_left_text(result),
              "2 file(s) deleted; 1 entry could not be deleted (see the log): the backend was not "
              "removed.");
    EXPECT_NE(log.str().find("Not deleted: " + odd.string() + ": " + c.why), std::string::npos)
        << log.str();
    std::error_code ec;
    EXPECT_NE(fs::symlink_status(odd, ec).type(), fs::file_type::not_found);
    EXPECT_FALSE(fs::exists(data_ / "public" / kBase / kTag));
    if (fs::exists(data_ / "elsewhere")) {
      EXPECT_TRUE(fs::exists(data_ / "elsewhere" / kTag));
    }
  }
}

TEST_F(LocalBackendScan, MissingDataDirectoryDisablesTheStore) {
  LocalBackendConfig backend = unpopulated(root_ / "missing");
  backend.name = "gone";
  WarningCapture warnings;
  backend.populate();
  EXPECT_FALSE(backend.enable);
  EXPECT_EQ(backend.available_bytes, 0u);
  EXPECT_EQ(backend.used_bytes, 0u);
  EXPECT_EQ(warnings.text().rfind("Unable to get available space for local backend gone: ", 0), 0u)
      << warnings.text();
}

TEST_F(LocalBackendScan, PathsExpandReferences) {
  file("downloads/blc01_guppi_2.raw", 6);
  ScopedEnv env("TOLVANE_TEST_ROOT", root_.string());
  LocalBackendConfig backend = unpopulated("${TOLVANE_TEST_ROOT}/data");
  backend.populate();
  EXPECT_EQ(backend.data_directory_path(), data_);
  EXPECT_EQ(backend.downloads_path(), data_ / "downloads");
  EXPECT_EQ(backend.public_path(), data_ / "public");
  EXPECT_EQ(backend.prep_path(), data_ / "prep");
  EXPECT_EQ(backend.download_bytes, 6u);
  EXPECT_TRUE(backend.enable);

  backend.data_directory = "${TOLVANE_TEST_ROOT}/new";
  backend.create_directories();
  for (const char* sub : {"downloads", "public", "prep"}) {
    EXPECT_TRUE(fs::is_directory(root_ / "new" / sub)) << sub;
  }
  write_file(root_ / "blocker", "x");
  backend.data_directory = (root_ / "blocker" / "below").string();
  EXPECT_THROW(backend.create_directories(), fs::filesystem_error);
}

TEST_F(LocalBackendScan, DefaultRecordLivesInTheDefaultShareDirectory) {
  ASSERT_FALSE(fs::exists(share_ / "engine_data"));
  WarningCapture warnings;
  const LocalBackendConfig backend;
  EXPECT_EQ(backend.name, "default");
  EXPECT_EQ(backend.data_directory, (share_ / "engine_data").string());
  // Its folder is made by the first job: until then the record is disabled like any missing store,
  // but it stands in for the settings not read yet, so no warning names it.
  EXPECT_FALSE(backend.enable);
  EXPECT_EQ(backend.available_bytes, 0u);
  EXPECT_EQ(warnings.text(), "");
  const YAML::Node node = backend.to_yaml();
  std::vector<std::string> keys;
  for (const auto& item : node) keys.push_back(item.first.as<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"authentication", "data_directory", "name", "enable",
                                            "check_data_hash"}));
}

// --- Removal ---

namespace {

// The files under `dir` (relative paths) with their sizes.
std::map<std::string, uintmax_t> removal_files_under(const fs::path& dir) {
  std::map<std::string, uintmax_t> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = e.file_size();
  }
  return out;
}

}  // namespace

// A data directory with one finished IQ collection and its tags, one job in prep (its stage-1
// fragments too), two downloads, and files of other names that no removal may touch; a removal
// popup opened on it with every choice ticked by the popup before, then the case's choices.
// What goes is exactly the ticked kinds' files, all of them, and the bytes freed are the sizes
// the popup offered for them.
TEST_F(LocalBackendScan, RemovalDeletesWhatWasTickedAllOfItAndFreesWhatItOffered) {
  const std::string job = kOther;
  const std::map<std::string, std::string> kinds_of = {
      {"downloads/blc00_guppi_57000_03600_SYNTH_0001.raw", "downloads"},
      {"downloads/blc00_guppi_57000_03600_SYNTH_0002.raw.partial", "downloads"},
      {"public/" + kBase + ".tdc", "public"},
      {"public/" + kBase + ".tdm", "public"},
      {"public/" + kBase + "-0.tds", "public"},
      {"public/" + kBase + "-1.tds", "public"},
      {"public/" + kBase + ".iqm", "public"},
      {"public/" + kBase + "-0.iqs", "public"},
      {"public/" + kBase + ".uuid", "public"},
      {"public/" + kBase + "/" + kTag, "tags"},
      {"prep/" + job + ".tdc", "prep"},
      {"prep/" + job + ".chk", "prep"},
      {"prep/" + job + ".uuid", "prep"},
      {"prep/fragmented/" + job + "-0.tds", "prep"},
      {"prep/fragmented/" + job + ".iqm", "prep"},
      {"prep/fragmented/" + job + "-0.iqs", "prep"},
      {"downloads/notes.txt", "other"},
      {"public/README", "other"},
      {"public/" + kBase + "/notes.txt", "other"},
      {"prep/" + job + ".log", "other"},
  };
  struct Case {
    LocalFileKinds ticked;
    std::set<std::string> gone;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{.public_files = true}, {"public"}},
      {{.prep = true}, {"prep"}},
      {{.downloads = true}, {"downloads"}},
      {{.tags = true}, {"tags"}},
      {{.downloads = true, .public_files = true, .prep = true, .tags = true},
       {"downloads", "public", "prep", "tags"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.gone.size() << " kinds");
    fs::remove_all(data_);
    size_t n = 0;
    for (const auto& [path, kind] : kinds_of) file(path, 1000 + 37 * ++n);
    ConfigStruct config;
    config.local_backends = {unpopulated(data_)};
    config.local_backends[0].populate();
    // Written after the start's scan: the popup's own scan finds it.
    file("public/" + kBase + "-2.tds", 5000);
    LocalFileKinds kinds{true, true, true, true};  // left by the popup before
    begin_local_removal(config, 0, kinds);
    EXPECT_FALSE(kinds.downloads || kinds.public_files || kinds.prep || kinds.tags);
    const LocalBackendConfig& entry = config.local_backends[0];
    std::map<std::string, uint64_t> offered = {{"downloads", entry.download_bytes},
                                               {"public", entry.public_bytes},
                                               {"prep", entry.prep_bytes},
                                               {"tags", entry.tag_bytes}};
    EXPECT_EQ(local_removal_choices(entry)[1],
              "Delete " + removal_size_text(entry.public_bytes) + " of Public Files?");

    const auto before = removal_files_under(data_);
    const LocalRemovalResult result =
        delete_local_backend_files(entry, c.ticked, spdlog::default_logger());
    EXPECT_EQ(result.kept, 0u);
    const auto after = removal_files_under(data_);
    uint64_t freed = 0;
    uint64_t expected_freed = 0;
    for (const std::string& kind : c.gone) expected_freed += offered[kind];
    for (const auto& [path, size] : before) {
      const auto known = kinds_of.find(path);
      const std::string kind = known != kinds_of.end() ? known->second : "public";
      const bool should_go = c.gone.count(kind) > 0;
      EXPECT_EQ(after.count(path) == 0, should_go) << path;
      if (after.count(path) == 0) freed += size;
    }
    EXPECT_EQ(freed, expected_freed);
    EXPECT_EQ(result.deleted, before.size() - after.size());
  }
}

// Odd entries named like collection files among 40 regular ones in public: the listing counts all
// the regular files whatever the odd entry is and wherever the folder lists it; Remove deletes
// every regular file and what it can of the rest, and leaves the backend in the settings, saying
// how much is left, exactly when something named like a collection file is still there.
TEST_F(LocalBackendScan, OddEntriesAreSkippedAndKeepTheBackendUntilNothingIsLeft) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    size_t skipped;  // by the listing
    bool stays;      // on disk after Remove
  };
  const std::vector<Case> cases = {
      {"dangling link", [](const fs::path& p) { fs::create_symlink("nowhere.tdc", p); }, 1, true},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, 1, true},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, 1, true},
      // Readable by root anyway; unlinking needs only the folder's permission.
      {"unreadable file",
       [](const fs::path& p) {
         write_file(p, "xyz");
         fs::permissions(p, fs::perms::none);
       },
       0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data_);
    for (int i = 0; i < 40; ++i) file("public/" + kBase + "-" + std::to_string(i) + ".tds", 10);
    const fs::path odd = data_ / "public" / (kOther + ".tdc");
    c.make(odd);
    ConfigStruct config;
    config.local_backends = {unpopulated(data_)};
    LocalFileKinds kinds;
    begin_local_removal(config, 0, kinds);
    const LocalBackendConfig& entry = config.local_backends[0];
    EXPECT_EQ(entry.public_files.size(), 40u + 1u - c.skipped);
    EXPECT_EQ(entry.public_skipped, c.skipped);

    const LocalRemovalResult result =
        remove_local_backend(config, 0, {.public_files = true}, spdlog::default_logger());
    EXPECT_EQ(result.deleted, 40u + 1u - c.skipped);
    EXPECT_EQ(result.kept, 0u);
    EXPECT_EQ(result.left, c.stays ? 1u : 0u);
    EXPECT_EQ(result.removed, !c.stays);
    EXPECT_EQ(config.local_backends.size(), c.stays ? 1u : 0u);
    std::error_code ec;
    EXPECT_EQ(fs::symlink_status(odd, ec).type() != fs::file_type::not_found, c.stays);
    size_t regular_left = 0;
    for (const auto& e : fs::directory_iterator(data_ / "public")) {
      if (e.is_regular_file() && e.path() != odd) ++regular_left;
    }
    EXPECT_EQ(regular_left, 0u);
    if (c.stays) {
      EXPECT_EQ(local_removal_left_text(result),
                "40 file(s) deleted; 1 entry could not be deleted (see the log): the backend was "
                "not removed.");
      // The entry shows what is left; with nothing ticked it goes from the settings.
      EXPECT_TRUE(config.local_backends[0].public_files.empty());
      EXPECT_EQ(config.local_backends[0].public_skipped, 1u);
      EXPECT_TRUE(remove_local_backend(config, 0, {}, spdlog::default_logger()).removed);
    }
  }
}

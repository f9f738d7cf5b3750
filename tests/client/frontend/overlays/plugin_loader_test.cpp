// The overlay plug-in loader over real libraries built from the SDK alone (plugins/): the naming
// rule, the entry point's failures and what stays loaded, loading once, the permission rule and
// file-system errors. Each test loads copies in a folder of its own, so no two tests share a
// loaded library.
#include "tolvane/client/frontend/overlays/plugin_factories.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/scratch_dir.hpp"
#include "support/test_helpers.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

const std::string kPrefix = "libtolvane_plugin_explorer_overlay_";

fs::path place(const fs::path& folder, const char* library, const std::string& name) {
  const fs::path to = folder / name;
  fs::copy_file(library, to);
  return to;
}

// The handle of `path` if it is loaded now (the caller closes it), else null.
void* loaded_handle(const fs::path& path) {
  return dlopen(fs::absolute(path).c_str(), RTLD_NOW | RTLD_NOLOAD);
}

bool is_loaded(const fs::path& path) {
  void* handle = loaded_handle(path);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

// How often the overlays of the loaded library at `path` were destroyed; -1 when not loaded.
int destroyed_count(const fs::path& path) {
  void* handle = loaded_handle(path);
  if (handle == nullptr) return -1;
  const auto* counter = static_cast<int*>(dlsym(handle, "tolvane_test_overlays_destroyed"));
  const int value = counter != nullptr ? *counter : -2;
  dlclose(handle);
  return value;
}

TEST(PluginLoader, LoadsTheGoodLibrariesOnceAndSkipsEverythingElse) {
  testing::ScratchDir scratch;
  const fs::path folder = scratch.path() / "overlay";
  fs::create_directories(folder);
  fs::create_directories(scratch.path() / "elsewhere");
  // Three good libraries: the usual name, the bare stem without extension, a link to a copy.
  const std::vector<fs::path> good = {
      place(folder, TOLVANE_TEST_OVERLAY_GOOD, kPrefix + "demo_rel.so"),
      place(folder, TOLVANE_TEST_OVERLAY_GOOD, kPrefix + "rel"),
      place(scratch.path() / "elsewhere", TOLVANE_TEST_OVERLAY_GOOD, "target.so")};
  fs::create_symlink(good[2], folder / (kPrefix + "link_rel.so"));
  const fs::path null_lib = place(folder, TOLVANE_TEST_OVERLAY_NULL, kPrefix + "null_rel.so");
  const fs::path throw_lib = place(folder, TOLVANE_TEST_OVERLAY_THROW, kPrefix + "throw_rel.so");
  const fs::path odd_lib = place(folder, TOLVANE_TEST_OVERLAY_ODD, kPrefix + "odd_rel.so");
  const fs::path no_entry = place(folder, TOLVANE_TEST_NO_ENTRY_POINT, kPrefix + "noentry_rel.so");
  const fs::path text = folder / (kPrefix + "text_rel.so");
  testing::write_bytes(text.string(), {'n', 'o', 't', ' ', 'E', 'L', 'F', '\n'});
  const std::vector<fs::path> skipped = {
      place(folder, TOLVANE_TEST_OVERLAY_GOOD, kPrefix + "demo_dbg.so"),
      place(folder, TOLVANE_TEST_OVERLAY_GOOD, "LibTolvane_plugin_explorer_overlay_demo_rel.so"),
      place(folder, TOLVANE_TEST_OVERLAY_GOOD, kPrefix + "demo_rel.so.bak")};
  fs::create_directories(folder / (kPrefix + "folder_rel"));

  testing::CapturingLogger log;
  PluginFactories registry(log.get());
  registry.load_from(folder);

  const std::string text_log = log.text();
  EXPECT_NE(text_log.find("info Loaded 3 overlay plugins\n"), std::string::npos) << text_log;
  EXPECT_TRUE(registry.is_loaded());
  // The loader made and destroyed one overlay per good library.
  for (const auto& path : good) EXPECT_EQ(destroyed_count(path), 1) << path;
  const auto factories = registry.factories_snapshot();
  ASSERT_EQ(factories.size(), 3u);
  for (const auto& factory : factories) {
    tolvane_plugins::OverlayIface* overlay = factory();
    ASSERT_NE(overlay, nullptr);
    EXPECT_STREQ(overlay->get_id(), "com.tolvane.test_plugin");
    delete overlay;
  }
  for (const auto& path : good) EXPECT_EQ(destroyed_count(path), 2) << path;

  for (const std::string& line : std::vector<std::string>{
           "warning Failed to create overlay plugin.\n",
           "warning Failed to create overlay plugin: boom\n",
           "warning Failed to create overlay plugin: unknown exception\n",
           "warning Failed to locate module entry point. (",
           "warning Failed to load overlay plugin: " + fs::absolute(text).string() + " (",
           "info " + kPrefix + "demo_dbg doesn't match suffix, skip\n",
           "info " + kPrefix + "demo_rel.so doesn't match suffix, skip\n",
           "info LibTolvane_plugin_explorer_overlay_demo_rel doesn't match prefix, skip\n",
           "debug " + (folder / (kPrefix + "folder_rel")).string() + " not a file, skip\n",
           "info Attempting to load matching file: " + kPrefix + "rel\n"}) {
    EXPECT_NE(text_log.find(line), std::string::npos) << line << "\nin:\n" << text_log;
  }
  // What failed in its entry point stays loaded; what lacked one was unloaded again.
  EXPECT_TRUE(is_loaded(null_lib));
  EXPECT_TRUE(is_loaded(throw_lib));
  EXPECT_TRUE(is_loaded(odd_lib));
  EXPECT_FALSE(is_loaded(no_entry));
  EXPECT_FALSE(is_loaded(text));
  for (const auto& path : skipped) EXPECT_FALSE(is_loaded(path)) << path;

  // Once per registry: a second call changes and logs nothing.
  log.clear();
  registry.load_from(folder);
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(registry.factories_snapshot(), factories);
}

TEST(PluginLoader, AMissingFolderLoadsNothingAndCountsZero) {
  testing::ScratchDir scratch;
  testing::CapturingLogger log;
  PluginFactories registry(log.get());
  registry.load_from(scratch.path() / "absent");
  EXPECT_EQ(log.text(), "info Overlay plugins directory (" + (scratch.path() / "absent").string() +
                            ") does not exist. Skipping overlay plugin load\n"
                            "info Loaded 0 overlay plugins\n");
  EXPECT_TRUE(registry.is_loaded());
  EXPECT_TRUE(registry.factories_snapshot().empty());
}

// A folder that cannot be listed is a file-system error for the caller; the registry stays
// unloaded, so nothing claims a load that did not happen.
TEST(PluginLoader, FileSystemErrorsLeaveTheRegistryUnloaded) {
  testing::ScratchDir scratch;
  const fs::path not_a_folder = scratch.path() / "overlay";
  testing::write_bytes(not_a_folder.string(), {1});
  testing::CapturingLogger log;
  PluginFactories registry(log.get());
  EXPECT_THROW(registry.load_from(not_a_folder), fs::filesystem_error);
  EXPECT_FALSE(registry.is_loaded());
  EXPECT_EQ(log.text(), "");
}

TEST(PluginLoader, UnsafePermissionRule) {
  constexpr uid_t kMe = 1000, kOther = 1001;
  constexpr gid_t kMine = 1000, kTheirs = 50;
  struct Case {
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool unsafe;
  };
  const Case cases[] = {
      {kMe, kMine, 0755, false},    // mine
      {0, 0, 0755, false},          // root's
      {kOther, kMine, 0755, true},  // someone else's
      {kMe, kMine, 0757, true},     // writable by others
      {0, 0, 0777, true},           // root's but writable by others
      {kMe, kMine, 0775, false},    // writable by my primary group (umask 002)
      {kMe, kTheirs, 0775, true},   // writable by another group
      {kMe, kTheirs, 0755, false},  // another group that cannot write
      {0, kTheirs, 0575, true},     // root's, writable by another group
      {kMe, kMine, 04755, false},   // set-id bits are no write access
  };
  for (const Case& c : cases) {
    EXPECT_EQ(has_unsafe_permissions(c.owner, c.group, c.mode, kMe, kMine), c.unsafe)
        << "owner " << c.owner << " group " << c.group << " mode " << std::oct << c.mode;
  }
}

TEST(PluginLoader, LibrariesAndFoldersWithUnsafePermissionsAreSkipped) {
  testing::ScratchDir scratch;
  const fs::path folder = scratch.path() / "overlay";
  fs::create_directories(folder);
  std::vector<fs::path> unsafe = {place(folder, TOLVANE_TEST_OVERLAY_GOOD, kPrefix + "ww_rel.so")};
  fs::permissions(unsafe[0], fs::perms::others_write, fs::perm_options::add);
  // Writable by the user's own group: the usual umask 002 file, loaded.
  const fs::path own_group = place(folder, TOLVANE_TEST_OVERLAY_GOOD, kPrefix + "gw_rel.so");
  ASSERT_EQ(::chown(own_group.c_str(), -1, ::getegid()), 0);
  fs::permissions(own_group, fs::perms::group_write, fs::perm_options::add);
  const bool root = ::geteuid() == 0;
  if (root) {
    unsafe.push_back(place(folder, TOLVANE_TEST_OVERLAY_GOOD, kPrefix + "nobody_rel.so"));
    ASSERT_EQ(::chown(unsafe.back().c_str(), 65534, -1), 0);
    unsafe.push_back(place(folder, TOLVANE_TEST_OVERLAY_GOOD, kPrefix + "group_rel.so"));
    ASSERT_EQ(::chown(unsafe.back().c_str(), -1, ::getegid() == 65534 ? 1 : 65534), 0);
    fs::permissions(unsafe.back(), fs::perms::group_write, fs::perm_options::add);
  }

  testing::CapturingLogger log;
  PluginFactories registry(log.get());
  registry.load_from(folder);
  EXPECT_EQ(registry.factories_snapshot().size(), 1u) << log.text();
  EXPECT_TRUE(is_loaded(own_group));
  for (const auto& path : unsafe) {
    EXPECT_TRUE(log.contains("warning " + path.string() + " has unsafe permissions, skip\n"))
        << path << "\n"
        << log.text();
    EXPECT_FALSE(is_loaded(path)) << path;
  }

  // A folder that others may write into is not searched at all.
  testing::ScratchDir other;
  const fs::path open_folder = other.path() / "overlay";
  fs::create_directories(open_folder);
  const fs::path inside = place(open_folder, TOLVANE_TEST_OVERLAY_GOOD, kPrefix + "demo_rel.so");
  fs::permissions(open_folder, fs::perms::others_write, fs::perm_options::add);
  testing::CapturingLogger open_log;
  PluginFactories open_registry(open_log.get());
  open_registry.load_from(open_folder);
  EXPECT_EQ(open_log.text(), "warning " + open_folder.string() +
                                 " has unsafe permissions, skip\ninfo Loaded 0 overlay plugins\n");
  EXPECT_FALSE(is_loaded(inside));
  if (!root) GTEST_SKIP() << "not root: the copies owned by another user or group were not tried";
}

}  // namespace
}  // namespace tolvane

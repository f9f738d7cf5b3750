/*
 * Checks the platform helpers: the order in which environment variables choose the default share
 * directory, a sanity range for the available-memory reading, and the filter that lets only web
 * and mail links be opened.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "tolvane/common/platform.hpp"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

// Sets or unsets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  void set(const char* name, const std::optional<std::string>& value) {
    // Only the first value seen for a name is saved, so setting it again within a test still
    // restores the value it had before the test.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace

TEST(Platform, ShareDirectoryOrder) {
  EnvGuard env;
  // The order is TOLVANE_SHARE, then APPDATA, then an absolute XDG_DATA_HOME, then HOME; each
  // later variable is reached only once the earlier ones are unset or, for XDG_DATA_HOME,
  // relative.
  env.set("TOLVANE_SHARE", "relative/share/../x");
  env.set("APPDATA", "/appdata");
  env.set("XDG_DATA_HOME", "/xdg");
  env.set("HOME", "/home/someone");
  EXPECT_EQ(get_default_share_path(), fs::path("relative/share/../x"));  // used unchanged
  env.set("TOLVANE_SHARE", std::nullopt);
  EXPECT_EQ(get_default_share_path(), fs::path("/appdata/tolvane"));
  env.set("APPDATA", std::nullopt);
  EXPECT_EQ(get_default_share_path(), fs::path("/xdg/tolvane"));
  env.set("XDG_DATA_HOME", "not/absolute");
  EXPECT_EQ(get_default_share_path(), fs::path("/home/someone/.local/share/tolvane"));
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("HOME", "/home/someone/./a/..");
  EXPECT_EQ(get_default_share_path(), fs::path("/home/someone/.local/share/tolvane"));
  env.set("HOME", std::nullopt);
  // With none usable the lookup throws; a relative APPDATA is then joined to the working directory
  // and normalized, unlike TOLVANE_SHARE, which is returned unchanged.
  EXPECT_THROW(get_default_share_path(), std::runtime_error);
  env.set("APPDATA", "rel");
  EXPECT_EQ(get_default_share_path(), (fs::current_path() / "rel" / "tolvane").lexically_normal());
}

TEST(Platform, AvailableMemoryIsPlausible) {
  const double gb = get_available_memory_gb();
  EXPECT_GT(gb, 0.01);
  EXPECT_LT(gb, 1e5);
}

TEST(Platform, OnlyWebAndMailLinksOpen) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://example.org/a", true},
      {"HTTP://example.org", true},
      {"mailto:a@b.c", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"/bin/sh", false},
      {"-e foo", false},
      {"https://x\n--help", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(is_openable_link(url), ok) << url;
  EXPECT_FALSE(open_link("file:///etc/passwd"));
}

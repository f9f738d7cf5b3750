/*
 * Exercises the settings load end to end: each test writes a settings file, or none, into the
 * fixture's temporary share folder, calls Config::create_instance, then checks Config::error_text,
 * the record from config_struct and what was written back. A first start writes the defaults and
 * the embedded fonts, and later starts resolve paths. Values out of range are corrected, reported
 * and written back, while malformed input abandons the load, keeps the defaults and leaves the
 * file untouched. Data directories, certificate paths and variable references are resolved per
 * backend, and the record's lifetime and snapshots are checked last.
 */
#include <unistd.h>

#include <functional>
#include <iostream>
#include <limits>

#include <spdlog/spdlog.h>

#include "common/settings/config_test_support.hpp"
#include "tolvane/common/settings/embedded_fonts.hpp"
#include "tolvane/common/settings/local_backend_removal.hpp"

using namespace tolvane;
using namespace tolvane_test;

namespace {

// Fonts installed on the system; the written fonts are compared with these files byte for byte, so
// the tests need them present.
const fs::path kCousineDir = "/usr/share/fonts/truetype/croscore";
const fs::path kFontAwesomeDir =
    fs::path(TOLVANE_SOURCE_DIR) / "node_modules/@fortawesome/fontawesome-free/webfonts";

// A minimal enabled HTTP backend with SSL off; cases change one field and push it into
// server.http_backends, and the load turns host and port into the address example.org:8080.
YAML::Node http_entry() {
  return YAML::Load(
      "{enable: true, port: 8080, host: example.org, ssl: {enable: false, cacert: '', cert: '', "
      "key: ''}}");
}

// Shared by two cases, so the second can check that the language line comes after this one.
const std::string kTimeDirectionMinusOne =
    "* client.portal.time_direction -1 is not valid. Please edit your config to use available "
    "time_direction:\n"
    "    0 = Vertical, Time Ascending, Freq Ascending \n"
    "    1 = Horizontal, Time Ascending, Freq Ascending\n"
    "    2 = Vertical, Time Descending, Freq Ascending \n"
    "    3 = Horizontal, Time Descending, Freq Ascending\n"
    "    4 = Vertical, Time Ascending, Freq Descending \n"
    "    5 = Horizontal, Time Ascending, Freq Descending\n"
    "    6 = Vertical, Time Descending, Freq Descending \n"
    "    7 = Horizontal, Time Descending, Freq Descending\n"
    "  Defaulting to 0\n";

// Only index 0 = default is listed because the default tree holds that single backend; an empty
// list still names it, as the empty-list cases show.
std::string backend_index_line(const std::string& index) {
  return "* server.current_local_backend " + index +
         " is not valid. Please edit your config to use available local_backends:\n"
         "    0 = default\n  Defaulting to 0 = default\n";
}

struct ProblemCase {
  // Exactly one of edit and raw_text is set; the loop tests raw_text first.
  const char* name;
  std::function<void(YAML::Node&)> edit;  // applied to the default file's tree
  const char* raw_text;                   // or this text as the whole file
  std::string expected;
  bool abandoned;  // defaults stay current and the file is untouched
};

}  // namespace

// The fixture supplies the scratch root_, the share folder share_ and settings_path(), and the
// tests reach Config only through its static members.
class ConfigLoad : public TempShare {};

// --- First, second and third start ---

TEST_F(ConfigLoad, FirstStartWritesDefaultsAndFonts) {
  // No settings file exists yet, so the load writes the defaults and the fonts and reports
  // nothing.
  Config::create_instance();
  EXPECT_EQ(Config::error_text, "");
  EXPECT_TRUE(fs::is_regular_file(settings_path()));
  EXPECT_EQ(Config::share_path(), share_);
  const auto record = Config::config_struct();
  ASSERT_EQ(record->local_backends.size(), 1u);
  EXPECT_EQ(record->local_backends[0].name, "default");
  // The default backend keeps its data in engine_data under the share folder.
  EXPECT_EQ(record->local_backends[0].data_directory, (share_ / "engine_data").string());
  EXPECT_TRUE(record->http_backends.empty());
  EXPECT_EQ(record->font, "Cousine-Regular.ttf");

  const std::pair<const char*, fs::path> sources[] = {
      {"Cousine-Regular.ttf", kCousineDir / "Cousine-Regular.ttf"},
      {"Cousine-Bold.ttf", kCousineDir / "Cousine-Bold.ttf"},
      {"fa-solid-900.ttf", kFontAwesomeDir / "fa-solid-900.ttf"},
      {"fa-brands-400.ttf", kFontAwesomeDir / "fa-brands-400.ttf"},
      {"fa-regular-400.ttf", kFontAwesomeDir / "fa-regular-400.ttf"}};
  for (const auto& [name, source] : sources) {
    const std::string written = read_file(share_ / name);
    EXPECT_FALSE(written.empty()) << name;
    // Compared with == rather than EXPECT_EQ so a mismatch prints the names instead of the whole
    // binary contents.
    EXPECT_TRUE(written == read_file(source)) << name << " differs from " << source;
  }
  // Only the settings file and the five fonts; no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(share_), fs::directory_iterator()), 6);
}

TEST_F(ConfigLoad, SecondStartResolvesPathsAndThirdStartIsStable) {
  // After the first call the record still holds the bare font name; the second call reads the file
  // back, writes absolute share and font paths and creates engine_data.
  Config::create_instance();
  Config::create_instance();
  EXPECT_EQ(Config::error_text, "");
  EXPECT_TRUE(fs::is_directory(share_ / "engine_data"));
  const YAML::Node file = YAML::LoadFile(settings_path().string());
  EXPECT_EQ(file["share_path"].as<std::string>(), share_.string());
  EXPECT_EQ(file["imgui"]["font"].as<std::string>(), (share_ / "Cousine-Regular.ttf").string());
  EXPECT_EQ(file["imgui"]["font_bold"].as<std::string>(), (share_ / "Cousine-Bold.ttf").string());
  EXPECT_TRUE(file["server"]["local_backends"][0]["enable"].as<bool>());
  EXPECT_TRUE(file["server"]["http_backends"].IsSequence());
  EXPECT_TRUE(Config::config_struct()->local_backends[0].enable);

  const std::string second = read_file(settings_path());
  // A third load must write the same bytes, so resolving an already resolved file changes nothing.
  Config::create_instance();
  EXPECT_EQ(Config::error_text, "");
  EXPECT_EQ(read_file(settings_path()), second);
}

TEST_F(ConfigLoad, KeysOfTheFileInOrder) {
  Config::create_instance();
  const YAML::Node file = YAML::LoadFile(settings_path().string());
  std::vector<std::string> keys;
  // Recurses into maps only; a sequence such as local_backends counts as one key, and its entries
  // are checked separately below.
  std::function<void(const YAML::Node&, const std::string&)> walk = [&](const YAML::Node& node,
                                                                        const std::string& prefix) {
    for (const auto& item : node) {
      const std::string path = prefix + item.first.as<std::string>();
      if (item.second.IsMap()) walk(item.second, path + ".");
      else keys.push_back(path);
    }
  };
  walk(file, "");
  // The written file keeps this order, so any change in key order shows up here.
  const std::vector<std::string> expected = {"language",
                                             "loglevel",
                                             "imgui.enable_viewports",
                                             "imgui.enable_dark_mode",
                                             "imgui.font",
                                             "imgui.font_bold",
                                             "imgui.font_size",
                                             "share_path",
                                             "client.imgui.display_size.width",
                                             "client.imgui.display_size.height",
                                             "client.portal.colormap",
                                             "client.portal.default_size.width",
                                             "client.portal.default_size.height",
                                             "client.portal.time_direction",
                                             "client.portal.audible_range.min",
                                             "client.portal.audible_range.max",
                                             "server.imgui.display_size.width",
                                             "server.imgui.display_size.height",
                                             "server.engine.memory_limit_method",
                                             "server.engine.memory_limit",
                                             "server.engine.iq_default",
                                             "server.engine.min_disk_space_GB",
                                             "server.tolvane_public.local",
                                             "server.current_local_backend",
                                             "server.local_backends",
                                             "server.http_backends"};
  EXPECT_EQ(keys, expected);
  const YAML::Node entry = file["server"]["local_backends"][0];
  std::vector<std::string> entry_keys;
  for (const auto& item : entry) entry_keys.push_back(item.first.as<std::string>());
  EXPECT_EQ(entry_keys, (std::vector<std::string>{"authentication", "data_directory", "name",
                                                  "enable", "check_data_hash"}));
}

TEST_F(ConfigLoad, RelativeShareDirectoryIsMadeAbsolute) {
  // The working directory is process-wide, so it is restored right after the loads and before any
  // assertion could end the test.
  fs::create_directories(root_);
  const fs::path saved = fs::current_path();
  fs::current_path(root_);
  {
    // The variable is unset again at the end of this block; two loads are needed, the second
    // resolving rel/./share against root_ to root_/rel/share.
    ScopedEnv relative("TOLVANE_SHARE", "rel/./share");
    Config::create_instance();
    Config::create_instance();
  }
  fs::current_path(saved);
  EXPECT_EQ(Config::error_text, "");
  EXPECT_EQ(Config::share_path(), root_ / "rel/share");
  EXPECT_EQ(Config::config_struct()->share_path, (root_ / "rel/share").string());
  EXPECT_TRUE(fs::is_directory(root_ / "rel/share/engine_data"));
}

// --- Problem texts, byte for byte ---

TEST_F(ConfigLoad, ProblemTexts) {
  const std::vector<ProblemCase> cases = {
      {"empty file", nullptr, "",
       "* .language is missing\n* .loglevel is missing\n* .imgui is missing\n"
       "* .share_path is missing\n* .client is missing\n* .server is missing\n",
       true},
      {"scalar root", nullptr, "5\n", "* . must be a map\n", true},
      {"imgui scalar", [](YAML::Node& t) { t["imgui"] = 5; }, nullptr, "* .imgui must be a map\n",
       true},
      {"colormap 21.5", [](YAML::Node& t) { t["client"]["portal"]["colormap"] = "21.5"; }, nullptr,
       "* .client.portal.colormap is not type int\n", true},
      {"authentication.method missing",
       [](YAML::Node& t) { t["server"]["local_backends"][0]["authentication"].remove("method"); },
       nullptr, "* .server.local_backends.authentication.method is missing\n", true},
      {"timeout_ms abc",
       [](YAML::Node& t) {
         YAML::Node entry = http_entry();
         // timeout_ms is read as a long and a non-number fails the type check; the next case shows
         // 3000000000, past 32 bits, failing the same way.
         entry["timeout_ms"] = "abc";
         t["server"]["http_backends"].push_back(entry);
       },
       nullptr, "* .server.http_backends.timeout_ms is not type long\n", true},
      {"timeout_ms beyond 32 bits",
       [](YAML::Node& t) {
         YAML::Node entry = http_entry();
         entry["timeout_ms"] = "3000000000";
         t["server"]["http_backends"].push_back(entry);
       },
       nullptr, "* .server.http_backends.timeout_ms is not type long\n", true},
      {"local_backends as a map",
       [](YAML::Node& t) { t["server"]["local_backends"] = YAML::Node(YAML::NodeType::Map); },
       nullptr, "* .server.local_backends must be a sequence\n", true},
      {"scalar list elements",
       [](YAML::Node& t) {
         // Each bad element gets its own line, so two scalar HTTP entries give two identical
         // lines.
         t["server"]["local_backends"].push_back("oops");
         t["server"]["http_backends"].push_back(1);
         t["server"]["http_backends"].push_back(2);
       },
       nullptr,
       "* .server.local_backends must be a map\n* .server.http_backends must be a map\n"
       "* .server.http_backends must be a map\n",
       true},
      {"time_direction -1", [](YAML::Node& t) { t["client"]["portal"]["time_direction"] = -1; },
       nullptr, kTimeDirectionMinusOne, false},
      {"audible range 3/800",
       [](YAML::Node& t) {
         // Corrections chain: min 3 is first raised to 5, then 5/800 fails the spread test and
         // both ends fall back to 20 and 10000.
         t["client"]["portal"]["audible_range"]["min"] = 3;
         t["client"]["portal"]["audible_range"]["max"] = 800;
       },
       nullptr,
       "* client.portal.audible_range.min 3 is not valid. Please edit your config to use a value "
       "greater than 5\n  Defaulting to 5\n"
       "* client.portal.audible_range.min/max 5/800 is not valid. Please edit your config to "
       "ensure max - min > 1000\n  Defaulting to 20, 10000\n",
       false},
      {"memory method 7",
       [](YAML::Node& t) {
         // With an invalid method the limit of 500 is not range-checked at all, as
         // CorrectionsAreWrittenBackAndBackendsStayEnabled also shows.
         t["server"]["engine"]["memory_limit_method"] = 7;
         t["server"]["engine"]["memory_limit"] = 500;
       },
       nullptr,
       "* server.engine.memory_limit_method 7 is not valid. Please edit your config to use "
       "available memory_limit_method:\n    0 = percent used\n    1 = percent free\n"
       "    2 = GB used\n    3 = GB free\n  Defaulting to 0\n",
       false},
      {"memory limit 85 under method 0",
       [](YAML::Node& t) { t["server"]["engine"]["memory_limit"] = 85; }, nullptr,
       "* server.engine.memory_limit 85 is not valid. Please edit your config to use a value "
       "between 10 and 80\n  Defaulting to 80\n",
       false},
      {"memory limit 0.5 under method 2",
       [](YAML::Node& t) {
         // Method 2 counts gigabytes, so 0.5 fails and is raised to 1.
         t["server"]["engine"]["memory_limit_method"] = 2;
         t["server"]["engine"]["memory_limit"] = 0.5;
       },
       nullptr,
       "* server.engine.memory_limit 0.5 is not valid. Please edit your config to use a value "
       "greater than 1\n  Defaulting to 1\n",
       false},
      {"min disk space 0.5",
       [](YAML::Node& t) { t["server"]["engine"]["min_disk_space_GB"] = 0.5; }, nullptr,
       "* server.engine.min_disk_space_GB 0.5 is not valid. Please edit your config to use a "
       "value greater than 1\n  Defaulting to 1\n",
       false},
      {"loglevel 3", [](YAML::Node& t) { t["loglevel"] = 3; }, nullptr,
       "* Loglevel 3 not supported.\n  Please edit your config to use available loglevel:\n"
       "    2 = info\n  Defaulting to 2 = info\n",
       false},
      {"backend index out of range",
       [](YAML::Node& t) { t["server"]["current_local_backend"] = 3; }, nullptr,
       backend_index_line("3"), false},
      {"empty backend list",
       [](YAML::Node& t) { t["server"]["local_backends"] = YAML::Node(YAML::NodeType::Sequence); },
       nullptr, backend_index_line("0"), false},
      {"negative index and empty backend list",
       [](YAML::Node& t) {
         // Two lines: first for -2, then, because the list is empty, for the fallback index 0
         // itself.
         t["server"]["local_backends"] = YAML::Node(YAML::NodeType::Sequence);
         t["server"]["current_local_backend"] = -2;
       },
       nullptr, backend_index_line("-2") + backend_index_line("0"), false},
      // Non-finite reals pass every < and > test: each is replaced by the record's default
      // before the range checks run.
      {"non-finite reals",
       [](YAML::Node& t) {
         // The first three are set as doubles and the last two as text; all read back as
         // non-finite values, and the messages print them as nan, inf and -inf.
         t["imgui"]["font_size"] = std::numeric_limits<double>::quiet_NaN();
         t["client"]["portal"]["audible_range"]["min"] = std::numeric_limits<double>::infinity();
         t["client"]["portal"]["audible_range"]["max"] = -std::numeric_limits<double>::infinity();
         t["server"]["engine"]["memory_limit"] = ".nan";
         t["server"]["engine"]["min_disk_space_GB"] = ".NaN";
       },
       nullptr,
       "* imgui.font_size nan is not valid. Please edit your config to use a finite number\n"
       "  Defaulting to 13\n"
       "* client.portal.audible_range.min inf is not valid. Please edit your config to use a "
       "finite number\n  Defaulting to 20\n"
       "* client.portal.audible_range.max -inf is not valid. Please edit your config to use a "
       "finite number\n  Defaulting to 10000\n"
       "* server.engine.memory_limit nan is not valid. Please edit your config to use a finite "
       "number\n  Defaulting to 80\n"
       "* server.engine.min_disk_space_GB nan is not valid. Please edit your config to use a "
       "finite number\n  Defaulting to 5\n",
       false},
      {"font and window sizes no window can have",
       [](YAML::Node& t) {
         // Each value is far outside its range and is replaced by its default, with one line each.
         t["imgui"]["font_size"] = 0;
         t["client"]["imgui"]["display_size"]["width"] = -5;
         t["server"]["imgui"]["display_size"]["height"] = 100000;
       },
       nullptr,
       "* imgui.font_size 0 is not valid. Please edit your config to use a value between 6 and "
       "72\n  Defaulting to 13\n"
       "* client.imgui.display_size.width -5 is not valid. Please edit your config to use a value "
       "between 100 and 16384\n  Defaulting to 1200\n"
       "* server.imgui.display_size.height 100000 is not valid. Please edit your config to use a "
       "value between 100 and 16384\n  Defaulting to 800\n",
       false},
      {"language is checked after the ranges",
       [](YAML::Node& t) {
         // The language line comes after the time_direction one, although language is the first
         // key of the file.
         t["language"] = 1;
         t["client"]["portal"]["time_direction"] = -1;
       },
       nullptr,
       kTimeDirectionMinusOne +
           "* Language 1 not supported.\n  Please edit your config to use available language:\n"
           "    0 = English\n  Defaulting to 0 = English\n",
       false},
  };
  // Every case starts from nothing: the instance is destroyed and the share folder removed, so no
  // state carries over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config::destroy_instance();
    fs::remove_all(share_);
    // Raw text is written as the whole file, after remaking the folder removed above.
    if (c.raw_text) {
      fs::create_directories(share_);
      write_file(settings_path(), c.raw_text);
    } else {
      YAML::Node tree = default_tree();
      c.edit(tree);
      write_tree(tree);
    }
    // Kept to tell an abandoned load, which leaves these bytes, from a corrected one, which
    // rewrites them.
    const std::string before = read_file(settings_path());
    ASSERT_NO_THROW(Config::create_instance());
    EXPECT_EQ(Config::error_text, c.expected);
    if (c.abandoned) {
      EXPECT_EQ(read_file(settings_path()), before);
      // An abandoned load leaves the record at the defaults: one backend and the bare default font
      // name.
      EXPECT_EQ(Config::config_struct()->local_backends.size(), 1u);
      EXPECT_EQ(Config::config_struct()->font, "Cousine-Regular.ttf");  // the defaults
    } else {
      EXPECT_NE(read_file(settings_path()), before);
    }
  }
}

TEST_F(ConfigLoad, CorrectionsAreWrittenBackAndBackendsStayEnabled) {
  YAML::Node tree = default_tree();
  tree["client"]["portal"]["audible_range"]["min"] = 3;
  tree["client"]["portal"]["audible_range"]["max"] = 800;
  tree["server"]["engine"]["memory_limit_method"] = 7;
  tree["server"]["engine"]["memory_limit"] = 500;
  write_tree(tree);
  Config::create_instance();
  const auto record = Config::config_struct();
  EXPECT_EQ(record->audible_min, 20.0f);
  EXPECT_EQ(record->audible_max, 10000.0f);
  EXPECT_EQ(record->memory_limit_method, 0);
  EXPECT_EQ(record->memory_limit, 500.0f);  // an invalid method leaves the limit untested
  // The rewrite after corrections keeps the backend enabled, both in the record and in the file.
  EXPECT_TRUE(record->local_backends[0].enable);
  const YAML::Node file = YAML::LoadFile(settings_path().string());
  EXPECT_EQ(file["client"]["portal"]["audible_range"]["min"].as<float>(), 20.0f);
  EXPECT_EQ(file["client"]["portal"]["audible_range"]["max"].as<float>(), 10000.0f);
  EXPECT_TRUE(file["server"]["local_backends"][0]["enable"].as<bool>());
}

TEST_F(ConfigLoad, BoundaryValuesPass) {
  YAML::Node tree = default_tree();
  // Every value sits at the edge of its range and passes: min 5, a spread of exactly 1000,
  // direction 7, font size 6, sizes 100 and 16384, and 1 GB of disk.
  tree["client"]["portal"]["audible_range"]["min"] = 5;
  tree["client"]["portal"]["audible_range"]["max"] = 1005;
  tree["client"]["portal"]["time_direction"] = 7;
  // Under method 1 the limit 90 passes, although method 0 allows only 10 to 80, so the range
  // depends on the method.
  tree["server"]["engine"]["memory_limit_method"] = 1;
  tree["server"]["engine"]["memory_limit"] = 90;
  tree["server"]["engine"]["min_disk_space_GB"] = 1;
  tree["imgui"]["font_size"] = 6;
  tree["client"]["imgui"]["display_size"]["width"] = 100;
  tree["server"]["imgui"]["display_size"]["height"] = 16384;
  write_tree(tree);
  Config::create_instance();
  EXPECT_EQ(Config::error_text, "");
  // The upper end of the audible range passes too.
  tree["client"]["portal"]["audible_range"]["min"] = 19000;
  tree["client"]["portal"]["audible_range"]["max"] = 20000;
  write_tree(tree);
  Config::create_instance();
  EXPECT_EQ(Config::error_text, "");
}

// --- Path checks within the load ---

TEST_F(ConfigLoad, UnusableInputLeavesFileAndDefaults) {
  const std::vector<std::pair<const char*, std::function<void(YAML::Node&)>>> cases = {
      {"unparsable", nullptr},
      {"missing share_path", [](YAML::Node& t) { t["share_path"] = "/nonexistent/tolvane"; }},
      {"share_path is a file", [](YAML::Node& t) { t["share_path"] = t["imgui"]["font"]; }},
  };
  for (const auto& [name, edit] : cases) {
    SCOPED_TRACE(name);
    Config::destroy_instance();
    fs::remove_all(share_);
    YAML::Node tree = default_tree();
    // With no edit, the case writes text that does not parse as YAML.
    if (edit) {
      edit(tree);
      write_tree(tree);
    } else {
      write_file(settings_path(), "language: [unclosed\n");
    }
    const std::string before = read_file(settings_path());
    ASSERT_NO_THROW(Config::create_instance());
    EXPECT_FALSE(Config::error_text.empty());
    EXPECT_EQ(Config::error_text.back(), '\n');
    EXPECT_EQ(read_file(settings_path()), before);
    // The record's share path is still the fixture's share folder, not the configured one.
    EXPECT_EQ(Config::config_struct()->share_path, share_.string());
  }
  // The loop only checks for some text ending in a newline; this repeats one case to check its
  // exact line.
  Config::destroy_instance();
  fs::remove_all(share_);
  YAML::Node tree = default_tree();
  tree["share_path"] = "/nonexistent/tolvane";
  write_tree(tree);
  Config::create_instance();
  EXPECT_EQ(Config::error_text, "* share_path /nonexistent/tolvane doesn't exist\n");
}

TEST_F(ConfigLoad, SettingsPathThatIsADirectory) {
  // A folder stands where the settings file goes: the load uses the defaults, reports nothing and
  // leaves the folder in place.
  fs::create_directories(settings_path());
  ASSERT_NO_THROW(Config::create_instance());
  EXPECT_EQ(Config::error_text, "");
  EXPECT_TRUE(fs::is_directory(settings_path()));
  EXPECT_EQ(Config::config_struct()->local_backends.size(), 1u);
  // The failed write leaves no temporary file behind.
  for (const auto& entry : fs::directory_iterator(share_)) {
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

TEST_F(ConfigLoad, ConfiguredShareDirectoryGetsFontsAndCustomFontMustExist) {
  const fs::path other = root_ / "other share";
  fs::create_directories(other);
  YAML::Node tree = default_tree();
  tree["share_path"] = other.string();
  // A bare font name is looked up under the configured share folder; Custom.ttf is not there, so
  // the load is abandoned.
  tree["imgui"]["font"] = "Custom.ttf";
  write_tree(tree);
  const std::string before = read_file(settings_path());
  Config::create_instance();
  EXPECT_EQ(Config::error_text,
            "* imgui.font " + (other / "Custom.ttf").string() + " doesn't exist\n");
  EXPECT_EQ(Config::share_path(), other);
  // The embedded fonts are still written into the configured folder although the load is
  // abandoned.
  EXPECT_TRUE(fs::exists(other / "Cousine-Regular.ttf"));
  EXPECT_TRUE(fs::exists(other / "fa-solid-900.ttf"));
  EXPECT_FALSE(fs::exists(other / "Custom.ttf"));  // never written under a configured name
  EXPECT_EQ(read_file(settings_path()), before);

  // A font named by an absolute path that exists is used unchanged, and not overwritten.
  const fs::path custom = root_ / "Mine.ttf";
  // Content is not checked: an existing file at an absolute path is enough.
  write_file(custom, "not really a font");
  tree["imgui"]["font"] = custom.string();
  write_tree(tree);
  Config::create_instance();
  EXPECT_EQ(Config::error_text, "");
  EXPECT_EQ(Config::config_struct()->font, custom.string());
  EXPECT_EQ(Config::config_struct()->share_path, other.string());
  EXPECT_EQ(read_file(custom), "not really a font");
}

TEST_F(ConfigLoad, LocalBackendDirectories) {
  const fs::path plain_file = root_ / "plain";
  fs::create_directories(root_);
  write_file(plain_file, "x");
  ScopedEnv env("TOLVANE_TEST_DATA", (root_ / "from env").string());
  YAML::Node tree = default_tree();
  YAML::Node backends = tree["server"]["local_backends"];
  // Set before the clones are made, so every added entry also starts disabled and each enabled
  // result below shows a re-enabling.
  backends[0]["enable"] = false;  // usable directory: enabled again
  // Nodes share their data, so Clone is needed for a separate copy; backends itself still refers
  // to the tree's sequence, so push_back changes the tree.
  YAML::Node relative = YAML::Clone(backends[0]);
  relative["name"] = "relative";
  relative["data_directory"] = "rel/data";
  backends.push_back(relative);
  YAML::Node from_env = YAML::Clone(backends[0]);
  from_env["name"] = "env";
  // The reference names an environment variable, expanded when the load resolves the path;
  // ScopedEnv sets it for this test.
  from_env["data_directory"] = "${TOLVANE_TEST_DATA}/d";
  backends.push_back(from_env);
  YAML::Node not_dir = YAML::Clone(backends[0]);
  not_dir["name"] = "file";
  not_dir["data_directory"] = plain_file.string();
  backends.push_back(not_dir);
  YAML::Node unresolved = YAML::Clone(backends[0]);
  unresolved["name"] = "unset";
  unresolved["data_directory"] = "${TOLVANE_TEST_UNSET_VARIABLE}/d";
  backends.push_back(unresolved);
  YAML::Node uncreatable = YAML::Clone(backends[0]);
  uncreatable["name"] = "below a file";
  // A folder below a plain file can never be created, so this backend is disabled without a line.
  uncreatable["data_directory"] = (plain_file / "sub").string();
  backends.push_back(uncreatable);
  tree["client"]["portal"]["time_direction"] = 9;  // an earlier correction must not disable them
  write_tree(tree);

  Config::create_instance();
  const std::string time_line_start = "* client.portal.time_direction 9 is not valid.";
  // rfind from position 0 matches only at the start, so the correction line must come first.
  EXPECT_EQ(Config::error_text.rfind(time_line_start, 0), 0u) << Config::error_text;
  // The lines of the backends follow the correction; the one that cannot be created and the one
  // that is a file are quiet: they disable only their backend.
  const size_t backend_lines = Config::error_text.find("* Unable to resolve");
  ASSERT_NE(backend_lines, std::string::npos);
  EXPECT_EQ(Config::error_text.find("is not a directory"), std::string::npos) << Config::error_text;
  EXPECT_EQ(Config::error_text.substr(backend_lines),
            "* Unable to resolve ${TOLVANE_TEST_UNSET_VARIABLE}/d. TOLVANE_TEST_UNSET_VARIABLE "
            "not found in environment variables.\n");
  const auto record = Config::config_struct();
  // The order follows the file: default, relative, env, file, unset, below a file.
  ASSERT_EQ(record->local_backends.size(), 6u);
  EXPECT_TRUE(record->local_backends[0].enable);
  EXPECT_TRUE(record->local_backends[1].enable);
  // A relative data directory is resolved under the share folder and created there.
  EXPECT_EQ(record->local_backends[1].data_directory, (share_ / "rel/data").string());
  EXPECT_TRUE(fs::is_directory(share_ / "rel/data"));
  EXPECT_TRUE(record->local_backends[2].enable);
  EXPECT_EQ(record->local_backends[2].data_directory, (root_ / "from env" / "d").string());
  EXPECT_FALSE(record->local_backends[3].enable);
  EXPECT_FALSE(record->local_backends[4].enable);
  EXPECT_FALSE(record->local_backends[5].enable);
  // An unresolvable reference is kept as written, so the user's text is not lost.
  EXPECT_EQ(record->local_backends[4].data_directory, "${TOLVANE_TEST_UNSET_VARIABLE}/d");
  const YAML::Node file = YAML::LoadFile(settings_path().string());
  // The disabling is written back to the file as well.
  EXPECT_FALSE(file["server"]["local_backends"][3]["enable"].as<bool>());
  EXPECT_EQ(file["server"]["local_backends"][4]["data_directory"].as<std::string>(),
            "${TOLVANE_TEST_UNSET_VARIABLE}/d");
}

// Every state a data directory can be in disables only its own backend: the load throws nothing
// and adds no line (the other backends stay usable), and the table's status word and the removal
// popups' text say what is wrong; Remove takes the entry out of the settings and deletes nothing.
TEST_F(ConfigLoad, DataDirectoryStatesDisableOnlyTheirBackend) {
  // needs_non_root marks the state that root would not see, since root reads any folder.
  struct Case {
    const char* state;
    std::function<fs::path(const fs::path&)> make;  // makes the state under a scratch folder
    std::string status;
    std::string text;  // a part of the popups' text
    bool needs_non_root;
  };
  // A dead network mount refuses the status query as the link loop does (with EIO or ENOTCONN);
  // making one needs a mount, so the loop stands for it.
  const std::vector<Case> cases = {
      {"missing, its parent a file",
       [](const fs::path& dir) {
         write_file(dir / "unplugged", "x");
         return dir / "unplugged" / "data";
       },
       "Missing", "The data directory is gone", false},
      {"a file",
       [](const fs::path& dir) {
         write_file(dir / "data", "abc");
         return dir / "data";
       },
       "Not a folder", "The data directory is a file, not a folder.", false},
      {"a link loop",
       [](const fs::path& dir) {
         fs::create_directory_symlink(dir / "b", dir / "data");
         fs::create_directory_symlink(dir / "data", dir / "b");
         return dir / "data";
       },
       "Unreadable", std::make_error_code(std::errc::too_many_symbolic_link_levels).message(),
       false},
      {"unreadable",
       [](const fs::path& dir) {
         fs::create_directories(dir / "data" / "public");
         // The folder gets no permissions, so reading it fails for a non-root user.
         fs::permissions(dir / "data", fs::perms::none);
         return dir / "data";
       },
       "Unreadable", std::make_error_code(std::errc::permission_denied).message(), true},
  };
  const YAML::Node base = default_tree();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    if (c.needs_non_root && ::geteuid() == 0) {
      std::cout << "Row '" << c.state << "' left out: root reads every folder\n";
      continue;
    }
    // Each state gets its own folder, named after the case, so cases do not meet.
    const fs::path dir = root_ / "states" / c.state;
    fs::create_directories(dir);
    const fs::path data = c.make(dir);
    // Cloned so each case adds its bad entry to an unmodified copy of the default tree.
    YAML::Node tree = YAML::Clone(base);
    YAML::Node bad = YAML::Clone(tree["server"]["local_backends"][0]);
    bad["name"] = "bad";
    bad["data_directory"] = data.string();
    tree["server"]["local_backends"].push_back(bad);
    write_tree(tree);

    ASSERT_NO_THROW(Config::create_instance());
    EXPECT_EQ(Config::error_text, "");
    auto record = Config::config_struct();
    ASSERT_EQ(record->local_backends.size(), 2u);
    // The default backend stays enabled next to the bad one.
    EXPECT_TRUE(record->local_backends[0].enable);
    const LocalBackendConfig& entry = record->local_backends[1];
    EXPECT_FALSE(entry.enable);
    EXPECT_FALSE(local_files_reachable(entry));
    // Available and Missing are words the caller passes; the other states come back with their own
    // words.
    EXPECT_EQ(local_status_word(entry, "Available", "Missing"), c.status);
    const std::string text = local_unreachable_text(entry);
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    // No line of the popup is wider than a 1200-pixel window shows (the reason's own line holds
    // the path).
    size_t start = 0;
    // start moves past each newline found; when find returns npos, substr takes the last line
    // whole and the loop ends.
    for (size_t end = 0; end != std::string::npos; start = end + 1) {
      end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      // The line that holds the path may be longer, since the path's length is the user's.
      if (line.find(data.string()) == std::string::npos) {
        EXPECT_LE(line.size(), 90u) << line;
      }
    }

    LocalFileKinds kinds;
    // Beginning a removal must not throw even when the folder cannot be read.
    ASSERT_NO_THROW(begin_local_removal(*record, 1, kinds));
    // All four file kinds are asked for, yet nothing is deleted, since nothing under the folder
    // can be reached.
    const LocalRemovalResult removed =
        remove_local_backend(*record, 1, {true, true, true, true}, spdlog::default_logger());
    EXPECT_TRUE(removed.removed);
    EXPECT_EQ(removed.deleted, 0u);
    EXPECT_EQ(record->local_backends.size(), 1u);
    std::error_code ec;
    // Restores access so the scratch tree can be removed; the error_code overload keeps this from
    // throwing where data cannot be changed, as for the missing path and the loop.
    fs::permissions(data, fs::perms::owner_all, ec);
  }
}

TEST_F(ConfigLoad, ReferenceCycleFailsInsteadOfLooping) {
  // The variable's value refers to itself, so each expansion brings the reference back; the load
  // stops at a bounded depth and disables the backend.
  ScopedEnv a("TOLVANE_TEST_CYCLE", "${TOLVANE_TEST_CYCLE}x");
  YAML::Node tree = default_tree();
  tree["server"]["local_backends"][0]["data_directory"] = "${TOLVANE_TEST_CYCLE}";
  write_tree(tree);
  Config::create_instance();
  EXPECT_EQ(Config::error_text,
            "* Unable to resolve ${TOLVANE_TEST_CYCLE}. Too many nested references.\n");
  EXPECT_FALSE(Config::config_struct()->local_backends[0].enable);
}

TEST_F(ConfigLoad, CertificateFiles) {
  YAML::Node tree = default_tree();
  YAML::Node missing = http_entry();
  missing["ssl"]["enable"] = true;
  // A relative certificate path is resolved under the share folder; that no file is there yet is
  // not reported.
  missing["ssl"]["cacert"] = "certs/ca.pem";
  YAML::Node off = http_entry();  // ssl off: not looked at
  // With SSL off the path is neither resolved nor expanded, so the unset reference stays as
  // written.
  off["ssl"]["cacert"] = "${TOLVANE_TEST_UNSET_VARIABLE}";
  tree["server"]["http_backends"].push_back(missing);
  tree["server"]["http_backends"].push_back(off);
  write_tree(tree);
  Config::create_instance();
  EXPECT_EQ(Config::error_text, "");
  const auto record = Config::config_struct();
  ASSERT_EQ(record->http_backends.size(), 2u);
  EXPECT_EQ(record->http_backends[0].ssl.cacert, (share_ / "certs/ca.pem").string());
  EXPECT_EQ(record->http_backends[0].address, "example.org:8080");
  // Fields the entry leaves out take defaults: a 30000 ms timeout and hash checking on.
  EXPECT_EQ(record->http_backends[0].timeout_ms, 30000);
  EXPECT_TRUE(record->http_backends[0].check_data_hash);
  EXPECT_EQ(record->http_backends[1].ssl.cacert, "${TOLVANE_TEST_UNSET_VARIABLE}");

  // A certificate path that is a directory abandons the load.
  fs::create_directories(share_ / "certs/ca.pem");
  const std::string before = read_file(settings_path());
  // A folder now sits at the certificate path: the load is abandoned, so no HTTP backend is kept
  // and the file stays as it was.
  Config::create_instance();
  EXPECT_EQ(Config::error_text, "* server.http_backends.ssl.cacert " +
                                    (share_ / "certs/ca.pem").string() + " is not a file\n");
  EXPECT_TRUE(Config::config_struct()->http_backends.empty());
  EXPECT_EQ(read_file(settings_path()), before);
}

// --- Record access ---

TEST_F(ConfigLoad, RecordLifetimeAndSnapshots) {
  // Without an instance both accessors throw instead of handing out an empty record.
  Config::destroy_instance();
  try {
    Config::config_struct();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Config::config_struct is null");
  }
  EXPECT_THROW(Config::snapshot(), std::runtime_error);
  Config::create_instance();
  // config_struct hands out the live record, snapshot a copy that later edits do not reach.
  const auto live = Config::config_struct();
  const auto copy = Config::snapshot();
  {
    // Edits to the live record are made under edit_lock; write_instance may be called while it is
    // held and saves the edited value.
    auto lock = Config::edit_lock();
    live->font_size = 20.0f;
    Config::write_instance();  // allowed while holding the edit lock
  }
  EXPECT_EQ(copy->font_size, 13.0f);
  EXPECT_EQ(Config::snapshot()->font_size, 20.0f);
  EXPECT_EQ(YAML::LoadFile(settings_path().string())["imgui"]["font_size"].as<float>(), 20.0f);
  Config::destroy_instance();
  EXPECT_THROW(Config::config_struct(), std::runtime_error);
  EXPECT_EQ(live->font_size, 20.0f);  // holders keep the record alive
  Config::write_instance();           // without a record: logs only
}

TEST(ConfigFiles, FileExists) {
  // TOLVANE_SOURCE_DIR is a string literal, so the adjacent literals join into one path.
  EXPECT_TRUE(file_exists(TOLVANE_SOURCE_DIR "/CMakeLists.txt"));
  EXPECT_FALSE(file_exists(TOLVANE_SOURCE_DIR "/no such file"));
}

TEST_F(ConfigLoad, WriteEmbeddedFontsSkipsEqualFiles) {
  fs::create_directories(share_);
  write_embedded_fonts(share_);
  // The untouched font's write time shows that an equal file is not rewritten.
  const auto first = fs::last_write_time(share_ / "fa-brands-400.ttf");
  // A damaged file differs from its embedded bytes and is written again.
  write_file(share_ / "Cousine-Bold.ttf", "damaged");
  write_embedded_fonts(share_);
  EXPECT_EQ(fs::last_write_time(share_ / "fa-brands-400.ttf"), first);
  EXPECT_EQ(read_file(share_ / "Cousine-Bold.ttf"), read_file(kCousineDir / "Cousine-Bold.ttf"));
  ASSERT_EQ(embedded_fonts().size(), 5u);
  // The list holds five fonts, Cousine-Regular.ttf first and fa-regular-400.ttf last.
  EXPECT_EQ(embedded_fonts()[0].file_name, "Cousine-Regular.ttf");
  EXPECT_EQ(embedded_fonts()[4].file_name, "fa-regular-400.ttf");
}

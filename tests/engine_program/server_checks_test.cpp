// The Engine window's window-free parts: the usage text and its split, the start-up check of the
// server settings, the add dialog's checks, removal of a backend, the memory-limit ranges, the
// texts of About, and the Markdown link seam on a settings error text.
#include "tolvane/server/server_checks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_helpers.hpp"
#include "tolvane/common/settings/local_backend_removal.hpp"
#include "tolvane/common/ui/imgui_markdown.hpp"
#include "tolvane/common/ui/imgui_utils.hpp"
#include "tolvane/server/server_texts.hpp"

using namespace tolvane;
using tolvane::testing::CapturingLogger;
using tolvane::testing::ScratchDir;
namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Settings with no local backend, made with the share directory in `dir`.
ConfigStruct bare_settings(const ScratchDir& dir) {
  setenv("TOLVANE_SHARE", (dir.path() / "share").c_str(), 1);
  fs::create_directories(dir.path() / "share" / "engine_data");  // the default backend's
  ConfigStruct config;
  config.local_backends.clear();
  return config;
}

LocalBackendConfig backend(const std::string& name, const std::string& directory,
                           bool enable = true) {
  LocalBackendConfig b;
  b.name = name;
  b.data_directory = directory;
  b.enable = enable;
  return b;
}

}  // namespace

// --- Usage text ---

TEST(UsageText, BuiltInTextHasTheNineteenSectionsInOrder) {
  const std::vector<std::pair<int, std::string>> expected = {
      {1, "Quick Start"},
      {1, "Tolvane Engine"},
      {2, "ODA Targets"},
      {2, "Configuration"},
      {2, "Creating Collections"},
      {3, "Configuration Options"},
      {4, "Frequency Resolution"},
      {4, "Download Only"},
      {4, "Enable Raw Data processing"},
      {4, "Swap I/Q Input"},
      {4, "Invert Channel Order"},
      {4, "Limit Number of FFTs"},
      {4, "Force Clean"},
      {3, "System Info"},
      {3, "Status"},
      {4, "Abort"},
      {3, "Power Considerations"},
      {4, "for Windows"},
      {4, "for Ubuntu"},
  };
  CapturingLogger log;
  const YAML::Node sections = split_usage_text(usage_text(), *log.get());
  ASSERT_EQ(sections.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& [depth, title] = expected[i];
    EXPECT_EQ(sections[i]["heading"].as<std::string>(),
              std::string(2 * (depth - 1), ' ') + title + "##howto");
    EXPECT_FALSE(sections[i]["body"].as<std::string>().empty()) << title;
  }
  EXPECT_EQ(sections[6]["heading"].as<std::string>(), "      Frequency Resolution##howto");
  EXPECT_EQ(log.text(), "");

  // The text itself: every heading line is followed by an empty line, and no body holds a "#".
  const std::string text(usage_text());
  size_t headings = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = std::min(text.find('\n', pos), text.size());
    const std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line[0] == '#') {
      ++headings;
      EXPECT_EQ(text.substr(end, 2), "\n\n") << line;
    } else {
      EXPECT_EQ(line.find('#'), std::string::npos) << line;
    }
    pos = end + 1;
  }
  EXPECT_EQ(headings, 19u);
}

TEST(UsageText, SplitRules) {
  CapturingLogger log;
  // Leading blanks are skipped; the heading loses the one character after its "#"s and its
  // blanks; the body runs to the next "#".
  YAML::Node s = split_usage_text(" \n\t\r# One  \n\nbody one\n\n## Two\nbody two\n", *log.get());
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0]["heading"].as<std::string>(), "One##howto");
  EXPECT_EQ(s[0]["body"].as<std::string>(), "body one");
  EXPECT_EQ(s[1]["heading"].as<std::string>(), "  Two##howto");
  EXPECT_EQ(s[1]["body"].as<std::string>(), "body two");

  // A skipped level ends the split with an error; the sections before it stay.
  s = split_usage_text("# A\n\na\n\n### C\n\nc\n\n# D\n\nd\n", *log.get());
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["heading"].as<std::string>(), "A##howto");
  EXPECT_TRUE(log.contains("error Invalid usage info section depth: 3"));

  // A text that does not begin with "#" gives nothing; so does an empty one.
  EXPECT_EQ(split_usage_text("no heading\n# A\n", *log.get()).size(), 0u);
  EXPECT_EQ(split_usage_text("", *log.get()).size(), 0u);
}

// --- Start-up check of the server settings ---

TEST(ValidateServerConfig, ProblemsAndDirectories) {
  ScratchDir dir;
  CapturingLogger log;
  const fs::path data = dir.path() / "data";

  // The local-resources value.
  ConfigStruct config = bare_settings(dir);
  config.tolvane_public_local = "Maybe";
  EXPECT_EQ(validate_server_config(config, "", *log.get()),
            "server.local must be one of: require, allow, prevent\n");
  for (const char* good : {"require", "allow", "prevent"}) {
    config.tolvane_public_local = good;
    EXPECT_EQ(validate_server_config(config, "", *log.get()), "") << good;
  }

  // Names: exact repeats only, for the later index (disabled backends count too).
  config.local_backends = {backend("a", (data / "1").string(), false),
                           backend("a", (data / "2").string(), false),
                           backend("A", (data / "3").string(), false)};
  EXPECT_EQ(validate_server_config(config, "", *log.get()),
            "server.local_backends[1].name = a is not unique\n");

  // A regular file as data directory: one line, nothing made below it.
  write_file(dir.path() / "file", "x");
  config.local_backends = {backend("f", (dir.path() / "file").string())};
  EXPECT_EQ(validate_server_config(config, "", *log.get()),
            "server.local_backends[0].data_directory = " + (dir.path() / "file").string() +
                " is not a directory\n");
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "file"));

  // Below a regular file: the directory cannot be made; a line, no exception, and the next
  // backend is still checked (and its data directory made), but no sub-directory is made.
  const std::string below = (dir.path() / "file" / "sub").string();
  config.local_backends = {backend("b", below), backend("c", (data / "c").string())};
  const std::string errors = validate_server_config(config, "", *log.get());
  EXPECT_EQ(errors.rfind(
                "server.local_backends[0].data_directory = " + below + " cannot be created: ", 0),
            0u)
      << errors;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1);
  EXPECT_TRUE(fs::is_directory(data / "c"));
  EXPECT_FALSE(fs::exists(data / "c" / "downloads"));

  // A ${NAME} data directory is expanded; it and its three folders are made. Disabled ones are
  // left alone.
  setenv("TOLVANE_TEST_DATA_ROOT", data.c_str(), 1);
  config.local_backends = {backend("e", "${TOLVANE_TEST_DATA_ROOT}/nested/e"),
                           backend("off", (data / "off").string(), false)};
  EXPECT_EQ(validate_server_config(config, "", *log.get()), "");
  for (const char* sub : {"downloads", "public", "prep"}) {
    EXPECT_TRUE(fs::is_directory(data / "nested" / "e" / sub)) << sub;
  }
  EXPECT_FALSE(fs::exists(data / "off"));
  EXPECT_TRUE(log.contains("debug Creating data directory: " + (data / "nested/e").string()));
  EXPECT_TRUE(log.contains("debug Creating prep directory: "));

  // Settings with problems: copied as they are, nothing made. One character is no problem.
  config.local_backends = {backend("g", (data / "g").string())};
  EXPECT_EQ(validate_server_config(config, "* x is missing\n", *log.get()), "* x is missing\n");
  EXPECT_FALSE(fs::exists(data / "g"));
  EXPECT_EQ(validate_server_config(config, "*", *log.get()), "");
  EXPECT_TRUE(fs::is_directory(data / "g" / "public"));
}

// --- The add dialog ---

TEST(AddLocalBackend, ChecksInOrderAndAppendsAGoodEntry) {
  ScratchDir dir;
  ConfigStruct config = bare_settings(dir);
  config.local_backends = {backend("first", (dir.path() / "first").string(), false)};
  config.http_backends = {HttpBackendConfig(false, "Data.Example.org", 8080, "", true, 30000)};
  write_file(dir.path() / "regular", "x");
  fs::create_directories(dir.path() / "store");
  const std::string store = (dir.path() / "store").string();

  struct Case {
    std::string name, directory, message;
  };
  const std::vector<Case> cases = {
      {"", store, "Must specify a name"},
      {"TOLVANE PUBLIC", store, "Name is reserved"},
      {"tolvane public", "", "Name is reserved"},
      {"data.example.ORG", store, "Name is not unique"},       // an HTTP host
      {"data.example.org:8080", store, "Name is not unique"},  // an HTTP address
      {"FIRST", store, "Name is not unique"},                  // a local name
      {"new", "", "Must specify a directory"},
      {"new", (dir.path() / "missing").string(), "Directory doesn't exist"},
      {"new", (dir.path() / "regular").string(), "This isn't a directory"},
      {"New", store, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_new_local_backend(config, c.name, c.directory), c.message)
        << c.name << " " << c.directory;
  }

  config.current_local_backend = 0;
  append_local_backend(config, "New", store);
  ASSERT_EQ(config.local_backends.size(), 2u);
  const LocalBackendConfig& added = config.local_backends[1];
  EXPECT_EQ(added.name, "New");  // as typed
  EXPECT_EQ(added.data_directory, store);
  EXPECT_TRUE(added.enable);
  EXPECT_TRUE(added.check_data_hash);
  EXPECT_GT(added.available_bytes, 0u);  // populated
  EXPECT_EQ(config.current_local_backend, 0);
}

// --- Removal ---

TEST(DeleteLocalBackend, OnlyListedFilesGoAndTheActiveBackendStays) {
  ScratchDir dir;
  ConfigStruct config = bare_settings(dir);
  const fs::path data = dir.path() / "b0";
  write_file(data / "downloads" / "blc00_guppi_59000_00000_X_0001.0000.raw", "d");
  write_file(data / "public" / "0123456789abcdef0123456789abcdef.tdc", "p");
  write_file(data / "prep" / "0123456789abcdef0123456789abcdef.chk", "c");
  LocalBackendConfig b0("b0", data.string(), true);
  ASSERT_EQ(b0.download_files.size(), 1u);
  // Written after the scan: not in the lists, so it stays.
  write_file(data / "downloads" / "blc00_guppi_59000_00000_X_0002.0000.raw", "later");

  config.local_backends = {b0, backend("b1", "x", false), backend("b2", "y", false)};
  config.current_local_backend = 2;
  LocalFileKinds kinds;
  kinds.downloads = kinds.public_files = true;
  const LocalRemovalResult result =
      delete_local_backend_files(config.local_backends[0], kinds, spdlog::default_logger());
  EXPECT_EQ(result.deleted, 2u);
  EXPECT_EQ(result.kept, 0u);
  EXPECT_FALSE(fs::exists(data / "downloads" / "blc00_guppi_59000_00000_X_0001.0000.raw"));
  EXPECT_FALSE(fs::exists(data / "public" / "0123456789abcdef0123456789abcdef.tdc"));
  EXPECT_TRUE(fs::exists(data / "downloads" / "blc00_guppi_59000_00000_X_0002.0000.raw"));
  EXPECT_TRUE(fs::exists(data / "prep" / "0123456789abcdef0123456789abcdef.chk"));  // not ticked

  ASSERT_TRUE(erase_local_backend(config, 0));
  EXPECT_EQ(config.current_local_backend, 1);
  EXPECT_EQ(config.local_backends.at(1).name, "b2");

  // A disabled backend: nothing is deleted whatever is ticked.
  LocalBackendConfig off = b0;
  off.enable = false;
  kinds = {true, true, true, true};
  EXPECT_EQ(delete_local_backend_files(off, kinds, spdlog::default_logger()).deleted, 0u);
  EXPECT_TRUE(fs::exists(data / "prep" / "0123456789abcdef0123456789abcdef.chk"));
}

// --- Memory limit ---

TEST(MemoryLimit, RangeAndFormatByMethod) {
  struct Case {
    int method;
    float minimum, maximum;
    std::string format;
  };
  for (const Case& c : std::vector<Case>{{0, 10, 80, "%.1f %%"},
                                         {1, 20, 90, "%.1f %%"},
                                         {2, 1, 64, "%.1f GB"},
                                         {3, 1, 64, "%.1f GB"},
                                         {7, 0, 100, "%.1f %%"},
                                         {-1, 0, 100, "%.1f %%"}}) {
    const MemoryLimitRange r = memory_limit_range(c.method);
    EXPECT_EQ(r.minimum, c.minimum) << c.method;
    EXPECT_EQ(r.maximum, c.maximum) << c.method;
    EXPECT_EQ(r.format, c.format) << c.method;
  }
  char shown[32];
  std::snprintf(shown, sizeof shown, memory_limit_range(3).format, 8.0);
  EXPECT_STREQ(shown, "8.0 GB");
}

// --- Texts ---

TEST(EngineTexts, AboutSupportAndLicences) {
  EXPECT_EQ(about_header("Tolvane Engine"),
            "# Tolvane Engine\nVersion: 2.2.0\nDate: 2026-01-12\n\n");
  const std::string support = support_text();
  EXPECT_EQ(std::count(support.begin(), support.end(), ']'), 3);

  const std::string notices(open_source_text());
  for (const char* component : {"Dear ImGui", "GLFW", "stb",     "FreeType",      "yaml-cpp",
                                "spdlog",     "fmt",  "cxxopts", "nlohmann json", "FlatBuffers",
                                "OpenCV",     "FFTW", "libcurl", "OpenSSL",       "zlib",
                                "libuuid",    "MD4C", "BLAKE3",  "Cousine",       "Font Awesome"}) {
    EXPECT_NE(notices.find("\n- " + std::string(component)), std::string::npos) << component;
  }
  // One level-1 heading per licence, and nothing else at level 1.
  std::vector<std::string> headings;
  for (size_t pos = 0; (pos = notices.find("\n# ", pos)) != std::string::npos; ++pos) {
    headings.push_back(notices.substr(pos + 3, notices.find('\n', pos + 1) - pos - 3));
  }
  const std::vector<std::string> expected = {"MIT License",
                                             "zlib License",
                                             "Apache License 2.0",
                                             "BSD 3-Clause License",
                                             "FreeType Project License",
                                             "curl License",
                                             "GNU General Public License, version 2",
                                             "SIL Open Font License 1.1"};
  EXPECT_EQ(headings, expected);
  EXPECT_NE(agreement_text().find("Decline"), std::string_view::npos);
}

// --- Links in settings error texts ---

namespace {

class LinkRecorder : public MarkdownPainter {
 public:
  void begin_format(MarkdownFormatType, int) override {}
  void end_format(MarkdownFormatType, int) override {}
  void text(std::string_view, std::string_view link) override {
    if (!link.empty()) links.emplace_back(link);
  }
  void end_line() override {}
  void begin_item(std::string_view) override {}
  void end_item() override {}
  void separator() override {}
  std::vector<std::string> links;
};

// The limit only guards against a hang.
bool wait_for(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fs::exists(path);
}

}  // namespace

TEST(SettingsErrorLinks, AFileLinkOpensNothing) {
  ScratchDir dir;
  // A stand-in desktop opener that records what it is asked to open.
  const fs::path bin = dir.path() / "bin";
  const fs::path opened = dir.path() / "opened";
  // Each call leaves a mark once its line is written.
  const fs::path marks = dir.path() / "marks";
  write_file(bin / "xdg-open", "#!/bin/sh\necho \"$1\" >> '" + opened.string() + "'\necho >> '" +
                                   marks.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

  const std::string text = "# Config File Errors\n* server.name = [x](file:///etc/passwd)\n";
  LinkRecorder painter;
  ASSERT_TRUE(render_markdown(text, painter));
  ASSERT_EQ(painter.links, std::vector<std::string>{"file:///etc/passwd"});
  imgui_utils::markdown_link_callback({"x", painter.links[0]});
  // The control: a web link does reach the opener, so the file link would have shown by now.
  imgui_utils::markdown_link_callback({"web", "https://example.org/help"});
  ASSERT_TRUE(wait_for(marks));
  std::ifstream in(opened);
  const std::string seen((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(seen, "https://example.org/help\n");
  setenv("PATH", old_path.c_str(), 1);
}

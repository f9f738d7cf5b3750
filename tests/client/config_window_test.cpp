// The Explorer's configuration window without a window of its own: its fixed lists, the
// audible-range sliders (ranges, and typed values clamped), the help text's sections, what one
// change writes and reloads, the HTTP and local backends tables' actions and popup texts, and the
// start-up run that a restart never waits for. Settings live in a temporary TOLVANE_SHARE.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>
#include <opencv2/imgproc.hpp>

#include "client/explorer_test_support.hpp"
#include "common/settings/config_test_support.hpp"
#include "common/ui/headless_imgui.hpp"
#include "support/collection_builder.hpp"
#include "support/fake_backend.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_helpers.hpp"
#include "tolvane/client/audio/playback_callbacks.hpp"
#include "tolvane/client/backends/aws_backend_client.hpp"
#include "tolvane/client/backends/local_authenticator.hpp"
#include "tolvane/client/backends/local_backend_client.hpp"
#include "tolvane/client/backends/tol_backend.hpp"
#include "tolvane/client/config_window.hpp"
#include "tolvane/client/explorer_texts.hpp"
#include "tolvane/client/serial_runs.hpp"
#include "tolvane/common/cloud/anon_aws_authenticator.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/hook_points.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/common/ui/help_windows.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CapturingLogger;
using testing::FakeBackend;
using testing::make_collection;

// --- Fixed lists and the help text ---

TEST(ConfigWindow, TimeDirectionLabelsAndColormaps) {
  // The arrows as bytes: left U+F060, right U+F061, up U+F062, down U+F063.
  const std::string left = "\xef\x81\xa0", right = "\xef\x81\xa1", up = "\xef\x81\xa2",
                    down = "\xef\x81\xa3";
  const std::array<std::string, 8> expected = {
      "1. Time " + down + ", Frequency " + right, "2. Time " + right + ", Frequency " + down,
      "3. Time " + up + ", Frequency " + right,   "4. Time " + left + ", Frequency " + down,
      "5. Time " + down + ", Frequency " + left,  "6. Time " + right + ", Frequency " + up,
      "7. Time " + up + ", Frequency " + left,    "8. Time " + left + ", Frequency " + up};
  EXPECT_EQ(config_window::time_direction_labels(), expected);

  // The names follow OpenCV's numbering, and every index is a colour map OpenCV applies.
  const auto& names = config_window::colormap_names;
  ASSERT_EQ(names.size(), 22u);
  EXPECT_STREQ(names[cv::COLORMAP_JET], "JET");
  EXPECT_STREQ(names[cv::COLORMAP_TWILIGHT_SHIFTED], "TWILIGHT_SHIFTED");
  EXPECT_STREQ(names[cv::COLORMAP_DEEPGREEN], "DEEPGREEN");
  EXPECT_EQ(ConfigStruct().colormap, cv::COLORMAP_DEEPGREEN);
  const cv::Mat grey(2, 2, CV_8UC1, cv::Scalar(100));
  for (int i = 0; i < static_cast<int>(names.size()); ++i) {
    cv::Mat out;
    EXPECT_NO_THROW(cv::applyColorMap(grey, out, i)) << names[static_cast<size_t>(i)];
    EXPECT_EQ(out.type(), CV_8UC3) << i;
  }
}

TEST(ConfigWindow, HelpTextSections) {
  const std::vector<std::pair<int, std::string>> expected = {{1, "Quick Start"},
                                                             {1, "Tolvane Explorer"},
                                                             {1, "Backends"},
                                                             {2, "Tolvane Public"},
                                                             {2, "Local"},
                                                             {2, "HTTP"},
                                                             {2, "List of Active Backends"},
                                                             {1, "Spectral Portals"},
                                                             {2, "Plots"},
                                                             {2, "Controls and Layers"},
                                                             {2, "Candidate Tags"},
                                                             {3, "Raw Data Processors"},
                                                             {4, "Natural Audio"},
                                                             {4, "No-op to File"}};
  CapturingLogger log;
  const YAML::Node sections = split_usage_text(explorer_usage_text(), *log.get());
  ASSERT_EQ(sections.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& [depth, title] = expected[i];
    EXPECT_EQ(sections[i]["heading"].as<std::string>(),
              std::string(2 * (depth - 1), ' ') + title + "##howto");
    // Only "Raw Data Processors" has no text of its own.
    EXPECT_EQ(sections[i]["body"].as<std::string>().empty(), title == "Raw Data Processors")
        << title;
  }
  EXPECT_EQ(log.text(), "");
  // No link to a place that does not exist yet.
  EXPECT_EQ(std::string(explorer_usage_text()).find("]("), std::string::npos);

  // A heading two levels deeper than the one before ends the split there.
  const YAML::Node cut =
      split_usage_text("# One\n\na\n\n## Two\n\nb\n\n#### Four\n\nc\n", *log.get());
  EXPECT_EQ(cut.size(), 2u);
  EXPECT_TRUE(log.contains("error Invalid usage info section depth: 4"));

  // The About texts: the header names the program; the notices list SDL2 and end with the
  // shared licence texts.
  EXPECT_EQ(about_header("Tolvane Explorer"),
            "# Tolvane Explorer\nVersion: 2.2.0\nDate: 2026-01-12\n\n");
  const std::string notices(explorer_open_source_text());
  EXPECT_NE(notices.find("\n- SDL2"), std::string::npos);
  EXPECT_NE(notices.find("\n# zlib License\n"), std::string::npos);
}

// --- The window's actions, over a temporary share directory ---

class ConfigWindowTest : public test::ExplorerSettings {
 protected:
  void SetUp() override {
    ExplorerSettings::SetUp();
    tol_backend_login_requested.store(false);
    startup_ = std::make_unique<ClientStartup>(log_.get(), ClientStartup::default_factories());
    dialog_ = std::make_unique<AddBackendDialog>(log_.get(), *startup_);
    ConfigWindow::Parts parts;
    parts.logger = log_.get();
    parts.config = config_;
    parts.startup = startup_.get();
    parts.portals = &portals_;
    parts.portals_mutex = &portals_mutex_;
    parts.add_backend = dialog_.get();
    parts.tone = &tone_;
    parts.device = &device_;
    parts.restart_init_backends = [this] { ++restarts_; };
    parts.write_settings = [this] {
      ++writes_;
      Config::write_instance();
    };
    window_ = std::make_unique<ConfigWindow>(std::move(parts));
  }
  void TearDown() override {
    window_.reset();
    portals_.clear();
    startup_.reset();
    tol_backend_login_requested.store(false);
    ExplorerSettings::TearDown();
  }

  LocalBackendConfig& add_local(const std::string& name, bool enable = true) {
    const fs::path dir = root_ / name;
    fs::create_directories(dir / "public");
    auto lock = Config::edit_lock();
    LocalBackendConfig entry;
    entry.name = name;
    entry.data_directory = dir.string();
    entry.enable = enable;
    config_->local_backends.push_back(entry);
    return config_->local_backends.back();
  }

  // A backend stored as the start-up run stores it, and a portal of collection `id` over it.
  std::shared_ptr<FakeBackend> add_backend(const std::string& name) {
    auto fake = FakeBackend::create({.name = name, .provider = Provider::HTTP});
    std::lock_guard lock(startup_->backends_mutex);
    startup_->backends[crypto::md5_hex(name)] = fake;
    return fake;
  }
  // A real portal of a collection `id` (60 s x 100 MHz) that `backend` lists and has loaded.
  std::shared_ptr<SpectralPortal> add_portal(const std::string& id,
                                             const std::shared_ptr<FakeBackend>& backend) {
    auto collection = make_collection(id);
    collection->metadata->bounds =
        tolvane_plugins::PortalBounds(100.0, 160.0, 1.0e9, 1.1e9, -10.0, 30.0);
    auto& listed = listings_[backend.get()];
    listed.push_back(collection);
    backend->set_listing(listed);
    backend->query_tdcs();
    backend->wait_for_query();
    EXPECT_TRUE(backend->load_collection(
        std::make_shared<CollectionROI>(id, tolvane_plugins::PortalBounds())));
    backend->wait_for_load();
    auto portal =
        std::make_shared<SpectralPortal>(backend->get_collection(id), backend, ImVec2(480, 400),
                                         ImVec2(480, 400), tolvane_plugins::PortalBounds());
    portals_[id] = portal;
    return portal;
  }

  // The settings file as the next start reads it.
  std::string settings_file() const {
    std::ifstream in(settings_path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  CapturingLogger log_;
  std::unique_ptr<ClientStartup> startup_;
  std::unique_ptr<AddBackendDialog> dialog_;
  std::map<FakeBackend*, std::vector<std::shared_ptr<TolCollection>>> listings_;
  PortalMap portals_;
  std::mutex portals_mutex_;
  audio::SineWaveform tone_;
  audio::AudioDevice device_;  // never opened here
  std::unique_ptr<ConfigWindow> window_;
  int restarts_ = 0;
  int writes_ = 0;
};

TEST_F(ConfigWindowTest, OneChangeWritesOnceAndReloadsEveryPortal) {
  auto backend = add_backend("host:80");
  auto a = add_portal("c1", backend);
  auto b = add_portal("c2", backend);

  // Choosing the current direction again is a change all the same: logged, written and reloaded
  // again (the colour map edited in between shows the second reload).
  for (int round = 0; round < 2; ++round) {
    bool changed = false;
    window_->select_time_direction(3, changed);
    window_->finish_changes(changed);
    for (const auto& portal : {a, b}) {
      EXPECT_EQ(portal->time_direction(), 3);
      EXPECT_EQ(portal->display_area()->colormap, config_->colormap);
    }
    config_->colormap = 5;
  }
  EXPECT_EQ(writes_, 2);
  const std::string text = log_.text();
  const auto first = text.find("info Time direction set to 3");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(text.find("info Time direction set to 3", first + 1), std::string::npos);
  EXPECT_NE(settings_file().find("time_direction: 3"), std::string::npos);

  // A frame without a change writes nothing.
  window_->finish_changes(false);
  EXPECT_EQ(writes_, 2);
}

// Draws `draw` in a bare ImGui frame; the first frame activates the slider `label` for typing
// (as a Ctrl+click does) and the second types `typed` into it.
template <typename Draw>
void type_into_slider(const char* label, const std::string& typed, Draw draw) {
  HeadlessImGui imgui;
  for (int frame = 0; frame < 3; ++frame) {
    imgui.begin();
    if (frame == 0) GImGui->NavActivateInputId = ImGui::GetID(label);
    if (frame == 1) {
      for (const char c : typed) ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(c));
    }
    draw();
    imgui.end();
  }
}

TEST_F(ConfigWindowTest, AudibleSliderRangesAndTypedValues) {
  struct RangeCase {
    float other;
    float low;
    float high;
  };
  // The minimum's range against the maximum; the maximum's against the minimum.
  for (const RangeCase& c : {RangeCase{3000, 5, 2000}, RangeCase{10000, 5, 9000},
                             RangeCase{1005, 5, 5}, RangeCase{800, 5, 5}}) {
    const auto r = config_window::audible_min_range(c.other);
    EXPECT_FLOAT_EQ(r.low, c.low) << c.other;
    EXPECT_FLOAT_EQ(r.high, c.high) << c.other;
  }
  for (const RangeCase& c :
       {RangeCase{200, 1200, 10000}, RangeCase{5, 1005, 10000}, RangeCase{9500, 10000, 10000}}) {
    const auto r = config_window::audible_max_range(c.other);
    EXPECT_FLOAT_EQ(r.low, c.low) << c.other;
    EXPECT_FLOAT_EQ(r.high, c.high) << c.other;
  }

  // Typed values are clamped to the range: 3 Hz to 5 Hz, a minimum above max - 1000 to it, a
  // maximum below min + 1000 to it.
  {
    auto lock = Config::edit_lock();
    config_->audible_min = 200.0f;
    config_->audible_max = 3000.0f;
  }
  const Strings& strings = *config_->strings;
  struct TypedCase {
    const std::string* label;
    std::string typed;
    float expected_min;
    float expected_max;
  };
  for (const TypedCase& c : {TypedCase{&strings.min_audible_label, "3", 5.0f, 3000.0f},
                             TypedCase{&strings.min_audible_label, "2500", 2000.0f, 3000.0f},
                             TypedCase{&strings.max_audible_label, "50000", 2000.0f, 10000.0f},
                             TypedCase{&strings.max_audible_label, "1100", 2000.0f, 3000.0f}}) {
    bool changed = false;
    type_into_slider(c.label->c_str(), c.typed, [&] { window_->show_audible_range(changed); });
    EXPECT_TRUE(changed) << c.typed;
    EXPECT_FLOAT_EQ(config_->audible_min, c.expected_min) << c.typed;
    EXPECT_FLOAT_EQ(config_->audible_max, c.expected_max) << c.typed;
    EXPECT_FLOAT_EQ(window_->audible_min_value(), c.expected_min) << c.typed;
  }
  EXPECT_TRUE(log_.contains("info Audible range min set to 5"));
  EXPECT_TRUE(log_.contains("info Audible range max set to 10000"));
}

TEST_F(ConfigWindowTest, FontSizeSetsTheGlobalScale) {
  bool open = true;
  const std::string label = config_->strings->font_size_label;
  HeadlessImGui imgui;
  for (int frame = 0; frame < 3; ++frame) {
    imgui.begin();
    if (frame == 1) {
      // The slider lies in the configuration popup's own window.
      ImGuiWindow* popup = ImGui::FindWindowByName(config_->strings->configuration_label.c_str());
      ASSERT_NE(popup, nullptr);
      GImGui->NavActivateInputId = popup->GetID(label.c_str());
    }
    if (frame == 2) {
      for (const char c : std::string("26")) ImGui::GetIO().AddInputCharacter(c);
    }
    window_->draw(open);
    imgui.end();
  }
  EXPECT_FLOAT_EQ(config_->font_size, 26.0f);
  EXPECT_FLOAT_EQ(ImGui::GetIO().FontGlobalScale, 2.0f);
  EXPECT_GE(writes_, 1);
  EXPECT_NE(settings_file().find("font_size: 26"), std::string::npos);
}

// --- Test tone ---

// Channel 0 of the disk driver's stereo float file.
std::vector<float> left_channel(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<float> samples;
  float frame[2];
  while (in.read(reinterpret_cast<char*>(frame), sizeof frame)) samples.push_back(frame[0]);
  return samples;
}

TEST_F(ConfigWindowTest, TestToneOnTheDiskDriver) {
  testing::ScratchDir dir;
  ::setenv("SDL_AUDIODRIVER", "disk", 1);
  ::setenv("TOLVANE_AUDIO_DISK_DIR", dir.str().c_str(), 1);
  audio::AudioDeviceConfig device_config;
  device_config.data_callback = audio::test_tone_callback;
  device_config.user_data = &tone_;
  ASSERT_EQ(device_.init(device_config), audio::AudioResult::success);
  {
    auto lock = Config::edit_lock();
    config_->audible_min = 440.0f;
    config_->audible_max = 3000.0f;
  }
  const Strings& strings = *config_->strings;

  // "Test" plays the minimum; both buttons then read "Stop".
  window_->test_tone().toggle(config_->audible_min);
  EXPECT_TRUE(window_->test_tone().playing());
  EXPECT_TRUE(device_.is_started());
  {
    HeadlessImGui imgui;
    bool changed = false;
    imgui.begin();
    window_->show_audible_range(changed);
    const std::string text = imgui.end();
    size_t stops = 0;
    for (size_t pos = 0; (pos = text.find(strings.stop_label, pos)) != std::string::npos; ++pos) {
      ++stops;
    }
    EXPECT_EQ(stops, 2u) << text;
    EXPECT_EQ(text.find(strings.test_label), std::string::npos) << text;
  }

  // One second of 440 Hz at peak 0.5, counted from the first sound: the device was opened
  // paused, and until the toggle its thread wrote silence, a buffer or more of it when the machine
  // is busy. The limit only guards against a device that never writes.
  fs::path file;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::vector<float> left;
  size_t first = 0;
  const auto one_second_played = [&] {
    for (const auto& entry : fs::directory_iterator(dir.path())) file = entry.path();
    if (file.empty()) return false;
    left = left_channel(file);
    first = static_cast<size_t>(
        std::find_if(left.begin(), left.end(), [](float v) { return v != 0.0f; }) - left.begin());
    return first < left.size() && left.size() - first >= 48000;
  };
  while (!one_second_played() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_LT(first, left.size()) << "no sound within the guard";
  ASSERT_GE(left.size() - first, 48000u);
  int crossings = 0;
  float peak = 0.0f;
  for (size_t i = first + 1; i < first + 48000; ++i) {
    if (left[i - 1] < 0.0f && left[i] >= 0.0f) ++crossings;
    peak = std::max(peak, std::abs(left[i]));
  }
  EXPECT_NEAR(crossings, 440, 2);
  EXPECT_NEAR(peak, 0.5f, 0.01f);

  // Moving a slider stops the device: from then on the file grows by silence only (SDL writes
  // silence for a stopped device; one buffer may still be on its way).
  bool changed = false;
  window_->set_audible_min(500.0f, changed);
  EXPECT_FALSE(window_->test_tone().playing());
  EXPECT_FALSE(device_.is_started());
  const size_t stopped_at = fs::file_size(file) / (2 * sizeof(float));
  const size_t slack = 8192;
  const size_t checked = 4800;
  while (fs::file_size(file) / (2 * sizeof(float)) < stopped_at + slack + checked &&
         std::chrono::steady_clock::now() < deadline + 60s) {
    std::this_thread::sleep_for(20ms);
  }
  const std::vector<float> after = left_channel(file);
  ASSERT_GE(after.size(), stopped_at + slack + checked);
  EXPECT_TRUE(std::all_of(after.begin() + static_cast<long>(stopped_at + slack), after.end(),
                          [](float v) { return v == 0.0f; }));
  device_.uninit();
  ::unsetenv("SDL_AUDIODRIVER");
}

// --- HTTP backends table ---

TEST_F(ConfigWindowTest, HttpStatusClicks) {
  add_http("on.example", 80);
  add_http("off.example", 8080, false);
  add_http("failed.example", 81);
  auto running = add_backend("on.example:80");

  // Enabled: switched off, the running backend kept.
  EXPECT_TRUE(window_->click_http_status(0));
  EXPECT_FALSE(config_->http_backends[0].enable);
  EXPECT_EQ(startup_->backends.count(crypto::md5_hex("on.example:80")), 1u);
  EXPECT_EQ(restarts_, 0);

  // Disabled: switched on and the start-up run restarted.
  EXPECT_TRUE(window_->click_http_status(1));
  EXPECT_TRUE(config_->http_backends[1].enable);
  EXPECT_EQ(restarts_, 1);
  EXPECT_TRUE(startup_->reinitializing_backends.load());

  // Failed at start: shown as disabled with its error, and a click only restarts the run.
  ClientStartup::Factories factories = ClientStartup::default_factories();
  bool fail = true;
  factories.http = [&](const HttpBackendConfig& entry) -> std::shared_ptr<BaseBackendClient> {
    auto fake = FakeBackend::create({.name = entry.address, .provider = Provider::HTTP});
    if (fail) fake->set_query_error("Connection refused");
    return fake;
  };
  ClientStartup failing(log_.get(), factories);
  {
    // Only the failed entry is enabled and new to this start-up object; the public backend is
    // in the slot so the run does not wait for its login.
    auto aws = std::make_shared<AwsBackendClient>(std::make_shared<AnonAwsAuthenticator>(
        "Tolvane Public", AnonAwsAuthenticator::Identity{"000000000000", "us-east-1:pool"}));
    std::lock_guard lock(tol_backend_mutex);
    tol_backend = aws;
  }
  failing.init_backends();
  ASSERT_TRUE(failing.startup_failure(ClientStartup::Kind::kHttp, "failed.example:81"));

  ConfigWindow::Parts parts;
  parts.logger = log_.get();
  parts.config = config_;
  parts.startup = &failing;
  parts.portals = &portals_;
  parts.portals_mutex = &portals_mutex_;
  parts.add_backend = dialog_.get();
  parts.tone = &tone_;
  parts.device = &device_;
  int restarts = 0;
  parts.restart_init_backends = [&] { ++restarts; };
  ConfigWindow window(std::move(parts));
  const auto status = window.http_status(config_->http_backends[2]);
  EXPECT_FALSE(status.enabled);
  EXPECT_EQ(status.error, "Connection refused");
  EXPECT_FALSE(window.click_http_status(2));
  EXPECT_TRUE(config_->http_backends[2].enable);
  EXPECT_EQ(restarts, 1);

  // Once its query succeeds the entry leaves the failed set and shows as enabled.
  fail = false;
  failing.init_backends();
  EXPECT_FALSE(failing.startup_failure(ClientStartup::Kind::kHttp, "failed.example:81"));
  EXPECT_TRUE(window.http_status(config_->http_backends[2]).enabled);
  {
    std::lock_guard lock(tol_backend_mutex);
    tol_backend.reset();
  }
}

TEST_F(ConfigWindowTest, HttpRemoval) {
  add_http("used.example", 80);
  add_http("unused.example", 80);
  add_http("never.example", 80);
  auto used = add_backend("used.example:80");
  auto other = add_backend("other:1");
  auto p1 = add_portal("zeta", used);
  add_portal("alpha", used);
  add_portal("mine", other);

  // The popup's text, with and without portals (sorted ids).
  EXPECT_EQ(window_->http_removal_lines(0),
            (std::vector<std::string>{
                "The following spectral portals are using this backend:", "alpha", "zeta",
                "If you remove this backend, the associated spectral portals will be removed as "
                "well."}));
  EXPECT_EQ(window_->http_removal_lines(1),
            (std::vector<std::string>{"This backend is not being used by any spectral portals. "
                                      "It will just be removed from your config."}));

  // Remove: the entry goes from the settings file, its portals close, its backend is stopped and
  // erased; the other backend's portal stays.
  int index = 0;
  window_->show_remove_http_popup = true;
  ASSERT_TRUE(window_->remove_http_backend(index));
  window_->finish_changes(true);
  EXPECT_EQ(index, -1);
  EXPECT_FALSE(window_->show_remove_http_popup);
  ASSERT_EQ(config_->http_backends.size(), 2u);
  EXPECT_EQ(config_->http_backends[0].host, "unused.example");
  EXPECT_EQ(settings_file().find("host: used.example\n"), std::string::npos);
  EXPECT_NE(settings_file().find("unused.example"), std::string::npos);
  EXPECT_EQ(portals_.size(), 1u);
  EXPECT_EQ(portals_.count("mine"), 1u);
  EXPECT_EQ(startup_->backends.count(crypto::md5_hex("used.example:80")), 0u);
  EXPECT_TRUE(log_.contains("debug Removing backend " + crypto::md5_hex("used.example:80")));

  // An entry without a backend: removed from the settings, with the "not found" line.
  index = 1;
  ASSERT_TRUE(window_->remove_http_backend(index));
  EXPECT_TRUE(log_.contains("debug Backend " + crypto::md5_hex("never.example:80") +
                            " not found, cannot remove it from backends"));
  EXPECT_EQ(config_->http_backends.size(), 1u);

  // An index past the end (the list changed meanwhile): nothing happens.
  index = 5;
  EXPECT_FALSE(window_->remove_http_backend(index));
  EXPECT_EQ(index, -1);
  EXPECT_EQ(config_->http_backends.size(), 1u);
  EXPECT_TRUE(window_->http_removal_lines(5).empty());
}

TEST_F(ConfigWindowTest, StaleRemovalIndexClosesThePopup) {
  add_http("a.example", 80);
  HeadlessImGui imgui;
  bool changed = false;
  window_->show_remove_http_popup = true;
  window_->backend_removal_index = 3;  // past the end
  for (int frame = 0; frame < 2; ++frame) {
    imgui.begin();
    window_->show_http_backends(changed, window_->backend_removal_index);
    imgui.end();
  }
  EXPECT_FALSE(window_->show_remove_http_popup);
  EXPECT_EQ(window_->backend_removal_index, -1);
  EXPECT_FALSE(changed);
  EXPECT_EQ(config_->http_backends.size(), 1u);
}

// --- The frame's settings lock against a backend's query ---

// A backend whose query stands inside the public backend's central-hash look-up (holding the
// slot's lock), while the GUI thread holds the settings lock for the window's frame.
class FrameLockTest : public ConfigWindowTest {
 protected:
  void SetUp() override {
    ConfigWindowTest::SetUp();
    // Not logged in: every look-up falls back to the local record store of the share directory.
    public_ = std::make_shared<AwsBackendClient>(std::make_shared<AnonAwsAuthenticator>(
        "Tolvane Public", AnonAwsAuthenticator::Identity{"000000000000", "us-east-1:pool"}));
    {
      std::lock_guard lock(tol_backend_mutex);
      tol_backend = public_;
    }
    testing::build_collection(root_ / "busy" / "public");
    hook_points::install(
        [this](std::string_view) {
          std::lock_guard lock(hook_mutex_);
          in_lookup_ = true;
          hook_cv_.notify_all();
        },
        {"aws.central_hash"});
  }
  void TearDown() override {
    hook_points::install({}, {});
    startup_->release_retired();
    {
      std::lock_guard lock(tol_backend_mutex);
      tol_backend.reset();
    }
    public_.reset();
    ConfigWindowTest::TearDown();
  }

  // Stores a checking local backend under the key of HTTP address `address`, starts its query
  // and waits until it asks the public backend for a digest. Call with the settings lock held.
  void start_query_under(const std::string& address) {
    LocalBackendConfig config("busy", (root_ / "busy").string(), true);
    auto backend =
        std::make_shared<LocalBackendClient>(std::make_shared<LocalAuthenticator>("busy"), config);
    {
      std::lock_guard lock(startup_->backends_mutex);
      startup_->backends[crypto::md5_hex(address)] = backend;
    }
    backend->query_tdcs();
    std::unique_lock lock(hook_mutex_);
    ASSERT_TRUE(hook_cv_.wait_for(lock, 60s, [this] { return in_lookup_; }));
  }

  // Runs `body` on a thread of its own and ends the program, failed, when it has not returned
  // within 90 s: a body that deadlocked can never be joined. The limit is above the body's own
  // wait for the query (60 s), so only a deadlock reaches it.
  static void expect_returns(const std::function<void()>& body) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> returned = done->get_future();
    std::thread([body, done] {
      body();
      done->set_value();
    }).detach();
    if (returned.wait_for(90s) != std::future_status::ready) {
      std::fprintf(stderr, "Deadlock: the frame's action did not return within 90 s\n");
      std::fflush(stderr);
      std::_Exit(1);
    }
  }

  std::shared_ptr<AwsBackendClient> public_;
  std::mutex hook_mutex_;
  std::condition_variable hook_cv_;
  bool in_lookup_ = false;
};

TEST_F(FrameLockTest, RemovingAnHttpBackendMidQueryInsideTheFrameReturns) {
  add_http("busy.example", 80);
  bool removed = false;
  expect_returns([&] {
    const auto lock = Config::edit_lock();
    start_query_under("busy.example:80");
    int index = 0;
    removed = window_->remove_http_backend(index);
  });
  EXPECT_TRUE(removed);
  EXPECT_TRUE(config_->http_backends.empty());
  EXPECT_EQ(startup_->backends.count(crypto::md5_hex("busy.example:80")), 0u);
  // Released after the frame, outside the lock: its worker ends.
  expect_returns([&] { startup_->release_retired(); });
}

TEST_F(FrameLockTest, PublicLoginFinishedInsideTheFrameReturns) {
  add_http("busy.example", 80);
  std::shared_ptr<AwsBackendClient> login;
  expect_returns([&] {
    const auto lock = Config::edit_lock();
    start_query_under("busy.example:80");
    login = std::make_shared<AwsBackendClient>(std::make_shared<AnonAwsAuthenticator>(
        "Tolvane Public", AnonAwsAuthenticator::Identity{"000000000000", "us-east-1:pool"}));
    startup_->add_logged_in_backend(login);
  });
  {
    std::lock_guard lock(tol_backend_mutex);
    EXPECT_EQ(tol_backend, login);
  }
  expect_returns([&] {
    std::vector<std::shared_ptr<BaseBackendClient>> all;
    {
      std::lock_guard lock(startup_->backends_mutex);
      for (auto& [key, backend] : startup_->backends) all.push_back(std::move(backend));
      startup_->backends.clear();
    }
    for (auto& backend : all) startup_->retire(std::move(backend));
    login.reset();
    startup_->release_retired();
  });
}

// --- Local backends table ---

TEST_F(ConfigWindowTest, LocalRemoval) {
  add_local("present");
  add_local("gone", false);
  LocalBackendConfig& present = config_->local_backends[0];
  present.download_bytes = 2'500'000'000;
  present.public_bytes = 1'000'000'000;
  present.prep_bytes = 11'200'000;
  present.tag_bytes = 300'000;
  // A public file the removal deletes when asked.
  const fs::path file = fs::path(present.data_directory) / "public" / "c1.tdc";
  std::ofstream(file) << "x";
  present.public_files = {"c1.tdc"};
  const std::string directory = present.data_directory;

  EXPECT_EQ(window_->local_removal_lines(config_->local_backends[0]),
            (std::vector<std::string>{
                directory, "Do you want to delete any data files associated with this backend?"}));
  // Each size in a unit that shows it (megabytes never read as "0.0 GB"), each kind named once.
  EXPECT_EQ(window_->local_removal_choices(config_->local_backends[0]),
            (std::array<std::string, 4>{
                "Delete 2.5 GB of Download Files?", "Delete 1.0 GB of Public Files?",
                "Delete 11.2 MB of Prep Files?", "Delete 300.0 kB of Tag Files?"}));
  EXPECT_EQ(removal_size_text(512), "512 bytes");
  config_->local_backends[1].folder_state = DataFolderState::kMissing;
  EXPECT_EQ(window_->local_removal_lines(config_->local_backends[1]),
            (std::vector<std::string>{config_->local_backends[1].data_directory,
                                      "The data directory is gone (was it on an external "
                                      "drive?).\nYou can remove this backend from your config;\nno "
                                      "data file can be deleted from here."}));

  // Added in this run, its folder there but its query failed (no public folder): not available,
  // and the popup gives the query's error.
  const LocalBackendConfig failing = add_local("failing");
  auto fake = add_backend("failing");
  fake->set_query_error("Root directory /x/public does not exist");
  fake->query_tdcs();
  fake->wait_for_query();
  EXPECT_TRUE(window_->local_missing(failing));
  EXPECT_EQ(window_->local_removal_lines(failing)[1],
            "It did not start: Root directory /x/public does not exist");
  {
    auto lock = Config::edit_lock();
    config_->local_backends.pop_back();
  }
  {
    std::lock_guard lock(startup_->backends_mutex);
    startup_->backends.erase(crypto::md5_hex("failing"));
  }

  // A missing entry deletes nothing whatever is ticked.
  window_->local_removal_kinds().public_files = true;
  int index = 1;
  EXPECT_TRUE(window_->remove_local_backend(index));
  EXPECT_TRUE(fs::exists(file));

  // An available entry: its ticked files go with it, and so do its running backend (its tab)
  // and its portal, in the same frame; another backend's portal stays.
  config_->local_backends.push_back(config_->local_backends[0]);  // a second row after it
  config_->local_backends[1].name = "later";
  add_portal("c1", add_backend("present"));
  add_portal("c2", add_backend("later"));
  index = 0;
  EXPECT_TRUE(window_->remove_local_backend(index));
  window_->finish_changes(true);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(portals_.count("c1"), 0u);
  EXPECT_EQ(portals_.count("c2"), 1u);
  EXPECT_EQ(startup_->backends.count(crypto::md5_hex("present")), 0u);
  EXPECT_EQ(startup_->backends.count(crypto::md5_hex("later")), 1u);
  EXPECT_EQ(index, -1);
  ASSERT_EQ(config_->local_backends.size(), 1u);
  EXPECT_EQ(config_->local_backends[0].name, "later");
  EXPECT_EQ(settings_file().find("name: present"), std::string::npos);

  // Past the end: nothing.
  index = 4;
  EXPECT_FALSE(window_->remove_local_backend(index));
  EXPECT_EQ(config_->local_backends.size(), 1u);
}

// The removal popup opens with nothing ticked, each time: ticks made for one backend and left
// by Cancel never carry over to the next (a quick "Remove" would delete data nobody chose), and
// it offers what its own scan finds (a collection written since the start included).
TEST_F(ConfigWindowTest, RemovalPopupOpensUntickedEachTimeAndScansAgain) {
  add_local("first");
  add_local("second");
  const fs::path later = fs::path(config_->local_backends[1].data_directory) / "public" /
                         (std::string(32, 'a') + ".iqm");
  std::ofstream(later) << std::string(2'000'000, 'x');
  HeadlessImGui imgui;
  bool changed = false;
  const auto frame = [&] {
    imgui.begin_through_popup();
    window_->show_local_backends(changed, window_->backend_removal_index);
    return imgui.end_through_popup();
  };
  const auto ticked = [&] {
    const LocalFileKinds& k = window_->local_removal_kinds();
    return k.downloads || k.public_files || k.prep || k.tags;
  };
  window_->backend_removal_index = 0;
  window_->show_delete_local_popup = true;
  frame();
  EXPECT_FALSE(ticked());
  window_->local_removal_kinds() = {true, true, true, true};  // the user's ticks
  frame();
  EXPECT_TRUE(ticked());                     // kept while the popup is open
  window_->show_delete_local_popup = false;  // Cancel
  window_->backend_removal_index = -1;
  frame();

  window_->backend_removal_index = 1;
  window_->show_delete_local_popup = true;
  const std::string text = frame();
  EXPECT_FALSE(ticked());
  EXPECT_NE(text.find("Delete 2.0 MB of Public Files?"), std::string::npos) << text;
  EXPECT_EQ(config_->local_backends[1].public_files,
            std::vector<std::string>{later.filename().string()});
  EXPECT_FALSE(changed);
}

// --- The start-up run is never waited for ---

TEST(SerialRuns, RequestDuringARunStartsItAfterwards) {
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  int runs = 0;
  std::atomic<bool> raised{false};  // what the window raises before a remembered run starts
  bool second_saw_raised = false;
  SerialRuns serial([&] {
    std::unique_lock lock(mutex);
    if (++runs == 2) second_saw_raised = raised.load();
    cv.wait(lock, [&] { return release; });
  });
  EXPECT_TRUE(serial.request());
  // A second request while the first run blocks returns to the caller: waiting for the run would
  // never return, as the run is held until the test releases it (the limit only guards a hang).
  auto second = std::async(std::launch::async, [&] { return serial.request(); });
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(second.get());
  EXPECT_TRUE(serial.pending());
  EXPECT_FALSE(serial.pump());  // still running
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  while (serial.running()) std::this_thread::yield();
  EXPECT_TRUE(serial.pump([&] { raised.store(true); }));
  serial.close();
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(second_saw_raised);
  EXPECT_FALSE(serial.request());  // closed
}

TEST_F(ConfigWindowTest, RestartWhileTheRunWaitsForThePublicLogin) {
  // An enabled HTTP backend makes the run wait for the public backend's login.
  add_http("host.example", 80);
  std::atomic<int> runs{0};
  SerialRuns serial([&] {
    ++runs;
    startup_->init_backends();
  });
  ASSERT_TRUE(serial.request());
  while (!startup_->waiting_for_tol_backend()) std::this_thread::yield();
  EXPECT_TRUE(tol_backend_login_requested.load());

  // The run waits until the close below: a restart that waited for it would never return.
  auto restart = std::async(std::launch::async, [&] { return serial.request(); });
  ASSERT_EQ(restart.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(restart.get());

  // While the run waits, the "Initializing Backends..." popup hosts the public login page.
  startup_->reinitializing_backends.store(true);
  {
    HeadlessImGui imgui;
    bool changed = false;
    for (int frame = 0; frame < 2; ++frame) {
      imgui.begin();
      window_->show_http_backends(changed, window_->backend_removal_index);
      imgui.end();
    }
  }
  EXPECT_TRUE(dialog_->has_page());
  EXPECT_FALSE(tol_backend_login_requested.load());

  // The close ends the waiting run; only then does the remembered run begin.
  startup_->request_close();
  while (serial.running()) std::this_thread::yield();
  EXPECT_TRUE(serial.pump());
  serial.close();
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
}  // namespace tolvane

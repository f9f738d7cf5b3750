/*
 * The Explorer's settings dialog. It is a modal popup, redrawn each frame, that edits the shared
 * config: language, style, font size, colormap, spectrogram direction, the audible range, and the
 * lists of local and HTTP backends. Each editor only raises a `changed` flag, and finish_changes
 * turns it into one settings write plus a config reload in each open portal. Removing a backend
 * first closes its portals, then hands its running client to ClientStartup::retire, and draw
 * releases retired clients after the frame, outside the settings lock. TestTone plays a sine on
 * the audio device so that either audible bound can be heard.
 */
#include "tolvane/client/config_window.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <imgui.h>

#include "tolvane/client/backends/tol_backend.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/font_awesome.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/common/ui/aws_login.hpp"
#include "tolvane/common/ui/help_windows.hpp"
#include "tolvane/common/ui/imgui_utils.hpp"

namespace tolvane {

namespace config_window {

// Built on first call and shared from then on. Label i shows direction number i + 1, and
// show_time_direction clamps the stored direction to 0..7 before indexing it.
const std::array<std::string, 8>& time_direction_labels() {
  static const std::array<std::string, 8> labels = {
      fmt::format("1. Time {}, Frequency {}", ICON_FA_ARROW_DOWN, ICON_FA_ARROW_RIGHT),
      fmt::format("2. Time {}, Frequency {}", ICON_FA_ARROW_RIGHT, ICON_FA_ARROW_DOWN),
      fmt::format("3. Time {}, Frequency {}", ICON_FA_ARROW_UP, ICON_FA_ARROW_RIGHT),
      fmt::format("4. Time {}, Frequency {}", ICON_FA_ARROW_LEFT, ICON_FA_ARROW_DOWN),
      fmt::format("5. Time {}, Frequency {}", ICON_FA_ARROW_DOWN, ICON_FA_ARROW_LEFT),
      fmt::format("6. Time {}, Frequency {}", ICON_FA_ARROW_RIGHT, ICON_FA_ARROW_UP),
      fmt::format("7. Time {}, Frequency {}", ICON_FA_ARROW_UP, ICON_FA_ARROW_LEFT),
      fmt::format("8. Time {}, Frequency {}", ICON_FA_ARROW_LEFT, ICON_FA_ARROW_UP),
  };
  return labels;
}

// A range that would be empty (a maximum below 1005 Hz, say) collapses to its low end, so the
// slider still clamps to a single value rather than to a reversed range.
SliderRange audible_min_range(float max_value) {
  // For example, a maximum of 3000 gives 5..2000, and a maximum of 800 gives 5..max(5, -200), that
  // is 5..5.
  return {5.0f, std::max(5.0f, max_value - 1000.0f)};
}

SliderRange audible_max_range(float min_value) {
  // The maximum stays at least 1000 Hz above the minimum. A minimum of 2000 gives 3000..10000; a
  // minimum of 9500 gives min(10000, 10500)..10000, a single value.
  return {std::min(10000.0f, min_value + 1000.0f), 10000.0f};
}

}  // namespace config_window

namespace {

const ImVec4 kRed(1, 0, 0, 1);
const ImVec4 kGreen(0, 1, 0, 1);
const ImVec4 kYellow(1.0f, 0.8f, 0.0f, 1.0f);
// Each title is both the caption and the ImGui id of its popup, so opening and beginning a popup
// must pass the same string.
constexpr const char* kInitializingTitle = "Initializing Backends...";
constexpr const char* kRemoveHttpTitle = "Remove HTTP Backend?";
constexpr const char* kDeleteLocalTitle = "Delete Data Directory?";
// A fixed table width: stretching columns would grow the auto-sized window frame after frame.
constexpr float kTableWidthInFonts = 52.0f;

void centre_next_window() {
  // ImGuiCond_Appearing centres the window only on the frame it appears, with the pivot at its
  // middle; a popup the user has moved stays where it is.
  ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing,
                          ImVec2(0.5f, 0.5f));
}

}  // namespace

// --- Test tone ---

TestTone::TestTone(audio::SineWaveform& tone, audio::AudioDevice& device, spdlog::logger& logger)
    : tone_(tone), device_(device), logger_(logger) {}

void TestTone::toggle(float frequency_hz) {
  // One button does both jobs: while playing, any press stops the tone. Otherwise the tone is
  // rebuilt at half amplitude for the device's channel count and sample rate, and the device is
  // restarted.
  if (playing_) {
    stop();
    return;
  }
  playing_ = true;
  // The callback reads the tone: change it only while the device is stopped.
  if (device_.is_started()) device_.stop();
  audio::SineWaveformConfig config;
  config.amplitude = 0.5;
  config.frequency_hz = frequency_hz;
  config.channels = device_.channels();
  config.sample_rate = device_.sample_rate();
  // When init fails, the device is left stopped.
  if (tone_.init(config) != audio::AudioResult::success) {
    logger_.warn("Test tone at {} Hz not played: the playback device is not open", frequency_hz);
    return;
  }
  device_.start();
}

void TestTone::stop() {
  // The device is stopped only if it runs, and playing_ is cleared either way, so the next toggle
  // starts again.
  if (device_.is_started()) device_.stop();
  playing_ = false;
}

// --- Window ---

ConfigWindow::ConfigWindow(Parts parts)
    : parts_(std::move(parts)), test_tone_(*parts_.tone, *parts_.device, *parts_.logger) {
  // A caller that passes no write function gets one that writes the global config instance.
  if (!parts_.write_settings) parts_.write_settings = [] { Config::write_instance(); };
}

void ConfigWindow::draw(bool& open) {
  // The frame is drawn first and the retired backends are released after it, so no lock taken
  // while drawing is held during the release.
  draw_frame(open);
  // Outside the settings lock: releasing a removed backend joins its workers.
  parts_.startup->release_retired();
}

void ConfigWindow::draw_frame(bool& open) {
  // While closed, the flag is reset so that the next opening scans the local backends' used sizes
  // again.
  if (!open) {
    figures_taken_ = false;
    return;
  }
  ConfigStruct& config = *parts_.config;
  const std::string title = config.strings->configuration_label;
  // The popup is opened on every frame while `open` is true; passing `&open` to BeginPopupModal
  // gives it a close button that clears the flag.
  ImGui::OpenPopup(title.c_str());
  centre_next_window();
  if (!ImGui::BeginPopupModal(title.c_str(), &open, ImGuiWindowFlags_AlwaysAutoResize)) return;
  // Recursive: the write at the end takes it again.
  const auto lock = Config::edit_lock();
  // Each opening runs populate once, not once per frame.
  if (!figures_taken_) {
    // The Used figures of the start go stale as the Engine writes to the backends meanwhile.
    for (LocalBackendConfig& entry : config.local_backends) entry.populate();
    figures_taken_ = true;
  }
  bool changed = false;
  show_language_selector(changed);
  // The pointer is taken after the selector, so every label below uses the newly chosen language,
  // and the copy keeps that Strings alive for the rest of the frame.
  const std::shared_ptr<const Strings> strings = config.strings;  // may be new after the selector

  if (ImGui::Checkbox(strings->enable_viewports_label.c_str(), &config.enable_viewports)) {
    // This ImGui has no platform windows: the setting is kept and changes the style only.
    imgui_utils::apply_style(config.enable_dark_mode, config.enable_viewports);
    changed = true;
  }
  if (ImGui::Checkbox(strings->enable_dark_mode_label.c_str(), &config.enable_dark_mode)) {
    imgui_utils::apply_style(config.enable_dark_mode, config.enable_viewports);
    changed = true;
  }
  if (ImGui::SliderFloat(strings->font_size_label.c_str(), &config.font_size, 8.0f, 32.0f,
                         "%.1f")) {
    // The scale is relative to a 13 px base: a size of 26 gives FontGlobalScale 2.0.
    ImGui::GetIO().FontGlobalScale = config.font_size / 13.0f;
    changed = true;
  }
  if (ImGui::Combo(strings->colormap_label.c_str(), &config.colormap,
                   config_window::colormap_names.data(),
                   static_cast<int>(config_window::colormap_names.size()))) {
    parts_.logger->info("Colormap set to {}", config.colormap);
    changed = true;
  }
  show_time_direction(changed);
  show_audible_range(changed);
  show_local_backends(changed, backend_removal_index);
  show_http_backends(changed, backend_removal_index);
  show_add_backend_button();
  // Runs after every editor, so one frame with several edits writes the settings once.
  finish_changes(changed);
  if (ImGui::Button(strings->ok_label.c_str())) {
    // Clearing `open` means the next frame takes the closed branch and resets figures_taken_.
    open = false;
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

void ConfigWindow::finish_changes(bool changed) {
  // Nothing is written on frames without edits. On other frames the write is done under the edit
  // lock, then each non-null portal reloads the config.
  if (!changed) return;
  const auto lock = Config::edit_lock();
  parts_.write_settings();
  for (const auto& [id, portal] : *parts_.portals) {
    if (portal) portal->reload_config();
  }
}

void ConfigWindow::show_language_selector(bool& changed) {
  tolvane::show_language_selector(language_choice_, *parts_.config, *parts_.logger, changed);
}

void ConfigWindow::show_add_backend_button() {
  const Strings& strings = *parts_.config->strings;
  const bool open_now = ImGui::Button("Add Backend");
  if (open_now) {
    parts_.logger->debug("Add Backend");
    ImGui::OpenPopup(strings.add_backend_label.c_str());
  }
  centre_next_window();
  // The popup is opened only on the frame the button is pressed and has no close button of its
  // own.
  if (ImGui::BeginPopupModal(strings.add_backend_label.c_str(), nullptr,
                             ImGuiWindowFlags_AlwaysAutoResize)) {
    parts_.add_backend->draw(strings);
  }
}

// --- Spectrogram direction ---

void ConfigWindow::select_time_direction(int index, bool& changed) {
  parts_.config->time_direction = index;
  parts_.logger->info("Time direction set to {}", index);
  changed = true;
}

void ConfigWindow::show_time_direction(bool& changed) {
  const auto& labels = config_window::time_direction_labels();
  // A stored value outside 0..7 is shown as the nearest end; the config keeps its value until a
  // direction is picked.
  const int current = std::clamp(parts_.config->time_direction, 0, 7);
  if (!ImGui::BeginCombo(parts_.config->strings->spectrogram_direction_label.c_str(),
                         labels[static_cast<size_t>(current)].c_str())) {
    return;
  }
  for (int i = 0; i < static_cast<int>(labels.size()); ++i) {
    const bool selected = i == current;
    // Choosing the current direction again counts as a choice too (logged and written).
    if (ImGui::Selectable(labels[static_cast<size_t>(i)].c_str(), selected)) {
      select_time_direction(i, changed);
    }
    if (selected) ImGui::SetItemDefaultFocus();
  }
  ImGui::EndCombo();
}

// --- Audible range ---

void ConfigWindow::take_audible_values() {
  // The config's bounds are copied only the first time. From then on the slider ranges come from
  // these copies, which the setters update together with the config.
  if (audible_taken_) return;
  audible_taken_ = true;
  audible_min_value_ = parts_.config->audible_min;
  audible_max_value_ = parts_.config->audible_max;
}

void ConfigWindow::set_audible_min(float value, bool& changed) {
  take_audible_values();
  audible_min_value_ = value;
  parts_.config->audible_min = value;
  parts_.logger->info("Audible range min set to {}", value);
  changed = true;
  // The tone was set up at the old bound; stopping it means the next Test press plays the new
  // value.
  test_tone_.stop();
}

void ConfigWindow::set_audible_max(float value, bool& changed) {
  take_audible_values();
  audible_max_value_ = value;
  parts_.config->audible_max = value;
  parts_.logger->info("Audible range max set to {}", value);
  changed = true;
  test_tone_.stop();
}

void ConfigWindow::show_audible_range(bool& changed) {
  take_audible_values();
  const Strings& strings = *parts_.config->strings;
  // A typed value is clamped to the range too, so min < max and both stay within 5 - 10000 Hz.
  constexpr ImGuiSliderFlags flags = ImGuiSliderFlags_Logarithmic | ImGuiSliderFlags_AlwaysClamp;
  // The label is read before the min button can toggle the tone. max_button is read again below,
  // so a press of the first button already shows on the second in the same frame.
  const std::string& button = test_tone_.playing() ? strings.stop_label : strings.test_label;

  // Each slider's range comes from the other bound's current value. The local copy means a slider
  // that did not report a change leaves the config untouched.
  const config_window::SliderRange min_range = config_window::audible_min_range(audible_max_value_);
  float value = audible_min_value_;
  if (ImGui::SliderFloat(strings.min_audible_label.c_str(), &value, min_range.low, min_range.high,
                         "%.1f", flags)) {
    set_audible_min(value, changed);
  }
  ImGui::SameLine();
  // Plays the config's stored bound, which set_audible_min has just updated on a drag this frame.
  if (ImGui::Button((button + "##min").c_str())) test_tone_.toggle(parts_.config->audible_min);

  const config_window::SliderRange max_range = config_window::audible_max_range(audible_min_value_);
  value = audible_max_value_;
  if (ImGui::SliderFloat(strings.max_audible_label.c_str(), &value, max_range.low, max_range.high,
                         "%.1f", flags)) {
    set_audible_max(value, changed);
  }
  ImGui::SameLine();
  const std::string& max_button = test_tone_.playing() ? strings.stop_label : strings.test_label;
  if (ImGui::Button((max_button + "##max").c_str())) test_tone_.toggle(parts_.config->audible_max);
}

// --- Local backends ---

bool ConfigWindow::local_waiting(const LocalBackendConfig& entry) const {
  // Startup reports the waiting backends by name, so membership is tested on entry.name.
  const auto waiting = parts_.startup->waiting_for_public_login(ClientStartup::Kind::kLocal);
  return std::find(waiting.begin(), waiting.end(), entry.name) != waiting.end();
}

bool ConfigWindow::local_missing(const LocalBackendConfig& entry) const {
  // A disabled entry counts as missing without looking at its start-up record.
  if (!entry.enable) return true;
  // One that waits for the public login is there: only its start is put off.
  return local_failure(entry).has_value() && !local_waiting(entry);
}

std::optional<std::string> ConfigWindow::local_failure(const LocalBackendConfig& entry) const {
  if (auto failure = parts_.startup->startup_failure(ClientStartup::Kind::kLocal, entry.name)) {
    return failure;
  }
  // One added in this run has no start-up record: its own query tells.
  std::lock_guard lock(parts_.startup->backends_mutex);
  // The running backends are keyed by the MD5 hex digest of their name. A backend that is absent,
  // null or not FAILED gives no failure.
  const auto it = parts_.startup->backends.find(crypto::md5_hex(entry.name));
  if (it == parts_.startup->backends.end() || !it->second ||
      it->second->get_query_status() != BackendStatus::FAILED) {
    return std::nullopt;
  }
  return it->second->get_query_error();
}

std::vector<std::string> ConfigWindow::local_removal_lines(const LocalBackendConfig& entry) const {
  // For an unreachable directory only the path and the reason are shown; the question and the
  // deletion checkboxes are left out.
  if (!local_files_reachable(entry)) return {entry.data_directory, local_unreachable_text(entry)};
  std::vector<std::string> lines{entry.data_directory};
  if (const auto failure = local_failure(entry); failure && !local_waiting(entry)) {
    // A failure with an empty text still gets a line, just without the reason.
    lines.push_back(failure->empty() ? std::string("It did not start.")
                                     : fmt::format("It did not start: {}", *failure));
  }
  lines.emplace_back("Do you want to delete any data files associated with this backend?");
  if (std::string skipped = local_skipped_text(entry); !skipped.empty()) {
    lines.push_back(std::move(skipped));
  }
  return lines;
}

std::array<std::string, 4> ConfigWindow::local_removal_choices(
    const LocalBackendConfig& entry) const {
  return tolvane::local_removal_choices(entry);
}

bool ConfigWindow::remove_local_backend(int& index) {
  ConfigStruct& config = *parts_.config;
  const auto lock = Config::edit_lock();
  show_delete_local_popup = false;
  // A stale index is reset to -1 so the caller stops pointing at a removed row; the popup flag,
  // cleared above, stays cleared.
  if (index < 0 || index >= static_cast<int>(config.local_backends.size())) {
    index = -1;
    return false;
  }
  const LocalBackendConfig& entry = config.local_backends[static_cast<size_t>(index)];
  // An unreachable backend's files: none is deleted, whatever is ticked.
  const LocalFileKinds kinds = local_files_reachable(entry) ? delete_kinds_ : LocalFileKinds{};
  // Its portals and its tab go first, so that nothing goes on showing (or reading) the files
  // about to be deleted until the next start.
  close_backend(entry.name);
  const LocalRemovalResult result =
      tolvane::remove_local_backend(config, index, kinds, parts_.logger);
  if (!result.removed) {
    // Files of the ticked kinds are still there: the entry stays, so that they can be found and
    // removed again; the popup stays open and says so.
    local_removal_message_ = local_removal_left_text(result);
    parts_.logger->warn("{}", local_removal_message_);
    // The flag was cleared at the top, so it is set again here to keep the popup open with the red
    // message.
    show_delete_local_popup = true;
    return false;
  }
  local_removal_message_.clear();
  index = -1;
  return true;
}

void ConfigWindow::set_check_data_hash(int index, bool check, bool& changed) {
  ConfigStruct& config = *parts_.config;
  const auto lock = Config::edit_lock();
  if (index < 0 || index >= static_cast<int>(config.local_backends.size())) return;
  LocalBackendConfig& entry = config.local_backends[static_cast<size_t>(index)];
  entry.check_data_hash = check;
  parts_.logger->info("Check data hashes of {} set to {}", entry.name, check);
  changed = true;
  // A running backend keeps its setting until the next start; one that waits for the public login
  // may start without it now.
  if (!check && entry.enable && local_waiting(entry)) restart();
}

void ConfigWindow::show_local_backends(bool& changed, int& removal_index) {
  ConfigStruct& config = *parts_.config;
  const Strings& strings = *config.strings;
  ImGui::TextUnformatted(strings.local_backends_label.c_str());
  if (ImGui::BeginTable("##local_backends", 6, config_window::kLocalTableFlags,
                        ImVec2(ImGui::GetFontSize() * kTableWidthInFonts, 0))) {
    for (const char* column : {"Status", "Name", "Data Directory", "Used", "Check Hashes", ""}) {
      ImGui::TableSetupColumn(column);
    }
    ImGui::TableHeadersRow();
    for (int i = 0; i < static_cast<int>(config.local_backends.size()); ++i) {
      const LocalBackendConfig& entry = config.local_backends[static_cast<size_t>(i)];
      ImGui::TableNextRow();
      ImGui::TableSetColumnIndex(0);
      // Status precedence: waiting for the public login (yellow), then an unreachable directory,
      // then a failed start, else available.
      if (local_waiting(entry)) {
        ImGui::TextColored(kYellow, "%s Not started", ICON_FA_XMARK);
        imgui_utils::item_tooltip(ClientStartup::kNeedsPublicLogin);
      } else if (!local_files_reachable(entry)) {
        ImGui::TextColored(
            kRed, "%s %s", ICON_FA_XMARK,
            local_status_word(entry, strings.available_label, strings.missing_label).c_str());
        imgui_utils::item_tooltip(local_unreachable_text(entry).c_str());
      } else if (local_missing(entry)) {
        // Its folder is there, but the backend failed at start (no public folder, for example).
        ImGui::TextColored(kRed, "%s Not started", ICON_FA_XMARK);
        const auto failure = local_failure(entry);
        if (failure && !failure->empty()) imgui_utils::item_tooltip(failure->c_str());
      } else {
        ImGui::TextColored(kGreen, "%s %s", ICON_FA_CHECK, strings.available_label.c_str());
      }
      ImGui::TableSetColumnIndex(1);
      ImGui::TextUnformatted(entry.name.c_str());
      ImGui::TableSetColumnIndex(2);
      ImGui::TextUnformatted(entry.data_directory.c_str());
      ImGui::TableSetColumnIndex(3);
      // Decimal gigabytes: 2,500,000,000 bytes shows as "2.50 GB".
      ImGui::Text("%.2f GB", static_cast<double>(entry.used_bytes) / 1e9);
      ImGui::TableSetColumnIndex(4);
      bool check = entry.check_data_hash;
      // The label is empty, so the "##" suffix with the row index is what keeps each row's
      // checkbox distinct.
      if (ImGui::Checkbox(fmt::format("##check_hashes_{}", i).c_str(), &check)) {
        set_check_data_hash(i, check, changed);
      }
      ImGui::TableSetColumnIndex(5);
      // The row index is stored and the popup is flagged; the popup itself is opened by
      // show_delete_local_popup_window, and any message left from an earlier attempt is cleared.
      if (ImGui::Button(fmt::format("{}##{}", ICON_FA_TRASH, i).c_str())) {
        parts_.logger->debug("Remove backend {}", i);
        removal_index = i;
        show_delete_local_popup = true;
        local_removal_message_.clear();
      }
    }
    ImGui::EndTable();
  }
  show_delete_local_popup_window(changed, removal_index);
}

void ConfigWindow::show_delete_local_popup_window(bool& changed, int& removal_index) {
  ConfigStruct& config = *parts_.config;
  const Strings& strings = *config.strings;
  // IsPopupOpen makes this run once per opening, not on every frame the flag is set.
  if (show_delete_local_popup && !ImGui::IsPopupOpen(kDeleteLocalTitle)) {
    // Each opening starts unticked and from a fresh scan: a choice left from the last removal
    // would delete another backend's data on a quick "Remove".
    begin_local_removal(config, removal_index, delete_kinds_);
    ImGui::OpenPopup(kDeleteLocalTitle);
  }
  centre_next_window();
  if (!ImGui::BeginPopupModal(kDeleteLocalTitle, &show_delete_local_popup,
                              ImGuiWindowFlags_AlwaysAutoResize)) {
    return;
  }
  // The stored index can outlast the row it pointed at, so it is checked against the current list
  // before indexing.
  if (removal_index < 0 || removal_index >= static_cast<int>(config.local_backends.size())) {
    // The list changed since the trash button was pressed: nothing to remove.
    show_delete_local_popup = false;
    removal_index = -1;
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return;
  }
  const LocalBackendConfig& entry = config.local_backends[static_cast<size_t>(removal_index)];
  // A long data directory or reason wraps instead of widening the popup past the window.
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * 40.0f);
  for (const std::string& line : local_removal_lines(entry)) ImGui::TextUnformatted(line.c_str());
  ImGui::PopTextWrapPos();
  // The checkboxes are offered only for a reachable directory, which matches the empty kinds
  // remove_local_backend uses otherwise.
  if (local_files_reachable(entry)) {
    const auto labels = local_removal_choices(entry);
    ImGui::Checkbox(labels[0].c_str(), &delete_kinds_.downloads);
    ImGui::Checkbox(labels[1].c_str(), &delete_kinds_.public_files);
    ImGui::Checkbox(labels[2].c_str(), &delete_kinds_.prep);
    ImGui::Checkbox(labels[3].c_str(), &delete_kinds_.tags);
  }
  if (!local_removal_message_.empty()) {
    ImGui::TextColored(kRed, "%s", local_removal_message_.c_str());
  }
  ImGui::Separator();
  if (ImGui::Button("Remove")) {
    // The popup closes only on success; on failure it stays open with the message that
    // remove_local_backend set.
    if (remove_local_backend(removal_index)) {
      changed = true;
      ImGui::CloseCurrentPopup();
    }
  }
  ImGui::SameLine();
  if (ImGui::Button(strings.cancel_label.c_str())) {
    show_delete_local_popup = false;
    removal_index = -1;
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

// --- HTTP backends ---

ConfigWindow::HttpStatus ConfigWindow::http_status(const HttpBackendConfig& entry) const {
  // Disabled gives no text. A start-up failure with an empty text becomes "Failed to start".
  if (!entry.enable) return {false, {}};
  const auto failure = parts_.startup->startup_failure(ClientStartup::Kind::kHttp, entry.address);
  if (failure) return {false, failure->empty() ? std::string("Failed to start") : *failure};
  return {true, {}};
}

void ConfigWindow::restart() {
  // The flag is set before the callback, so the initializing popup appears from this frame on.
  parts_.startup->reinitializing_backends.store(true);
  if (parts_.restart_init_backends) parts_.restart_init_backends();
}

// There are three cases. A running backend is disabled (true, so the config is written). An
// enabled entry that failed is retried unchanged (false, nothing to write). A disabled entry is
// enabled and restarted (true).
bool ConfigWindow::click_http_status(int index) {
  ConfigStruct& config = *parts_.config;
  const auto lock = Config::edit_lock();
  if (index < 0 || index >= static_cast<int>(config.http_backends.size())) return false;
  HttpBackendConfig& entry = config.http_backends[static_cast<size_t>(index)];
  if (http_status(entry).enabled) {
    // The running backend stays until the program ends; the next start skips the entry.
    entry.enable = false;
    return true;
  }
  if (entry.enable) {
    // Failed at start: try it again as it is.
    restart();
    return false;
  }
  entry.enable = true;
  restart();
  return true;
}

// Matches portals by the name of their backend; for HTTP backends that name is the entry's
// address.
std::set<std::string> ConfigWindow::portals_of_backend(const std::string& name) const {
  std::set<std::string> ids;
  for (const auto& [id, portal] : *parts_.portals) {
    const auto backend = portal ? portal->get_backend_client() : nullptr;
    if (backend && backend->name == name) ids.insert(id);
  }
  return ids;
}

// An empty result means the index is stale, which the popup takes as "nothing to remove"; a
// backend with no portals therefore still returns one line.
std::vector<std::string> ConfigWindow::http_removal_lines(int index) const {
  const ConfigStruct& config = *parts_.config;
  if (index < 0 || index >= static_cast<int>(config.http_backends.size())) return {};
  const std::set<std::string> ids =
      portals_of_backend(config.http_backends[static_cast<size_t>(index)].address);
  if (ids.empty()) {
    return {
        "This backend is not being used by any spectral portals. It will just be removed from "
        "your config."};
  }
  std::vector<std::string> lines = {"The following spectral portals are using this backend:"};
  lines.insert(lines.end(), ids.begin(), ids.end());
  lines.emplace_back(
      "If you remove this backend, the associated spectral portals will be removed as well.");
  return lines;
}

bool ConfigWindow::remove_http_backend(int& index) {
  ConfigStruct& config = *parts_.config;
  show_remove_http_popup = false;
  std::string address;
  {
    // Only the config change is made under the edit lock; close_backend runs after it is released
    // and takes the portal and backend locks itself.
    const auto lock = Config::edit_lock();
    if (index < 0 || index >= static_cast<int>(config.http_backends.size())) {
      index = -1;
      return false;
    }
    address = config.http_backends[static_cast<size_t>(index)].address;
    config.http_backends.erase(config.http_backends.begin() + index);
  }
  index = -1;
  close_backend(address);
  return true;
}

void ConfigWindow::close_backend(const std::string& name) {
  // Portals are closed before the backend leaves the map, so no portal of this frame keeps showing
  // it. The map key is the MD5 hex digest of the name, matching local_failure.
  const std::set<std::string> ids = portals_of_backend(name);
  client_views::close_portals(*parts_.portals, *parts_.portals_mutex,
                              std::vector<std::string>(ids.begin(), ids.end()));
  const std::string key = crypto::md5_hex(name);
  std::lock_guard lock(parts_.startup->backends_mutex);
  if (parts_.startup->backends.count(key) != 0) {
    parts_.logger->debug("Removing backend {}", key);
    // Released after the frame: its worker may be waiting for the public backend's slot.
    parts_.startup->retire(client_views::remove_backend(parts_.startup->backends, key));
  } else {
    parts_.logger->debug("Backend {} not found, cannot remove it from backends", key);
  }
}

void ConfigWindow::show_http_backends(bool& changed, int& removal_index) {
  ConfigStruct& config = *parts_.config;
  const Strings& strings = *config.strings;
  ImGui::Text("%s", strings.http_backends_label.c_str());
  if (ImGui::BeginTable("##http_backends", 5, config_window::kHttpTableFlags,
                        ImVec2(ImGui::GetFontSize() * kTableWidthInFonts, 0))) {
    for (const char* column : {"Status", "Protocol", "Host", "Port", ""}) {
      ImGui::TableSetupColumn(column);
    }
    ImGui::TableHeadersRow();
    for (int i = 0; i < static_cast<int>(config.http_backends.size()); ++i) {
      const HttpBackendConfig& entry = config.http_backends[static_cast<size_t>(i)];
      // Every row has buttons with the same labels; PushID(i) gives each row its own ids.
      ImGui::PushID(i);
      ImGui::TableNextRow();
      ImGui::TableSetColumnIndex(0);
      const HttpStatus status = http_status(entry);
      bool clicked = false;
      if (status.enabled) {
        // One colour for all three button states, so hovering or pressing does not change its
        // look.
        const ImVec4 colour = ImColor::HSV(0.4f, 0.6f, 0.6f);
        ImGui::PushStyleColor(ImGuiCol_Button, colour);
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, colour);
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, colour);
        clicked = ImGui::Button(fmt::format("{} {}", ICON_FA_CHECK, strings.enabled_label).c_str());
      } else {
        ImGui::PushStyleColor(ImGuiCol_Button, ImColor::HSV(0.0f, 0.6f, 0.6f).Value);
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImColor::HSV(0.0f, 0.75f, 0.75f).Value);
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImColor::HSV(0.0f, 0.9f, 0.9f).Value);
        clicked =
            ImGui::Button(fmt::format("{} {}", ICON_FA_XMARK, strings.disabled_label).c_str());
      }
      // Pops the three colours that either branch pushed.
      ImGui::PopStyleColor(3);
      // Dear ImGui 1.86 has no item tooltips of its own.
      if (!status.error.empty()) imgui_utils::item_tooltip(status.error.c_str());
      // changed is set only when click_http_status altered the config; a retry of a failed backend
      // writes nothing.
      if (clicked && click_http_status(i)) changed = true;

      ImGui::TableSetColumnIndex(1);
      if (entry.ssl.enable) {
        ImGui::Text("%s HTTPS", ICON_FA_LOCK);
      } else {
        ImGui::Text("%s HTTP", ICON_FA_UNLOCK);
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("This connection is not secure.");
      }
      ImGui::TableSetColumnIndex(2);
      ImGui::Text("%s", entry.host.c_str());
      ImGui::TableSetColumnIndex(3);
      ImGui::Text("%d", entry.port);
      ImGui::TableSetColumnIndex(4);
      if (ImGui::Button(ICON_FA_TRASH)) {
        parts_.logger->debug("Remove backend {}", i);
        removal_index = i;
        show_remove_http_popup = true;
      }
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  show_initializing_popup();
  show_remove_http_popup_window(changed, removal_index);
}

void ConfigWindow::show_initializing_popup() {
  // Busy while the startup reinitializes or while the optional callback reports a restart still
  // pending.
  const bool busy = parts_.startup->reinitializing_backends.load() ||
                    (parts_.restart_pending && parts_.restart_pending());
  // Opened on each busy frame and closed on the first frame that is no longer busy.
  if (busy) ImGui::OpenPopup(kInitializingTitle);
  centre_next_window();
  if (!ImGui::BeginPopupModal(kInitializingTitle, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
    return;
  }
  if (!busy) {
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return;
  }
  // The run may wait for the public backend's login, which only this window can show now.
  AddBackendDialog& dialog = *parts_.add_backend;
  // exchange(false) consumes the login request, so one request opens the page only once.
  if (!dialog.has_page() && tol_backend_login_requested.exchange(false)) {
    dialog.open_page(std::make_shared<AwsLogin>());
  }
  if (dialog.has_page()) {
    dialog.draw_body(*parts_.config->strings);
  } else {
    ImGui::Text("%c Initializing backends...", imgui_utils::spinner());
    // The login button is offered only while startup waits for the public backend.
    if (parts_.startup->waiting_for_tol_backend() && ImGui::Button("Log in to Tolvane Public")) {
      dialog.open_page(std::make_shared<AwsLogin>());
    }
  }
  ImGui::EndPopup();
}

void ConfigWindow::show_remove_http_popup_window(bool& changed, int& removal_index) {
  const Strings& strings = *parts_.config->strings;
  // Opened each frame the flag is set; the popup's close button clears the flag, which stops the
  // reopening.
  if (show_remove_http_popup) ImGui::OpenPopup(kRemoveHttpTitle);
  centre_next_window();
  if (!ImGui::BeginPopupModal(kRemoveHttpTitle, &show_remove_http_popup,
                              ImGuiWindowFlags_AlwaysAutoResize)) {
    return;
  }
  const std::vector<std::string> lines = http_removal_lines(removal_index);
  if (lines.empty()) {
    // The list changed since the trash button was pressed: nothing to remove.
    show_remove_http_popup = false;
    removal_index = -1;
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return;
  }
  for (const std::string& line : lines) ImGui::TextUnformatted(line.c_str());
  ImGui::Separator();
  if (ImGui::Button("Remove")) {
    // Closes whatever the result, since a failed removal only means the row was already gone.
    if (remove_http_backend(removal_index)) changed = true;
    ImGui::CloseCurrentPopup();
  }
  ImGui::SameLine();
  if (ImGui::Button(strings.cancel_label.c_str())) {
    show_remove_http_popup = false;
    removal_index = -1;
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

}  // namespace tolvane

#pragma once
// The Explorer's configuration window ("Tools" > "View/Edit Configuration"): language, viewports,
// dark mode, font size, colour map, spectrogram direction, the audible range with its test tone,
// the local and HTTP backends tables with their removal popups, "Add Backend" and "OK". Every
// change goes straight into the live settings; at the end of a frame with a change the settings
// file is written once and every open portal reloads its settings.
//
// The window draws inside the Client's window but needs none of its own: the Client hands it the
// parts it acts on, so that tests can draw it in a bare ImGui context. What the buttons do is
// also callable without drawing (click_http_status, remove_http_backend, remove_local_backend ...).
//
// Threads: GUI thread only. While the window is open it holds Config::edit_lock() for the frame,
// so the start-up thread's snapshots see the backend lists before or after an edit, never during
// one. Nothing in a frame waits for a backend's worker: removed or replaced backends are released
// after the frame (ClientStartup::release_retired). The tables never wait for the start-up thread:
// a restart goes through the Client's restart hook, which returns at once.
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "tolvane/client/add_backend_dialog.hpp"
#include "tolvane/client/audio/audio_device.hpp"
#include "tolvane/client/audio/sine_waveform.hpp"
#include "tolvane/client/client_startup.hpp"
#include "tolvane/client/client_views.hpp"
#include "tolvane/common/settings/config_struct.hpp"
#include "tolvane/common/settings/local_backend_removal.hpp"

namespace tolvane {

namespace config_window {

// The colour maps offered for ConfigStruct::colormap; the index is OpenCV's colour-map number.
inline constexpr std::array<const char*, 22> colormap_names = {
    "AUTUMN", "BONE",     "JET",     "WINTER",   "RAINBOW",
    "OCEAN",  "SUMMER",   "SPRING",  "COOL",     "HSV",
    "PINK",   "HOT",      "PARULA",  "MAGMA",    "INFERNO",
    "PLASMA", "VIRIDIS",  "CIVIDIS", "TWILIGHT", "TWILIGHT_SHIFTED",
    "TURBO",  "DEEPGREEN"};

// The eight spectrogram directions ("1. Time <arrow>, Frequency <arrow>" ...); the index is
// ConfigStruct::time_direction. The arrows are Font Awesome glyphs.
const std::array<std::string, 8>& time_direction_labels();

// The audible-range sliders' ranges: the minimum runs from 5 Hz to 1000 Hz below the maximum, the
// maximum from 1000 Hz above the minimum to 10000 Hz.
struct SliderRange {
  float low;
  float high;
};
SliderRange audible_min_range(float max_value);
SliderRange audible_max_range(float min_value);

// ImGui table flags of the two tables (resizable, reorderable, hideable, all borders).
inline constexpr int kLocalTableFlags = 1927;
inline constexpr int kHttpTableFlags = 0x787;

}  // namespace config_window

// The audible-range editor's tone: a sine on the Client's playback device. The tone is
// re-initialised only while the device is stopped.
class TestTone {
 public:
  TestTone(audio::SineWaveform& tone, audio::AudioDevice& device, spdlog::logger& logger);
  // "Test"/"Stop": stops a playing tone, else plays a sine of amplitude 0.5 at `frequency_hz` in
  // the device's format, channels and rate. Either way the playing flag flips.
  void toggle(float frequency_hz);
  // Stops the device and clears the playing flag.
  void stop();
  bool playing() const { return playing_; }

 private:
  audio::SineWaveform& tone_;
  audio::AudioDevice& device_;
  spdlog::logger& logger_;
  bool playing_ = false;
};

class ConfigWindow {
 public:
  struct Parts {
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<ConfigStruct> config;  // the live settings (Config::config_struct)
    ClientStartup* startup = nullptr;      // backends, failed entries, reinitializing flag
    PortalMap* portals = nullptr;
    std::mutex* portals_mutex = nullptr;
    AddBackendDialog* add_backend = nullptr;
    audio::SineWaveform* tone = nullptr;
    audio::AudioDevice* device = nullptr;
    // Starts the backend start-up run again, or remembers the request while a run is active;
    // returns at once.
    std::function<void()> restart_init_backends;
    // True while a restart is remembered but not started yet.
    std::function<bool()> restart_pending;
    // Writes the settings file (Config::write_instance); tests count the writes.
    std::function<void()> write_settings;
  };

  explicit ConfigWindow(Parts parts);

  // The window, while `open` (its close button and "OK" clear it).
  void draw(bool& open);

  // The window's parts, in drawing order; each sets `changed` when it changed a setting.
  void show_language_selector(bool& changed);
  void show_time_direction(bool& changed);
  void show_audible_range(bool& changed);
  void show_local_backends(bool& changed, int& removal_index);
  void show_http_backends(bool& changed, int& removal_index);

  // What the controls do, without drawing.
  void select_time_direction(int index, bool& changed);
  void set_audible_min(float value, bool& changed);
  void set_audible_max(float value, bool& changed);
  // The end of a frame: with a change, the settings are written and every portal reloads them.
  void finish_changes(bool changed);

  // The HTTP Status button of row `index`. Enabled: switched off (the running backend stays).
  // Failed at start: the start-up run is restarted and `enable` stays. Disabled: switched on and
  // the run restarted. Returns whether the settings changed.
  bool click_http_status(int index);
  // How row `index`'s Status button looks: enabled, or disabled with the start-up error (empty
  // when the entry is merely switched off).
  struct HttpStatus {
    bool enabled;
    std::string error;
  };
  HttpStatus http_status(const HttpBackendConfig& entry) const;
  // The collection ids of the portals whose backend is named `name` (an HTTP backend's address,
  // a local backend's name), sorted.
  std::set<std::string> portals_of_backend(const std::string& name) const;
  // The removal popup's text for row `index` (one line each); empty when no entry is there.
  std::vector<std::string> http_removal_lines(int index) const;
  // "Remove" of the HTTP popup: erases the entry, closes its portals and stops and erases its
  // backend, which is released (joined) after the frame, outside the settings lock. False (nothing
  // changed) when `index` names no entry. Resets `index` to -1.
  bool remove_http_backend(int& index);

  // Whether a local entry counts as missing (switched off, or failed at start for another reason
  // than the public login it waits for).
  bool local_missing(const LocalBackendConfig& entry) const;
  // Why a local entry did not start or stopped: its start-up failure, or the failed query of a
  // backend added in this run; none when it runs.
  std::optional<std::string> local_failure(const LocalBackendConfig& entry) const;
  // Whether a local entry was not started for want of the public login (its hash check).
  bool local_waiting(const LocalBackendConfig& entry) const;
  // The "Check Data Hashes" box of row `index`: sets the entry's check_data_hash; an entry that
  // waits for the public login and no longer checks is started (the start-up run restarted).
  void set_check_data_hash(int index, bool check, bool& changed);
  // The removal popup's text for a local entry (without the four choices).
  std::vector<std::string> local_removal_lines(const LocalBackendConfig& entry) const;
  // The four choices' labels for a local entry.
  std::array<std::string, 4> local_removal_choices(const LocalBackendConfig& entry) const;
  // "Remove" of the local popup: closes the entry's portals, stops and erases its backend (its
  // tab goes in this frame), deletes the ticked files of an available entry and erases the entry.
  // False (nothing changed) when `index` names no entry, and resets `index` to -1 then and on
  // success. False with `index` and the popup kept, and a message in the popup, when files of the
  // ticked kinds are left (the entry stays in the settings).
  bool remove_local_backend(int& index);

  TestTone& test_tone() { return test_tone_; }
  LocalFileKinds& local_removal_kinds() { return delete_kinds_; }
  const std::string& local_removal_message() const { return local_removal_message_; }
  float audible_min_value() const { return audible_min_value_; }
  float audible_max_value() const { return audible_max_value_; }

  int backend_removal_index = -1;
  bool show_delete_local_popup = false;
  bool show_remove_http_popup = false;

 private:
  void draw_frame(bool& open);
  void show_initializing_popup();
  void show_remove_http_popup_window(bool& changed, int& removal_index);
  void show_delete_local_popup_window(bool& changed, int& removal_index);
  void show_add_backend_button();
  // Closes the portals of the backend named `name` and stops and erases it from the running
  // backends; it is released (joined) after the frame, outside the settings lock.
  void close_backend(const std::string& name);
  void take_audible_values();
  void restart();

  Parts parts_;
  TestTone test_tone_;
  int language_choice_ = -1;
  bool audible_taken_ = false;
  float audible_min_value_ = 0.0f;
  float audible_max_value_ = 0.0f;
  LocalFileKinds delete_kinds_;
  std::string local_removal_message_;  // what the last Remove left, shown in the popup
  bool figures_taken_ = false;         // the local backends scanned since the window opened
};

}  // namespace tolvane

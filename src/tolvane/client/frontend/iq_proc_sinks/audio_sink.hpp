#pragma once
// The sink of the audio output kind: plays the channels of a processed region as stereo sound on
// a playback device of its own, and shows a spectrogram of the same data with a playback cursor
// and a power-spectrum panel that follows it, in the progress popup of the IQ processing handler.
//
// Threads and locks:
// - GUI thread: show_output (with play and stop), reload_config, set_defaults, save_config,
//   the destructor (textures).
// - The handler's processing thread: ingest.
// - The visualisation worker (recalc_vis_worker), started by the constructor (also without a
//   playback device: the picture comes from the samples).
// - The device's audio thread: reads `source` through sink_playback_callback.
// `device_mutex` serialises the device's start and stop and every use of `source`'s buffer off
// the audio thread (ingest replaces it only with the device stopped). `channels_mutex` guards
// `channels`, which ingest replaces together with `data_bounds` (under vis_mutex as well); the
// worker keeps a reference to the set it analyses. `range_mutex` guards the audible range.
// `vis_mutex` guards what the panel, ingest and reload_config write for the worker (the `display`
// flags, bounds and direction, `data_bounds`, `fft_order`, `stokes`, the colour table, `dims`, the
// cursor's colour and width); the worker copies it once per request. `size_mutex` guards the room
// for the images and the frame height. `images_mutex` guards the worker's picture (`vis_area`,
// `images`, `canvas`, `shown`) between the worker and draw_vis on the GUI thread. Order when
// nested: device_mutex, vis_mutex, channels_mutex; images_mutex alone.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <spdlog/logger.h>
#include <opencv2/core.hpp>

#include "tolvane/client/audio/audio_device.hpp"
#include "tolvane/client/audio/vector_audio_source.hpp"
#include "tolvane/client/frontend/display_area.hpp"
#include "tolvane/client/frontend/iq/sink_base.hpp"
#include "tolvane/client/frontend/overlays/axis_ticks.hpp"
#include "tolvane/client/frontend/portal_images.hpp"
#include "tolvane/common/settings/config_struct.hpp"

namespace tolvane {

// What one picture is computed from: copied under vis_mutex at the start of a request, and kept
// with the picture for the cursor redraws.
struct AudioVisParams {
  tolvane_plugins::PortalBounds shown;  // the display's bounds
  tolvane_plugins::PortalBounds data;   // the ingested region's bounds
  int time_direction = 0;
  uint32_t fft_order = 7;
  uint64_t stokes = 0;
  cv::Mat colour_table;  // replaced, never written in place
  std::shared_ptr<TickDimens> dims;
  cv::Scalar cursor_colour{255, 255, 255, 255};
  int cursor_linewidth = 1;
  std::shared_ptr<const IQChannels> channels;  // the data itself, stored with `data`
};

class AudioSink : public SinkBase {
 public:
  static constexpr int kDefaultColormap = 21;  // DEEPGREEN
  // The panel's line while nothing can be heard: no playback device opened, or SDL's dummy
  // driver (a machine without a sound card) took it.
  static constexpr const char* kNoSoundDeviceText =
      "There is no sound device: the region is shown but cannot be heard.";

  AudioSink();
  ~AudioSink() override;
  AudioSink(const AudioSink&) = delete;
  AudioSink& operator=(const AudioSink&) = delete;

  const char* get_id() override { return "com.tolvane.iq_sink.audio_sink"; }
  // The axis font from the settings, then the YAML file at `path`; defaults when it is missing
  // or unreadable. The font errors and a failing status query leave by exception.
  void reload_config(const std::string& path) override;
  void show_settings() override {}
  void show_output() override;
  int get_window_flags() override { return 8; }  // no scrollbar
  void ingest(const AudioOutput& out, const ExtractedIQ& in) override;
  void ingest(const FileOutput& /*out*/, const tolvane_plugins::PortalBounds& /*bounds*/,
              const std::string& /*proc_id*/) override {}
  std::string ingest_failure() const override;
  void save_config(const std::string& path) override;

  // Whether Play is heard: the device opened on a driver that plays.
  bool plays_sound() const;
  // The panel's buttons (GUI thread).
  void play();
  void stop();
  // Once per frame (show_output): reads the cursor, stops the device at end_frame and updates
  // the progress.
  void poll_playback();
  // What a change of the panel's bounds table does: shows `bounds` (time, frequency and power),
  // moves the cursor to its start, sets end_frame to its end and asks for a picture.
  void apply_shown_bounds(const tolvane_plugins::PortalBounds& bounds);

  // Asks the worker for a new picture.
  void request_vis_recalc();
  // Moves the playback cursor to the frame of the shown time_min; logs and keeps the cursor when
  // that lies outside the buffer.
  void seek_audio_cursor();
  // The spectrum at the cursor, the axes and the cursor line onto the current picture. Caller
  // holds images_mutex.
  void draw_vis();
  void set_defaults();
  void recalc_vis_worker();

  // What the panel stores for the worker (GUI thread): the room left for the two images and the
  // interface's frame height with spacing. A change asks for a picture.
  void set_content_size(float width, float height, float frame_height);

  // The playback's position (frames) and total length, as the panel shows them.
  uint64_t cursor() const { return source.cursor.load(); }
  float progress_fraction() const;
  std::string time_text() const;

  std::shared_ptr<spdlog::logger> logger;
  std::mutex range_mutex;
  std::shared_ptr<ConfigStruct> configuration;
  std::string config_path;
  double audible_min = 10.0;  // Hz; range_mutex
  double audible_max = 6000.0;

  std::mutex channels_mutex;
  std::shared_ptr<const IQChannels> channels = std::make_shared<IQChannels>();

  std::atomic<int> state{0};                  // 0 not started, 1 processing, 2 ready, 3 failed
  std::atomic<const char*> failure{nullptr};  // why the last ingest failed (a static text)
  std::atomic<bool> playing{false};
  std::atomic<bool> exit_requested{false};
  bool device_ready = false;

  std::mutex device_mutex;
  audio::VectorAudioSource source;
  audio::AudioDevice device;  // after `source`: closes (and stops reading it) first
  std::atomic<uint64_t> audio_length{0};
  std::atomic<uint64_t> end_frame{0};
  std::atomic<uint64_t> cursor_frame{0};
  float progress = 0.0f;  // GUI thread

  // vis_mutex (with the display's flags, bounds and direction, and data_bounds).
  std::mutex vis_mutex;
  std::condition_variable vis_cv;
  uint32_t fft_order = 7;
  uint64_t stokes = 0;
  std::string stokes_name;
  int colormap = kDefaultColormap;
  cv::Mat colour_table;
  cv::Scalar cursor_colour{255, 255, 255, 255};
  int cursor_linewidth = 1;
  std::shared_ptr<TickDimens> dims;
  std::shared_ptr<DisplayArea> display;
  tolvane_plugins::PortalBounds data_bounds;

  // size_mutex.
  std::mutex size_mutex;
  cv::Size2f content_size{0.0f, 0.0f};
  float frame_height = 0.0f;

  // The worker's own (no lock): the last spectrogram and the image sizes it was drawn at.
  cv::Mat vis_power;
  cv::Size display_size{1, 1};
  cv::Size psd_size{1, 1};

  // images_mutex: the area the picture was coloured from, the images, the canvas, and the
  // parameters they were drawn with.
  std::mutex images_mutex;
  std::shared_ptr<DisplayArea> vis_area;
  PortalImages images;
  cv::Mat canvas;
  AudioVisParams shown;
  bool has_picture = false;

  // GUI thread.
  unsigned int spec_texture = 0;
  unsigned int psd_texture = 0;
  cv::Size2f spec_texture_size{0.0f, 0.0f};
  cv::Size2f psd_texture_size{0.0f, 0.0f};
  // Where show_output last drew the two images, in screen pixels (empty until it has).
  cv::Rect2f spec_screen_rect;
  cv::Rect2f psd_screen_rect;

  std::shared_ptr<std::thread> worker;
  // Requests the worker has finished or dropped, so that a caller can wait for one.
  std::atomic<uint64_t> requests_done{0};

 private:
  // One request of the worker: false when it was dropped.
  bool compute_picture(AudioVisParams params);
  // The panel's bounds table; a change moves the cursor and asks for a picture.
  void show_bounds_table();
  // seek_audio_cursor with device_mutex held.
  void seek_locked();
};

}  // namespace tolvane

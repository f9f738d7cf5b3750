/*
 * Turns extracted IQ channels into stereo sound on an audio device and draws, on a worker thread,
 * a spectrogram with a power band and a playback cursor for an ImGui panel. ingest mixes,
 * resamples and normalises the channels into the source's buffer and records their bounds.
 * recalc_vis_worker waits for needs_update, copies the shared settings into an AudioVisParams
 * under vis_mutex and computes the picture from that copy. show_output, on the UI thread, polls
 * the cursor, uploads textures and turns slider changes into new shown bounds. Where locks nest,
 * device_mutex comes before vis_mutex and vis_mutex before channels_mutex.
 */
#include "tolvane/client/frontend/iq_proc_sinks/audio_sink.hpp"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <numbers>
#include <vector>

#include <imgui.h>
#include <yaml-cpp/yaml.h>
#include <opencv2/imgproc.hpp>

#include "tolvane/client/audio/playback_callbacks.hpp"
#include "tolvane/client/backends/regular_file.hpp"
#include "tolvane/client/frontend/colouring.hpp"
#include "tolvane/client/frontend/iq/pfb_resampler.hpp"
#include "tolvane/client/frontend/iq_proc_sinks/audio_vis.hpp"
#include "tolvane/client/frontend/overlays/axes_layer.hpp"
#include "tolvane/client/frontend/time_direction.hpp"
#include "tolvane/common/color_hex.hpp"
#include "tolvane/common/hook_points.hpp"
#include "tolvane/common/iq_sink_options.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/common/settings/config_file_write.hpp"
#include "tolvane/common/strings.hpp"
#include "tolvane/common/ui/imgui_utils.hpp"
#include "tolvane/common/ui/knob_texts.hpp"
#include "tolvane/common/ui/sliders.hpp"
#include "tolvane/common/ui/texture_upload.hpp"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// Frame counts, the oscillator step in make_stereo and the cursor arithmetic are all measured at
// this rate: 48000 frames are one second of sound.
constexpr double kPlaybackRate = 48000.0;

// Outside 0..21 (negative values count as too large) the DEEPGREEN table is used.
int checked_colormap(int value, spdlog::logger& logger) {
  if (static_cast<uint32_t>(value) > 21) {
    logger.warn("Invalid colormap: {}. Must be in [0, 21]. Using 21=DEEPGREEN", value);
    return AudioSink::kDefaultColormap;
  }
  return value;
}

}  // namespace

// --- Construction and settings ---

AudioSink::AudioSink()
    : logger(create_child_logger("AudioSink", "")), configuration(Config::config_struct()) {
  // stokes_name is kept in step with the index stokes: the combo and compute_picture always set
  // both together.
  stokes_name = stokes_parameter_names[0];
  // One-pixel areas give the worker and the panel objects to read before set_content_size supplies
  // a real size.
  display = std::make_shared<DisplayArea>(cv::Size(1, 1), cv::Size(1, 1));
  vis_area = std::make_shared<DisplayArea>(cv::Size(1, 1), cv::Size(1, 1));
  colour_table = get_colormap_lut(colormap);
  // Textures can be made before the first picture.
  images.spec_image = cv::Mat::zeros(1, 1, CV_8UC4);
  images.psd_image = cv::Mat::zeros(1, 1, CV_8UC4);
  canvas = cv::Mat::zeros(1, 1, CV_8UC4);

  // The callback receives the source as its user data, cast to the AudioDataSource type it
  // expects, so the sound it plays comes from source.samples.
  const audio::AudioResult opened =
      device.init({.data_callback = audio::sink_playback_callback,
                   .user_data = static_cast<audio::AudioDataSource*>(&source),
                   .logger = logger});
  if (opened != audio::AudioResult::success) {
    logger->error("Failed to open audio playback device");
  } else if (source.init() != audio::AudioResult::success) {
    logger->error("Failed to initialize audio source");
    // A source that fails to initialise leaves no open device behind; device_ready stays false and
    // Play stays disabled.
    device.uninit();
  } else {
    device_ready = true;
  }
  // An opened device can still be silent; plays_sound() combines both conditions for the panel's
  // warning.
  if (device_ready && !device.plays_sound()) {
    logger->warn("The audio driver \"{}\" plays nothing", device.driver());
  }
  // The picture and its figures come from the samples, with or without a device to play them.
  worker = std::make_shared<std::thread>(&AudioSink::recalc_vis_worker, this);
}

bool AudioSink::plays_sound() const { return device_ready && device.plays_sound(); }

AudioSink::~AudioSink() {
  // The device stops first so no callback reads the source while the rest of the object is torn
  // down.
  device.uninit();
  {
    std::lock_guard lock(vis_mutex);
    // Set under vis_mutex, where the worker tests it; the worker's 100 ms wait bounds any delay in
    // seeing it.
    exit_requested = true;
  }
  vis_cv.notify_all();
  // Joined before the textures and members go, since the worker uses this object.
  if (worker && worker->joinable()) worker->join();
  imgui_utils::delete_texture(spec_texture);
  imgui_utils::delete_texture(psd_texture);
}

// Rebuilds the axis font dimensions, then reads the settings file; a missing or refused file gives
// the defaults, and so does a file missing any key, because as<> throws and the catch calls
// set_defaults.
void AudioSink::reload_config(const std::string& path) {
  config_path = path;
  const std::string font_path =
      (fs::path(configuration->share_path) / configuration->font).string();
  logger->debug("reload_config: font_path: {}", font_path);
  auto fresh_dims = std::make_shared<TickDimens>(
      font_path, cv::Scalar(255, 255, 255, 255),
      static_cast<int>(std::trunc(configuration->font_size)), 10, 2, 5, 1, 5, -1, 8);
  {
    std::lock_guard lock(vis_mutex);
    // Swapped under vis_mutex because the worker copies dims into its parameters there.
    dims = std::move(fresh_dims);
  }

  // Only a missing file is an ordinary outcome; a query the file system cannot answer propagates.
  const SettingsFile file = read_settings_file(path);
  if (file.state == SettingsFile::State::unknown)
    throw fs::filesystem_error("status", path, file.error);
  if (file.state != SettingsFile::State::read) {
    if (file.state == SettingsFile::State::refused) logger->warn("{}", file.why);
    logger->info("Audio sink config file not found: {}", path);
    set_defaults();
    return;
  }
  try {
    // Every value is parsed before anything is assigned, so a bad key later in the file leaves no
    // partly applied settings before the defaults are set.
    const YAML::Node root = YAML::Load(file.text);
    const auto a = root["audible_range"]["min"].as<double>();
    const auto b = root["audible_range"]["max"].as<double>();
    const int direction = root["direction"].as<int>();
    const int map = checked_colormap(root["colormap"].as<int>(), *logger);
    const YAML::Node colour_node = root["cursor_color"];
    // A null cursor_color reaches hex_to_color as the text "null" rather than making
    // as<std::string> throw.
    const std::string colour_text = colour_node.IsNull() ? "null" : colour_node.as<std::string>();
    const int linewidth = root["cursor_linewidth"].as<int>();
    {
      // The audible range has its own lock because ingest reads it apart from the picture
      // settings.
      std::lock_guard lock(range_mutex);
      audible_min = a;
      audible_max = b;
    }
    std::lock_guard lock(vis_mutex);
    // The picture settings change together under vis_mutex, so the worker never copies a colormap
    // with another map's table.
    display->time_direction = direction;
    colormap = map;
    colour_table = get_colormap_lut(map);
    cursor_colour = hex_to_color(colour_text);
    cursor_linewidth = linewidth;
  } catch (const std::exception& e) {
    logger->warn("Failed to reload config: {}", e.what());
    set_defaults();
  }
}

// Fallback values come from the global configuration; the colormap goes through the same range
// check as the file's.
void AudioSink::set_defaults() {
  const ConfigStruct& c = *configuration;
  const int map = checked_colormap(c.colormap, *logger);
  {
    std::lock_guard lock(range_mutex);
    audible_min = c.audible_min;
    audible_max = c.audible_max;
  }
  std::lock_guard lock(vis_mutex);
  display->time_direction = c.time_direction;
  colormap = map;
  colour_table = get_colormap_lut(map);
  cursor_colour = cv::Scalar(255, 255, 255, 255);
  cursor_linewidth = 1;
}

// Writes the same keys that reload_config reads, so a saved file loads back; each group is read
// under the lock that guards it.
void AudioSink::save_config(const std::string& path) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  {
    std::lock_guard lock(range_mutex);
    out << YAML::Key << "audible_range" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "min" << YAML::Value << audible_min;
    out << YAML::Key << "max" << YAML::Value << audible_max;
    out << YAML::EndMap;
  }
  {
    std::lock_guard lock(vis_mutex);
    out << YAML::Key << "direction" << YAML::Value << display->time_direction;
    out << YAML::Key << "colormap" << YAML::Value << colormap;
    out << YAML::Key << "cursor_color" << YAML::Value << color_to_hex(cursor_colour);
    out << YAML::Key << "cursor_linewidth" << YAML::Value << cursor_linewidth;
  }
  out << YAML::EndMap;
  write_file_replacing(path, out.c_str(), *logger);
}

// --- Sound ---

namespace {

// The interleaved stereo buffer of the first two channels: each resampled from `span` Hz to the
// playback rate, mixed up by `f_mix` and reduced to its real part, then both normalised together
// to [-1, 1]. False after logging when the resampler gives nothing.
bool make_stereo(const IQChannels& channels, double span, double f_mix, spdlog::logger& logger,
                 std::vector<float>& buffer) {
  // One resampler serves both channels, so their outputs have matching lengths for the same input
  // length.
  const PfbResampler resampler(span, kPlaybackRate, 0, 32, 0.5, 2, 90.0, 0.05);
  const size_t n = channels[0].size();
  size_t frames = 0;
  // At most two channels are used; with a single channel every right-hand slot stays 0 before
  // normalising.
  for (size_t i = 0; i < std::min<size_t>(channels.size(), 2); ++i) {
    // Every channel is taken with the length of the first (the processors hand over equal
    // lengths); a shorter one is taken whole.
    const size_t len = std::min(n, channels[i].size());
    // cv::Mat takes a non-const pointer; the header wraps the channel's samples without copying
    // them.
    auto* data = const_cast<std::complex<float>*>(channels[i].data());  // read only
    const cv::Mat input(1, static_cast<int>(len), CV_32FC2, data);
    cv::Mat resampled;
    const int r = resampler.resample(resampled, input, 0.0, NAN, NAN);
    if (r != 0) {
      logger.error("Failed to resample to audio device rate: {}", r);
      return false;
    }
    // The first channel fixes the frame count; the second channel's extra frames are dropped by
    // count and missing ones stay 0.
    if (i == 0) {
      frames = static_cast<size_t>(resampled.cols);
      buffer.assign(2 * frames, 0.0f);
    }
    // Sample j times the oscillator (cos p, sin p), p = f_mix 2 pi / rate x j, kept as its real
    // part. The oscillator is a phasor turned by one step per sample in double and set exactly
    // every kExactEvery samples, which stays within 1e-12 of cos and sin at a tenth of the cost
    // (at millions of frames the trigonometry would cost as much as the resampling).
    constexpr size_t kExactEvery = 1024;
    // Radians per output frame: with f_mix = 4000 Hz, step = 4000 x 2 pi / 48000 ≈ 0.524.
    const double step = f_mix * 2.0 * std::numbers::pi / kPlaybackRate;
    const std::complex<double> turn = std::polar(1.0, step);
    const auto* in = resampled.ptr<cv::Vec2f>(0);
    const size_t count = std::min(frames, static_cast<size_t>(resampled.cols));
    std::complex<double> phasor;
    for (size_t j = 0; j < count; ++j) {
      // At j = 0, 1024, 2048 and so on the phasor is set from polar, which also gives it its first
      // value; in between it advances by one multiplication by turn.
      phasor =
          j % kExactEvery == 0 ? std::polar(1.0, step * static_cast<double>(j)) : phasor * turn;
      const auto c = static_cast<float>(phasor.real()), s = static_cast<float>(phasor.imag());
      buffer[2 * j + i] = in[j][0] * c - in[j][1] * s;
    }
  }
  if (!buffer.empty()) {
    cv::Mat all(1, static_cast<int>(buffer.size()), CV_32FC1, buffer.data());
    // Both channels are scaled together, so their relative level is kept: values spanning [-0.2,
    // 0.6] map the -0.2 to -1 and the 0.6 to 1.
    cv::normalize(all, all, -1.0, 1.0, cv::NORM_MINMAX, CV_32F);
  }
  return true;
}

}  // namespace

std::string AudioSink::ingest_failure() const {
  // failure holds either nullptr or one of ingest's string literals, so the pointer stays valid to
  // read at any time.
  const char* text = failure.load();
  return text != nullptr ? text : "";
}

// Stops and rewinds playback, then builds the new buffer without holding device_mutex; state goes
// 1 while working, 3 with a failure text, 2 when the sound is ready.
void AudioSink::ingest(const AudioOutput& out, const ExtractedIQ& in) {
  {
    std::lock_guard lock(device_mutex);
    if (device.is_open()) device.stop();
    seek_locked();
    playing = false;
  }
  state = 1;
  failure = nullptr;
  double a = 0.0, b = 0.0;
  {
    std::lock_guard lock(range_mutex);
    a = audible_min;
    b = audible_max;
  }
  const double span = b - a;
  // The lower edge plus the centre of the range, as the played sound has always been placed.
  const double f_mix = a + (a + b) * 0.5;

  const size_t k = out.channels.size();
  if (k != 2) logger->debug("Number of channels {} != {}", k, 2);
  if (k == 0) {
    logger->error("Input is empty");
    failure = "There are no channels to play.";
    state = 3;
    return;
  }
  // The channels are shared immutably, so the worker can keep using its copy after the next ingest
  // replaces this one.
  auto copy = std::make_shared<const IQChannels>(out.channels);
  logger->debug("nsamples: {}", (*copy)[0].size());

  std::vector<float> buffer;
  if (!make_stereo(*copy, span, f_mix, *logger, buffer)) {
    failure = "The samples could not be resampled to the playback rate.";
    state = 3;
    return;
  }
  // The buffer is interleaved left and right, so frames are half its length.
  const uint64_t frames = buffer.size() / 2;
  if (frames == 0) {
    logger->warn("0 audio length");
    failure = "The region gives no audio.";
    state = 3;
    return;
  }

  {
    std::lock_guard device_lock(device_mutex);
    if (device.is_open()) device.stop();  // a Play during the computation
    playing = false;
    // The device is stopped under device_mutex while the buffer changes hands; the old samples are
    // freed when buffer leaves scope.
    source.samples.swap(buffer);
    audio_length = frames;
    double time_max = 0.0, data_min = 0.0, data_max = 0.0;
    {
      // The channels and their bounds change together: a picture never pairs the one with the
      // other's predecessor.
      std::lock_guard lock(vis_mutex);
      {
        std::lock_guard channels_lock(channels_mutex);
        channels = copy;
      }
      auto& v = display->bounds;
      v.time_min = in.time_min;
      v.time_max = in.time_max;
      v.freq_min = in.freq_min;
      v.freq_max = in.freq_max;
      // The shown region starts as the whole data region; only time and frequency are set, so the
      // power range is left for compute_picture to fill when it is not a valid range.
      data_bounds = v;
      time_max = v.time_max;
      data_min = data_bounds.time_min;
      data_max = data_bounds.time_max;
    }
    // Seeks after the bounds change so the cursor goes to the new shown start, and the end frame
    // follows the new shown end.
    seek_locked();
    end_frame = end_frame_at_time(time_max, data_min, data_max, frames);
  }
  state = 2;
  logger->debug("complete");
}

void AudioSink::seek_audio_cursor() {
  std::lock_guard lock(device_mutex);
  seek_locked();
}

// The caller holds device_mutex. The shown start time is mapped to a frame of the data's time
// span; a time the mapping rejects becomes invalid_args and is logged, and the cursor is not
// moved.
void AudioSink::seek_locked() {
  const uint64_t length = audio_length;
  if (length == 0) {
    // Nothing has been played yet: the empty buffer's only place is its start.
    source.seek(0);
    return;
  }
  double t = 0.0, data_min = 0.0, data_max = 0.0;
  {
    std::lock_guard lock(vis_mutex);
    t = display->bounds.time_min;
    data_min = data_bounds.time_min;
    data_max = data_bounds.time_max;
  }
  const auto frame = frame_at_time(t, data_min, data_max, length);
  const audio::AudioResult result = frame ? source.seek(*frame) : audio::AudioResult::invalid_args;
  if (result != audio::AudioResult::success) {
    logger->error("Failed to seek_audio_cursor: {}", audio::audio_result_text(result));
  }
}

void AudioSink::play() {
  std::lock_guard lock(device_mutex);
  if (!device_ready) return;  // nothing to play on
  seek_locked();
  device.start();
  playing = true;
}

void AudioSink::stop() {
  std::lock_guard lock(device_mutex);
  device.stop();
  seek_locked();
  playing = false;
}

void AudioSink::poll_playback() {
  // Read on the UI thread each frame; reaching end_frame, the frame of the shown end time, stops
  // the device, so playing covers only the shown span.
  cursor_frame = source.cursor.load();
  if (cursor_frame >= end_frame) {
    std::lock_guard lock(device_mutex);
    if (device.is_started()) device.stop();
    playing = false;
  }
  progress = progress_fraction();
}

float AudioSink::progress_fraction() const {
  const uint64_t length = audio_length;
  if (length == 0) return 0.0f;
  // 24000 of 48000 frames gives 0.5; a cursor past the end still shows 1.
  return std::min(static_cast<float>(static_cast<double>(cursor_frame.load()) / length), 1.0f);
}

std::string AudioSink::time_text() const {
  return play_time_text(cursor_frame) + " / " + play_time_text(audio_length);
}

// --- Picture ---

void AudioSink::request_vis_recalc() {
  {
    std::lock_guard lock(vis_mutex);
    // All three flags are set so the worker both recomputes power and recolours, not only redraws.
    display->needs_update = true;
    display->power_changed = true;
    display->recolour = true;
  }
  vis_cv.notify_all();
}

void AudioSink::set_content_size(float width, float height, float frame_height_with_spacing) {
  {
    // The worker reads the size under size_mutex in compute_picture.
    std::lock_guard lock(size_mutex);
    content_size = cv::Size2f(width, height);
    frame_height = frame_height_with_spacing;
  }
  logger->debug("Content Size: {}x{}", width, height);
  {
    std::lock_guard lock(vis_mutex);
    display->needs_update = true;
  }
  vis_cv.notify_all();
}

void AudioSink::recalc_vis_worker() {
  using namespace std::chrono_literals;
  // The exit flag is checked again after each picture, so a request made while drawing does not
  // delay exit.
  while (true) {
    if (exit_requested) {
      logger->debug("recalc_vis_worker exiting");
      return;
    }
    AudioVisParams params;
    {
      std::unique_lock lock(vis_mutex);
      while (!display->needs_update && !exit_requested) {
        // The timed wait rechecks the flags every 100 ms, so a notify that comes before the wait
        // costs at most that delay.
        vis_cv.wait_until(lock, std::chrono::steady_clock::now() + 100ms);
      }
      if (exit_requested) {
        logger->debug("exiting");
        return;
      }
      // Taken now: a request made while this picture is computed sets the flag again and gets a
      // picture of its own, so the last change of the bounds is always shown.
      display->needs_update = false;
      display->power_changed = true;
      display->recolour = true;
      // While has_data is false the panel uploads no textures, so the previous picture stays on
      // screen until this one is done.
      display->has_data = false;
      params.shown = display->bounds;
      params.data = data_bounds;
      params.time_direction = display->time_direction;
      params.fft_order = fft_order;
      params.stokes = stokes;
      params.colour_table = colour_table;
      params.dims = dims;
      params.cursor_colour = cursor_colour;
      params.cursor_linewidth = cursor_linewidth;
      // channels_mutex nests inside vis_mutex, the same order ingest uses, so channels and
      // data_bounds are copied as a matching pair.
      std::lock_guard channels_lock(channels_mutex);
      params.channels = channels;
    }
    hook_points::hit("audio_sink.picture");
    bool drawn = false;
    try {
      drawn = compute_picture(params);
    } catch (const std::exception& e) {
      logger->error("Audio visualisation failed: {}", e.what());
    }
    {
      std::lock_guard lock(vis_mutex);
      // False after an exception, too few samples or too small an area, so the panel keeps the
      // older textures.
      display->has_data = drawn;
      display->power_changed = false;
      display->recolour = false;
    }
    imgui_utils::request_redraw();  // a resting window shows the picture now
    ++requests_done;
  }
}

// Runs on the worker with its own copy of the settings, which it may adjust before keeping it as
// shown.
bool AudioSink::compute_picture(AudioVisParams params) {
  const std::shared_ptr<const IQChannels> data = params.channels;
  if (data->size() != 2) {
    logger->debug("Unexpected number of channels. Switching to Stokes I");
    params.stokes = 0;
    std::lock_guard lock(vis_mutex);
    stokes = 0;
    stokes_name = stokes_parameter_names[0];
  }
  // With fft_order 10 each row takes 1024 samples; 2500 samples give 2 rows, too few, and no
  // picture.
  const size_t n = size_t{1} << params.fft_order;
  const size_t rows = data->empty() ? 0 : (*data)[0].size() / n;
  if (rows < 3) {
    logger->debug("NOT enough samples. Use smaller FFT size");
    return false;
  }
  vis_power = stokes_spectrogram(*data, params.fft_order, params.stokes);
  if (vis_power.rows < 3) {
    logger->debug("NOT enough samples. Use smaller FFT size");
    return false;
  }

  double p_min = 0.0, p_max = 0.0;
  cv::minMaxLoc(vis_power, &p_min, &p_max);
  // All values equal (a region of zeros): the axes and the colouring need a range to scale by.
  if (p_min == p_max) {
    p_min -= 1.0;
    p_max += 1.0;
  }
  params.data.power_min = p_min;
  params.data.power_max = p_max;
  {
    std::lock_guard lock(vis_mutex);
    data_bounds.power_min = p_min;
    data_bounds.power_max = p_max;
    // A range that is not min < max, including NaN, takes the data's power range; the Update
    // button relies on this by setting min above max.
    if (!(display->bounds.power_min < display->bounds.power_max)) {
      display->bounds.power_min = p_min;
      display->bounds.power_max = p_max;
    }
    // params.shown is a copy taken before this picture, so it is filled apart from
    // display->bounds, which may already have changed.
    if (!(params.shown.power_min < params.shown.power_max)) {
      params.shown.power_min = p_min;
      params.shown.power_max = p_max;
    }
  }

  cv::Size2f room;
  float row_height = 0.0f;
  {
    std::lock_guard lock(size_mutex);
    room = content_size;
    row_height = frame_height;
  }
  const auto [width, height] =
      vis_image_size(room.width, room.height, row_height, params.time_direction);
  display_size = cv::Size(width, height);
  psd_size = display_size;
  // The image size comes from the room the panel reported; fewer than 3 pixels either way leaves
  // the last picture shown.
  if (width < 3 || height < 3) {
    logger->debug("area too small, skip display calculation");
    return false;
  }

  const auto& d = params.data;
  const auto& v = params.shown;
  cv::Mat kernel, warp;
  compute_warp({d.time_min, d.time_max}, {d.freq_min, d.freq_max}, {vis_power.cols, vis_power.rows},
               {v.time_min, v.time_max}, {v.freq_min, v.freq_max}, {width, height},
               params.time_direction, kernel, warp);
  cv::Mat dilated;
  // Dilation replaces each value by the largest in its kernel, so the nearest-pixel warp shows a
  // neighbourhood's peak rather than one sampled value.
  cv::dilate(vis_power, dilated, kernel);
  const cv::Mat power = warp_nearest(dilated, warp, display_size);

  // images_mutex is held through draw_vis; show_output takes it before its own draw_vis and
  // upload, so the canvas is never read half drawn.
  std::lock_guard lock(images_mutex);
  DisplayArea& area = *vis_area;
  area.time_direction = params.time_direction;
  area.bounds = params.shown;
  area.resize(display_size);
  area.set_psd_size(psd_size);
  area.power = power;
  // Every pixel is marked valid: the whole spectrogram comes from samples.
  area.mask.setTo(255);
  area.power_changed = true;
  area.recolour = true;
  colorize_display_area(vis_area, params.colour_table, images);
  // Kept so draw_vis can move the cursor while playing without the worker recomputing the picture.
  shown = std::move(params);
  has_picture = true;
  draw_vis();
  return true;
}

void AudioSink::draw_vis() {
  if (!has_picture) return;
  const auto& d = shown.data;
  const auto& v = shown.shown;
  const uint64_t length = audio_length;
  const uint64_t at = source.cursor.load();
  cursor_frame = at;
  double fraction = 0.0;
  if (length > 0) {
    const double t = d.time_min + static_cast<double>(at) / static_cast<double>(length) *
                                      (d.time_max - d.time_min);
    fraction = (t - v.time_min) / (v.time_max - v.time_min);
  }
  // A shown span of zero width gives a non-finite fraction, which becomes 0.
  if (!std::isfinite(fraction)) fraction = 0.0;

  // The power band is taken at the cursor's place in the shown span, so it follows playback.
  compute_psd(vis_area->power, images, 2, fraction);
  draw_psd(vis_area->psd_gradient, images);
  // The colour-mapped, opaque band straight into the handed-out image (psd_rgb and psd_rgba keep
  // the colouring's last values).
  colour_opaque(images.psd_gray, shown.colour_table, images.psd_image);
  draw_psd_axes(images.time_direction, images.bounds, images.psd_image, shown.dims);

  // The axes and cursor are drawn on a fresh copy each time, so earlier cursor lines never
  // accumulate.
  images.spec_image.copyTo(canvas);
  draw_spec_axes(images.time_direction, images.bounds, canvas, shown.dims);
  const auto [from, to] =
      cursor_line_ends(canvas.rows, canvas.cols, fraction, images.time_direction);
  cv::line(canvas, from, to, shown.cursor_colour, shown.cursor_linewidth, cv::LINE_AA);
}

// --- Panel ---

void AudioSink::show_output() {
  ImGui::Text("Audio Sink");
  ImGui::Separator();
  // state is read once so the text and the Play and Stop buttons agree within one frame.
  const int now = state;
  switch (now) {
    case 0:
      ImGui::Text("Not started");
      break;
    case 1:
      ImGui::Text("Processing data %c", imgui_utils::spinner());
      break;
    case 2:
      break;
    case 3:
      ImGui::TextColored(ImVec4(1, 0, 0, 1), "Error occurred while processing data");
      break;
    default:
      ImGui::Text("Sorry, developer error.");
      logger->error("What state are we in? This is the AudioSink::show_output");
      break;
  }
  if (!plays_sound()) ImGui::TextColored(ImVec4(1, 1, 0, 1), "%s", kNoSoundDeviceText);
  // Play and Stop work only with ready sound and a device; play() also returns without a device.
  ImGui::BeginDisabled(now != 2 || !device_ready);
  if (ImGui::Button("Play##audio_sink")) play();
  ImGui::SameLine();
  if (ImGui::Button("Stop##audio_sink")) stop();
  ImGui::EndDisabled();

  // Polled before the progress bar so it shows this frame's cursor, and before draw_vis uses
  // cursor_frame.
  poll_playback();
  if (playing.load()) imgui_utils::keep_animating();  // the cursor moves with the sound
  ImGui::ProgressBar(progress, ImVec2(25.0f * ImGui::GetFontSize(), 0.0f), "");
  ImGui::Text("%s", time_text().c_str());
  ImGui::Separator();

  int order = 0;
  uint64_t chosen = 0;
  std::string chosen_name;
  {
    std::lock_guard lock(vis_mutex);
    order = static_cast<int>(fft_order);
    chosen = stokes;
    chosen_name = stokes_name;
  }
  if (ImGui::SliderInt("FFT Order", &order, 4, 16, "%d")) {
    std::lock_guard lock(vis_mutex);
    // Clamped again because ImGui lets a typed value leave a slider's range when AlwaysClamp is
    // not set.
    fft_order = static_cast<uint32_t>(std::clamp(order, 4, 16));
  }
  ImGui::Text("FFT Size = 2^%d = %d", order, 1 << order);
  if (ImGui::BeginCombo("Stokes Parameter##audio_sink", chosen_name.c_str())) {
    for (size_t i = 0; i < stokes_parameter_names.size(); ++i) {
      const bool selected = i == chosen;
      if (ImGui::Selectable(stokes_parameter_names[i], selected)) {
        std::lock_guard lock(vis_mutex);
        stokes = i;
        stokes_name = stokes_parameter_names[i];
      }
      if (selected) ImGui::SetItemDefaultFocus();
    }
    ImGui::EndCombo();
  }
  if (ImGui::Button("Update##audio_sink_vis")) {
    {
      // The worker takes the data's power range again.
      std::lock_guard lock(vis_mutex);
      display->bounds.power_min = display->bounds.power_max + 1.0;
    }
    request_vis_recalc();
  }
  show_bounds_table();

  bool has_data = false;
  int direction = 0;
  {
    std::lock_guard lock(vis_mutex);
    has_data = display->has_data;
    direction = display->time_direction;
  }
  // Without a finished picture nothing is uploaded and the last textures stay on screen.
  if (has_data) {
    std::lock_guard lock(images_mutex);
    // While playing the cursor is redrawn here each frame from the source's position, without the
    // worker.
    if (playing) draw_vis();
    imgui_utils::mat_to_texture(canvas, spec_texture);
    spec_texture_size =
        cv::Size2f(static_cast<float>(canvas.cols), static_cast<float>(canvas.rows));
    imgui_utils::mat_to_texture(images.psd_image, psd_texture);
    psd_texture_size = cv::Size2f(static_cast<float>(images.psd_image.cols),
                                  static_cast<float>(images.psd_image.rows));
  }

  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const float row = ImGui::GetFrameHeightWithSpacing();
  bool room_changed = false;
  {
    std::lock_guard lock(size_mutex);
    room_changed = avail.x != content_size.width || avail.y != content_size.height;
  }
  // A new size is sent only when the room changes and holds more than one row, so a steady window
  // starts no recomputations.
  if (avail.x > 0 && avail.y > row && room_changed) set_content_size(avail.x, avail.y, row);

  const auto item_rect = [] {
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    return cv::Rect2f(min.x, min.y, max.x - min.x, max.y - min.y);
  };
  if (spec_texture != 0) {
    ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(spec_texture)),
                 ImVec2(spec_texture_size.width, spec_texture_size.height), ImVec2(0, 0),
                 ImVec2(1, 1), ImVec4(1, 1, 1, 1), ImVec4(0, 0, 0, 0));
    spec_screen_rect = item_rect();
    // With time horizontal the power band sits beside the spectrogram; with time vertical it goes
    // below.
    if (!is_time_vertical(direction)) ImGui::SameLine();
  }
  if (psd_texture != 0) {
    ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(psd_texture)),
                 ImVec2(psd_texture_size.width, psd_texture_size.height), ImVec2(0, 0),
                 ImVec2(1, 1), ImVec4(1, 1, 1, 1), ImVec4(0, 0, 0, 0));
    psd_screen_rect = item_rect();
  }
}

// Frequencies are edited in MHz and turned back into Hz at the end; nothing is applied unless a
// slider changed or an arrow is held.
void AudioSink::show_bounds_table() {
  tolvane_plugins::PortalBounds d, v;
  int direction = 0;
  {
    std::lock_guard lock(vis_mutex);
    d = data_bounds;
    v = display->bounds;
    direction = display->time_direction;
  }
  std::shared_ptr<const Strings> strings = configuration->strings;
  if (!strings) strings = make_english_strings();
  const bool vertical = is_time_vertical(direction);
  const int clamp = ImGuiSliderFlags_AlwaysClamp;
  // Shown 100e6..102e6 Hz gives bw = 2 and cf = 101 in MHz.
  double bw = (v.freq_max - v.freq_min) * 1e-6;
  double du = v.time_max - v.time_min;
  double cf = (v.freq_min + v.freq_max) * 0.5 * 1e-6;
  double ct = (v.time_min + v.time_max) * 0.5;
  double pmin = v.power_min, pmax = v.power_max;
  // As the portal's knobs read: the duration in s, ms or µs, the centre time to a hundredth of it.
  const KnobTexts texts = knob_texts(du, ct, *strings);
  double dt = 0.0, df = 0.0, dp = 0.0;
  bool changed = false, held = false;
  const float frame = ImGui::GetFrameHeight();
  const float inner = ImGui::GetStyle().ItemInnerSpacing.x;
  // An arrow moves its value by 2 % per frame while it is pressed.
  const auto arrow = [&](const char* id, ImGuiDir dir) {
    ImGui::ArrowButton(id, dir);
    const bool active = ImGui::IsItemActive();
    held = held || active;
    return active;
  };

  if (ImGui::BeginTable("##audio_bounds_sliders", 2, ImGuiTableFlags_BordersInnerV)) {
    ImGui::TableSetupColumn("##audio_sliders_col_0", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn("##audio_sliders_col_1", ImGuiTableColumnFlags_WidthStretch);

    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    ImGui::SetNextItemWidth(-FLT_MIN);
    // The bandwidth can range from 1 % of the data's band to all of it; the duration slider below
    // does the same for time.
    changed |= imgui_utils::slider_double(
        "##audio_bw_slider", bw, 0.01 * (d.freq_max - d.freq_min) * 1e-6,
        (d.freq_max - d.freq_min) * 1e-6, strings->bandwidth_format.c_str(), clamp);
    ImGui::TableSetColumnIndex(1);
    ImGui::SetNextItemWidth(-FLT_MIN);
    changed |= imgui_utils::slider_double_face(
        "##audio_dur_slider", du, 0.01 * (d.time_max - d.time_min), d.time_max - d.time_min,
        {texts.duration, texts.duration_input, strings->duration_hint.c_str()}, clamp);

    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - 2.0f * frame - 4.0f * inner);
    changed |=
        imgui_utils::slider_double("##audio_freq_slider", cf, d.freq_min * 1e-6, d.freq_max * 1e-6,
                                   strings->center_freq_format.c_str(), clamp);
    ImGui::SameLine();
    if (arrow("##audio_inc_freq", vertical ? ImGuiDir_Left : ImGuiDir_Up)) df -= 0.02 * bw;
    ImGui::SameLine();
    if (arrow("##audio_sink_dec_freq", vertical ? ImGuiDir_Right : ImGuiDir_Down)) {
      df += 0.02 * bw;
    }
    ImGui::TableSetColumnIndex(1);
    if (arrow("##audio_sink_inc_time", vertical ? ImGuiDir_Up : ImGuiDir_Left)) dt += 0.02 * du;
    ImGui::SameLine();
    if (arrow("##audio_sink_dec_time", vertical ? ImGuiDir_Down : ImGuiDir_Right)) {
      dt -= 0.02 * du;
    }
    ImGui::SameLine();
    ImGui::SetNextItemWidth(-FLT_MIN);
    changed |= imgui_utils::slider_double_face(
        "##audio_sink_center_time_slider", ct, d.time_min, d.time_max,
        {texts.centre_time, texts.centre_time_input, strings->center_time_hint.c_str()}, clamp);

    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - frame - 2.0f * inner);
    // The minimum stops 1 below the maximum and the maximum starts 1 above the minimum, so the
    // power range always keeps at least 1 unit.
    changed |=
        imgui_utils::slider_double("##audio_sink_min_power_slider", pmin, d.power_min,
                                   v.power_max - 1.0, strings->min_power_format.c_str(), clamp);
    ImGui::SameLine();
    if (arrow("##audio_sink_inc_power", vertical ? ImGuiDir_Up : ImGuiDir_Left)) {
      dp += 0.02 * (v.power_max - v.power_min);
    }
    ImGui::TableSetColumnIndex(1);
    if (arrow("##audio_sink_dec_power", vertical ? ImGuiDir_Down : ImGuiDir_Right)) {
      dp -= 0.02 * (v.power_max - v.power_min);
    }
    ImGui::SameLine();
    ImGui::SetNextItemWidth(-FLT_MIN);
    changed |= imgui_utils::slider_double("##audio_sink_max_power_slider", pmax, pmin + 1.0,
                                          d.power_max, strings->max_power_format.c_str(), clamp);
    ImGui::EndTable();
  }
  if (!changed && !held) return;
  // Rebuilt from centre and width plus the arrow offsets: ct = 5, du = 2 and dt = 0.04 give
  // 4.04..6.04 s.
  v.time_min = ct - du * 0.5 + dt;
  v.time_max = ct + du * 0.5 + dt;
  v.freq_min = (cf - bw * 0.5) * 1e6 + df * 1e6;
  v.freq_max = (cf + bw * 0.5) * 1e6 + df * 1e6;
  v.power_min = pmin + dp;
  v.power_max = pmax + dp;
  apply_shown_bounds(v);
}

// Takes device_mutex first, as everywhere, so the cursor and end frame move to the new shown span
// before the picture is requested.
void AudioSink::apply_shown_bounds(const tolvane_plugins::PortalBounds& bounds) {
  std::lock_guard device_lock(device_mutex);
  double data_min = 0.0, data_max = 0.0;
  {
    std::lock_guard lock(vis_mutex);
    display->bounds = bounds;
    data_min = data_bounds.time_min;
    data_max = data_bounds.time_max;
  }
  seek_locked();
  end_frame = end_frame_at_time(bounds.time_max, data_min, data_max, audio_length);
  // request_vis_recalc takes vis_mutex itself, so it is called only after the block above has
  // released it.
  request_vis_recalc();
}

}  // namespace tolvane

/*
 * Writes a processed region's IQ channels to disk, either as one raw interleaved cf32 file or as a
 * SigMF data and metadata pair, and holds the settings of that writer. The settings (file type,
 * name pattern, layout, endianness, folder and name) live in fixed buffers and indices under
 * settings_mutex_, which the panel widgets, the YAML settings file and set_options read and
 * change. ingest takes a snapshot of them with take_job and hands it to write; write picks the
 * name, checks the channels, size and folder, and then calls write_cf32 or write_sigmf. Before
 * those come the stateless helpers they use: byte-order handling, channel interleaving, name
 * sanitising and validation, and building the SigMF JSON, including loss annotations.
 */
#include "tolvane/client/frontend/iq_proc_sinks/file_sink.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <regex>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <imgui.h>
#include <yaml-cpp/yaml.h>

#include "tolvane/client/backends/regular_file.hpp"
#include "tolvane/common/collection/tol_collection.hpp"
#include "tolvane/common/iq_sink_options.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/common/settings/config_file_write.hpp"
#include "tolvane/common/settings/config_struct.hpp"
#include "tolvane/common/ui/imgui_utils.hpp"

namespace tolvane {

namespace {

// These indices are positions in the file_sink_*_options lists, and the settings store them;
// kEndianBig and kEndianLittle also equal the byte-order values that machine_byte_order returns.
constexpr size_t kFiletypeSigmf = 0;
constexpr size_t kFiletypeCf32 = 1;
constexpr size_t kPatternAuto = 0;
constexpr size_t kPatternCustom = 1;
constexpr size_t kEndianBig = 0;
constexpr size_t kEndianLittle = 1;
constexpr size_t kEndianSystem = 2;

// Hover texts for the combo entries in show_settings: one per file type, one for the layout, and
// one per name pattern.
constexpr const char* kCf32Tooltip =
    "32-bit complex float values.\nMulti-channel data will be interleaved.\nExample python use:\n "
    "dat=numpy.fromfile(filename, dtype=np.complex64)\nTo get the n-th sample from channel chan:\n "
    "dat[n*nchans+chan]\nwhere both n and chan are 0-based indices.";
constexpr const char* kSigmfTooltip = "Produces .sigmf-data and .sigmf-meta files";
constexpr const char* kInterleavedTooltip =
    "Produces a single sigmf-data file with interleaved channels.\nRead such recordings with the "
    "SigMF Python package (https://github.com/sigmf/sigmf-python):\n  import sigmf\n  rec = "
    "sigmf.sigmffile.fromfile(filename)\n  data = rec.read_samples()\nTo get the n-th sample from "
    "channel chan:\n  data[n, chan]\nwhere both n and chan are 0-based indices.";
constexpr const char* kAutoTooltip =
    "The file name will be created with the following pattern.\n<OBJECT>_<DATETIME>.<extention>\n"
    "where\n  OBJECT is the name of the object you are looking at\n  DATETIME is the time the file "
    "is created in YYYYMMDD_HHMMSS format\n  extension is the file extension.";
constexpr const char* kCustomCf32Tooltip =
    "A fully custom filename, with extensions based on number of\nchannels, file type, and "
    "endianness.\n<custom portion>.<# channels>chan.<filetype>_<endianness>\nExisting files will "
    "be "
    "overwritten.\n";
constexpr const char* kCustomTooltip =
    "A fully custom filename, with extensions based on filetype\nExisting files will be "
    "overwritten.\n";

// Copies `text` into a NUL-terminated buffer, cut to its size less one.
template <size_t N>
void copy_into(std::array<char, N>& buffer, std::string_view text) {
  // Text longer than the buffer is cut, so a long folder path becomes a shorter path instead of
  // running past the buffer.
  const size_t n = std::min(text.size(), N - 1);
  std::memcpy(buffer.data(), text.data(), n);
  buffer[n] = '\0';
}

template <size_t N>
std::string text_of(const std::array<char, N>& buffer) {
  // strnlen stops at N, so a buffer with no NUL still yields at most N characters.
  return std::string(buffer.data(), strnlen(buffer.data(), N));
}

template <size_t N>
size_t index_of(const std::array<const char*, N>& list, const std::string& text) {
  for (size_t i = 0; i < N; ++i) {
    if (text == list[i]) return i;
  }
  // N means "not found"; callers compare the result against the list size before they use it as an
  // index.
  return N;
}

// Index 0 maps to 0 (big), index 1 to 1 (little), and any other index, kEndianSystem included, to
// this machine's order.
int byte_order_of_endian(size_t endian_index) {
  if (endian_index == kEndianBig) return 0;
  if (endian_index == kEndianLittle) return 1;
  return machine_byte_order();
}

std::string_view bytes_of(const cv::Mat& mat) {
  // The view covers total() x elemSize() bytes from data, which is the whole image only when it is
  // continuous, as the freshly allocated images from interleave_channels are.
  return {reinterpret_cast<const char*>(mat.data), mat.total() * mat.elemSize()};
}

// A combo over `list`; a choice sets `index` and returns true. `tooltip` gives each entry's text.
template <size_t N, class Tooltip>
bool option_combo(const char* label, const std::array<const char*, N>& list, size_t& index,
                  Tooltip tooltip) {
  bool chosen = false;
  // `index` must already be a valid position: it names the entry shown on the closed combo.
  if (ImGui::BeginCombo(label, list[index])) {
    for (size_t i = 0; i < N; ++i) {
      const bool selected = i == index;
      if (ImGui::Selectable(list[i], selected)) {
        index = i;
        chosen = true;
      }
      // A null text from `tooltip` shows no tooltip, which is how the endianness combo goes
      // without one.
      if (const char* text = tooltip(i)) imgui_utils::item_tooltip(text);
      if (selected) ImGui::SetItemDefaultFocus();
    }
    ImGui::EndCombo();
  }
  return chosen;
}

}  // namespace

// --- The arithmetic of a write ---

int machine_byte_order() {
  // The first byte in memory of the value 1 is 1 on a little-endian machine and 0 on a big-endian
  // one, which matches the 0/1 codes of kEndianBig and kEndianLittle.
  const uint32_t one = 1;
  unsigned char first = 0;
  std::memcpy(&first, &one, 1);
  return first;
}

void change_endianness(cv::Mat& mat) {
  CV_Assert(CV_MAT_DEPTH(mat.type()) == CV_32F);
  CV_Assert(mat.isContinuous());
  auto* bytes = mat.ptr<unsigned char>();
  const size_t floats = mat.total() * static_cast<size_t>(mat.channels());
  // Every 32-bit float, real or imaginary part, has its four bytes reversed in place; the two
  // asserts rule out other depths and strided images that this byte walk would misread.
  for (size_t i = 0; i < floats; ++i) std::reverse(bytes + 4 * i, bytes + 4 * i + 4);
}

cv::Mat interleave_channels(const IQChannels& channels, int byte_order) {
  const int n = static_cast<int>(channels.size());
  // Each channel adds two float channels to the output, so 2n must fit OpenCV's channel limit;
  // write keeps below that by refusing 256 channels or more.
  CV_Assert(n >= 1 && 2 * n <= CV_CN_MAX);
  // All channels must have this many samples (asserted below); write checks this first so it can
  // give a readable error.
  const int samples = static_cast<int>(channels.front().size());
  std::vector<cv::Mat> sources;
  std::vector<int> from_to;
  for (int c = 0; c < n; ++c) {
    CV_Assert(static_cast<int>(channels[c].size()) == samples);
    // A header over the channel's samples: no copy.
    sources.emplace_back(1, samples, CV_32FC2,
                         const_cast<std::complex<float>*>(channels[c].data()));
    // mixChannels numbers the channels of all sources one after another, so source c's real and
    // imaginary parts are 2c and 2c+1 and go to the same places in the output; with two channels
    // each sample reads re0, im0, re1, im1.
    from_to.insert(from_to.end(), {2 * c, 2 * c, 2 * c + 1, 2 * c + 1});
  }
  cv::Mat out(1, samples, CV_32FC(2 * n));
  // An empty channel gives a 1 x 0 image and mixChannels is skipped.
  if (samples > 0) {
    cv::mixChannels(sources.data(), sources.size(), &out, 1, from_to.data(), from_to.size() / 2);
  }
  // The conversion runs only when the requested order differs from the machine's, since the
  // samples are held in the machine's own order.
  if (byte_order != machine_byte_order()) change_endianness(out);
  return out;
}

std::string rfc3339_utc_millis(double t) {
  // floor with a correction for negative remainders rounds down to the millisecond even before the
  // epoch: -0.5 s gives seconds -1 and frac 500.
  const auto millis = static_cast<int64_t>(std::floor(t * 1000.0));
  int64_t seconds = millis / 1000;
  int64_t frac = millis % 1000;
  if (frac < 0) {
    frac += 1000;
    seconds -= 1;
  }
  const auto whole = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&whole, &tm);
  char text[40];
  // Only whole seconds pass through gmtime_r and strftime; the milliseconds are added afterwards
  // as three digits and a "Z".
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03d}Z", text, frac);
}

std::string sanitise_stem_part(const std::string& text) {
  std::string out = text;
  for (char& ch : out) {
    // The check is byte by byte, so a two-byte UTF-8 letter becomes "__", and spaces or slashes
    // become "_" as well.
    const bool keep = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                      (ch >= '0' && ch <= '9') || ch == '_' || ch == '-' || ch == '.';
    if (!keep) ch = '_';
  }
  return out;
}

std::string automatic_stem(const std::string& description, const std::string& when) {
  std::string object = sanitise_stem_part(description);
  // The date stays whole; the object's name gives way.
  const size_t room = kMaxOutputStemBytes - std::min(kMaxOutputStemBytes, when.size() + 1);
  if (object.size() > room) object.resize(room);
  std::string stem = fmt::format("{}_{}", object, when);
  // Only a time longer than the limit on its own reaches this cut, and then the stem is cut into
  // the time.
  if (stem.size() > kMaxOutputStemBytes) stem.resize(kMaxOutputStemBytes);
  return stem;
}

// The text "Valid" is the success value; every caller compares against it, and any other text is
// the reason shown to the user.
std::string validate_output_stem(const std::string& output_dir, const std::string& stem) {
  if (stem.empty()) return "Can't be empty";
  // A static regex is compiled once, on first use.
  static const std::regex not_allowed("[^a-zA-Z0-9_\\-\\.]");
  if (std::regex_search(stem, not_allowed)) return "Only a-z A-Z 0-9 _ - . allowed";
  if (stem.size() > kMaxOutputStemBytes) {
    return fmt::format("Can't be longer than {} characters", kMaxOutputStemBytes);
  }
  try {
    // Building the path only checks that the folder and the name can be combined; nothing on disk
    // is touched.
    const auto joined = std::filesystem::path(output_dir) / stem;
    (void)joined;
  } catch (const std::exception&) {
    return "Unable to construct filename";
  }
  return "Valid";
}

double file_export_bytes(const tolvane_plugins::PortalBounds& bounds) {
  // The floor of bandwidth times duration is multiplied by 16: 1 MHz over 2 s gives 2e6 x 16 =
  // 3.2e7.
  return std::floor((bounds.freq_max - bounds.freq_min) * (bounds.time_max - bounds.time_min)) *
         2.0 * 8.0;
}

nlohmann::json sigmf_metadata(const SigmfFacts& facts, const TDCMetadata* metadata) {
  nlohmann::json files = nlohmann::json::array();
  // These defaults are written when no collection metadata is given: an empty file list, 0
  // resolution and both flags false.
  nlohmann::json params = {
      {"files", files}, {"freq_res_hz", 0.0}, {"invert_channel_order", false}, {"swap_iq", false}};
  std::string object;
  if (metadata != nullptr) {
    for (const auto& entry : metadata->iqFiles) params["files"].push_back(entry.filename);
    // The frequency resolution is gridHz divided by tileSize.width.
    params["freq_res_hz"] = metadata->gridHz / metadata->tileSize.width;
    params["invert_channel_order"] = metadata->invChanOrder;
    params["swap_iq"] = metadata->swapIQ;
    object = metadata->description;
  }
  nlohmann::json global = {
      {"core:author", "Tolvane"},
      {"core:datatype", facts.byte_order == 0 ? "cf32_be" : "cf32_le"},
      {"core:num_channels", static_cast<uint64_t>(facts.num_channels)},
      {"core:sample_rate", facts.freq_max - facts.freq_min},
      {"core:version", "1.0.0"},
      {"tolvane:collection_params", params},
      {"tolvane:iq_proc_name", facts.proc_id},
      {"tolvane:object", object},
  };
  // There is one capture, starting at sample 0, timed at the region's start and centred on the
  // middle of its band; core:sample_rate above is the band's width.
  nlohmann::json capture = {
      {"core:datetime", rfc3339_utc_millis(facts.time_min)},
      {"core:frequency", (facts.freq_max + facts.freq_min) * 0.5},
      {"core:global_index", 0},
      {"core:sample_start", 0},
  };
  nlohmann::json annotations = nlohmann::json::array();
  // A loss with no text adds neither the global note nor any annotations, even if it has parts.
  if (facts.loss != nullptr && !facts.loss->text.empty()) {
    global["tolvane:loss"] = facts.loss->text;
    annotations =
        sigmf_loss_annotations(*facts.loss, facts.time_min, facts.time_max, facts.num_samples);
  }
  return {{"annotations", annotations},
          {"captures", nlohmann::json::array({capture})},
          {"global", global}};
}

nlohmann::json sigmf_loss_annotations(const IQLoss& loss, double time_min, double time_max,
                                      uint64_t num_samples) {
  nlohmann::json out = nlohmann::json::array();
  const double duration = time_max - time_min;
  // A zero, negative or NaN duration, or no samples, gives no annotations, since there is nothing
  // to map the parts' times onto.
  if (!(duration > 0.0) || num_samples == 0) return out;
  const auto n = static_cast<double>(num_samples);
  // Times are absolute (about 1.7e9 s, resolved to 2.4e-7 s): a part that ends on a sample's
  // time, give or take a few steps of their rounding, ends there and not one sample later. At
  // rates where such steps span a sample, no more than a quarter of one.
  const double t = std::max(std::fabs(time_min), std::fabs(time_max));
  // Example: times near 1.7e9 s step by about 2.4e-7 s; over 1 s with 1000 samples slack is 4 x
  // 2.4e-7 x 1000, about 1e-3 of a sample, while at 1e6 samples it would be 0.95 and is capped at
  // 0.25.
  const double slack = std::min(
      0.25, 4.0 * (std::nextafter(t, std::numeric_limits<double>::infinity()) - t) / duration * n);
  const auto sample = [&](double time, bool up) {
    const double x = (time - time_min) / duration * n;
    // Starts round down and ends round up, each forgiving `slack`: an end at x = 100.0005 with
    // slack 0.001 stays at sample 100 instead of becoming 101.
    const double whole = up ? std::ceil(x - slack) : std::floor(x + slack);
    return static_cast<uint64_t>(std::clamp(whole, 0.0, n));
  };
  struct Span {
    uint64_t begin, end;
    const IQLostPart* part;
  };
  std::vector<Span> spans;
  for (const IQLostPart& part : loss.parts) {
    // Parts with an empty or NaN band are skipped, as are parts that cover no whole sample once
    // rounded.
    if (!(part.freq_min < part.freq_max)) continue;
    const uint64_t begin = sample(part.time_min, false), end = sample(part.time_max, true);
    if (begin < end) spans.push_back({begin, end, &part});
  }
  // Sorting by start lets the loop below merge runs that overlap or touch (a start at or before
  // the running end) into one annotation.
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  for (size_t i = 0; i < spans.size();) {
    uint64_t end = spans[i].end;
    size_t j = i + 1;
    while (j < spans.size() && spans[j].begin <= end) end = std::max(end, spans[j++].end);
    // Channel by channel, in recording and channel order: the band its parts span, and why.
    struct Missing {
      double low, high;
      int tiles = 0;
      bool whole = false;
    };
    // Keyed by (fes, ci) in a std::map, so the comment lists the channels in ascending order of
    // that pair, each once however many parts it has.
    std::map<std::pair<int64_t, int64_t>, Missing> channels;
    double low = spans[i].part->freq_min, high = spans[i].part->freq_max;
    for (size_t k = i; k < j; ++k) {
      const IQLostPart& p = *spans[k].part;
      low = std::min(low, p.freq_min);
      high = std::max(high, p.freq_max);
      auto [it, added] = channels.try_emplace({p.fes, p.ci}, Missing{p.freq_min, p.freq_max});
      Missing& m = it->second;
      m.low = std::min(m.low, p.freq_min);
      m.high = std::max(m.high, p.freq_max);
      // A channel counts as whole when any of its parts is whole_channel, and the comment then
      // gives that reason in place of the tile count.
      m.whole |= p.whole_channel;
      if (!p.whole_channel) ++m.tiles;
    }
    std::string comment = "IQ missing from these samples:";
    const char* separator = " ";
    for (const auto& [key, m] : channels) {
      const std::string why =
          m.whole ? std::string("the channel could not be read")
                  : fmt::format("{} IQ tile{} could not be read", m.tiles, m.tiles == 1 ? "" : "s");
      comment += fmt::format("{}{:.0f} to {:.0f} Hz of channel {} of recording {} ({})", separator,
                             m.low, m.high, key.second, key.first, why);
      separator = "; ";
    }
    // The annotation's band spans all parts of the merged run, and its samples run from the first
    // start to the largest end.
    out.push_back({{"core:comment", comment},
                   {"core:freq_lower_edge", low},
                   {"core:freq_upper_edge", high},
                   {"core:sample_count", end - spans[i].begin},
                   {"core:sample_start", spans[i].begin}});
    i = j;
  }
  return out;
}

// --- The sink ---

FileSink::FileSink(std::shared_ptr<TolCollection> collection)
    : logger_(create_child_logger("FileSink", "")),
      settings_(Config::config_struct()),
      collection_(std::move(collection)),
      file_browser_(kPickerDirectoryFlags | kPickerCreateDirectory) {
  // The endianness index is set to the machine's own order (0 or 1) rather than kEndianSystem, so
  // the stored setting names a concrete order.
  byte_order_ = machine_byte_order();
  endian_index_ = static_cast<size_t>(byte_order_);  // the machine's own word, not "system"
  copy_into(output_dir_, settings_->share_path);
}

FileSinkOptions FileSink::options() const {
  std::lock_guard lock(settings_mutex_);
  return {.filetype = file_sink_filetype_options[filetype_index_],
          .pattern = file_sink_stem_options[pattern_index_],
          .layout = file_sink_layout_options[layout_index_],
          .endian = file_sink_endian_options[endian_index_],
          .output_dir = text_of(output_dir_),
          .output_stem = text_of(output_stem_)};
}

std::string FileSink::set_options(const FileSinkOptions& options) {
  // All four names are checked before the lock is taken, so an invalid one changes nothing; an
  // empty return means the options were taken.
  const size_t filetype = index_of(file_sink_filetype_options, options.filetype);
  const size_t pattern = index_of(file_sink_stem_options, options.pattern);
  const size_t layout = index_of(file_sink_layout_options, options.layout);
  const size_t endian = index_of(file_sink_endian_options, options.endian);
  if (filetype == file_sink_filetype_options.size()) return "Invalid filetype";
  if (pattern == file_sink_stem_options.size()) return "Invalid pattern";
  if (layout == file_sink_layout_options.size()) return "Invalid sigmf_opts.layout";
  if (endian == file_sink_endian_options.size()) return "Invalid endian";
  std::lock_guard lock(settings_mutex_);
  filetype_index_ = filetype;
  pattern_index_ = pattern;
  layout_index_ = layout;
  // set_endian_locked keeps byte_order_ in step with the index; the folder and stem are cut to
  // their buffers.
  set_endian_locked(endian);
  copy_into(output_dir_, options.output_dir);
  copy_into(output_stem_, options.output_stem);
  return {};
}

void FileSink::set_endian_locked(size_t index) {
  endian_index_ = index;
  byte_order_ = byte_order_of_endian(index);
}

// The layout index is not reset here and keeps whatever value it had.
void FileSink::set_defaults_after_failure_locked() {
  filetype_index_ = kFiletypeSigmf;
  pattern_index_ = kPatternAuto;
  set_endian_locked(kEndianSystem);
  copy_into(output_dir_, settings_->share_path);
}

// --- Settings file ---

void FileSink::reload_config(const std::string& path) {
  std::lock_guard lock(settings_mutex_);
  config_path_ = path;
  // A missing or unusable file (a FIFO would block the window for ever) is a failure to load.
  const SettingsFile file = read_settings_file(path);
  if (file.state == SettingsFile::State::absent) {
    // A fresh share directory has none: the defaults, without a warning.
    logger_->debug("No file sink settings in {}: the defaults", path);
    set_defaults_after_failure_locked();
    return;
  }
  try {
    // Any state other than read or absent becomes an exception, so it is handled like a YAML error
    // by the same handler below.
    if (file.state != SettingsFile::State::read) {
      throw std::runtime_error(file.why.empty() ? fmt::format("{} not found", path) : file.why);
    }
    const YAML::Node root = YAML::Load(file.text);
    // A name that is not in its list is logged and leaves the current index unchanged; a missing
    // key makes as<std::string> throw, which reaches the defaults below.
    const auto read = [&]<size_t N>(const std::string& text, const std::array<const char*, N>& list,
                                    const char* warning) -> size_t {
      const size_t index = index_of(list, text);
      if (index == N) logger_->warn("{}", warning);
      return index;
    };
    const size_t filetype =
        read(root["filetype"].as<std::string>(), file_sink_filetype_options, "Invalid filetype");
    if (filetype < file_sink_filetype_options.size()) filetype_index_ = filetype;
    const size_t pattern =
        read(root["pattern"].as<std::string>(), file_sink_stem_options, "Invalid pattern");
    if (pattern < file_sink_stem_options.size()) pattern_index_ = pattern;
    const size_t layout = read(root["sigmf_opts"]["layout"].as<std::string>(),
                               file_sink_layout_options, "Invalid sigmf_opts.layout");
    if (layout < file_sink_layout_options.size()) layout_index_ = layout;
    const size_t endian =
        read(root["endian"].as<std::string>(), file_sink_endian_options, "Invalid endian");
    if (endian < file_sink_endian_options.size()) set_endian_locked(endian);
    copy_into(output_dir_, root["output_dir"].as<std::string>());
  } catch (const std::exception& e) {
    logger_->warn("Failed to reload config: {}", e.what());
    // Settings read before the failing key stay unless the defaults cover them (file type,
    // pattern, endianness and folder).
    set_defaults_after_failure_locked();
  }
}

void FileSink::save_config(const std::string& path) {
  std::lock_guard lock(settings_mutex_);
  save_config_locked(path);
}

void FileSink::save_config_locked(const std::string& path) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "filetype" << YAML::Value << file_sink_filetype_options[filetype_index_];
  out << YAML::Key << "pattern" << YAML::Value << file_sink_stem_options[pattern_index_];
  out << YAML::Key << "sigmf_opts" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "layout" << YAML::Value << file_sink_layout_options[layout_index_];
  out << YAML::EndMap;
  out << YAML::Key << "endian" << YAML::Value << file_sink_endian_options[endian_index_];
  out << YAML::Key << "output_dir" << YAML::Value << text_of(output_dir_);
  // The output_stem is not written, so a custom name does not survive a reload.
  out << YAML::EndMap;
  // A file that cannot be written is logged by the writer and otherwise not reported.
  if (!path.empty()) write_file_replacing(path, std::string(out.c_str()) + "\n", *logger_);
}

// --- Widgets ---

void FileSink::show_settings() {
  std::lock_guard lock(settings_mutex_);
  bool changed = false;

  // Each combo writes its index directly under the lock, which is held for the whole frame of
  // widgets.
  if (option_combo("File Type##filesink", file_sink_filetype_options, filetype_index_,
                   [](size_t i) { return i == kFiletypeCf32 ? kCf32Tooltip : kSigmfTooltip; })) {
    changed = true;
  }
  // The layout only matters for SigMF, so its combo is shown only for that file type.
  if (filetype_index_ == kFiletypeSigmf &&
      option_combo("Data Layout##filesink_sigmf", file_sink_layout_options, layout_index_,
                   [](size_t) { return kInterleavedTooltip; })) {
    changed = true;
  }

  // Typing changes the directory of the next write: the same request writes again, and the
  // folder is saved once the edit ends (not at every key).
  if (ImGui::InputText("Output Directory", output_dir_.data(), output_dir_.size())) dirty = true;
  // The folder is saved only when the edit ends, while every keystroke already changes the buffer
  // that the next take_job copies.
  if (ImGui::IsItemDeactivatedAfterEdit()) changed = true;
  ImGui::SameLine();
  if (ImGui::Button("Browse")) file_browser_.Open();
  file_browser_.Display();
  if (file_browser_.HasSelected()) {
    copy_into(output_dir_, file_browser_.GetSelected().string());
    file_browser_.ClearSelected();
    changed = true;
  }

  // The lambda captures the file type by value so that the custom-name tooltip matches the type
  // that was in force when the combo was drawn.
  const size_t filetype = filetype_index_;
  if (option_combo("Filename Pattern##filesink", file_sink_stem_options, pattern_index_,
                   [filetype](size_t i) -> const char* {
                     if (i == kPatternAuto) return kAutoTooltip;
                     return filetype == kFiletypeCf32 ? kCustomCf32Tooltip : kCustomTooltip;
                   })) {
    changed = true;
  }
  if (pattern_index_ == kPatternCustom) {
    if (ImGui::InputText("Custom Filename", output_stem_.data(), output_stem_.size())) dirty = true;
    // The custom name is checked on every frame and shown in green or red; an invalid one is still
    // stored, and write refuses it later.
    const std::string verdict = validate_output_stem(text_of(output_dir_), text_of(output_stem_));
    const ImVec4 colour = verdict == "Valid" ? ImVec4(0, 1, 0, 1) : ImVec4(1, 0, 0, 1);
    ImGui::TextColored(colour, "%s", verdict.c_str());
  }

  if (ImGui::CollapsingHeader("Advanced Options")) {
    // The combo edits a copy, and set_endian_locked then updates byte_order_ together with the
    // index.
    size_t endian = endian_index_;
    if (option_combo("Endianness##filesink", file_sink_endian_options, endian,
                     [](size_t) -> const char* { return nullptr; })) {
      set_endian_locked(endian);
      changed = true;
    }
  }

  // One save per frame covers every change made during that frame, written to the path
  // reload_config last received.
  if (changed) {
    dirty = true;
    save_config_locked(config_path_);
  }
}

void FileSink::show_output() {
  std::string dir;
  std::string stem;
  std::string failure;
  {
    // The texts are copied under the lock and drawn after it is released, so ImGui calls do not
    // run while the mutex is held.
    std::lock_guard lock(settings_mutex_);
    dir = text_of(output_dir_);
    stem = text_of(output_stem_);
    failure = failure_;
  }
  ImGui::Text("Saving to directory: %s", dir.c_str());
  ImGui::Text("File name: %s", stem.c_str());
  // 1 while a write runs, 2 after success, 3 after failure; 0 (nothing written yet) shows no
  // status.
  switch (ingest_status_.load()) {
    case 1:
      ImGui::Text("In progress %c", imgui_utils::spinner());
      break;
    case 2:
      ImGui::TextUnformatted("Complete");
      break;
    case 3:
      ImGui::TextColored(ImVec4(1, 0, 0, 1), "Error occurred");
      if (!failure.empty()) ImGui::TextUnformatted(failure.c_str());
      break;
    default:
      break;
  }
}

// --- Writing ---

FileSink::WriteJob FileSink::take_job() {
  // Write works from this snapshot, so settings changed in the panel during a write take effect
  // only from the next one.
  std::lock_guard lock(settings_mutex_);
  return {.output_dir = text_of(output_dir_),
          .output_stem = text_of(output_stem_),
          .filetype_index = filetype_index_,
          .pattern_index = pattern_index_,
          .byte_order = byte_order_};
}

std::string FileSink::ingest_failure() const {
  std::lock_guard lock(settings_mutex_);
  return failure_;
}

void FileSink::ingest(const FileOutput& out, const tolvane_plugins::PortalBounds& bounds,
                      const std::string& proc_id) {
  // The status is set to in progress before the write starts, so the panel shows the spinner at
  // once.
  ingest_status_ = 1;
  std::string why;
  bool ok = false;
  try {
    // Exceptions from the write are turned into the failure text, so ingest returns normally in
    // every case.
    ok = write(take_job(), out, bounds, proc_id, why);
  } catch (const std::exception& e) {
    logger_->error("{}", e.what());
    why = fmt::format("The files could not be written: {}", e.what());
  } catch (...) {
    logger_->error("unknown exception");
    why = "The files could not be written: unknown error";
  }
  {
    std::lock_guard lock(settings_mutex_);
    // A success clears the text left by any earlier failure.
    failure_ = ok ? std::string() : why;
  }
  if (ok) {
    logger_->debug("Successful ingest");
    ingest_status_ = 2;
    return;
  }
  ingest_status_ = 3;
}

bool FileSink::write(const WriteJob& given, const FileOutput& out,
                     const tolvane_plugins::PortalBounds& bounds, const std::string& proc_id,
                     std::string& why) {
  WriteJob job = given;
  // Both patterns keep the chosen stem in the job; only the automatic one builds it here, while a
  // custom stem is validated and refused with its reason.
  const bool automatic = job.pattern_index == kPatternAuto;
  std::string description, when;
  if (automatic) {
    // Without a collection or metadata, the description is empty and the stem starts with "_".
    const TDCMetadata* metadata = collection_ ? collection_->metadata.get() : nullptr;
    description = metadata ? metadata->description : std::string();
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    // The time is local, to the second, so two exports within the same second share it; the loop
    // further down tells them apart.
    std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
    when = text;
    const std::string stem = automatic_stem(description, when);
    job.output_stem = stem;
    std::lock_guard lock(settings_mutex_);
    // The new stem is also stored in the settings so that the panel shows the name that is being
    // written.
    copy_into(output_stem_, stem);
  } else if (const std::string verdict = validate_output_stem(job.output_dir, job.output_stem);
             verdict != "Valid") {
    logger_->debug("Invalid custom output_stem");
    why = fmt::format("The custom file name is not valid: {}", verdict);
    return false;
  }

  const IQChannels& channels = out.channels;
  if (channels.empty()) {
    logger_->debug("No channels");
    why = "There are no channels to write.";
    return false;
  }
  // 256 channels would need 512 float channels in the interleaved image, and the count is refused
  // before interleave_channels would assert.
  if (channels.size() >= 256) {
    logger_->debug("Too many channels for OpenCV");
    why = fmt::format("Too many channels to write: {} (at most 255).", channels.size());
    return false;
  }
  const size_t n = channels.front().size();
  if (std::any_of(channels.begin(), channels.end(),
                  [n](const auto& channel) { return channel.size() != n; })) {
    logger_->debug("nsamps is not consistent");
    why = "The channels differ in length.";
    return false;
  }
  // The product is taken in double so that it cannot wrap; 8 bytes per complex sample means 1e6
  // samples of 4 channels weigh 3.2e7 bytes.
  if (static_cast<double>(n) * static_cast<double>(channels.size()) * 8.0 >
      static_cast<double>(kFileSinkMaxBytes)) {
    logger_->warn("{} samples of {} channels exceed the file sink's limit", n, channels.size());
    why = kFileSinkTooLargeText;
    return false;
  }
  // Said plainly here: the writer would only find that it cannot create its temporary file.
  std::error_code ec;
  // The error_code overloads report a failure as false rather than throwing, so an unreadable
  // folder also ends here.
  if (!std::filesystem::is_directory(job.output_dir, ec)) {
    logger_->error("Error occurred during generate: no folder {}", job.output_dir);
    why = std::filesystem::exists(job.output_dir, ec)
              ? fmt::format("The output folder '{}' is not a folder.", job.output_dir)
              : fmt::format("The output folder '{}' does not exist.", job.output_dir);
    return false;
  }

  if (automatic) {
    // An automatic name is a new recording: a second export within the same second (a repeated
    // Start) gets "_2", "_3", ... after the time rather than replacing the first one's files.
    const auto taken = [&] {
      // symlink_status counts a dangling link as taken too, so an existing link is never written
      // through.
      const auto files = output_files(job, channels.size());
      return std::any_of(files.begin(), files.end(), [](const std::filesystem::path& p) {
        std::error_code exists_ec;
        return std::filesystem::exists(std::filesystem::symlink_status(p, exists_ec));
      });
    };
    // Suffixes run from 2 to 9999; if all are taken the last stem is used, and the writer replaces
    // that file.
    for (int k = 2; taken() && k < 10000; ++k) {
      job.output_stem = automatic_stem(description, fmt::format("{}_{}", when, k));
    }
    std::lock_guard lock(settings_mutex_);
    copy_into(output_stem_, job.output_stem);
  }

  std::string write_why;
  // Any file type other than cf32 is written as SigMF, and the writer's reason is kept with a
  // prefix for the panel.
  const bool written = job.filetype_index == kFiletypeCf32
                           ? write_cf32(job, channels, write_why)
                           : write_sigmf(job, out, bounds, proc_id, write_why);
  if (!written) {
    logger_->error("Error occurred during generate");
    why = fmt::format("The files could not be written: {}", write_why);
  }
  return written;
}

std::vector<std::filesystem::path> FileSink::output_files(const WriteJob& job, size_t channels) {
  // cf32 gives one file named from the stem, channel count and byte order, such as
  // "x.2chan.cf32_le"; SigMF gives the data file first and the metadata second, in the order
  // write_sigmf relies on.
  const std::filesystem::path dir(job.output_dir);
  if (job.filetype_index == kFiletypeCf32) {
    return {dir / fmt::format("{}.{}chan.cf32_{}", job.output_stem, channels,
                              job.byte_order == 0 ? "be" : "le")};
  }
  return {dir / (job.output_stem + ".sigmf-data"), dir / (job.output_stem + ".sigmf-meta")};
}

bool FileSink::write_cf32(const WriteJob& job, const IQChannels& channels, std::string& why) {
  // The interleaved bytes are already in the job's byte order, which matches the suffix of the
  // file name.
  const cv::Mat data = interleave_channels(channels, job.byte_order);
  const auto path = output_files(job, channels.size()).front();
  if (!write_file_replacing(path, bytes_of(data), *logger_, FileAccess::as_created, &why)) {
    return false;
  }
  logger_->debug("Wrote cf32 to {}", path.string());
  return true;
}

std::string FileSink::serialise_metadata(const nlohmann::json& meta) {
  try {
    // dump throws type_error when a string holds invalid UTF-8; the second attempt replaces those
    // bytes instead of failing.
    return meta.dump(2);
  } catch (const nlohmann::json::type_error& e) {
    // Invalid UTF-8 in a text from the collection (its description or a raw file name): the
    // loaders refuse such text, so this is the second line. Keep the recording, mark the bytes.
    logger_->warn("SigMF metadata holds invalid UTF-8, written with U+FFFD: {}", e.what());
    return meta.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

bool FileSink::write_sigmf(const WriteJob& job, const FileOutput& out,
                           const tolvane_plugins::PortalBounds& bounds, const std::string& proc_id,
                           std::string& why) {
  const IQChannels& channels = out.channels;
  const TDCMetadata* metadata = collection_ ? collection_->metadata.get() : nullptr;
  // loss points into `out`, which lives for this call; num_samples is taken from the first
  // channel, since write has already checked that all channels have the same length.
  const nlohmann::json meta = sigmf_metadata({.time_min = bounds.time_min,
                                              .freq_min = bounds.freq_min,
                                              .freq_max = bounds.freq_max,
                                              .num_channels = channels.size(),
                                              .byte_order = job.byte_order,
                                              .proc_id = proc_id,
                                              .loss = &out.loss,
                                              .time_max = bounds.time_max,
                                              .num_samples = channels.front().size()},
                                             metadata);
  const std::string meta_text = serialise_metadata(meta);
  const cv::Mat data = interleave_channels(channels, job.byte_order);

  // This path is used only in the log line below.
  const std::string path = (std::filesystem::path(job.output_dir) / job.output_stem).string();
  // files[0] is the data file and files[1] the metadata file, in the order output_files returns
  // them.
  const auto files = output_files(job, channels.size());
  // The data first: a recording whose metadata is missing is recognisably incomplete.
  if (!write_file_replacing(files[0], bytes_of(data), *logger_, FileAccess::as_created, &why)) {
    return false;
  }
  if (!write_file_replacing(files[1], meta_text, *logger_, FileAccess::as_created, &why)) {
    return false;
  }
  logger_->debug("Wrote sigmf to {}", path);
  return true;
}

}  // namespace tolvane

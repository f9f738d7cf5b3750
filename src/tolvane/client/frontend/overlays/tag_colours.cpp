/*
 * Keeps each label's colour twice: as the 0..1 values a settings file holds, and as 0..255 drawing
 * scalars that update_draw derives from them. Defaults come from a colour map and file colours
 * from the YAML "colors" sequence. load_tag_bbox_file reads a settings file into a shared
 * TagBboxFile and hands back the previous result while the path, the label count and the text all
 * match.
 */
#include "tolvane/client/frontend/overlays/tag_colours.hpp"

#include <filesystem>
#include <mutex>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

namespace tolvane {

void TagColours::update_draw(int64_t id) {
  // operator[] inserts a missing id, so afterwards both maps hold it.
  const cv::Vec3f& c = colours[id];  // an unlisted id becomes (0, 0, 0)
  draw[id] = cv::Scalar(c[0] * 255.0, c[1] * 255.0, c[2] * 255.0, 0.0);
}

std::optional<int64_t> label_colour_id(int64_t primary_id, size_t label_count) {
  const auto n = static_cast<int64_t>(label_count);
  if (primary_id < -1 || primary_id >= n) return std::nullopt;
  // With 4 labels, indexes 3 and -1 give -1, index 2 gives 2, and indexes 4 and -2 give none.
  return primary_id == n - 1 ? -1 : primary_id;
}

cv::Scalar label_draw_colour(const TagColours& table, int64_t primary_id, size_t label_count) {
  const std::optional<int64_t> id = label_colour_id(primary_id, label_count);
  if (!id) return cv::Scalar(0, 0, 0, 0);
  const auto found = table.draw.find(*id);
  return found != table.draw.end() ? found->second : cv::Scalar(0, 0, 0, 0);
}

void set_default_tag_colours(TagColours& table, size_t label_count) {
  table.clear();
  if (label_count == 0) return;
  const int n = static_cast<int>(label_count);
  cv::Mat row(1, n, CV_8UC1);
  // The step uses integer division: 4 labels give a step of 63 and the row 0, 63, 126, 189. Above
  // 255 labels the step is 0.
  for (int k = 0; k < n; ++k) row.at<uint8_t>(0, k) = static_cast<uint8_t>(k * (255 / n));
  cv::Mat mapped;
  cv::applyColorMap(row, mapped, cv::COLORMAP_RAINBOW);
  // Id k takes element k + 1, so id -1 takes element 0.
  for (int64_t id = -1; id <= n - 2; ++id) {
    const cv::Vec3b bytes = mapped.at<cv::Vec3b>(0, static_cast<int>(id + 1));
    // The stored blue byte becomes red: the canvas is in R, G, B order and the colours were
    // always taken this way, so files written with them keep meaning the same colours.
    table.colours[id] = cv::Vec3f(bytes[0] / 255.0f, bytes[1] / 255.0f, bytes[2] / 255.0f);
    table.update_draw(id);
  }
}

void read_tag_colours(const YAML::Node& root, size_t label_count, TagColours& table,
                      spdlog::logger& logger) {
  const YAML::Node colors = root["colors"];
  if (colors) {
    for (const YAML::Node& entry : colors) {
      const auto id = entry["id"].as<int64_t>();
      const cv::Vec3f c(entry["red"].as<float>(), entry["green"].as<float>(),
                        entry["blue"].as<float>());
      // The colour is stored before it is checked, so a throw leaves the bad entry behind;
      // parse_tag_bbox_text then clears the table.
      table.colours[id] = c;
      if (!is_unit_component(c[0]) || !is_unit_component(c[1]) || !is_unit_component(c[2])) {
        logger.debug("Invalid color for tag id: {}", id);
        throw std::runtime_error("Invalid color");
      }
    }
  }
  // A listed id outside -1 .. N - 2 keeps its colour but gets no drawing colour.
  for (int64_t id = -1; id <= static_cast<int64_t>(label_count) - 2; ++id) table.update_draw(id);
}

namespace {

std::shared_ptr<TagBboxFile> parse_tag_bbox_text(const std::string& text, size_t label_count,
                                                 spdlog::logger& logger) {
  auto file = std::make_shared<TagBboxFile>();
  file->state = SettingsFile::State::read;
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const std::exception& e) {
    file->colours_error = file->linewidth_error = e.what();
    return file;
  }
  // The linewidth and the colours fail independently of each other.
  try {
    file->linewidth = root["linewidth"].as<int>();
  } catch (const std::exception& e) {
    file->linewidth_error = e.what();
  }
  try {
    read_tag_colours(root, label_count, file->colours, logger);
  } catch (const std::exception& e) {
    file->colours_error = e.what();
    file->colours.clear();
  }
  return file;
}

}  // namespace

std::shared_ptr<const TagBboxFile> load_tag_bbox_file(const std::string& path, size_t label_count,
                                                      spdlog::logger& logger) {
  SettingsFile read = read_settings_file(path);
  if (read.state != SettingsFile::State::read) {
    auto file = std::make_shared<TagBboxFile>();
    file->state = read.state;
    file->why = std::move(read.why);
    file->error = read.error;
    return file;
  }
  // The last file parsed: a portal's reload reads the same text five times.
  struct Last {
    std::string path;
    size_t label_count = 0;
    std::string text;
    std::shared_ptr<const TagBboxFile> parsed;
  };
  static std::mutex mutex;
  static Last last;
  // The lock is held while parsing, so concurrent callers wait for one parse instead of each
  // parsing the same text. A file that was not read is never cached.
  std::lock_guard lock(mutex);
  if (last.parsed && last.path == path && last.label_count == label_count &&
      last.text == read.text) {
    return last.parsed;
  }
  last.parsed = parse_tag_bbox_text(read.text, label_count, logger);
  last.path = path;
  last.label_count = label_count;
  last.text = std::move(read.text);
  return last.parsed;
}

std::string tag_bbox_file_beside(const std::string& own_path) {
  return (std::filesystem::path(own_path).parent_path() / "com.tolvane.tag_bbox.yaml").string();
}

}  // namespace tolvane

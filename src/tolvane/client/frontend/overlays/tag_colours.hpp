#pragma once
// The colour of each primary tag label, as the tag box layer keeps it in its settings file and the
// candidate tag layers read it from there, so that a label has one colour in all three layers.
//
// Colour ids: with N labels in Strings::primary_labels, label k (0 <= k <= N - 2) is stored under
// k and the last label under -1; a label index N - 1 is looked up under -1. Any other id has no
// colour and is drawn with four zeros, which the canvas compositing leaves unseen.
//
// Plain data and functions; the layers guard their tables with their own mutexes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <spdlog/logger.h>
#include <yaml-cpp/yaml.h>
#include <opencv2/core.hpp>

#include "tolvane/client/backends/regular_file.hpp"

namespace tolvane {

struct TagColours {
  std::map<int64_t, cv::Vec3f> colours;  // red, green, blue in 0..1, as the file holds them
  std::map<int64_t, cv::Scalar> draw;    // the same times 255 in the canvas's R, G, B, A; A is 0

  void clear() {
    colours.clear();
    draw.clear();
  }
  // Sets the drawing colour of `id` from its colour (adding (0, 0, 0) when it has none).
  void update_draw(int64_t id);
};

// A colour component the files may hold: 0 <= c <= 1 (so NaN is refused).
inline bool is_unit_component(float c) { return c >= 0.0f && c <= 1.0f; }

// The colour id of a label index, or none for an index outside -1 .. N - 1.
std::optional<int64_t> label_colour_id(int64_t primary_id, size_t label_count);

// The drawing colour of a label index: four zeros when it has none.
cv::Scalar label_draw_colour(const TagColours& table, int64_t primary_id, size_t label_count);

// Replaces both tables with the defaults: element k of a row k * (255 / N) mapped through the
// RAINBOW colour map gives id k - 1, its stored blue, green, red bytes taken as red, green, blue.
// No labels: both tables stay empty.
void set_default_tag_colours(TagColours& table, size_t label_count);

// Reads the sequence "colors" of a settings file into `table` (which the caller has emptied):
// every listed id into the colour table, then drawing colours for the ids -1 .. N - 2, an unlisted
// one getting (0, 0, 0). An entry without "id" or with a component that is no number throws the
// YAML error; a component outside 0..1 logs "Invalid color for tag id: {}" (debug) and throws
// std::runtime_error "Invalid color". A file without "colors" lists no id.
void read_tag_colours(const YAML::Node& root, size_t label_count, TagColours& table,
                      spdlog::logger& logger);

// The tag box layer's settings file as the layers that colour tags read it (the tag box layer, the
// candidate tag layer and the tag acceptance's single candidate layer: five readers in the
// reload of one portal). It is parsed once while its text stays the same, and shared.
struct TagBboxFile {
  SettingsFile::State state = SettingsFile::State::absent;
  std::string why;              // refused or unknown: why (read_settings_file's text)
  std::error_code error;        // unknown: the file system's error
  std::string colours_error;    // read: why the colours are unusable (YAML error, "Invalid color")
  TagColours colours;           // read and no colours_error: the file's colours
  std::string linewidth_error;  // read: why "linewidth" is unusable
  int linewidth = 0;            // read and no linewidth_error: the file's "linewidth"
};

// The tag box layer's file at `path` for `label_count` labels, parsed (read_tag_colours, with
// `logger` for its debug line) unless the last call read the same text. Any thread.
std::shared_ptr<const TagBboxFile> load_tag_bbox_file(const std::string& path, size_t label_count,
                                                      spdlog::logger& logger);

// The tag box layer's settings file in the folder of `own_path` (another overlay's settings file):
// the candidate tag layers take their colours from it.
std::string tag_bbox_file_beside(const std::string& own_path);

}  // namespace tolvane

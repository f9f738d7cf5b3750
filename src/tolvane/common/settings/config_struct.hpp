#pragma once
// The settings record of both programs: every value of the settings file "tolvane_config.yml",
// plus a UUID made afresh for each record and the table of user-visible texts. No lock of its
// own: Config hands the live record to the GUI thread (which edits it under Config::edit_lock())
// and copies (Config::snapshot()) to worker threads.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "tolvane/common/settings/http_backend_config.hpp"
#include "tolvane/common/settings/local_backend_config.hpp"
#include "tolvane/common/strings.hpp"

namespace tolvane {

struct ConfigStruct {
  // Defaults that the value checks fall back to, and the sizes they accept.
  static constexpr float kDefaultFontSize = 13.0f;
  static constexpr float kMinFontSize = 6.0f;
  static constexpr float kMaxFontSize = 72.0f;
  static constexpr int32_t kDefaultDisplayWidth = 1200;
  static constexpr int32_t kDefaultDisplayHeight = 800;
  static constexpr int32_t kMinDisplaySize = 100;
  static constexpr int32_t kMaxDisplaySize = 16384;
  static constexpr float kDefaultAudibleMin = 20.0f;
  static constexpr float kDefaultAudibleMax = 10000.0f;
  static constexpr float kDefaultMemoryLimit = 80.0f;
  static constexpr float kDefaultMinDiskSpaceGb = 5.0f;

  int32_t language = 0;  // 0 = English, the only language
  int32_t loglevel = 2;
  bool enable_viewports = false;
  bool enable_dark_mode = true;
  std::string font = "Cousine-Regular.ttf";    // in the share directory, or absolute
  std::string font_bold = "Cousine-Bold.ttf";  // in the share directory, or absolute
  float font_size = kDefaultFontSize;          // pixels
  std::string share_path;
  int32_t client_display_width = kDefaultDisplayWidth;
  int32_t client_display_height = kDefaultDisplayHeight;
  int32_t colormap = 21;  // OpenCV colour map (21 = COLORMAP_DEEPGREEN)
  int32_t portal_default_width = 480;
  int32_t portal_default_height = 400;
  // Bits: 1 horizontal, 2 time descending, 4 frequency descending.
  int32_t time_direction = 0;
  float audible_min = kDefaultAudibleMin;  // Hz
  float audible_max = kDefaultAudibleMax;  // Hz
  int32_t server_display_width = kDefaultDisplayWidth;
  int32_t server_display_height = kDefaultDisplayHeight;
  std::string uuid;  // made for each record; never stored
  // 0 percent used, 1 percent free, 2 GB used, 3 GB free.
  int32_t memory_limit_method = 0;
  float memory_limit = kDefaultMemoryLimit;
  bool iq_default = false;
  float min_disk_space_gb = kDefaultMinDiskSpaceGb;  // stored as min_disk_space_GB
  std::string tolvane_public_local = "prevent";      // "require", "allow" or "prevent"
  int32_t current_local_backend = 0;
  std::vector<LocalBackendConfig> local_backends;
  std::vector<HttpBackendConfig> http_backends;
  std::shared_ptr<Strings> strings;  // never stored

  // The defaults, with one default local backend. Creates the default share directory when it is
  // missing (std::filesystem::filesystem_error when that or its status query fails).
  ConfigStruct();
  // From the file's root node, which must have passed the schema check: a missing or
  // unconvertible key throws the YAML library's exception.
  explicit ConfigStruct(const YAML::Node& root);

  // Every stored key, in file order; the backend lists are always written as sequences.
  YAML::Node to_yaml() const;

  // share_path/shareable_tags/{name}.png, the image of an accepted tag that is shared with it;
  // makes the folder shareable_tags when missing (std::filesystem::filesystem_error
  // "create_directories" when that fails). Names are tag ids, which come from files, so a name that
  // is empty, ".", "..", or holds "/" or a NUL is refused with std::invalid_argument before
  // anything is made.
  std::filesystem::path shareable_tag_image_path(const std::string& name) const;
};

// The text table of the record's language (only English exists).
std::shared_ptr<Strings> make_strings(const ConfigStruct& config);

}  // namespace tolvane

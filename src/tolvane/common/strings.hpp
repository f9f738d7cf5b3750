#pragma once
// The table of user-visible texts shared by both programs, and the tag-label taxonomy. Created
// filled and never changed afterwards (a language change replaces the whole record), so any
// thread may read it.
#include <memory>
#include <string>
#include <vector>

namespace tolvane {

struct LabelOption {
  std::string label;
  std::string description;
};

struct PrimaryLabelOption {
  std::string label;
  std::string description;
  std::vector<LabelOption> secondary_labels;
};

struct Strings {
  std::string explorer_title;
  std::string engine_title;
  std::string collections_label;
  std::string tags_label;
  std::string portal_label;
  std::string plus_label;
  std::string how_to_use_label;
  std::string about_label;
  std::string about_text;
  std::string configuration_label;
  std::string language_label;
  std::string log_level_label;
  std::string enable_viewports_label;
  std::string enable_dark_mode_label;
  std::string font_size_label;
  std::string colormap_label;
  std::string spectrogram_direction_label;
  std::string min_audible_label;
  std::string max_audible_label;
  std::string test_label;
  std::string stop_label;
  std::string get_started_label;
  std::string local_backends_label;
  std::string http_backends_label;
  std::string available_label;
  std::string missing_label;
  std::string enabled_label;
  std::string disabled_label;
  std::string memory_limit_method_label;
  std::string memory_limit_label;
  std::string min_disk_space_label;
  std::string enable_raw_data_label;
  std::string add_label;
  std::string cancel_label;
  std::string delete_label;
  std::string edit_label;
  std::string ok_label;
  std::string next_label;
  std::string save_label;
  std::string save_as_label;
  std::string accept_label;
  std::string decline_label;
  std::string eula_title;
  std::string eula_prompt;
  std::string add_backend_label;
  std::string add_new_backend_label;
  std::string backend_login_label;
  std::string create_tag_label;
  std::string primary_label_label;
  std::string secondary_label_label;
  // Tags store positions in this list (primary, then secondary): the order is a stored format.
  std::vector<PrimaryLabelOption> primary_labels;
  std::string listen_to_audio_label;
  std::string bandwidth_format;
  std::string center_freq_format;
  std::string duration_format;     // at least a second
  std::string duration_ms_format;  // at least a millisecond
  std::string duration_us_format;  // below
  std::string duration_hint;       // the tooltip: what the typed number means
  std::string center_time_format;
  std::string center_time_hint;
  std::string min_power_format;
  std::string max_power_format;

  bool operator==(const Strings&) const = default;
};

inline bool operator==(const LabelOption& a, const LabelOption& b) {
  return a.label == b.label && a.description == b.description;
}
inline bool operator==(const PrimaryLabelOption& a, const PrimaryLabelOption& b) {
  return a.label == b.label && a.description == b.description &&
         a.secondary_labels == b.secondary_labels;
}

std::shared_ptr<Strings> make_english_strings();

}  // namespace tolvane

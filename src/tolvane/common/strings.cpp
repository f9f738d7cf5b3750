#include "tolvane/common/strings.hpp"

namespace tolvane {

namespace {

// These four texts serve both as primary entries and, through dont_know and other in
// make_taxonomy, as secondary entries. Editing one changes both places.
const char* kDontKnow = "I don't know";
const char* kDontKnowDesc = "If you're not sure what this is, choose this option.";
const char* kOther = "Other";
const char* kOtherDesc = "If you know what this is, but it's not an option above, choose this";

// New entries belong at the end of a list, because an entry placed earlier shifts the stored
// position of every later one.
std::vector<PrimaryLabelOption> make_taxonomy() {
  // Copied into each list that holds them: dont_know always opens a list and other always closes
  // it.
  const LabelOption dont_know{kDontKnow, kDontKnowDesc};
  const LabelOption other{kOther, kOtherDesc};
  const LabelOption not_applicable{"---", "Not applicable"};
  // Six primaries: kDontKnow first and kOther last, with four in between. Each of those four opens
  // its secondaries with dont_know and closes them with other.
  return {
      {kDontKnow, kDontKnowDesc, {not_applicable}},
      {"Interference",
       "Man-made interference, such as cell phone, satellite, or microwave oven signals",
       {dont_know,
        {"Earth-based communication", "e.g. cell phone, TV, radio, etc"},
        {"Earth-based radar", "e.g. weather radar, air traffic control radar, etc"},
        {"Man-made satellite/spacecraft communication", "e.g. satellite phone, satellite TV, etc"},
        {"Man-made unintentional interference", "e.g. microwave oven, spark plugs, etc"},
        other}},
      {"Receiver Artifact",
       "e.g. signal/effects caused by the receiver, not a transmitter",
       {dont_know,
        {"Local Oscillator Spur",
         "A spike in the middle of a channel, usually caused by the local oscillator"},
        other}},
      {"Astrophysical",
       "e.g. pulsar, fast radio burst, etc",
       {dont_know,
        {"Pulsar",
         "A pulsar is a rapidly rotating neutron star that sends a beam of radio emission out "
         "along its magnetic axis. Like the light of a lighthouse, the beam is seen as a pulse "
         "each time it sweeps past Earth, so the period we observe depends on our vantage point "
         "as well as on the star's rotation."},
        {"Fast Radio Burst",
         "A fast radio burst is a transient radio pulse lasting from a fraction of a millisecond "
         "to a few milliseconds. Its origin is unknown but must be very energetic, and the burst "
         "is extremely weak by the time it reaches Earth."},
        other}},
      {"SETI Candidate",
       "e.g. Wow! Signal, or other extra-terrestrial technosignature candidate",
       {dont_know,
        {"Beacon-like",
         "A beacon is an intentionally transmitted signal that is meant to be very easy to "
         "detect. The Arecibo message could be thought of as a beacon."},
        {"Communications-like",
         "A signal for communication purposes that we happened to intercept."},
        {"Radar-like", "A signal to sense an environment, such as radar or lidar."},
        {"Non-intentional",
         "A signal that was not intentionally transmitted, but is the byproduct of some other "
         "process."},
        other}},
      {kOther, kOtherDesc, {not_applicable}},
  };
}

}  // namespace

// Returns a fresh record on each call with every field of Strings set. Because Strings has a
// defaulted operator==, two records made here compare equal.
std::shared_ptr<Strings> make_english_strings() {
  auto s = std::make_shared<Strings>();
  // Window titles of the two programs.
  s->explorer_title = "Tolvane Explorer";
  s->engine_title = "Tolvane Engine";
  s->collections_label = "Collections";
  s->tags_label = "Tags";
  s->portal_label = "Portal";
  s->plus_label = "+";
  s->how_to_use_label = "How to use";
  s->about_label = "About";
  s->about_text = "Copyright (c) The Tolvane Developers. All rights reserved.\nVersion 0.1.0b0";
  s->configuration_label = "Configuration";
  s->language_label = "Language";
  s->log_level_label = "Log Level";
  s->enable_viewports_label = "Enable Viewports (experimental)";
  s->enable_dark_mode_label = "Enable Dark Mode";
  s->font_size_label = "Font Size";
  s->colormap_label = "Colormap";
  s->spectrogram_direction_label = "Spectrogram Direction";
  s->min_audible_label = "Minimum Audible Frequency (Hz)";
  s->max_audible_label = "Maximum Audible Frequency (Hz)";
  s->test_label = "Test";
  s->stop_label = "Stop";
  s->get_started_label = "Let's get started!";
  // Settings labels for the backend tables and their status column.
  s->local_backends_label = "Local Backends";
  s->http_backends_label = "HTTP Backends";
  s->available_label = "Available";
  s->missing_label = "Missing";
  s->enabled_label = "Enabled";
  s->disabled_label = "Disabled";
  s->memory_limit_method_label = "Memory Limit Method";
  s->memory_limit_label = "Memory Limit";
  s->min_disk_space_label = "Minimum Disk Space (GB)";
  s->enable_raw_data_label = "Enable Raw Data Processing By Default";
  s->add_label = "Add";
  s->cancel_label = "Cancel";
  s->delete_label = "Delete";
  s->edit_label = "Edit";
  s->ok_label = "OK";
  s->next_label = "Next";
  s->save_label = "Save";
  s->save_as_label = "Save As";
  s->accept_label = "Accept";
  s->decline_label = "Decline";
  // Title and prompt of the licence page that opens before anything else can be done.
  s->eula_title = "End User License Agreement";
  s->eula_prompt = "To continue, please accept the EULA detailed below.";
  s->add_backend_label = "Add Backend";
  s->add_new_backend_label = "Add New Backend";
  s->backend_login_label = "Backend Login";
  s->create_tag_label = "Create Tag";
  s->primary_label_label = "Primary Label";
  s->secondary_label_label = "Secondary Label";
  // The taxonomy is built once per record, so each record owns its own copy of the lists.
  s->primary_labels = make_taxonomy();
  s->listen_to_audio_label = "Lisen to Audio";  // the text as the programs have always shown it
  // printf-style formats, e.g. %0.6f gives six decimals: a value of 2.5 prints as "Bandwidth:
  // 2.500000 MHz".
  s->bandwidth_format = "Bandwidth: %0.6f MHz";
  s->center_freq_format = "Center Freq: %0.2f MHz";
  // Of the three duration formats, the first is for a second or more, the second for milliseconds
  // and the third for anything shorter.
  s->duration_format = "Duration: %0.2f s";
  s->duration_ms_format = "Duration: %0.2f ms";
  s->duration_us_format = "Duration: %0.2f \u00b5s";
  s->duration_hint = "Ctrl+click to type the duration in seconds";
  // Unlike the neighbouring formats, this one uses strftime-style specifiers, so it is filled from
  // a broken-down time, not passed a number.
  s->center_time_format = "Center Time: %Y-%m-%d %H:%M:%S";
  s->center_time_hint = "Ctrl+click to type the center time in seconds since 1970 (UTC)";
  // Same printf style as above, with two decimals.
  s->min_power_format = "Min Power: %0.2f dB";
  s->max_power_format = "Max Power: %0.2f dB";
  return s;
}

}  // namespace tolvane

/*
 * Natural Audio method: process passes the extracted channels through copy_channels into the audio
 * output, and the settings block shows only a heading.
 */
#include "tolvane/client/frontend/iq/natural_audio_proc.hpp"

#include <imgui.h>

#include "tolvane/client/frontend/iq/channel_copy.hpp"
#include "tolvane/common/loggers.hpp"

namespace tolvane {

NaturalAudioProc::NaturalAudioProc() : logger_(create_child_logger("NaturalAudioProc", "")) {}

const char* NaturalAudioProc::get_description() {
  return "Natural Audio.\nEquivalent to Single Sideband Amplitude Modulation (SSB AM).";
}

void NaturalAudioProc::show_settings() {
  ImGui::TextUnformatted("Natural Audio Settings");
  ImGui::Separator();
}

// An empty returned text lets the audio sink play the output; any other text fails the run.
std::string NaturalAudioProc::process(const ExtractedIQ& in, AudioOutput& out) {
  return copy_channels(in.samples, out.channels);
}

}  // namespace tolvane

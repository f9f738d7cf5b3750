/*
 * Noop method: process passes the extracted channels through copy_channels into the file output,
 * whose loss the handler fills in afterwards.
 */
#include "tolvane/client/frontend/iq/noop_file_proc.hpp"

#include <imgui.h>

#include "tolvane/client/frontend/iq/channel_copy.hpp"
#include "tolvane/common/loggers.hpp"

namespace tolvane {

NoopFileProc::NoopFileProc() : logger_(create_child_logger("NoopFileProc", "")) {}

const char* NoopFileProc::get_description() { return "Send IQ directly to file"; }

void NoopFileProc::show_settings() {
  ImGui::TextUnformatted("Noop (No-operation)");
  ImGui::Separator();
}

// An empty returned text lets the file sink write; any other text fails the run.
std::string NoopFileProc::process(const ExtractedIQ& in, FileOutput& out) {
  return copy_channels(in.samples, out.channels);
}

}  // namespace tolvane

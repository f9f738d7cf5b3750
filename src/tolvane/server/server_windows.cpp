// The Engine window's text windows (help, About, agreement, language) and its configuration
// window with the local backends table and the add and delete dialogs.
#include <GLFW/glfw3.h>
#include <fmt/format.h>
#include <imgui.h>

#include <string_view>

#include "tolvane/common/font_awesome.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/common/ui/eula_window.hpp"
#include "tolvane/common/ui/help_windows.hpp"
#include "tolvane/common/ui/imgui_markdown.hpp"
#include "tolvane/common/ui/imgui_utils.hpp"
#include "tolvane/server/server.hpp"
#include "tolvane/server/server_checks.hpp"
#include "tolvane/server/server_texts.hpp"

namespace tolvane {

namespace {

// The colours of the status column, the error messages and the skipped-files warning.
const ImVec4 kRed(1, 0, 0, 1);
const ImVec4 kGreen(0, 1, 0, 1);
const ImVec4 kYellow(1.0f, 0.8f, 0.0f, 1.0f);

// Dialogs sized to their content open in the middle of the main window.
void centre_next_window() {
  // ImGuiCond_Appearing places the dialog only on the frame it appears, so the user can still move
  // it afterwards.
  ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing,
                          ImVec2(0.5f, 0.5f));
}

}  // namespace

// --- Help, About, agreement, language ---

void Server::show_how_to_use() {
  // Called every frame; how_to_use_open, set from the Help menu, decides whether the window shows.
  show_how_to_use_window(how_to_use_open, usage_info, *config_struct->strings);
}

void Server::show_about() {
  // The open-source text is built on the first call only, while the support text is made anew each
  // frame.
  const AboutTexts texts{config_struct->strings->engine_title, support_text(), agreement_text(),
                         open_source_text(), false};
  show_about_window(about_open, about_header_, texts, *config_struct->strings);
}

void Server::show_eula() {
  // kNone, the answer while no button has been pressed, leaves the agreement on screen for the
  // next frame.
  switch (show_eula_window(*config_struct->strings)) {
    case EulaAnswer::kAccept:
      accept_eula();
      break;
    case EulaAnswer::kDecline:
      decline_eula();
      break;
    case EulaAnswer::kNone:
      break;
  }
}

void Server::accept_eula() {
  // Made here too, because accept_eula and decline_eula may be called before draw_frame has made
  // it.
  if (!eula) eula = std::make_shared<Eula>();
  eula->set_engine_accepted(true);
}

void Server::decline_eula() {
  if (!eula) eula = std::make_shared<Eula>();
  eula->set_engine_accepted(false);
  // The close is only requested: draw_frame returns false on the next frame, and custom_main_loop
  // ends.
  glfwSetWindowShouldClose(window, GLFW_TRUE);
}

void Server::show_language_selector(bool& changed) {
  tolvane::show_language_selector(language_choice_, *config_struct, *logger, changed);
}

// --- Configuration window ---

void Server::take_backend_figures() {
  // Once when the window opens, and again when a job has ended while it is open: the figures of
  // the start would go on showing the space before the job's downloads and collection.
  const bool job_running = tol_central && tol_central->engine.is_running();
  // Example: the window opens with no job, and the figures are taken. A job then starts and ends
  // while the window stays open, so on the first frame after the end job_was_running_ is true and
  // job_running false, and the backends are scanned again.
  if (!backend_figures_taken_ || (job_was_running_ && !job_running)) {
    for (LocalBackendConfig& backend : config_struct->local_backends) backend.populate();
    backend_figures_taken_ = true;
  }
  // Updated every frame the window is open, so the end of a job is seen exactly once.
  job_was_running_ = job_running;
}

void Server::show_configuration_window() {
  if (!configuration_open) {
    // Reset while the window is closed, so the next opening scans again.
    backend_figures_taken_ = false;
    return;
  }
  const char* title = config_struct->strings->configuration_label.c_str();
  // Opened every frame while configuration_open is set; the close button clears the flag through
  // BeginPopupModal.
  ImGui::OpenPopup(title);
  centre_next_window();
  if (!ImGui::BeginPopupModal(title, &configuration_open, ImGuiWindowFlags_AlwaysAutoResize)) {
    return;
  }
  // The window edits the live settings: hold the edit lock so worker threads' snapshots never see
  // half an edit (recursive, so the write below may take it again).
  const auto lock = Config::edit_lock();
  take_backend_figures();
  bool changed = false;
  ConfigStruct& config = *config_struct;
  show_language_selector(changed);
  // Strings may have been replaced by the language selector.
  const Strings& strings = *config.strings;

  if (ImGui::Checkbox(strings.enable_viewports_label.c_str(), &config.enable_viewports)) {
    // This ImGui has no platform windows: the setting is kept and changes the style only.
    imgui_utils::apply_style(config.enable_dark_mode, config.enable_viewports);
    changed = true;
  }
  if (ImGui::Checkbox(strings.enable_dark_mode_label.c_str(), &config.enable_dark_mode)) {
    imgui_utils::apply_style(config.enable_dark_mode, config.enable_viewports);
    changed = true;
  }
  if (ImGui::SliderFloat(strings.font_size_label.c_str(), &config.font_size, 8.0f, 32.0f, "%.1f")) {
    // The size is applied as a scale of 13: a font size of 26 gives a scale of 2.
    ImGui::GetIO().FontGlobalScale = config.font_size / 13.0f;
    changed = true;
  }
  show_memory_limit(changed);

  if (ImGui::InputFloat(strings.min_disk_space_label.c_str(), &config.min_disk_space_gb, 0.1f, 1.0f,
                        "%.1f GB")) {
    disk_space_edit_pending_ = true;
  }
  if (disk_space_edit_pending_ && !ImGui::IsItemActive()) {
    // The edit is finished: the field was left after typing, or a step button was used.
    if (config.min_disk_space_gb < 1.0f) config.min_disk_space_gb = 1.0f;
    disk_space_edit_pending_ = false;
    // Marked changed only once the edit ends, so the settings file is not written on every
    // keystroke.
    changed = true;
  }
  ImGui::SameLine();
  imgui_utils::help_marker(
      "Specifies the minimum amount of disk space to leave available. This is checked frequently "
      "to avoid filling your drive.");

  if (ImGui::Checkbox(strings.enable_raw_data_label.c_str(), &config.iq_default)) changed = true;
  ImGui::SameLine();
  imgui_utils::help_marker(
      "Raw data processing allows more detailed analysis than simply looking at the "
      "spectrogram, but is much more disk intensive. Please ensure that you have ample storage "
      "available.");

  show_local_backends(changed);
  show_add_local_backend(changed);
  show_delete_data_directory(changed, delete_index_);
  ImGui::EndPopup();

  // One write per frame covers all the edits of that frame, and catalogue_backend_changed follows
  // every write, whether or not the active backend changed.
  if (changed) {
    Config::write_instance();
    catalogue_backend_changed();
  }
}

void Server::show_memory_limit(bool& changed) {
  ConfigStruct& config = *config_struct;
  const Strings& strings = *config.strings;
  const char* methods[] = {"percent used", "percent free", "GB used", "GB free"};
  // The combo index is stored directly as memory_limit_method, so the order of `methods` must
  // match the cases of memory_limit_range.
  if (ImGui::Combo(strings.memory_limit_method_label.c_str(), &config.memory_limit_method, methods,
                   IM_ARRAYSIZE(methods))) {
    changed = true;
  }
  ImGui::SameLine();
  imgui_utils::help_marker(
      "The memory limit method keeps the Engine from running out of memory while it processes a "
      "collection: it caps the memory used as a percentage or an amount in GB, either used or "
      "left free. Whatever is set, usage is kept below 80 % of the available memory. The check "
      "is made only at the beginning of each processing stage, so do not start other "
      "memory-heavy work while a collection is processed.");
  // The range follows the method in effect this frame, including one just chosen in the combo.
  const MemoryLimitRange range = memory_limit_range(config.memory_limit_method);
  if (ImGui::SliderFloat(strings.memory_limit_label.c_str(), &config.memory_limit, range.minimum,
                         range.maximum, range.format)) {
    changed = true;
  }
}

void Server::show_local_backends(bool& changed) {
  ConfigStruct& config = *config_struct;
  const Strings& strings = *config.strings;
  ImGui::TextUnformatted(strings.local_backends_label.c_str());
  constexpr ImGuiTableFlags flags = ImGuiTableFlags_Resizable | ImGuiTableFlags_Reorderable |
                                    ImGuiTableFlags_Hideable | ImGuiTableFlags_Borders |
                                    ImGuiTableFlags_SizingFixedFit;
  // A fixed width: stretching columns would grow the auto-sized window frame after frame.
  if (ImGui::BeginTable("##local_backends", 7, flags, ImVec2(ImGui::GetFontSize() * 64, 0))) {
    // Columns fit their content; the data directory takes the rest.
    for (const char* column :
         {"Status", "Active", "Name", "Data Directory", "Free", "Used", "Actions"}) {
      // Only Data Directory stretches; the other six columns fit their content.
      const bool stretch = std::string_view(column) == "Data Directory";
      ImGui::TableSetupColumn(
          column, stretch ? ImGuiTableColumnFlags_WidthStretch : ImGuiTableColumnFlags_WidthFixed);
    }
    ImGui::TableHeadersRow();
    for (int i = 0; i < static_cast<int>(config.local_backends.size()); ++i) {
      const LocalBackendConfig& backend = config.local_backends[static_cast<size_t>(i)];
      ImGui::TableNextRow();
      ImGui::TableSetColumnIndex(0);
      const std::string status =
          local_status_word(backend, strings.available_label, strings.missing_label);
      // The red status also gets a tooltip with the reason the files cannot be reached.
      if (local_files_reachable(backend)) {
        ImGui::TextColored(kGreen, "%s %s", ICON_FA_CHECK, status.c_str());
      } else {
        ImGui::TextColored(kRed, "%s %s", ICON_FA_XMARK, status.c_str());
        imgui_utils::item_tooltip(local_unreachable_text(backend).c_str());
      }
      ImGui::TableSetColumnIndex(1);
      // All rows share current_local_backend, and pressing row i sets it to i; the ## id keeps
      // each row's unlabelled button distinct.
      if (ImGui::RadioButton(fmt::format("##local_backend_{}", i).c_str(),
                             &config.current_local_backend, i)) {
        changed = true;
      }
      ImGui::TableSetColumnIndex(2);
      ImGui::TextUnformatted(backend.name.c_str());
      ImGui::TableSetColumnIndex(3);
      ImGui::TextUnformatted(backend.data_directory.c_str());
      ImGui::TableSetColumnIndex(4);
      // These figures come from the last populate() in take_backend_figures and are shown in
      // decimal GB: 2 500 000 000 bytes shows as 2.50 GB.
      ImGui::Text("%.2f GB", static_cast<double>(backend.available_bytes) / 1e9);
      ImGui::TableSetColumnIndex(5);
      ImGui::Text("%.2f GB", static_cast<double>(backend.used_bytes) / 1e9);
      ImGui::TableSetColumnIndex(6);
      if (ImGui::Button(fmt::format("{}##{}", ICON_FA_TRASH, i).c_str())) {
        // The active backend cannot be removed; the refusal popup opens instead.
        if (i == config.current_local_backend) {
          logger->debug("Can't remove the currently selected backend");
          refusal_popup_open_ = true;
        } else {
          logger->debug("Remove backend {}", i);
          open_delete_data_directory(i);
        }
      }
    }
    ImGui::EndTable();
  }

  // Opened again each frame while the flag is set; OK or the close button clears it.
  if (refusal_popup_open_) ImGui::OpenPopup("Sorry, can't do that.");
  centre_next_window();
  if (ImGui::BeginPopupModal("Sorry, can't do that.", &refusal_popup_open_,
                             ImGuiWindowFlags_AlwaysAutoResize)) {
    ImGui::TextUnformatted(
        "Sorry, you can't remove the currently selected local backend. Please select a different "
        "backend and try again.");
    ImGui::Separator();
    if (ImGui::Button("OK")) {
      refusal_popup_open_ = false;
      ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
  }
}

void Server::show_add_local_backend(bool& changed) {
  if (ImGui::Button("Add Local Backend")) {
    logger->debug("Add Local Backend");
    // The flag keeps the popup open across frames; draw_frame clears it when drawing throws.
    add_backend_open = true;
  }
  if (add_backend_open) ImGui::OpenPopup("Add New Local Backend");
  centre_next_window();
  if (!ImGui::BeginPopupModal("Add New Local Backend", &add_backend_open,
                              ImGuiWindowFlags_AlwaysAutoResize)) {
    return;
  }
  // The fields keep their text between openings, since add_name_ and add_directory_ are not
  // cleared here.
  ImGui::InputText("Name", add_name_, sizeof(add_name_));
  ImGui::InputText("Data Directory", add_directory_, sizeof(add_directory_));
  ImGui::SameLine();
  if (ImGui::Button("Browse")) file_browser.Open();
  if (!add_message_.empty()) ImGui::TextColored(kRed, "%s", add_message_.c_str());

  file_browser.Display();
  if (file_browser.HasSelected()) {
    const std::string selected = file_browser.GetSelected().string();
    // snprintf cuts a longer path to fit the 1024-byte buffer and always ends it with a
    // terminating zero.
    snprintf(add_directory_, sizeof(add_directory_), "%s", selected.c_str());
    file_browser.ClearSelected();
  }

  if (ImGui::Button("Add")) {
    // The check runs only on Add, and its message stays under the fields until the next Add,
    // across Cancel and reopening.
    add_message_ = check_new_local_backend(*config_struct, add_name_, add_directory_);
    if (add_message_.empty()) {
      // Name and directory are stored as typed; `changed` makes the configuration window write the
      // settings this frame.
      append_local_backend(*config_struct, add_name_, add_directory_);
      changed = true;
      add_backend_open = false;
      ImGui::CloseCurrentPopup();
    }
  }
  ImGui::SameLine();
  if (ImGui::Button("Cancel")) {
    add_backend_open = false;
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

void Server::open_delete_data_directory(int index) {
  // The message is cleared so that an error from the last removal is not shown for this backend.
  delete_index_ = index;
  delete_message_.clear();
  delete_backend_open = true;
}

void Server::show_delete_data_directory(bool& changed, int& delete_index) {
  ConfigStruct& config = *config_struct;
  // The setup runs only on the frame the popup opens, because IsPopupOpen is false then and true
  // afterwards, so the boxes the user ticks survive the later frames.
  if (delete_backend_open && !ImGui::IsPopupOpen("Delete Data Directory?")) {
    // Each opening starts unticked and from a fresh scan: a choice left from the last removal
    // would delete another backend's data on a quick "Remove".
    begin_local_removal(config, delete_index, delete_kinds_);
    ImGui::OpenPopup("Delete Data Directory?");
  }
  centre_next_window();
  if (!ImGui::BeginPopupModal("Delete Data Directory?", &delete_backend_open,
                              ImGuiWindowFlags_AlwaysAutoResize)) {
    return;
  }
  // An index outside the list closes the popup without removing anything.
  if (delete_index < 0 || delete_index >= static_cast<int>(config.local_backends.size())) {
    delete_backend_open = false;
    delete_index = -1;
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return;
  }
  const LocalBackendConfig& backend = config.local_backends[static_cast<size_t>(delete_index)];
  // A long data directory wraps instead of widening the popup past the window.
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * 40.0f);
  ImGui::TextUnformatted(backend.data_directory.c_str());
  // With the files unreachable, no choices are offered, and Remove works with nothing ticked.
  if (!local_files_reachable(backend)) {
    ImGui::TextUnformatted(local_unreachable_text(backend).c_str());
  } else {
    ImGui::TextUnformatted("Do you want to delete any data files associated with this backend?");
    // Entries 0 to 3 of the labels go with the four kinds, in the order of the checkboxes below.
    const auto labels = local_removal_choices(backend);
    ImGui::Checkbox(labels[0].c_str(), &delete_kinds_.downloads);
    ImGui::Checkbox(labels[1].c_str(), &delete_kinds_.public_files);
    ImGui::Checkbox(labels[2].c_str(), &delete_kinds_.prep);
    ImGui::Checkbox(labels[3].c_str(), &delete_kinds_.tags);
    const std::string skipped = local_skipped_text(backend);
    if (!skipped.empty()) ImGui::TextColored(kYellow, "%s", skipped.c_str());
  }
  ImGui::PopTextWrapPos();
  if (!delete_message_.empty()) ImGui::TextColored(kRed, "%s", delete_message_.c_str());
  ImGui::Separator();
  if (ImGui::Button("Remove")) {
    const LocalRemovalResult result =
        remove_local_backend(config, delete_index, delete_kinds_, logger);
    // On a partial removal the popup stays open with the message, and `changed` stays false, so
    // nothing is written.
    if (!result.removed) {
      // Some files are still there: the backend stays configured so they can be found again.
      delete_message_ = local_removal_left_text(result);
    } else {
      changed = true;
      // On success the popup closes and the index goes back to -1, the value used when no removal
      // is pending.
      delete_backend_open = false;
      delete_index = -1;
      ImGui::CloseCurrentPopup();
    }
  }
  ImGui::SameLine();
  if (ImGui::Button("Cancel")) {
    delete_backend_open = false;
    delete_index = -1;
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

}  // namespace tolvane

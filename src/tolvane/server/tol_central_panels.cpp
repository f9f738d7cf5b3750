// The catalogue view of TolCentral: the object list, the object view with the job controls, the
// object and disk figures and the job status, and the file table. GUI thread only, each frame.
// The texts of the status panel come from job_status.hpp; the file plot is in tol_central_plot.cpp.
// Locks: object_table takes oda_objects_mutex, then selection_mutex (through
// select_object_locked); object_info_table holds selection_mutex while it draws, and what it calls
// takes next_collection_mutex inside it; the status panel takes the progress record's locks (one at
// a time) while taking its snapshot.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <mutex>

#include <imgui.h>

#include "tolvane/common/font_awesome.hpp"
#include "tolvane/common/ui/imgui_utils.hpp"
#include "tolvane/server/job_status.hpp"
#include "tolvane/server/tol_central.hpp"

namespace tolvane {

namespace {

void push_text_colour(const StatusColour& colour) {
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(colour.r, colour.g, colour.b, colour.a));
}

void coloured_text(const StatusColour& colour, const char* text) {
  push_text_colour(colour);
  ImGui::TextUnformatted(text);
  ImGui::PopStyleColor();
}

// A modal without a close button showing two lines and "OK", which closes it.
void two_line_popup(const char* name, const char* first, const char* second) {
  ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing,
                          ImVec2(0.5f, 0.5f));
  if (!ImGui::BeginPopupModal(name, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
  // A long folder name wraps instead of widening the popup past the window.
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * 40.0f);
  ImGui::TextUnformatted(first);
  ImGui::TextUnformatted(second);
  ImGui::PopTextWrapPos();
  if (ImGui::Button("OK")) ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
}

// The label of a control followed by its help marker, with the control itself on the same line.
void label_with_help(const char* label, const char* help) {
  ImGui::TextUnformatted(label);
  ImGui::SameLine();
  imgui_utils::help_marker(help);
  ImGui::SameLine();
}

// A checkbox with its help marker after it; true when it changed.
bool checkbox_with_help(const char* label, bool* value, const char* help) {
  const bool changed = ImGui::Checkbox(label, value);
  ImGui::SameLine();
  imgui_utils::help_marker(help);
  return changed;
}

// How often a running job's status is drawn again without an event: four times a second.
constexpr double kJobStatusSeconds = 0.25;

constexpr const char* kBinSizeHelp =
    "Every pixel of a spectrogram covers a band of frequencies; this is its width in hertz. The "
    "default of 10 Hz suits narrowband signals. Wider pixels make smaller collections and show "
    "broadband signals better.";
constexpr const char* kRawDataHelp =
    "Also keeps the raw IQ data in the collection, so that the Explorer can extract regions of it "
    "and listen to them. The collection then takes much more storage.";
constexpr const char* kSwapIqHelp =
    "Exchanges the I and Q samples of every recording. Swapped samples mirror each channel's "
    "spectrum around its centre frequency. Normally leave this clear.";
constexpr const char* kInvertChannelsHelp =
    "The receiver splits its 187.5 MHz band into 64 channels. With an inverted channel order the "
    "channels are stored from the highest frequency down. Normally leave this clear.";
constexpr const char* kLimitFftsHelp =
    "The most FFT rows to process from the recordings. 0 means no limit; a small positive number "
    "gives a quick look at the data.";
constexpr const char* kForceCleanHelp =
    "Deletes the data this job generated before (its earlier collection files), so that the job "
    "starts again from the beginning. Downloaded recordings are kept.";

}  // namespace

// --- Object list ---

void TolCentral::object_table() {
  {
    std::lock_guard lock(selection_mutex);
    if (selected_object) selected_name = selected_object->name;
  }
  std::lock_guard objects_lock(oda_objects_mutex);
  if (!ImGui::BeginTable("object_table", 1, ImGuiTableFlags_ScrollY)) return;
  if (!oda_objects) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    coloured_text(kStatusRed, "Open Data Archive object failed to populated");
  } else {
    for (const auto& object : *oda_objects) {
      if (!object) continue;
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      if (ImGui::RadioButton(object->name.c_str(), object->name == selected_name)) {
        select_object_locked(object);
      }
    }
  }
  ImGui::EndTable();
}

// --- Object view ---

void TolCentral::object_info_table() {
  std::lock_guard lock(selection_mutex);
  if (!selected_object) return;
  constexpr ImGuiTableFlags kInfoFlags = ImGuiTableFlags_Borders | ImGuiTableFlags_Resizable |
                                         ImGuiTableFlags_Reorderable | ImGuiTableFlags_Hideable;
  if (!ImGui::BeginTable("object_info_table", 1, kInfoFlags)) return;
  ImGui::TableSetupColumn("Info Column");
  ImGui::TableNextRow();
  ImGui::TableNextColumn();

  const float top = ImGui::GetCursorPosY();
  if (ImGui::BeginTable("controls_progress", 3, kInfoFlags)) {
    // The controls' column fits its widest line (a label, its help marker and its field on one
    // line), so that no field is pushed past the column's edge; the others share the rest.
    ImGui::TableSetupColumn("Controls", ImGuiTableColumnFlags_WidthFixed);
    ImGui::TableSetupColumn("System Info", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn("Status", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableHeadersRow();
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    show_job_controls();

    ImGui::TableNextColumn();
    const ODAObject& object = *selected_object;
    ImGui::Text("Object: %s", object.name.c_str());
    ImGui::Text("Description: %s", object.description.c_str());
    ImGui::Text("Total number of files: %" PRIu64, object.num_files);
    ImGui::Text("Download size: %1.3f GB", static_cast<double>(object.total_bytes) / 1e9);
    push_text_colour(kStatusBlue);
    ImGui::Text("Total disk capacity: %1.3f GB", disk_capacity_gb);
    ImGui::PopStyleColor();
    ImGui::Text("Total disk space: %1.3f GB", disk_available_gb);
    push_text_colour(next_collection_estimate_gb > 0.9 * disk_available_gb ? kStatusRed
                                                                           : kStatusGreen);
    ImGui::Text("Total download size: %1.3f GB", next_collection_download_gb);
    ImGui::Text("Estimated collection size: %1.3f GB", next_collection_estimate_gb);
    ImGui::PopStyleColor();

    ImGui::TableNextColumn();
    show_job_status();
    ImGui::EndTable();
  }
  const float controls_height = ImGui::GetCursorPosY() - top;

  const float table_height = 10 * ImGui::GetTextLineHeightWithSpacing();
  // In a window too low for everything the plot keeps a few lines instead of a negative height,
  // which ImGui would read as "all but that much" and draw over the table below.
  const float plot_height =
      std::max(ImGui::GetMainViewport()->WorkSize.y - controls_height - table_height,
               4 * ImGui::GetTextLineHeightWithSpacing());
  ImGui::TableNextRow(ImGuiTableRowFlags_None, plot_height);
  ImGui::TableNextColumn();
  show_file_plot(plot_height);
  ImGui::TableNextRow(ImGuiTableRowFlags_None, table_height);
  ImGui::TableNextColumn();
  show_object_table_header(table_height);
  ImGui::EndTable();
}

// --- Job controls ---

void TolCentral::show_job_controls() {
  label_with_help("Frequency Resolution (Hz): ", kBinSizeHelp);
  ImGui::SetNextItemWidth(ImGui::CalcTextSize("000000000").x);
  ImGui::InputFloat("##desired_bin_size", &job_params.desired_bin_size, 0.0f, 0.0f, "%.3f");

  if (ImGui::Checkbox("Download only", &job_params.download_only)) {
    start_label = tolvane::start_label(job_params.download_only);
    update_next_collection_estimate();
  }
  if (checkbox_with_help("Enable Raw Data Processing", &job_params.enable_iq, kRawDataHelp)) {
    update_next_collection_estimate();
  }
  checkbox_with_help("Swap I/Q Input", &job_params.swap_iq, kSwapIqHelp);
  checkbox_with_help("Invert Channel Order", &job_params.inv_chan_order, kInvertChannelsHelp);

  label_with_help("Limit Number of FFTs: ", kLimitFftsHelp);
  ImGui::SetNextItemWidth(ImGui::CalcTextSize("00000").x);
  if (ImGui::InputText("##limit_num_ffts", limit_num_ffts_text.data(), limit_num_ffts_text.size(),
                       ImGuiInputTextFlags_CharsDecimal)) {
    job_params.limit_num_ffts = parse_fft_limit(limit_num_ffts_text.data());
    std::snprintf(limit_num_ffts_text.data(), limit_num_ffts_text.size(), "%zu",
                  static_cast<size_t>(job_params.limit_num_ffts));
  }
  checkbox_with_help("Force Clean", &job_params.force_clean, kForceCleanHelp);

  if (ImGui::Button(start_label.c_str())) {
    const StartPopup popup = start_next_collection();
    if (popup != StartPopup::NONE) ImGui::OpenPopup(start_popup_name(popup));
  }
  two_line_popup(start_popup_name(StartPopup::LOCAL_BACKEND_MISSING), start_refusal.c_str(),
                 "Please open the settings, and select an available backend.");
  two_line_popup(start_popup_name(StartPopup::NO_FILES_SELECTED),
                 "You did not select any files to process.",
                 "Please select at least one file to process.");
  two_line_popup(start_popup_name(StartPopup::CANNOT_START), "Another job is in progress.",
                 "Please wait for it to finish.");
}

// --- Job status ---

void TolCentral::show_job_status() {
  const JobStatusSnapshot status = take_status_snapshot(engine.progress, unix_seconds_now());
  StageTexts texts{.prep = stage_texts[0],
                   .stage1 = stage_texts[1],
                   .stage2 = stage_texts[2],
                   .stage3 = stage_texts[3],
                   .finalize = stage_texts[4]};
  // The lines take the spinner's character whatever the state. A running job's figures are
  // drawn a few times a second: at the screen's rate the window took most of a core for the
  // whole job, with a software renderer more than the job's own threads could spare.
  if (status.state == JobState::RUNNING || engine.is_running()) {
    imgui_utils::redraw_within(kJobStatusSeconds);
  }
  const std::vector<StatusLine> lines =
      job_status_lines(status, texts, data_path, imgui_utils::spinner_at(ImGui::GetTime()));
  stage_texts = {texts.prep, texts.stage1, texts.stage2, texts.stage3, texts.finalize};

  // Every line wraps at the column's edge: a stage's figures and the job's folders are wider than
  // the column of a 1200-pixel window and would be cut there.
  ImGui::PushTextWrapPos(0.0f);
  for (const StatusLine& line : lines) {
    if (line.colour) push_text_colour(*line.colour);
    ImGui::TextUnformatted(line.text.c_str());
    if (line.colour) ImGui::PopStyleColor();
  }
  ImGui::PopTextWrapPos();

  if (engine.is_running() && ImGui::Button("Abort")) ImGui::OpenPopup("Abort?");
  ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing,
                          ImVec2(0.5f, 0.5f));
  if (ImGui::BeginPopupModal("Abort?", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
    ImGui::TextUnformatted("How do you want to abort?");
    if (ImGui::Button("Request Stop")) {
      request_job_stop(engine);
      ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (ImGui::Button("Force Exit")) force_exit();
    ImGui::SameLine();
    if (ImGui::Button("Don't Abort")) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
  }
}

// --- File table ---

void TolCentral::show_object_table_header(float height) {
  ImGui::Checkbox("Multisort", &table_multisort);
  ImGui::SameLine();
  imgui_utils::help_marker(
      "Hold shift when clicking headers to sort on multiple column. TableGetSortSpecs() may "
      "return specs where (SpecsCount > 1).");

  const ImGuiTableFlags flags =
      ImGuiTableFlags_Resizable | ImGuiTableFlags_Reorderable | ImGuiTableFlags_Hideable |
      ImGuiTableFlags_Sortable | ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersOuterH |
      ImGuiTableFlags_BordersV | ImGuiTableFlags_NoBordersInBody | ImGuiTableFlags_ScrollY |
      (table_multisort ? ImGuiTableFlags_SortMulti : ImGuiTableFlags_None);
  if (!ImGui::BeginTable("table_sorting", 14, flags, ImVec2(0.0f, height))) return;
  constexpr ImGuiTableColumnFlags kFixed = ImGuiTableColumnFlags_WidthFixed;
  constexpr ImGuiTableColumnFlags kHidden = kFixed | ImGuiTableColumnFlags_DefaultHide;
  constexpr ImGuiTableColumnFlags kAscending = kFixed | ImGuiTableColumnFlags_PreferSortAscending;
  const struct {
    const char* name;
    ImGuiTableColumnFlags flags;
  } columns[] = {
      {"ID", kFixed | ImGuiTableColumnFlags_DefaultSort},
      {"Object", kFixed},
      {"Action", kFixed | ImGuiTableColumnFlags_NoSort},
      {"Prev Job", kHidden},
      {"Downloaded", kHidden},
      {"Center Freq (MHz)", kAscending},
      {"Date/Time (UTC)", kAscending},
      {"Start Timestamp", kHidden},
      {"Size (GB)", kFixed},
      {"Download Link", kHidden},
      {"File Type", kHidden},
      {"Telescope", kHidden},
      {"Declination", kHidden},
      {"Right Ascension", ImGuiTableColumnFlags_WidthStretch | ImGuiTableColumnFlags_DefaultHide},
  };
  ImGuiID id = 0;
  for (const auto& column : columns) ImGui::TableSetupColumn(column.name, column.flags, 0.0f, id++);
  ImGui::TableSetupScrollFreeze(0, 1);
  ImGui::TableHeadersRow();
  if (ImGuiTableSortSpecs* sort = ImGui::TableGetSortSpecs(); sort && sort->SpecsDirty) {
    // The rows stay in the catalogue's order for now.
    logger->trace("Implement sorting");
    sort->SpecsDirty = false;
  }
  toggle_next_collection_file();
}

void TolCentral::toggle_next_collection_file() {
  if (selected_object && selected_object->files) {
    const ODAFileSet& files = *selected_object->files;
    const int count = static_cast<int>(files.size());
    ImGuiListClipper clipper;
    clipper.Begin(count);
    bool past_end = false;
    while (!past_end && clipper.Step()) {
      auto it = files.begin();
      if (clipper.DisplayStart > 0 && clipper.DisplayStart < count) {
        it = std::next(it, clipper.DisplayStart);
      }
      for (int n = clipper.DisplayStart; n < clipper.DisplayEnd; ++n, ++it) {
        if (n >= count) {
          logger->debug("n >= selected_object->files->size()");
          past_end = true;
          break;
        }
        const std::shared_ptr<OpenDataArchiveFile>& file = *it;
        ImGui::PushID(static_cast<int>(file->index));
        ImGui::TableNextRow();
        if (ImGui::TableSetColumnIndex(0)) ImGui::Text("%06" PRIu64, file->index);
        if (ImGui::TableSetColumnIndex(1)) ImGui::TextUnformatted(file->object.c_str());
        if (ImGui::TableSetColumnIndex(2) && ImGui::RadioButton("Add", file->in_next_collection)) {
          if (file->in_next_collection) {
            logger->trace("remove from next collection");
            remove_from_next_collection(file);
          } else if (file->is_neighbor) {
            logger->trace("add to next collection");
            table_pending_switch = add_to_next_collection(file);
          } else {
            logger->debug("file not a neighbor");
          }
        }
        if (ImGui::TableSetColumnIndex(3) && file->in_previous_job) {
          ImGui::TextUnformatted(ICON_FA_CHECK);
        }
        if (ImGui::TableSetColumnIndex(4) && file->downloaded) {
          ImGui::TextUnformatted(ICON_FA_CHECK);
        }
        if (ImGui::TableSetColumnIndex(5)) ImGui::Text("%1.3f", file->center_frequency);
        if (ImGui::TableSetColumnIndex(6)) ImGui::TextUnformatted(file->utc_time.c_str());
        if (ImGui::TableSetColumnIndex(7)) ImGui::Text("%f", file->start_utc);
        if (ImGui::TableSetColumnIndex(8)) {
          ImGui::Text("%1.3f", static_cast<double>(file->size_bytes) / 1e9);
        }
        if (ImGui::TableSetColumnIndex(9)) ImGui::TextUnformatted(file->download_link.c_str());
        if (ImGui::TableSetColumnIndex(10)) ImGui::TextUnformatted(file->file_type.c_str());
        if (ImGui::TableSetColumnIndex(11)) ImGui::TextUnformatted(file->telescope.c_str());
        if (ImGui::TableSetColumnIndex(12)) ImGui::Text("%1.3f", file->declination);
        if (ImGui::TableSetColumnIndex(13)) ImGui::Text("%1.3f", file->right_ascension);
        ImGui::PopID();
      }
    }
    clipper.End();
  }
  ImGui::EndTable();
  switch_object_modal(table_pending_switch);
}

void TolCentral::switch_object_modal(std::shared_ptr<OpenDataArchiveFile>& pending) {
  if (!pending) return;
  logger->trace("open switch_object_modal popup");
  ImGui::OpenPopup("Switch Object?");
  ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing,
                          ImVec2(0.5f, 0.5f));
  if (!ImGui::BeginPopupModal("Switch Object?", nullptr)) return;
  logger->trace("switch_object_modal popup");
  ImGui::TextUnformatted("A collection can only consist of a single object.");
  ImGui::Text("Do you want to switch from %s to %s?", next_collection_object.c_str(),
              pending->object.c_str());
  if (ImGui::Button("Yes")) {
    logger->trace("switch_object_modal popup: Yes");
    switch_next_collection_object(pending);
    pending.reset();
    ImGui::CloseCurrentPopup();
  }
  ImGui::SameLine();
  if (ImGui::Button("No")) {
    pending.reset();
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

}  // namespace tolvane

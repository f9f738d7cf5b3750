// The object view's file plot: every recording of the selected object as a box of frequency
// against time, coloured by its state, and Ctrl+Click to add or remove one.
#include "tolvane/server/tol_central_plot.hpp"

#include <imgui.h>

#include <algorithm>

#include "tolvane/common/ui/imgui_utils.hpp"
#include "tolvane/common/ui/plot.hpp"
#include "tolvane/server/tol_central.hpp"

namespace tolvane {

// --- Decisions ---

FileFill file_fill(const OpenDataArchiveFile& file) {
  if (file.in_next_collection) return FileFill::SELECTED;
  if (file.in_previous_job) return FileFill::PREVIOUS_JOB;
  if (file.downloaded) return FileFill::DOWNLOADED;
  if (file.is_neighbor) return FileFill::UNSELECTED;
  return FileFill::NOT_ALLOWED;
}

namespace {
bool between(double value, double a, double b) {
  return value >= std::min(a, b) && value <= std::max(a, b);
}
}  // namespace

std::shared_ptr<OpenDataArchiveFile> file_at(const ODAFileSet& files, double frequency_mhz,
                                             double time_s) {
  for (const auto& file : files) {
    if (between(frequency_mhz, file->freq_corners[0], file->freq_corners[2]) &&
        between(time_s, file->time_corners[0], file->time_corners[2]))
      return file;
  }
  return nullptr;
}

// --- The panel ---

namespace {
ImVec4 colour(const std::array<float, 4>& c) { return ImVec4(c[0], c[1], c[2], c[3]); }
}  // namespace

// Called by object_info_table under selection_mutex (selected_object and plot_axis_flags).
void TolCentral::show_file_plot(float height) {
  imgui_utils::help_marker(
      "Right click and drag to zoom in.\nHover over time or frequency axis and scroll to zoom in "
      "and out\nCtrl+Click on an Unselected area to add/remove a file from the next collection.",
      "Need Help?");
  const ImGuiColorEditFlags colour_flags = ImGuiColorEditFlags_NoInputs |
                                           ImGuiColorEditFlags_NoSidePreview |
                                           ImGuiColorEditFlags_NoDragDrop;
  const std::pair<const char*, std::array<float, 4>*> buttons[] = {
      {"Border", &plot_border_colour},
      {"Unselected", &plot_unselected_colour},
      {"Selected", &plot_selected_colour},
      {"Not Allowed", &plot_not_allowed_colour},
      {"Previous Job", &plot_previous_job_colour},
      {"Downloaded", &plot_downloaded_colour},
  };
  for (const auto& [label, value] : buttons) {
    ImGui::SameLine();
    ImGui::ColorEdit4(label, value->data(), colour_flags);
  }

  // Times on the time axis are always UTC, ISO 8601 dates and a 24-hour clock (plot_math.hpp).
  if (plot::begin_plot("GUPPI File Bounds", ImVec2(-1.0f, height))) {
    plot::setup_axis(plot::Axis::X, "Frequency (MHz)", plot_axis_flags);
    plot::setup_axis(plot::Axis::Y, "Time (UTC)", plot_axis_flags | plot::PlotAxisFlags_Invert,
                     plot::AxisScale::Time);
    plot_axis_flags = 0;  // a fit asked for by a new selection happens once

    const std::shared_ptr<ODAFileSet> files =
        selected_object != nullptr ? selected_object->files : nullptr;
    if (files != nullptr) {
      const ImVec4 fills[] = {
          colour(plot_selected_colour),    colour(plot_previous_job_colour),
          colour(plot_downloaded_colour),  colour(plot_unselected_colour),
          colour(plot_not_allowed_colour),
      };
      const ImVec4 border = colour(plot_border_colour);
      for (const auto& file : *files) {
        const double* f = file->get_freq_corners();
        const double* t = file->get_time_corners();
        // The box from low to high frequency, between the end (corners 1-2) and the start
        // (corners 3-4); then its outline through all five corners.
        plot::plot_shaded(f + 1, t + 1, t + 3, 2, fills[static_cast<int>(file_fill(*file))]);
        plot::plot_line(f, t, 5, border, 1.0f);
      }

      if (plot::is_plot_hovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Left) &&
          ImGui::GetIO().KeyCtrl) {
        const plot::PlotPoint mouse = plot::plot_mouse_pos();
        logger->debug("mouse_pos = ({}, {})", mouse.x, mouse.y);
        if (const auto file = file_at(*files, mouse.x, mouse.y)) {
          logger->debug("selected file {}", file->index);
          if (file->in_next_collection) remove_from_next_collection(file);
          else if (file->is_neighbor) plot_pending_switch = add_to_next_collection(file);
          else logger->debug("file not in next collection");
        }
      }
    }
    plot::end_plot();
  }
  switch_object_modal(plot_pending_switch);
}

}  // namespace tolvane

/*
 * Outlines one candidate tag using the colours and width from the tag box layer's file.
 * reload_config fills `colours_` and `linewidth_` under `mutex_` and falls back to the defaults on
 * every failure except a file-system error. render_spec projects the candidate's bounds onto the
 * canvas and draws it under the same lock.
 */
#include "tolvane/client/frontend/overlays/single_candidate_tag_layer.hpp"

#include <filesystem>
#include <system_error>

#include "tolvane/client/frontend/overlays/tag_outline.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/config.hpp"

namespace tolvane {

SingleCandidateTagLayer::SingleCandidateTagLayer()
    : logger_(create_child_logger("SingleCandidateTagBbox", "")) {}

size_t SingleCandidateTagLayer::label_count() const {
  // Rendered on the acceptance worker: a copy of the settings, never the live record, whose
  // texts the language selector replaces on the GUI thread.
  const std::shared_ptr<const ConfigStruct> settings = Config::snapshot();
  // Without a strings table there are no labels, so the default tables are built for zero labels.
  return settings->strings ? settings->strings->primary_labels.size() : 0;
}

int SingleCandidateTagLayer::linewidth() {
  std::lock_guard lock(mutex_);
  return linewidth_;
}

TagColours SingleCandidateTagLayer::colours() {
  std::lock_guard lock(mutex_);
  return colours_;
}

void SingleCandidateTagLayer::set_default_config() {
  std::lock_guard lock(mutex_);
  apply_default_config();
}

// label_count takes no lock, so this can run while `mutex_` is held.
void SingleCandidateTagLayer::apply_default_config() {
  set_default_tag_colours(colours_, label_count());
  linewidth_ = 2;
}

void SingleCandidateTagLayer::reload_config(const std::string& path) {
  std::lock_guard lock(mutex_);
  // Cleared first, so the throw below leaves empty colour tables and the previous width.
  colours_.clear();
  const std::string colours_file = tag_bbox_file_beside(path);
  const auto file = load_tag_bbox_file(colours_file, label_count(), *logger_);
  // A folder that cannot be searched: the error, named after the check, reaches the caller.
  if (file->state == SettingsFile::State::unknown) {
    throw std::filesystem::filesystem_error("exists", colours_file, file->error);
  }
  if (file->state != SettingsFile::State::read) {
    if (file->state == SettingsFile::State::refused) logger_->warn("{}", file->why);
    logger_->info("Tag bbox config file not found: {}", colours_file);
    apply_default_config();
    return;
  }
  // A colour error is reported in preference to a width error, and either one resets both: a bad
  // width with good colours still gives default colours and width 2.
  const std::string& error =
      file->colours_error.empty() ? file->linewidth_error : file->colours_error;
  if (!error.empty()) {
    logger_->error("Failed to load tag bbox colors: {}", error);
    apply_default_config();
    return;
  }
  colours_ = file->colours;
  linewidth_ = file->linewidth;
}

void SingleCandidateTagLayer::render_spec(const int& time_direction,
                                          const tolvane_plugins::PortalBounds& bounds,
                                          MouseState* /*mouse*/, cv::Mat& canvas,
                                          tolvane_plugins::PortalBounds* /*requested*/) {
  // With no candidate set, nothing is drawn and nothing is logged.
  if (!candidate_) return;
  cv::Point2f p1, p2;
  // Both failures, out of view and no drawable corners, give the same warning.
  if (!candidate_->tag_bounds.intersects(bounds) ||
      !outline_corners(candidate_->tag_bounds, time_direction, bounds, canvas, p1, p2)) {
    logger_->warn("Tag is not in the bounds");
    return;
  }
  // The lock covers only the drawing: the projection above reads just `candidate_` and the
  // arguments.
  std::lock_guard lock(mutex_);
  draw_outline(canvas, p1, p2, label_draw_colour(colours_, candidate_->primary_id, label_count()),
               linewidth_);
}

}  // namespace tolvane

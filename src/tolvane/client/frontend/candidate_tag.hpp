#pragma once
// A candidate tag (drawn in a portal, not yet accepted) and the queue that holds a portal
// renderer's candidates. push and is_empty take the queue's mutex; the candidate-tag layer takes
// it while it fetches one entry. Every other use (walks, removals, edit_mode, selected_count) runs
// on the GUI thread and reads the fields directly.
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/logger.h>
#include <opencv2/core.hpp>

#include "tolvane/common/portal_bounds.hpp"

namespace tolvane {

// Made with make_shared by the renderer's send_candidate_tag, which fills every field. Afterwards
// the candidate window may change the labels, the description and `selected`, and edit-tag mode
// the tag bounds.
struct CandidateTag {
  std::string uuid;          // 36 lower-case characters; the tag's uuid once accepted
  int64_t primary_id = 0;    // index into Strings::primary_labels
  int64_t secondary_id = 0;  // index into that label's secondary labels
  std::string backend_name;  // the portal's backend
  std::string collect_id;
  tolvane_plugins::PortalBounds tag_bounds;   // the tagged region
  tolvane_plugins::PortalBounds view_bounds;  // the view it was drawn in
  int time_direction = 0;                     // of that view
  cv::Mat mask;  // CV_8U, shared with the drawing tool; its size is the accepted tag's render size
  std::string description;
  std::string username;  // of the public cloud login
  bool selected = true;  // selected in the "Candidate Tags" window
};

class CandidateTagQueue {
 public:
  // Takes the logger "CandidateTagQueue"; throws "Parent logger CandidateTagQueue not found" when
  // the loggers were not created.
  CandidateTagQueue();

  // Appends `candidate` at the back, under `mutex`.
  void push(const std::shared_ptr<CandidateTag>& candidate);
  // Whether there is no candidate, under `mutex`.
  bool is_empty();

  std::list<std::shared_ptr<CandidateTag>> candidates;  // in the order they were sent
  std::mutex mutex;
  bool edit_mode = false;     // edit-tag mode
  size_t selected_count = 0;  // kept by the candidate window and the candidate-tag layer
  std::shared_ptr<spdlog::logger> logger;
};

}  // namespace tolvane

#pragma once
// Turns accepted candidate tags into stored tags in the background: for each candidate a worker
// builds the tag, assembles the view it was drawn in again with an assembler of its own (at the
// size of the candidate's mask), renders it with a private renderer that shows only the axes and
// the candidate's outline, writes the spectrogram above the power spectrum as a shareable PNG,
// renders a 256 x 256 thumbnail (time vertical), shares the tag through the public cloud backend
// (best effort) and saves it through the portal's backend. One per spectral portal.
//
// Threads: the GUI thread (constructor, destructor, the six slots) and one worker at a time.
// `mutex_` guards the three lists and both flags, so the worker's decision to end and its clearing
// of `running_` happen in the critical section in which accept appends and tests `running_`: a
// candidate is never left pending without a worker. After construction the assembler, renderer,
// layer, display areas and image are used by the worker only; the worker reads the settings
// through Config::snapshot() only.
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <spdlog/logger.h>
#include <opencv2/core.hpp>

#include "tolvane/client/frontend/candidate_tag.hpp"
#include "tolvane/client/frontend/display_area.hpp"
#include "tolvane/client/frontend/overlay_interfaces.hpp"

namespace tolvane {

class BaseBackendClient;
class OverlayRenderer;
class SingleCandidateTagLayer;
struct Tag;
class TDSAssembler;
class TolCollection;

class AcceptTagHandler : public AcceptTagHandlerIface {
 public:
  // `collection` must be loaded in `backend`. Starts no thread of its own (the assembler's worker
  // runs from here on). `extract_limit` bounds each wait for an assembled view.
  AcceptTagHandler(std::shared_ptr<BaseBackendClient> backend,
                   std::shared_ptr<TolCollection> collection,
                   std::chrono::milliseconds extract_limit = std::chrono::seconds(60));
  // request_stop, then joins the worker. Pending candidates are dropped.
  ~AcceptTagHandler();
  AcceptTagHandler(const AcceptTagHandler&) = delete;
  AcceptTagHandler& operator=(const AcceptTagHandler&) = delete;

  void accept(std::shared_ptr<CandidateTag> candidate) override;
  std::shared_ptr<CandidateTag> pop_saved() override;
  std::shared_ptr<CandidateTag> pop_failed() override;
  // Pending candidates plus one while the worker runs.
  size_t get_num_left() override;
  size_t get_num_saved() override;
  size_t get_num_failed() override;

  // For closing: sets the stop flag and stops the assembler (a candidate still waiting for its
  // view fails at once; one already rendered completes its saves) without waiting; the destructor
  // joins. Lets the portal stop all its workers before it joins one. GUI thread; idempotent.
  void request_stop();

  // --- Observation (tests) ---
  OverlayRenderer& renderer() { return *renderer_; }
  const std::string& assembler_name() const { return assembler_name_; }
  // The last image written as a shareable PNG (BGR); the worker's, read once it has ended.
  const cv::Mat& tag_image() const { return tag_image_; }

 private:
  void accept_worker();
  // Builds, renders and stores one tag; true when the portal's backend saved it. Throws what the
  // steps throw.
  bool process(const std::shared_ptr<CandidateTag>& candidate);
  void share(const std::shared_ptr<Tag>& tag);

  std::shared_ptr<spdlog::logger> logger_;
  std::mutex mutex_;  // guards the flags and the lists
  bool running_ = false;
  bool stop_flag_ = false;
  std::list<std::shared_ptr<CandidateTag>> pending_;
  std::list<std::shared_ptr<CandidateTag>> saved_;
  std::list<std::shared_ptr<CandidateTag>> failed_;

  cv::Size tag_size_{1024, 512};
  const cv::Size thumbnail_size_{256, 256};
  const std::chrono::milliseconds extract_limit_;
  std::shared_ptr<DisplayArea> tag_area_;
  std::shared_ptr<DisplayArea> thumbnail_area_;
  cv::Mat tag_image_;
  std::shared_ptr<BaseBackendClient> backend_;
  std::string collect_id_;
  std::string assembler_name_;
  std::unique_ptr<TDSAssembler> assembler_;
  std::unique_ptr<OverlayRenderer> renderer_;
  std::shared_ptr<SingleCandidateTagLayer> single_candidate_layer_;
  std::shared_ptr<std::thread> worker_;  // GUI thread only
};

}  // namespace tolvane

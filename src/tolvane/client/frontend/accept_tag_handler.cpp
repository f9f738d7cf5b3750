/*
 * Implements the tag handler. The GUI-thread slots queue candidates under mutex_ and start a
 * worker thread when none is running. The worker takes candidates one at a time, runs process on
 * each and files it into saved_ or failed_, and the GUI pops from those lists. process assembles
 * the candidate's view at the mask's size and renders it to a stacked PNG. It then assembles and
 * renders a time-vertical thumbnail, shares the tag and saves it through the backend. request_stop
 * and the destructor end the assembler's waits and join the worker.
 */
#include "tolvane/client/frontend/accept_tag_handler.hpp"

#include <exception>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tolvane/client/backends/aws_backend_client.hpp"
#include "tolvane/client/backends/base_backend_client.hpp"
#include "tolvane/client/backends/tag.hpp"
#include "tolvane/client/backends/tol_backend.hpp"
#include "tolvane/client/frontend/overlay_renderer.hpp"
#include "tolvane/client/frontend/overlays/single_candidate_tag_layer.hpp"
#include "tolvane/client/frontend/tds_assembler.hpp"
#include "tolvane/common/collection/tol_collection.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/random_id.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/common/settings/config_file_write.hpp"

namespace tolvane {

namespace {

// Overlay ids used to leave only the axes and the candidate outline visible in the private
// renderer; set_layer_visible addresses layers by these strings.
constexpr const char* kAxesId = "com.tolvane.axes";
constexpr const char* kSingleCandidateId = "com.tolvane.single_candidate_tag";

}  // namespace

AcceptTagHandler::AcceptTagHandler(std::shared_ptr<BaseBackendClient> backend,
                                   std::shared_ptr<TolCollection> collection,
                                   std::chrono::milliseconds extract_limit)
    : extract_limit_(extract_limit),
      backend_(std::move(backend)),
      collect_id_(collection->metadata->basename) {
  logger_ = create_child_logger("OverlayRenderer", backend_->name + collect_id_ + "tagger");
  // A fresh uuid gives each handler's assembler its own name, even for the same backend and
  // collection.
  assembler_name_ = generate_uuid() + "tagger";
  // No display size yet: the worker sets one before every extraction.
  assembler_ =
      std::make_unique<TDSAssembler>(backend_, collect_id_, PixelSize{0, 0}, assembler_name_);
  // Only its layers are used: no IQ processing handler (threads, an audio device).
  renderer_ = std::make_unique<OverlayRenderer>(backend_, collection, nullptr,
                                                OverlayRendererOptions{.iq_processing = false});
  // Both areas start square; process resizes the tag area to each candidate's mask before
  // extracting.
  tag_area_ = std::make_shared<DisplayArea>(tag_size_, tag_size_);
  thumbnail_area_ = std::make_shared<DisplayArea>(thumbnail_size_, thumbnail_size_);
  // Thumbnails are always drawn at this size with time vertical: their ramp is filled once.
  thumbnail_area_->set_psd_size(thumbnail_size_);

  single_candidate_layer_ = std::make_shared<SingleCandidateTagLayer>();
  renderer_->add_overlay(single_candidate_layer_);
  renderer_->reload_config();
  // Every overlay, including the candidate layer just added, is hidden first; then only the two
  // wanted layers are switched back on.
  for (const auto& [id, overlay] : renderer_->get_overlays()) {
    renderer_->set_layer_visible(id, false);
  }
  renderer_->set_layer_visible(kAxesId, true);
  renderer_->set_layer_visible(kSingleCandidateId, true);
}

AcceptTagHandler::~AcceptTagHandler() {
  // The stop comes first so that a worker blocked waiting for a view returns and the join below
  // can finish.
  request_stop();
  if (worker_ && worker_->joinable()) worker_->join();
}

void AcceptTagHandler::request_stop() {
  {
    std::lock_guard lock(mutex_);
    stop_flag_ = true;
  }
  // Ends a wait for a view that may never come; saves already under way complete.
  assembler_->request_stop();
}

// --- Slots (GUI thread) ---

void AcceptTagHandler::accept(std::shared_ptr<CandidateTag> candidate) {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(candidate));
    if (!running_) {
      running_ = true;
      start = true;
    }
  }
  // The decision to start is made under the lock, but the thread is launched outside it.
  if (!start) return;
  if (worker_ && worker_->joinable()) worker_->join();  // it has cleared running_: ending
  // The worker runs on `this`; the destructor's join keeps the handler alive until it ends.
  worker_ = std::make_shared<std::thread>(&AcceptTagHandler::accept_worker, this);
}

std::shared_ptr<CandidateTag> AcceptTagHandler::pop_saved() {
  std::lock_guard lock(mutex_);
  if (saved_.empty()) return nullptr;
  auto front = std::move(saved_.front());
  saved_.pop_front();
  return front;
}

std::shared_ptr<CandidateTag> AcceptTagHandler::pop_failed() {
  std::lock_guard lock(mutex_);
  if (failed_.empty()) return nullptr;
  auto front = std::move(failed_.front());
  failed_.pop_front();
  return front;
}

size_t AcceptTagHandler::get_num_left() {
  std::lock_guard lock(mutex_);
  // The candidate being processed is in none of the lists, so running_ stands for it: two queued
  // and one rendering gives 3.
  return pending_.size() + (running_ ? 1 : 0);
}

size_t AcceptTagHandler::get_num_saved() {
  std::lock_guard lock(mutex_);
  return saved_.size();
}

size_t AcceptTagHandler::get_num_failed() {
  std::lock_guard lock(mutex_);
  return failed_.size();
}

// --- Worker ---

void AcceptTagHandler::accept_worker() {
  // The queue test and the clearing of running_ share accept's lock, so a candidate appended
  // afterwards finds running_ false and starts a new worker.
  for (;;) {
    std::shared_ptr<CandidateTag> candidate;
    {
      std::lock_guard lock(mutex_);
      // On stop, candidates still pending stay in pending_ and are reported neither saved nor
      // failed.
      if (stop_flag_ || pending_.empty()) {
        running_ = false;
        return;
      }
      candidate = std::move(pending_.front());
      pending_.pop_front();
    }
    bool saved = false;
    // An exception counts as a failure: the candidate still goes to failed_, so the GUI sees it.
    try {
      saved = process(candidate);
    } catch (const std::exception& e) {
      logger_->error("Tag {} not saved: {}", candidate->uuid, e.what());
    } catch (...) {
      logger_->error("Tag {} not saved: unknown exception", candidate->uuid);
    }
    std::lock_guard lock(mutex_);
    (saved ? saved_ : failed_).push_back(std::move(candidate));
  }
}

bool AcceptTagHandler::process(const std::shared_ptr<CandidateTag>& c) {
  // A worker reads the settings only through a copy: the GUI thread edits the live record (the
  // language selector replaces its texts) while a tag is being saved.
  const std::shared_ptr<const ConfigStruct> settings = Config::snapshot();
  auto tag =
      std::make_shared<Tag>(c->uuid, backend_->name, collect_id_, c->tag_bounds, c->primary_id,
                            c->secondary_id, c->username, c->description, current_time_ms());
  tag->view_bounds = c->view_bounds;
  tag->time_direction = c->time_direction;
  // The tag takes deep copies (clone) of the mask and images, so it does not share pixels with the
  // candidate or the reused areas.
  tag->candidate_mask = c->mask.clone();

  // The view as it was drawn: the mask's size and the candidate's time direction.
  tag_area_->time_direction = c->time_direction;
  // The view is rebuilt at the drawn size: for example, an 800 x 400 mask gives an 800 x 400
  // spectrogram area.
  tag_size_ = c->mask.size();
  assembler_->set_time_direction(c->time_direction);
  assembler_->set_display_size(pixel_size(tag_size_));
  tag_area_->resize(tag_size_);
  tag_area_->set_psd_size(tag_size_);
  assembler_->request_portal_bounds(c->view_bounds);
  assembler_->extract_when_available(c->view_bounds, tag_area_, extract_limit_);
  tag->power_image = tag_area_->power.clone();
  tag->data_mask = tag_area_->mask.clone();
  // has_data stays false when no view arrived within extract_limit_ or the assembler was stopped.
  if (!tag_area_->has_data) return false;
  if (cv::countNonZero(tag->data_mask) == 0) {
    // The view lies outside the collection: rendered, but nothing to keep.
    logger_->warn("Tag {} not saved: no data in its view", tag->uuid);
    return false;
  }

  // These flags mark the area as fresh, so render redraws and recolours it from the power just
  // extracted.
  tag_area_->needs_update = true;
  tag_area_->power_changed = true;
  tag_area_->recolour = true;
  single_candidate_layer_->set_candidate(c);
  renderer_->render(tag_area_, nullptr, nullptr);
  renderer_->render_psd(tag_area_, nullptr, nullptr);
  const cv::Mat* spec = renderer_->get_spec_image();
  const cv::Mat* psd = renderer_->get_psd_image();
  // Both images are needed for the stacked picture; a missing one fails the tag before anything is
  // written.
  if (!spec || !psd || spec->empty() || psd->empty()) return false;

  cv::Mat stacked;
  // vconcat needs equal widths and types; the spectrogram goes on top and the power spectrum
  // below.
  cv::vconcat(*spec, *psd, stacked);
  // OpenCV's PNG encoder takes BGR, so the RGBA render is converted and its alpha dropped.
  cv::cvtColor(stacked, tag_image_, cv::COLOR_RGBA2BGR);
  const std::filesystem::path png = settings->shareable_tag_image_path(tag->uuid);
  // Encoded first and written under a temporary name: an interrupted write leaves no partial
  // picture under the final name.
  bool written = false;
  try {
    std::vector<uint8_t> encoded;
    if (cv::imencode(".png", tag_image_, encoded)) {
      written = write_file_replacing(
          png, std::string_view(reinterpret_cast<const char*>(encoded.data()), encoded.size()),
          *logger_, FileAccess::as_created);
    }
  } catch (const std::exception& e) {
    logger_->warn("Shareable image {}: {}", png.string(), e.what());
  }
  // An unwritten image is only logged; the tag is still thumbnailed, shared and saved.
  if (!written) logger_->warn("Shareable image {} not written", png.string());

  // The thumbnail: the same view with time vertical, whatever the candidate's direction.
  thumbnail_area_->time_direction = 0;
  thumbnail_area_->needs_update = true;
  thumbnail_area_->power_changed = true;
  thumbnail_area_->recolour = true;
  // The assembler is left in thumbnail settings; the next candidate's process sets direction and
  // size again first.
  assembler_->set_time_direction(0);
  assembler_->set_display_size(pixel_size(thumbnail_size_));
  assembler_->extract_when_available(tag->view_bounds, thumbnail_area_, extract_limit_);
  // A failed thumbnail fails the whole tag even though its shareable PNG may already be on disk.
  if (!thumbnail_area_->has_data) return false;
  renderer_->render(thumbnail_area_, nullptr, nullptr);
  const cv::Mat* thumbnail = renderer_->get_spec_image();
  if (!thumbnail || thumbnail->empty()) return false;
  tag->thumbnail = thumbnail->clone();

  // Sharing comes first and is best effort: its outcome never changes the result, which depends
  // only on save_tag.
  share(tag);
  if (!backend_->save_tag(tag)) {
    logger_->error("Tag {} not saved by backend {}", tag->uuid, backend_->name);
    return false;
  }
  logger_->info("Tag {} saved", tag->uuid);
  return true;
}

void AcceptTagHandler::share(const std::shared_ptr<Tag>& tag) {
  // The shared pointer is copied under the lock, and the copy keeps that backend alive for the
  // calls below even if the global is reset meanwhile.
  std::shared_ptr<AwsBackendClient> public_backend;
  {
    std::lock_guard lock(tol_backend_mutex);
    public_backend = tol_backend;
  }
  // The cloud calls run outside the slot's lock.
  if (!public_backend) {
    logger_->info("Public backend not logged in; tag not shared");
    return;
  }
  if (!public_backend->save_external_tag(tag)) {
    logger_->warn("Tag {} not shared through the public backend", tag->uuid);
  }
}

}  // namespace tolvane

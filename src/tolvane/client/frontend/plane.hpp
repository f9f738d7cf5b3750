#pragma once
// One plane of a double buffer between an assembler's worker (the writer) and its reader, with its
// small state machine, and the spectrogram content a plane holds.
//
// A plane is NOT_READY (never filled), ACTIVE (the reader's), FREE (waiting for the writer),
// IN_PROGRESS (the writer's) or COMPLETE (filled, waiting for the reader's swap). The content is
// guarded by `content_mutex`: the writer holds it from lock_and_get_mutable_content until its
// commit, the reader from lock_and_get_immutable_content until unlock_content; set_state takes it
// too, so a state change waits for whoever holds the content. Lock order: content_mutex, then
// state_mutex (lock_and_get_* release state_mutex before taking content_mutex).
//
// Threads: the writer and the reader of the owning buffer. Content operations run with the
// content locked by the caller.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/logger.h>
#include <opencv2/core.hpp>

#include "tolvane/client/frontend/tile_slices.hpp"
#include "tolvane/common/collection/tdc_metadata.hpp"

namespace tolvane {

namespace fb {
struct TdsChunk;
}

// The states of a plane. Plain ints: they travel through log lines and the buffers' arithmetic.
enum PlaneState : int {
  NOT_READY = -1,
  ACTIVE = 0,
  FREE = 1,
  IN_PROGRESS = 2,
  COMPLETE = 3,
};

// "NOT_READY", "ACTIVE", "FREE", "IN_PROGRESS", "COMPLETE", or "UNKNOWN" for any other value.
std::string plane_state_name(int state);

// The logger "{parent}_{name}" when the parent is registered (the Explorer registers them at
// start), else the default logger: planes and assemblers also live in tools and tests.
std::shared_ptr<spdlog::logger> viewer_logger(const std::string& parent, const std::string& name);

// One tile chunk decoded, not yet placed: what set_tds_data does in two halves, so that an
// assembler can decode the tiles of a request on several threads and place them in order.
struct DecodedTile {
  int64_t ti = 0;
  int64_t fi = 0;
  cv::Mat peak;      // 8-bit, tile size
  cv::Mat mask;      // 8-bit, tile size
  double alpha = 0;  // 1 / scale
  float beta = 0;    // -offset / scale
};

// The assembled images of one slice of the spectrogram tile grid: power in dB, its dilation (for
// the warp) and the mask of the tiles placed. Columns run along frequency, rows along time, one
// tile per tile-size block.
class PlaneContent {
 public:
  // The Plane logger name of planes holding this content.
  static constexpr const char* kPlaneLogger = "Plane";

  PlaneContent(const TileSize& tile_size, const std::string& name);

  // Stores the slice and makes the images views of its size into grow-only stores (memory is
  // allocated only for a slice larger than every one before), then clears `power` and `mask` to
  // 0: a tile that is never placed (absent from the index, not
  // delivered) shows transparent, never a piece of an earlier region. The caller checks that the
  // size is sensible (TDSAssembler refuses oversized slices).
  void set_slice(const Slice& slice);

  // Decodes one verified chunk into its rectangle: the peak image becomes power (v - offset) /
  // scale dB, the mask image is copied unchanged. Throws std::runtime_error when an image does
  // not decode to the tile size (an undecodable one counts as 0 x 0), or when the tile lies
  // outside the slice. The chunk's key is checked by the caller; scale and offset too (a scale
  // of 0 would divide by zero).
  void set_tds_data(const fb::TdsChunk& chunk);

  // The halves of set_tds_data. decode_tds_tile reads only the chunk and may run on any thread;
  // it throws the size errors of set_tds_data. place_tile writes the tile into its rectangle
  // and throws when it lies outside the slice.
  static void decode_tds_tile(const fb::TdsChunk& chunk, const TileSize& tile_size,
                              DecodedTile& out);
  // Why the chunk's images cannot be decoded as 8-bit grey tiles of `tile_size`, from their PNG
  // headers alone ("Decoded spectrum has wrong height: 0 != 256" for another format, ...), or
  // empty: such an image is refused before its pixels are allocated (decode_tds_tile throws the
  // same text, after "PlaneContent::set_tds_data: "). Any thread.
  static std::string tds_images_problem(const fb::TdsChunk& chunk, const TileSize& tile_size);
  void place_tile(const DecodedTile& tile);

  // The power dilated with `kernel` (all ones, at most 10 x 10), for the warp to the display:
  // `power` itself for a 1 x 1 kernel, else dilated_power, which is made again only when the
  // kernel's size differs from the last one's or the content changed since (set_slice,
  // place_tile): a pan over one plane dilates it once.
  const cv::Mat& dilated(const cv::Mat& kernel);

  cv::Mat power;          // float, dB; written through set_slice and place_tile
  cv::Mat dilated_power;  // float, written by dilated()
  cv::Mat mask;           // 8-bit
  Slice slice;
  // The slice's tiles placed, and those the collection holds but that could not be read (left
  // out, transparent), as (ti, fi); written by the assembler before it commits, emptied by
  // set_slice.
  std::vector<std::pair<int64_t, int64_t>> placed_tiles;
  std::vector<std::pair<int64_t, int64_t>> lost_tiles;
  // How many of placed_tiles and of lost_tiles cover more than `min_seconds` and `min_hz` of
  // `bounds`: the tiles in sight of a view of this plane (the view's half pixel, below which a
  // tile shows nothing of itself, and a tile whose edge meets the view's lies a rounding away).
  struct TileCounts {
    int placed = 0;
    int lost = 0;
  };
  TileCounts tiles_in_sight(const tolvane_plugins::PortalBounds& bounds, double grid_sec,
                            double grid_hz, double min_seconds, double min_hz) const;

  const TileSize& tile_size() const { return tile_size_; }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  TileSize tile_size_;
  DecodedTile decoded_;  // scratch of set_tds_data
  // One row each, as long as the largest slice so far; the images above are views into them.
  cv::Mat power_store_;
  cv::Mat dilated_store_;
  cv::Mat mask_store_;
  cv::Size dilated_with_;  // the kernel size dilated_power was made with; empty when stale
};

// A plane of a double buffer over content of type Content (PlaneContent here; the IQ family has
// its own). Created and held by make_shared.
template <class Content>
class BasicPlane {
 public:
  BasicPlane(int initial_state, const TileSize& tile_size, const std::string& name);
  // Waits for a reader or writer that still holds the content.
  ~BasicPlane();
  BasicPlane(const BasicPlane&) = delete;
  BasicPlane& operator=(const BasicPlane&) = delete;

  int get_state() const;
  // Allowed: NOT_READY -> ACTIVE, NOT_READY -> FREE, ACTIVE -> FREE, FREE -> IN_PROGRESS,
  // IN_PROGRESS -> COMPLETE, COMPLETE -> ACTIVE. Any other change is refused with a warning and
  // keeps the state. Waits while the content is held.
  void set_state(int new_state);
  // COMPLETE -> IN_PROGRESS, outside the state machine: for a buffer whose writer takes back an
  // assembled plane that no reader swapped in (the IQ buffer; latest assembly wins). The caller
  // holds the buffer mutex and this is the inactive plane, which no reader holds. False (and no
  // change) from any other state.
  bool reclaim_complete();

  // The content, locked, when the plane is ACTIVE (reader) or IN_PROGRESS (writer); else null
  // after a warning.
  const Content* lock_and_get_immutable_content();
  Content* lock_and_get_mutable_content();
  void unlock_content();

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::shared_ptr<spdlog::logger> logger_;
  mutable std::mutex state_mutex_;
  int state_;
  std::mutex content_mutex_;
  Content content_;
};

using Plane = BasicPlane<PlaneContent>;

// --- BasicPlane ---

template <class Content>
BasicPlane<Content>::BasicPlane(int initial_state, const TileSize& tile_size,
                                const std::string& name)
    : name_(name),
      logger_(viewer_logger(Content::kPlaneLogger, name)),
      state_(initial_state),
      content_(tile_size, name) {}

template <class Content>
BasicPlane<Content>::~BasicPlane() {
  logger_->debug("~{}", Content::kPlaneLogger);
  // Whoever still holds the content (a reader between lock and unlock) finishes first.
  std::lock_guard wait(content_mutex_);
}

template <class Content>
int BasicPlane<Content>::get_state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

template <class Content>
void BasicPlane<Content>::set_state(int new_state) {
  logger_->debug("set_state({})", plane_state_name(new_state));
  std::lock_guard content_lock(content_mutex_);
  std::lock_guard state_lock(state_mutex_);
  logger_->debug("set_state({}) from {}", plane_state_name(new_state), plane_state_name(state_));
  const bool allowed = new_state == (state_ + 1) % 4 || (state_ == NOT_READY && new_state == FREE);
  if (allowed) {
    state_ = new_state;
    logger_->debug("set_state: state is now {}. Releasing content_mutex", plane_state_name(state_));
  } else {
    logger_->warn("set_state: Can't set state to {} from {}", plane_state_name(new_state),
                  plane_state_name(state_));
  }
}

template <class Content>
bool BasicPlane<Content>::reclaim_complete() {
  std::lock_guard content_lock(content_mutex_);
  std::lock_guard state_lock(state_mutex_);
  if (state_ != COMPLETE) return false;
  logger_->debug("reclaim_complete: unread plane taken back for a newer assembly");
  state_ = IN_PROGRESS;
  return true;
}

template <class Content>
const Content* BasicPlane<Content>::lock_and_get_immutable_content() {
  logger_->trace("lock_and_get_immutable_content");
  {
    std::lock_guard lock(state_mutex_);
    if (state_ != ACTIVE) {
      logger_->warn("lock_and_get_immutable_content: Can't get immutable content when {}",
                    plane_state_name(state_));
      return nullptr;
    }
  }
  content_mutex_.lock();
  return &content_;
}

template <class Content>
Content* BasicPlane<Content>::lock_and_get_mutable_content() {
  logger_->debug("lock_and_get_mutable_content");
  {
    std::lock_guard lock(state_mutex_);
    if (state_ != IN_PROGRESS) {
      logger_->warn("lock_and_get_mutable_content: Can't get mutable content when not IN_PROGRESS");
      return nullptr;
    }
  }
  content_mutex_.lock();
  return &content_;
}

template <class Content>
void BasicPlane<Content>::unlock_content() {
  logger_->trace("unlock_content");
  content_mutex_.unlock();
}

}  // namespace tolvane

#pragma once
// Turns requested views of one collection into pixels. A worker thread takes each new request,
// chooses a zoom level per axis from the display size, fetches every tile of that level that
// covers the bounds from the backend, decodes them into the in-progress plane of its PlaneBuffer
// and commits it; the reader's rendering warps the active plane into a DisplayArea (a dilation,
// then a nearest-neighbour affine warp). Views are requested, never set: requests are first moved
// inside the collection (adjust_bounds).
//
// Tile chunks are outside input (a local folder, HTTP, the cloud): each is verified before any
// field is read. A tile that cannot be used - not delivered, unverifiable, a chunk of another
// tile's key, of numbers no writer stores or of unusable images, or whose images do not decode -
// costs only itself: it is logged with its key and left out (transparent), the rest of the slice
// is placed, and the plane does not count as the slice's whole, so a later request for the slice
// fetches again. A tile the index does not list over finer tiles it lists is a record gone, lost
// as well. The plane records which of its tiles were placed and lost, and a rendering counts those
// in sight of its bounds (DisplayArea::tiles_placed, tiles_lost), so that a view of which no tile
// could be read can say so. A backend that throws ends the tile loop: the plane is committed with
// the tiles placed so far. Either way the worker serves the next request.
//
// Threads: the worker; the reader (the portal's GUI thread, or the tag acceptance worker for its
// own assembler) calls request_display_area / extract_when_available; request_portal_bounds and
// set_display_size come from either; request_stop from the owner.
// Locks: request_mutex (request hand-over) is never held with display_mutex; display_mutex (the
// display size) is taken before the plane buffer's and the planes' mutexes; assembled_mutex
// guards the assembly generation that extract_when_available waits on.
//
// A request whose slice is the one of the plane last committed whole is served without a fetch:
// the plane is rendered again for the new bounds. Tiles decoded for earlier requests are kept in
// a DecodedTileCache (two slices' worth), so a pan fetches and decodes only the entering tiles.
//
// The display-dirty flag tells the portal that a rendering is due: the worker raises it after
// every commit and set_display_size when the size changes; request_display_area is the one place
// that takes it (see there), so a commit at any moment relative to a rendering is drawn by a
// later one.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/logger.h>
#include <opencv2/core.hpp>

#include "tolvane/client/frontend/colouring.hpp"
#include "tolvane/client/frontend/decoded_tile_cache.hpp"
#include "tolvane/client/frontend/display_area.hpp"
#include "tolvane/client/frontend/plane_buffer.hpp"
#include "tolvane/client/frontend/tile_slices.hpp"
#include "tolvane/common/collection/tol_metadatum.hpp"
#include "tolvane/common/portal_bounds.hpp"

namespace tolvane {

class BaseBackendClient;
class TolCollection;
struct TDCMetadata;

// --- The arithmetic of a request, as functions of passed values ---

// Moves the time and frequency ranges of `requested` inside `collection` keeping their widths
// (a range wider than the collection becomes the collection's), and the power window so that it
// overlaps the collection's power range by at least a tenth of it (never narrowed).
tolvane_plugins::PortalBounds adjust_bounds(const tolvane_plugins::PortalBounds& requested,
                                            const tolvane_plugins::PortalBounds& collection);

// The zoom level whose tiles put about one tile per `tile_pixels` display pixels over `range`:
// round(log2(span / n / resolution)) with n = ceil(pixels / tile_pixels) (at least 1), raised
// to `minimum` (also for NaN) and lowered to `maximum`. Throws std::runtime_error "Zoom out of
// range" for a result outside 0..62.
int calc_zoom_level(const ValueRange& range, double resolution, int64_t pixels, int64_t tile_pixels,
                    int64_t minimum, int64_t maximum);

// The tiles at (tz, fz) that cover `bounds`. Throws std::runtime_error when a bound is not finite
// or its tile index does not fit comfortably into 64 bits.
Slice slice_of(const tolvane_plugins::PortalBounds& bounds, int tz, int fz, double grid_sec,
               double grid_hz);

// The largest plane an assembler allocates: 2^26 pixels (a 8192 x 8192 plane), far above what a
// display needs (about one content pixel per display pixel) and far below exhausting memory.
inline constexpr int64_t kMaxPlanePixels = int64_t{1} << 26;

// Where the time of one assembly went (seconds), for benchmarks; handed to the stats observer on
// the worker after every commit.
struct AssemblyStats {
  Slice slice;
  int tiles_requested = 0;  // tiles of the slice
  int tiles_placed = 0;
  int tiles_cached = 0;       // placed from the decoded-tile cache (neither fetched nor decoded)
  int tiles_unavailable = 0;  // not delivered, not usable or undecodable, or its record gone
  bool reused = false;        // the slice was the plane's already: nothing fetched or placed
  double plane_wait_s = 0;    // waiting for a free plane (the reader had not swapped)
  double fetch_s = 0;         // get_tds
  double verify_s = 0;        // verify_tds_chunk and the key checks
  double decode_s = 0;        // PNG decode and conversion into the plane
  double total_s = 0;         // from taking the request to the commit
};

class TDSAssembler {
 public:
  // Starts the worker. Throws std::out_of_range when the backend has not loaded the collection.
  // The time direction comes from the settings when there are any (else 0).
  TDSAssembler(std::shared_ptr<BaseBackendClient> backend, const std::string& collection_id,
               const PixelSize& display_size, const std::string& name);
  // request_stop, then join.
  ~TDSAssembler();
  TDSAssembler(const TDSAssembler&) = delete;
  TDSAssembler& operator=(const TDSAssembler&) = delete;

  // Adjusts the request to the collection, posts it to the worker and returns the adjusted
  // bounds. A request that changes only the power window starts no assembly.
  tolvane_plugins::PortalBounds request_portal_bounds(
      const tolvane_plugins::PortalBounds& requested);
  // Stores a new display size; raises display_dirty when it differs.
  void set_display_size(const PixelSize& size);
  // Renders the active plane (swapping in a committed one) into `area` for `bounds`; never waits
  // for an assembly. Returns the slice of the plane it rendered, or nothing (has_data false).
  // Takes the display-dirty flag before it reads the active plane: a plane committed from then on
  // raises the flag again, so the next frame draws it; when nothing is rendered the flag is given
  // back as it was.
  std::optional<Slice> request_display_area(const tolvane_plugins::PortalBounds& bounds,
                                            const std::shared_ptr<DisplayArea>& area);
  // Like request_display_area, but first waits until the active plane covers `bounds` (as
  // adjusted to the collection), re-requesting them as needed. Ends with has_data false after a
  // warning when `limit` passes or the assembler stops. Leaves the display-dirty flag alone (its
  // callers, the tag acceptance, draw on demand, not per frame).
  void extract_when_available(const tolvane_plugins::PortalBounds& bounds,
                              const std::shared_ptr<DisplayArea>& area,
                              std::chrono::milliseconds limit = std::chrono::seconds(60));
  bool is_display_dirty() const { return display_dirty_.load(); }
  // Copies the time direction from the settings (the GUI thread, after a change); a changed one
  // has the worker assemble the current region again, since the zoom levels follow which side of
  // the display is time.
  void reload_config();
  // Sets the time direction directly (tools and tests that run without settings).
  void set_time_direction(int time_direction);
  // Ends the worker loop: raises the stop flag and the plane buffer's abort flag and wakes the
  // worker and every waiter of extract_when_available. The worker stops before its next tile.
  void request_stop();
  // Joins the worker (a no-op when it has ended or was joined).
  void join();

  // The collection's limits (the metadata never changes).
  double get_time_min() const;
  double get_time_max() const;
  double get_freq_min() const;
  double get_freq_max() const;
  double get_power_min() const;
  double get_power_max() const;
  double get_ui_time_span_min() const;
  double get_ui_time_span_max() const;
  double get_ui_freq_span_min() const;
  double get_ui_freq_span_max() const;

  // For benchmarks: called on the worker after every assembly, before it is counted (so a
  // wait_for_assembled finds its figures in). Set it before the first request.
  void set_stats_observer(std::function<void(const AssemblyStats&)> observer) {
    stats_observer_ = std::move(observer);
  }
  // The number of requests the worker has served (each assembly, failed ones too).
  uint64_t assembled_count() const;
  // Blocks until assembled_count() reaches `count` or `limit` passes; true when it did.
  bool wait_for_assembled(uint64_t count, std::chrono::milliseconds limit) const;
  // True when the worker has taken the latest request and committed (or given up on) its plane.
  // A worker waits for its reader to swap in the plane it committed before it fills the next, so
  // a reader that waits for this keeps reading.
  bool is_idle();
  const std::shared_ptr<PlaneBuffer>& get_plane_buffer() const { return plane_buffer_; }

 private:
  void assemble_plane_worker();
  bool wait_for_request();
  void assemble_plane();
  // The tile loop into `content`; fills `stats`. Leaves out the tiles that cannot be used and
  // throws what the fetch of a tile throws (the backend's errors).
  void place_tiles(PlaneContent& content, const Slice& slice, AssemblyStats& stats);
  // Where tile (ti, fi) of a slice comes from.
  enum class TileSource { SKIPPED, LOST, CACHED, FETCHED };
  // CACHED when the decoded-tile cache holds the tile; else fetches, verifies and checks it into
  // fetched_[slot] (FETCHED); SKIPPED when the collection has no such tile (not listed, and no
  // finer tile inside it listed either); LOST when it is listed but not delivered, unparsable,
  // the chunk of another key or of numbers no writer stores, or when its record is gone (not
  // listed over listed finer tiles). (Images that pass their header check and still do not
  // decode are left out by place_tiles.)
  TileSource fetch_tile(int64_t ti, int64_t fi, const Slice& slice, size_t slot,
                        AssemblyStats& stats);
  void calc_warp_matrix(const tolvane_plugins::PortalBounds& bounds, const PlaneContent& content);
  void warp_into_display_area(PlaneContent& content, DisplayArea& area);
  // Warps a locked plane's content into `area` for `bounds` under the display mutex; false (with
  // a line naming `caller`) when the display size is not set or the warp fails. The caller
  // unlocks the plane. Hook point "tds_assembler.render": the plane is taken and locked, the warp
  // not begun.
  bool render_locked_plane(const char* caller, const tolvane_plugins::PortalBounds& bounds,
                           PlaneContent& content, DisplayArea& area);
  // Hands `area` the counts of the plane's tiles placed and lost in sight of `bounds`: more
  // than half a pixel of `area` along each axis.
  void count_tiles_in_sight(const PlaneContent& content,
                            const tolvane_plugins::PortalBounds& bounds, DisplayArea& area) const;
  // Counts one served request (or a stop) and wakes extract_when_available.
  void note_assembled();

  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<BaseBackendClient> backend_client_;
  std::shared_ptr<TolCollection> collection_;
  std::shared_ptr<const TDCMetadata> metadata_;
  std::shared_ptr<const TolMetadatumSet> tile_index_;
  std::shared_ptr<PlaneBuffer> plane_buffer_;
  std::string collection_id_;

  std::mutex request_mutex_;
  std::condition_variable request_cv_;
  tolvane_plugins::PortalBounds requested_bounds_;
  tolvane_plugins::PortalBounds current_bounds_;  // written by the worker only
  uint64_t requests_taken_ = 0;                   // written by the worker only
  bool reassemble_ = false;                       // the same region again (a new time direction)

  mutable std::mutex display_mutex_;
  PixelSize display_size_;
  // Under display_mutex_: the missing display size was logged, once until a size is set (a tiny
  // window would otherwise log it every frame).
  bool size_unset_logged_ = false;

  mutable std::mutex assembled_mutex_;
  mutable std::condition_variable assembled_cv_;
  uint64_t assembled_generation_ = 0;

  std::thread worker_;
  std::mutex join_mutex_;
  std::atomic<bool> stop_requested_{false};
  // Worker only: the chunks of the request in progress, reused from request to request.
  struct FetchedTile {
    std::vector<uint8_t> bytes;  // a verified chunk
    DecodedTile decoded;
    std::string error;  // of the decode
  };
  std::vector<FetchedTile> fetched_;
  // The tiles of the request in progress in placing order: fetched_[fetched], or the cache's
  // tile under `key` when `fetched` is -1.
  struct PlannedTile {
    TileKey key;
    int fetched = -1;
  };
  std::vector<PlannedTile> planned_;
  DecodedTileCache tile_cache_{0};
  // The slice of the plane committed last when it holds every tile the collection delivers for
  // it; empty after a failed, stopped or partial assembly (so a later request fetches again).
  std::optional<Slice> whole_slice_;
  std::shared_ptr<TolMetadatum> lookup_key_;

  // Reader side: made by calc_warp_matrix, used by warp_into_display_area.
  cv::Mat warp_matrix_;
  cv::Mat dilate_kernel_;
  // Raised by the worker after each commit and by set_display_size; taken (exchanged) only by
  // request_display_area.
  std::atomic<bool> display_dirty_{false};
  std::atomic<int> time_direction_{0};
  std::function<void(const AssemblyStats&)> stats_observer_;
};

}  // namespace tolvane

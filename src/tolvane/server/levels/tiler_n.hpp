#pragma once
// Stage 3: builds the zoom pyramid above a collection's level-0 power tiles. A tile
// (ti, fi, tz, fz) with tz >= 1 is made from its two time children (2ti / 2ti+1, tz-1); one with
// tz = 0 and fz >= 1 from its two frequency children (2fi / 2fi+1, fz-1). Parents take the area
// mean of the children's linear power (meanImage) and their maximum (peakImage). Work is cut into
// piles that fit a memory budget: one pile decodes the tiles of its lowest level under one top
// tile and builds every level above them in memory, then saves a level-N checkpoint.
//
// The piles of one plan are independent (different top tiles); as many as the budget holds are
// made together: decoded on all cores, reduced in waves (a wave holds the tiles whose children are
// all made, across the piles' levels) and encoded on all cores, then appended pile by pile in
// level order, each level in key order, with a checkpoint after each pile, so the files do not
// depend on the thread count or on the grouping. Appending and checkpoints run on a thread of
// their own (SerialWorker) while the job thread makes the next piles of the plan; the plan's
// results are taken over before the next plan is made.
// A tile made or decoded in the pile stays in memory for its parent and is never decoded again.
// A stored tile above level 0 that a pile needs (its lowest level, or a child made in an earlier
// pile) is made again from the level-0 tiles under it, not decoded from its 8-bit codes: every
// tile then holds the bytes of a run whose one pile reaches down to level 0, whatever the budget.
// The planes of a plan's top tiles that a later plan needs wait in an unnamed scratch file in the
// prep folder: a record read for the last time is reused, the file stays within a share of the
// collection's estimated size and leaves the disk the room the stage's tiles need, a failed write
// closes it at once, and a tile not kept is made again from level 0.
// Buffers (decoded tiles, chunks read, chunk builders, reduction planes) are kept for the run.
//
// One object per stage run on the job thread. Another thread may only call request_stop().
#include <atomic>
#include <compare>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <opencv2/core.hpp>

#include "tolvane/common/collection/checkpoint.hpp"
#include "tolvane/common/collection/stage_progress.hpp"
#include "tolvane/common/collection/tdc_metadata.hpp"
#include "tolvane/common/collection/tol_metadatum.hpp"
#include "tolvane/server/levels/page_buffer.hpp"
#include "tolvane/server/levels/serial_worker.hpp"
#include "tolvane/server/levels/tile_n_writer.hpp"

namespace tolvane {

// One decoded power tile: linear power planes (CV_32F), coverage (CV_8U) and the numbers of its
// 8-bit encoding. Reused through the stage's pool; the planes of a large tile lie in `memory`
// (they are only ever made again at the same size, which keeps them there).
struct InflatedTDS {
  cv::Mat mask;
  cv::Mat mean;
  cv::Mat peak;
  double scale = 1.0;
  double offset = 0.0;
  std::shared_ptr<PageBuffer> memory;
};

// A tile's key as a value, in index order (time zoom, frequency zoom, time, frequency).
struct TileKey {
  int64_t tz = 0;
  int64_t fz = 0;
  int64_t ti = 0;
  int64_t fi = 0;
  auto operator<=>(const TileKey&) const = default;
};

// The zoom plan of one pile: its levels and how many tiles it holds under one top tile.
struct ZoomPlan {
  ZoomRange range;
  uint64_t pileSize = 0;
};

class TilerN : public StoppableStage {
 public:
  // `memory_limit_gb` > 0 is the budget as given; otherwise the budget comes from the settings
  // (see stage_memory_budget_gb).
  // Logs (and does not throw) when the prep folder is missing or no folder; process() then fails.
  // Throws std::runtime_error for bad memory settings and the writer's preparation errors.
  TilerN(std::shared_ptr<TDCMetadata> metadata, const std::string& prep_dir, float memory_limit_gb);

  // Builds every missing zoom tile, saving a checkpoint after each pile; returns the index of the
  // chunk file the writer stands in. Returns early (without error) on a stop request.
  int64_t process(StageProgress* progress);

  // The largest zoom at which the index range [a, b] still spans three or more tiles (0 when it
  // fits two tiles at level 0).
  static int64_t calculateMaxZoom(int64_t a, int64_t b);
  // The next pile's plan, from the first remaining tile (key order) and the largest time and
  // frequency zoom among the remaining tiles. Always holds the level of `first` and the level of
  // its children, so every plan makes progress; a pile that cannot fit `maxTiles` is logged and
  // kept at that minimum.
  static ZoomPlan planZoomRange(const TolMetadatum& first, int64_t maxTimeZoom, int64_t maxFreqZoom,
                                uint64_t maxTiles, const std::shared_ptr<spdlog::logger>& logger);

  uint64_t maxTilesPerChunk() const { return max_tiles_per_chunk_; }
  void setMaxTilesPerChunk(uint64_t n) { max_tiles_per_chunk_ = n; }
  int64_t maxTimeZoom() const { return max_time_zoom_; }
  int64_t maxFreqZoom() const { return max_freq_zoom_; }
  // The writer (null without a usable prep folder), for hooks.
  const std::shared_ptr<TileNWriter>& writer() const { return writer_; }
  // The largest size the planes file reached in this run (bytes).
  int64_t planesPeakBytes() const { return planes_peak_; }

 private:
  using Cache = std::map<TileKey, std::shared_ptr<InflatedTDS>>;
  // One tile to make in a pile: its children (another tile of the pile by index, or a tile in
  // memory) and its depth (1 + the deepest child made in the pile).
  struct PileTile {
    TileKey key;
    TileKey child_keys[2];
    int64_t planned[2] = {-1, -1};
    const InflatedTDS* children[2] = {nullptr, nullptr};
    std::shared_ptr<InflatedTDS> tds;
    int depth = 0;
  };
  struct Pile {
    std::shared_ptr<TolMetadatum> top;
    std::vector<TileKey> base;    // the stored tiles of its lowest level
    std::vector<PileTile> tiles;  // in the order they are appended
  };
  // Reusable planes of one encoding (a task's, taken from and given back to scratch_); those of a
  // large tile lie in `memory`.
  struct Scratch {
    cv::Mat log, mean8, peak8;
    std::unique_ptr<PageBuffer> memory;
  };
  // The tiles of a group of piles handed to the appending thread: each tile's builder slot and,
  // once appended, its entry; each pile's top tile and the end of its tiles.
  struct Handover {
    struct Tile {
      TileKey key;
      size_t slot = 0;
      std::shared_ptr<TolMetadatum> entry;  // written by the appending thread
    };
    std::vector<Tile> tiles;
    std::vector<std::shared_ptr<TolMetadatum>> tops;
    std::vector<size_t> pile_ends;
    size_t next_pile = 0;  // the appending thread's
  };

  std::shared_ptr<TolMetadatumSet> computeToGenerate() const;
  // Top tiles of a plan: the tiles at its top level above every remaining tile of its levels.
  std::shared_ptr<TolMetadatumSet> findTopTiles(const ZoomRange& range,
                                                const TolMetadatumSet& remaining) const;
  // The stored tiles of a pile's lowest level under `top`, in key order.
  std::vector<TileKey> baseKeys(const TolMetadatum& top, const ZoomRange& range) const;
  // Decodes the stored tiles of `keys` (in that order) into `into`: chunks are read on this
  // thread, their PNGs decoded on all cores. Throws when a chunk does not fit its key or size.
  void inflate(const std::vector<TileKey>& keys, Cache& into);
  // Puts the stored tiles of `keys` into the cache with the planes a pile that reached down to
  // level 0 holds for them: level-0 tiles decoded, the others made again (remake).
  void load(const std::vector<TileKey>& keys);
  // The planes and numbers of stored tile `k` above level 0 made again from the level-0 tiles
  // below it, exactly as a pile that holds its levels makes them (a tile decoded from its 8-bit
  // codes would lose their rounding, so the piles' bytes would depend on the memory budget).
  // Holds two tiles per level below `k` at a time.
  std::shared_ptr<InflatedTDS> remake(const TileKey& k);
  // A later plan's stored tile: its kept planes, else made again (remake).
  std::shared_ptr<InflatedTDS> stored_planes(const TileKey& k);
  // Keeps the planes of the tiles of `piles` that a later plan needs (the plan's top time zoom,
  // and at time zoom 0 its top frequency zoom, with a parent not made yet) in the planes file, so
  // that a later plan reads them instead of making them again from level 0. A record goes into
  // the space of planes already used up, else at the file's end while the file stays within
  // planes_cap_ and the disk keeps the room the stage's own tiles still need; a tile left out is
  // made again when needed. `made` holds the tiles of the piles.
  void keepPlanes(const std::vector<Pile>& piles, const std::set<TileKey>& made);
  // True when every parent of `k` is stored or in `made`: its planes are no longer needed.
  bool parentsMade(const TileKey& k, const std::set<TileKey>& made) const;
  // Gives the record of `k` (if kept) back for reuse.
  void releasePlanes(const TileKey& k);
  // Closes the planes file, giving its space back at once; later plans make their tiles again.
  void dropPlanes();
  // Room for one more record at the file's end: within the cap, and leaving the disk the bytes
  // the stage still appends and the space the job keeps free.
  bool planesMayGrow();
  bool readPlanes(int64_t at, InflatedTDS& tds);
  std::shared_ptr<InflatedTDS> takeFromPool();
  // Plans the pile under `top`: the tiles of every level of the plan not stored yet with a child
  // in the pile or stored, level by level, each in key order (the order they are appended in).
  // Drops stored tiles of the pile from `remaining`.
  Pile planPile(const std::shared_ptr<TolMetadatum>& top, const ZoomRange& range,
                TolMetadatumSet& remaining) const;
  // Makes planned piles of one plan together: decodes their lowest levels and stored children,
  // reduces in waves of tiles whose children are made (across the piles and levels) and encodes on
  // all cores; hands the tiles to the appending thread, which appends them in order and calls
  // pile_done_ after each pile's last tile (in pile order, also for a pile with none); pile_done_
  // returning false stops all further appending. False when a stop was requested.
  bool generatePiles(std::vector<Pile>& piles);
  // On the appending thread: appends tiles [first, end) of `handover`, each pile's end followed
  // by its pile_done_.
  void appendHandedOver(Handover& handover, size_t first, size_t end);
  // On the job thread once the appending thread is idle: the appended tiles join the index and
  // leave `remaining`.
  void mergeHandedOver(TolMetadatumSet& remaining);
  // Bytes that hold a stored chunk of this tile size but for the rarest PNGs.
  size_t chunkRoom() const;
  std::unique_ptr<Scratch> takeScratch();
  void giveScratch(std::unique_ptr<Scratch> scratch);

  std::shared_ptr<TDCMetadata> metadata_;
  std::shared_ptr<TileNWriter> writer_;
  int64_t height_ = 0;
  int64_t width_ = 0;
  std::shared_ptr<spdlog::logger> logger_;
  int64_t time_min_ = 0, time_max_ = 0, freq_min_ = 0, freq_max_ = 0;
  int64_t max_time_zoom_ = 0;
  int64_t max_freq_zoom_ = 0;
  // The index as the writer found it; after the checkpoint is loaded, stored_ takes over.
  std::shared_ptr<TolMetadatumSet> index_;
  // Every tile in the index, by key.
  std::map<TileKey, std::shared_ptr<TolMetadatum>> stored_;
  uint64_t max_tiles_per_chunk_ = 2;
  Cache cache_;
  std::deque<std::shared_ptr<InflatedTDS>> pool_;
  std::mutex scratch_mutex_;
  std::vector<std::unique_ptr<Scratch>> scratch_;
  // Chunks read for decoding, one buffer per tile of a parallel window.
  std::vector<std::vector<uint8_t>> read_buffers_;
  // Encoded chunks waiting to be appended, used in turn; each is reused once the appending task
  // that last held it has run (slot_tasks_ holds that task's number).
  std::vector<std::unique_ptr<EncodedTileSlot>> slots_;
  std::vector<uint64_t> slot_tasks_;
  size_t next_slot_ = 0;
  std::deque<Handover> handed_over_;
  std::function<bool(const std::shared_ptr<TolMetadatum>&)> pile_done_;
  // The run's kept planes: an unnamed file in the prep folder (gone with the process) of
  // records of one size, where each tile's record lies, and the records free for reuse. A resumed
  // run starts without and makes them again.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> planes_{nullptr, &std::fclose};
  std::map<TileKey, int64_t> planes_at_;
  std::vector<int64_t> planes_free_;
  int64_t planes_end_ = 0;
  int64_t planes_peak_ = 0;
  // The file's bound: a share of the finished collection's estimated size.
  int64_t planes_cap_ = 0;
  // Stored bytes of one chunk on average (level 0), for the room the stage still needs, and the
  // free space the job keeps (the settings' minimum, with the budget from the settings).
  double chunk_bytes_ = 0.0;
  double keep_free_bytes_ = 0.0;
  bool planes_failed_ = false;
  bool planes_full_logged_ = false;
  std::string prep_dir_;
  ZoomRange plan_range_;                    // of the piles being made
  std::atomic<int64_t> remaining_left_{0};  // tiles still to make, for the progress value
  bool appending_stopped_ = false;          // the appending thread's
  // Last: ended (its pending tasks dropped) before anything its tasks use is released.
  std::unique_ptr<SerialWorker> appender_;
};

}  // namespace tolvane

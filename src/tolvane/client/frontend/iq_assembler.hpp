#pragma once
// Turns the raw IQ tiles of one collection into the complex baseband samples of a requested
// region. A worker thread takes each new request, works out which tiles cover it (one IQSlice per
// overlapping recording and channel), fetches them one at a time and decodes them on all cores
// into the in-progress plane of its IQPlaneBuffer (only the rows and columns the request takes),
// and commits it; the caller polls get_state and then extracts from the committed plane on its
// own thread (extract): per slice an inverse DFT of every row of the requested band (FFTW, rows
// on all cores), the frame window undone, the middle half of each row kept, the rows joined,
// resampled to the output rate, mixed to its place in the output band and added into the output.
//
// Memory kept between requests (grow-only, so that repeated extractions touch no fresh memory):
// the two planes' image stores (iq_plane.hpp: 17 bytes a kept pixel, grown by a quarter; a region
// keeps about 2 x duration x bandwidth pixels, its band widened to whole groups of 4 columns:
// 35 MB for 10 s x 100 kHz, 125 MB where the columns are 46 kHz wide; at most 1.35 GiB for the
// largest plane allowed, 2^26 pixels), the batch of fetched chunks (at most kFetchKeepBytes), the
// extraction's two rows (8 bytes x the joined rows of the largest slice, and x the samples of one
// polarisation), the decoding threads' PNG buffers (png_reader.hpp) and FFTW's scratch rows and
// plans (inverse_dft.hpp).

// Placement: IQ tiles of a (recording, channel) pair sit on the grid of the GridOrigin stored in
// that pair's chunks (iq_plane.hpp, IQSlice). The assembler lists each pair's tile index ranges
// at construction and reads a pair's origin from the verified chunk of its first index entry when
// a request first could touch the pair.
//
// Tile chunks are outside input: each is verified before any field is read; a chunk that is
// missing, not delivered, invalid, of another key or with unusable images or numbers is skipped
// with a line in the log and reads as zeros, and the assembly counts what it lost
// (last_assembly, iq_loss_text). An assembly that placed no tile of its region, and anything
// thrown while a plane is filled, end that assembly as FAILED with the plane committed empty and
// the reason in words; extraction errors (samples that are not finite among them) end the
// extraction with `valid` false. The worker always serves the next request.
//
// Threads: the worker; the requester (request_assemble_bounds, get_state, extract), normally the
// processing thread; the GUI thread (enough_memory, short_enough, get_memory_required: they read
// only the metadata and the settings); the owner (request_stop, join).
// Locks: request_mutex (request hand-over, the state after an assembly) is never held while
// fetching; extraction_mutex is held for a whole extraction except while waiting for a plane;
// state_mutex guards the extraction state. The plane buffer's and planes' locks come after these.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/logger.h>
#include <opencv2/core.hpp>

#include "tolvane/client/frontend/iq/extracted_iq.hpp"
#include "tolvane/client/frontend/iq/iq_loss.hpp"
#include "tolvane/client/frontend/iq_plane.hpp"
#include "tolvane/client/frontend/tile_slices.hpp"
#include "tolvane/common/collection/tol_metadatum.hpp"
#include "tolvane/common/portal_bounds.hpp"

namespace tolvane {

class BaseBackendClient;
class TolCollection;
struct TDCMetadata;

// The states of an assembly and of an extraction (plain ints, as get_state returns them).
struct IQAssemblyState {
  enum : int {
    IDLE = 0,         // nothing requested yet
    IN_PROGRESS = 1,  // a request was posted and its assembly has not ended
    COMPLETE = 2,     // the latest request is assembled and committed, or was already covered
    FAILED = 3,       // the latest assembly failed (no plane, a stop, an error)
  };
};

// --- The arithmetic of a request, as functions of passed values ---

// The listed tiles of one (recording, channel) pair and the origin of its grid.
struct IQPairExtent {
  int64_t fes = 0;
  int64_t ci = 0;
  int64_t ti_min = 0;
  int64_t ti_max = 0;
  int64_t fi_min = 0;
  int64_t fi_max = 0;
  double time_origin = 0.0;
  double freq_origin = 0.0;
};

// One slice per pair whose listed tiles overlap `bounds` (touching edges overlap), in the order of
// `pairs`: the tiles under the bounds by the floor of (bound - origin) / grid, clamped to the
// pair's listed range. Bounds that are not finite give none.
std::vector<IQSlice> compute_iq_slices(const tolvane_plugins::PortalBounds& bounds,
                                       const std::vector<IQPairExtent>& pairs, double grid_sec,
                                       double grid_hz);

// The memory an extraction of `bounds` may take, in GiB x 5: the tiles the region spans
// (ceil(duration / grid_sec) x ceil(bandwidth / grid_hz), each of the tile's pixels at 16 bytes)
// times 48000 / audible width x 3.5 + 2.25 for the processing that follows. 0 for a zero span.
double iq_memory_required_gb(const tolvane_plugins::PortalBounds& bounds, double grid_sec,
                             double grid_hz, const TileSize& tile, float audible_min,
                             float audible_max);

// The region's duration once stretched to the audible band: duration x bandwidth / audible width.
double iq_audible_duration(const tolvane_plugins::PortalBounds& bounds, float audible_min,
                           float audible_max);

// Where the time of the last extraction went (seconds).
struct IQExtractionStats {
  struct Band {
    int rows = 0;  // rows of the band taken from the slice
    int cols = 0;  // its columns
    double in_rate = 0;
    double out_rate = 0;
  };
  std::vector<Band> bands;  // per slice used
  size_t slices_used = 0;
  double copy_s = 0;      // band selection and half swap (the reference path's)
  double dft_s = 0;       // inverse DFTs of the rows (the fast path's with swap, window, join)
  double window_s = 0;    // inverse window and joining the kept halves (the reference path's)
  double resample_s = 0;  // resampler design and resampling
  double mix_s = 0;       // mixing row, complex product and sum into the output
  double total_s = 0;
};

// How tiles are decoded and rows transformed. FAST: only the rows and columns a request takes
// are kept, unfiltered and converted, tiles decode on all cores, the rows' inverse DFTs run on
// FFTW on all cores. REFERENCE: the straightforward way, kept to check FAST against (tests and
// benchmarks): whole tiles decoded by OpenCV one after another, every row of the kept columns
// converted by OpenCV's functions, and the rows transformed by cv::dft, whose lengths of large
// prime factors take quadratic time. Both give the same samples within float rounding.
enum class IQPath { FAST, REFERENCE };

// The time series of a band of IQ tile rows (CV_32FC2, rows along time, at least 4 columns along
// frequency): each row's halves swapped (the band's centre to column 0), an unscaled inverse DFT
// per row, the periodic Hann window of the row's frame undone, and the middle half of every row
// (columns cols/4 up to cols/4 + cols/2) joined into one row of rows x (cols / 2) samples, written
// into `series` (reused when it already has that size). FAST transforms the rows in parallel,
// each in the thread's scratch rows; REFERENCE as one cv::dft of the whole band. Adds its times
// to `stats` when given.
void iq_rows_to_series(const cv::Mat& band, cv::Mat& series, IQExtractionStats* stats = nullptr,
                       IQPath path = IQPath::FAST);

// What one assembly did and where its time went (seconds); handed to the observer after every
// assembly and kept as last_assembly.
struct IQAssemblyStats {
  tolvane_plugins::PortalBounds bounds;
  int state = IQAssemblyState::IDLE;  // COMPLETE or FAILED
  std::string failure;                // why a FAILED assembly failed, in words (may be empty)
  size_t slices = 0;
  int tiles_requested = 0;  // the tiles holding pixels of the region (listed in the index or not)
  int tiles_placed = 0;
  // Listed but not delivered or not usable, or missing from the index inside its channel's listed
  // rectangle of tiles (the writer leaves no gap in it): read as zeros.
  int tiles_lost = 0;
  // Channels (of a recording) under the region that yield no slice: the first chunk of the
  // channel, which places its tiles, could not be read. Lost whole; their tiles are not counted.
  int channels_lost = 0;
  int64_t pixels = 0;       // the region's pixels the plane keeps
  int64_t pixels_lost = 0;  // of those, the lost tiles'
  // The region's time-frequency plane (s x Hz) that the lost tiles held: their kept rows and
  // columns clipped to the region and to their channel's band (a tile may reach past it, holding
  // nothing there), so that channels whose tiles overlap are not counted twice.
  double area_lost = 0.0;
  // The same of the placed tiles: a loss with none of the region placed is a total one.
  double area_placed = 0.0;
  // Where the lost tiles' kept rows and columns and the lost channels lie, clipped to the region
  // (they may overlap): every sample of their times lacks their part of the band. A lost tile's
  // band may be empty (its kept columns outside its channel's band).
  std::vector<IQLostPart> lost_parts;
  int chunk_reads = 0;  // get_iq calls, the origins' included
  double fetch_s = 0;   // get_iq
  double verify_s = 0;  // verify_iqs_chunk and the key checks
  double decode_s = 0;  // PNG decode and conversion to complex
  double place_s = 0;   // clearing the images and copying tiles into them
  double total_s = 0;
};

// The length of the union of the times of stats.lost_parts (seconds).
double iq_lost_duration(const IQAssemblyStats& stats);

// What a COMPLETE assembly lost, for the user; empty when it lost nothing. A lost tile takes its
// part of the band out of every sample of its time (the samples are sums over the band), so the
// loss is named as the share of the region's time-frequency plane and the share of its duration
// that carries it: "3 of 4 IQ tiles of the region could not be read: 75 % of its time-frequency
// plane is missing, and every sample carries the loss", or "...: 25 % of its time-frequency plane
// is missing, carried by the samples of 50 % of its duration". Lost channels are named first:
// "1 of 2 channels and 3 of 8 IQ tiles of the region could not be read: ...".
std::string iq_loss_text(const IQAssemblyStats& stats);

// What a COMPLETE assembly lost, as its export carries it on (IQLoss: the text and the parts).
IQLoss iq_export_loss(const IQAssemblyStats& stats);

class IQAssembler {
 public:
  // Starts the worker. Throws std::out_of_range when the backend has not loaded the collection.
  IQAssembler(std::shared_ptr<BaseBackendClient> backend, const std::string& collection_id,
              const std::string& name);
  // request_stop, then join.
  ~IQAssembler();
  IQAssembler(const IQAssembler&) = delete;
  IQAssembler& operator=(const IQAssembler&) = delete;

  // Posts a request (replacing one the worker has not taken) and sets IN_PROGRESS; returns a copy.
  // A request inside the bounds of the last assembly is COMPLETE at once, without fetching, when
  // that assembly was whole (completed with every tile it asked for placed).
  tolvane_plugins::PortalBounds request_assemble_bounds(const tolvane_plugins::PortalBounds& b);
  int get_state() const { return assembly_state_.load(); }
  // The figures of the latest assembly that ended (a request answered by the bounds already
  // assembled leaves those of their assembly): read them once the state is not IN_PROGRESS.
  IQAssemblyStats last_assembly() const;
  // Blocks until the state is not IN_PROGRESS or `limit` passes; true when it is not.
  bool wait_until_settled(std::chrono::milliseconds limit);

  // Ends the worker at its next check and aborts its wait for a plane; extractions waiting for a
  // plane end as FAILED.
  void request_stop();
  // Joins the worker. Throws std::system_error when called from the worker itself.
  void join();

  double get_memory_required(const tolvane_plugins::PortalBounds& bounds) const;
  // True when the available physical memory exceeds get_memory_required.
  bool enough_memory(const tolvane_plugins::PortalBounds& bounds) const;
  // True when the region stretched to the audible band lasts under 60 s.
  bool short_enough(const tolvane_plugins::PortalBounds& bounds) const;

  // Extracts `bounds` from the committed plane into `out` (shift 0 Hz, scale 1): `out.valid`
  // tells whether it completed. Waits for a plane at most `timeout_ms` in all, in waits of at
  // most 100 ms, and gives up at once when the assembler stops or `*cancel` is set. A failure
  // (time-out, a plane for other bounds, an error while extracting) leaves `valid` false and the
  // extraction state FAILED, with the error logged.
  void extract(const tolvane_plugins::PortalBounds& bounds, ExtractedIQ& out, uint64_t timeout_ms,
               const std::atomic<bool>* cancel = nullptr);
  // The extraction itself, with a frequency shift (Hz) and a scale of the output rate. Reports
  // its orderly failures through the extraction state (FAILED) and throws std::runtime_error for
  // its errors (the region under one output sample, a result of another length).
  void extract_generic(const tolvane_plugins::PortalBounds& bounds, ExtractedIQ& out, double shift,
                       double scale, uint64_t timeout_ms,
                       const std::atomic<bool>* cancel = nullptr);
  int get_extraction_state() const;

  // For benchmarks and tests: the way tiles are decoded and rows transformed (FAST unless set).
  // Set it before the first request.
  void set_path(IQPath path) { path_ = path; }
  // For benchmarks and tests: called on the worker after every assembly, before its state is
  // published. Set it before the first request.
  void set_assembly_observer(std::function<void(const IQAssemblyStats&)> observer) {
    assembly_observer_ = std::move(observer);
  }
  // The last extraction's timings; read on the extracting thread.
  const IQExtractionStats& last_extraction_stats() const { return extraction_stats_; }
  const std::shared_ptr<IQPlaneBuffer>& get_plane_buffer() const { return plane_buffer_; }
  // The slices of `bounds` (fetching pair origins as needed). Worker only; tests call it before
  // any request. Where the front-end settings are one per recording, a pair's tiles span its
  // recording's time whatever the index lists (the writer tiles all of it: a tile the index lacks
  // is a record gone). A pair under the bounds whose origin cannot be read yields no slice; when
  // `unreadable` is given, its share of the bounds (its recording's time span and its channel's
  // band, clipped to the bounds) is added there, as far as the front-end settings tell it.
  std::vector<IQSlice> compute_slices(const tolvane_plugins::PortalBounds& bounds,
                                      std::vector<IQLostPart>* unreadable = nullptr);

 private:
  // One (recording, channel) pair of the index, with its origin once read.
  struct Pair {
    IQPairExtent extent;
    std::shared_ptr<IQMetadatum> first;  // its first index entry
    bool origin_known = false;
  };

  void assemble_plane_worker();
  bool wait_for_request();
  void assemble_plane();
  // A batch of fetched chunks: at most this many bytes (plus the chunk that passes it) or chunks.
  // Between assemblies the batch's buffers keep at most kFetchKeepBytes.
  static constexpr size_t kBatchBytes = size_t{8} << 20;
  static constexpr size_t kBatchChunks = 32;
  static constexpr size_t kFetchKeepBytes = size_t{16} << 20;

  // One fetched and verified chunk waiting to be decoded.
  struct FetchedChunk {
    std::vector<uint8_t> bytes;
    size_t slice = 0;
    int64_t ti = 0;
    int64_t fi = 0;
    std::string key;    // the index entry's key text, for the log
    std::string error;  // the decode's reason to skip the tile
    std::exception_ptr failure;
  };

  // Fills `content` with the tiles of its slices that hold kept pixels; throws what the plane
  // throws. FAST fetches the chunks one at a time into batches of at most kBatchBytes (or
  // kBatchChunks chunks) and decodes each batch on all cores; REFERENCE decodes each chunk as it
  // comes.
  void place_tiles(IQPlaneContent& content, IQAssemblyStats& stats);
  // What fetch_chunk found.
  enum class ChunkFetch { FETCHED, NOT_LISTED, LOST };
  // Fetches and verifies the chunk of (ti, fi) of slice k into `bytes`; NOT_LISTED when the
  // index has no entry for it, LOST (logged) when it is not delivered, invalid or of another key.
  ChunkFetch fetch_chunk(const IQSlice& s, int64_t ti, int64_t fi, std::vector<uint8_t>& bytes,
                         IQAssemblyStats& stats);
  // Counts tile (ti, fi) of slice k as lost, with the pixels the plane keeps of it and where
  // they lie.
  void count_lost(const IQPlaneContent& content, size_t k, int64_t ti, int64_t fi,
                  IQAssemblyStats& stats) const;
  // Adds the region's plane that placed tile (ti, fi) of slice k holds to stats.area_placed.
  void count_placed(const IQPlaneContent& content, size_t k, int64_t ti, int64_t fi,
                    IQAssemblyStats& stats) const;
  // Where the kept pixels of tile (ti, fi) of slice k lie in the region: false when none of its
  // kept rows is inside it; `pixels` gets the kept pixel count.
  bool kept_tile_part(const IQPlaneContent& content, size_t k, int64_t ti, int64_t fi,
                      const tolvane_plugins::PortalBounds& bounds, IQLostPart& part,
                      int64_t& pixels) const;
  // Decodes fetched_[0, count) into `content` on all cores, then logs and counts the skipped
  // tiles and rethrows the first failure in fetch order.
  void decode_batch(IQPlaneContent& content, size_t count, IQAssemblyStats& stats);
  // Reads the pair's origin from the chunk of its first entry; false (logged) when it cannot.
  bool read_origin(Pair& pair);
  // Sets the state after an assembly unless a newer request is pending, and wakes the waiters.
  void finish_assembly(int state, IQAssemblyStats& stats);
  void fail_extraction(const char* why);
  std::pair<float, float> audible_range() const;

  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<BaseBackendClient> backend_;
  std::shared_ptr<TolCollection> collection_;
  std::shared_ptr<const TDCMetadata> metadata_;
  std::shared_ptr<const IQMetadatumSet> iq_metadata_;
  std::shared_ptr<IQPlaneBuffer> plane_buffer_;
  std::string collection_id_;
  std::map<std::pair<int64_t, int64_t>, Pair> pairs_;  // by (fes, ci); worker only after start

  mutable std::mutex request_mutex_;
  std::condition_variable request_cv_;
  std::atomic<int> assembly_state_{IQAssemblyState::IDLE};
  std::shared_ptr<tolvane_plugins::PortalBounds> pending_request_;
  tolvane_plugins::PortalBounds current_bounds_;
  // Worker only: the assembly of current_bounds_ completed with every tile it asked for placed.
  bool current_whole_ = false;
  std::atomic<bool> stop_requested_{false};
  std::thread worker_;
  std::mutex join_mutex_;
  std::vector<uint8_t> iq_buffer_;     // worker only: every chunk of the reference path comes here
  std::vector<FetchedChunk> fetched_;  // worker only: a batch of the fast path (grow-only)
  IQPath path_ = IQPath::FAST;
  std::shared_ptr<IQMetadatum> lookup_key_;
  std::function<void(const IQAssemblyStats&)> assembly_observer_;
  IQAssemblyStats last_assembly_;  // under request_mutex_

  std::mutex extraction_mutex_;
  std::condition_variable plane_ready_cv_;
  mutable std::mutex state_mutex_;
  std::condition_variable extraction_cv_;
  int extraction_state_ = IQAssemblyState::IDLE;
  IQExtractionStats extraction_stats_;
  // The extraction's rows, kept between extractions (grow-only; the polarisations take them in
  // turn): the joined series of a slice's rows and its resampled row.
  cv::Mat series_store_;
  cv::Mat resampled_store_;
};

}  // namespace tolvane

#pragma once
// Preparation of a job's collection metadata, in three steps: init_job_params gives the job its
// identity when it is started (its UUID, one sample rate for all recordings, the collection's
// basename), make_tdc_metadata builds the collection's TDCMetadata with its FFT and tile
// geometry, and initialize_tdc_metadata reads every block header of every downloaded recording to
// set the time and frequency ranges, front-end settings and display spans. The Engine runs the
// first on the caller's thread of its start and the others on the job thread; the stage runner
// runs all of them on its one thread. The functions touch only what they are given.
//
// The FFT length comes from make_collection_geometry only, with the sample rate 1 / `tbin` of the
// first recording of the job's file set; so do the tile spans until the preparation has read the
// recordings' headers, which then give them.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "tolvane/common/collection/tdc_metadata.hpp"
#include "tolvane/server/job/job_params.hpp"
#include "tolvane/server/job/open_data_archive_file.hpp"

namespace tolvane {

// Two recordings whose rates (1 / tbin) differ by more than this many Hz are not one job; a
// block whose channel rate differs from the job's by more is refused.
inline constexpr double kSampleRateToleranceHz = 1e-5;

// The text after the last "/" or "\" of a download link (the whole link without one).
std::string link_file_name(const std::string& link);

// The collection's entry for a recording: its link's file name and its MD5. Throws
// std::runtime_error naming the link when that name is not a plain GUPPI file name
// (is_guppi_file_name): the archive list is outside input, and the name becomes a path.
IQFileEntry iq_file_entry(const OpenDataArchiveFile& record);

// Gives the job its identity: a new `uuid` and the collection `basename` over the recordings'
// MD5s and the processing parameters. Checks first, before anything is set, each failure a
// std::runtime_error: an empty file set; a `tbin` that is not a positive finite number; a
// recording whose rate differs from the first's by more than kSampleRateToleranceHz ("Sample rate
// is inconsistent!"); a link that names no GUPPI file; a bin size the geometry refuses.
void init_job_params(JobParams& params);

// The job's collection metadata, made when `params.tdc_metadata` is still null and kept there:
// the geometry, the recordings' entries, the parameters and their basename, version "2.2.0", a new
// collection UUID, provider UNKNOWN; ranges, spans and front-end settings empty. Throws as
// init_job_params does for the same inputs.
std::shared_ptr<TDCMetadata> make_tdc_metadata(JobParams& params);

// Where the metadata being prepared comes from. Read back with a checkpoint of stage 1 or later
// (CheckpointStage LEVEL_0 and above), its power bounds hold what stage 1 found in the data before
// that checkpoint, and stage 1 then resumes partway or is skipped: they are kept, or the finished
// collection would lack the power range of that data. Fresh metadata (a new collection, or a
// checkpoint of PREPARING or INITIALIZED) starts them empty.
enum class MetadataOrigin { FRESH, STAGE_CHECKPOINT };

// The preparation stage: reads every block header of every recording, in the file set's order,
// from `downloads_dir` (one reader per recording, closed on every path) and sets `metadata`'s
// provider (LOCAL), description (the first recording's object), timestamp, time and frequency
// bounds (the time bound ending early under limit_num_ffts), power bounds (see MetadataOrigin),
// zoom levels (0), one FrontEndSettings per recording, and display spans. The tile spans (gridHz,
// gridSec) become those of the first header's sample rate with the job's FFT length: the list's
// rate only chose that length. `prep.files_done` holds the index of the recording being read and
// `prep.total` the sum of each recording's time span x frequency span.
//
// Stage 1 reads consecutive recordings with the same OBSFREQ as one stream and drops each block
// that starts before the end of the stream so far; the preparation refuses a job in which it would
// drop a recording's first block (the list orders the recordings otherwise than their headers, or
// they overlap), and returns the number of later blocks it will drop (for a job without an FFT
// limit; each recording's count is logged as a warning).
//
// Throws std::runtime_error: "Failed to read block during initialize_tdc_metadata()" (a recording
// with no block), "Recording {} is listed at {} MHz, but its header says OBSFREQ {} MHz: ...",
// "Recording {} starts at {} s, before the end ({} s) of recording {}, which comes before it at {}
// MHz: ...", "Sample rate is inconsistent! {} vs {}", "NPOLS != 2", "Collection ID mismatch: {} vs
// {}", with STAGE_CHECKPOINT metadata whose tile spans are not the headers' "The collection's tile
// grid ... is not the one its recordings' headers give ...", and the reader's errors (an invalid
// header).
uint64_t initialize_tdc_metadata(const JobParams& params,
                                 const std::filesystem::path& downloads_dir, PrepProgress& prep,
                                 TDCMetadata& metadata,
                                 const std::shared_ptr<spdlog::logger>& logger,
                                 MetadataOrigin origin);

// The resume check of a collection file read back (`stored`): the job's own parameters and
// geometry (`job`, from make_tdc_metadata) and what initialize_tdc_metadata derives now from the
// recordings' headers in `downloads_dir` (start time, time and frequency bounds, front-end
// settings with their channels, display spans, description) must be its values exactly, so a
// damaged collection file is refused before a stage continues from it. The tile spans are held
// against the headers' (see initialize_tdc_metadata), not the list's. Throws
// std::runtime_error "Collection file {path} does not match ...: {what differs}", and
// initialize_tdc_metadata's errors.
void check_stored_metadata(const JobParams& params, const std::filesystem::path& downloads_dir,
                           const TDCMetadata& job, const TDCMetadata& stored,
                           const std::string& path, const std::shared_ptr<spdlog::logger>& logger);

// Logs the collection's summary: start, ranges, FFT length and overlap (info), grid and tile
// sizes (debug).
void log_collection_information(const TDCMetadata& metadata,
                                const std::shared_ptr<spdlog::logger>& logger);

}  // namespace tolvane

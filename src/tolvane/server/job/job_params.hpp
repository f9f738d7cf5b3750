#pragma once
// The parameters of one job (JobParams): the chosen recordings, how to process them, and the
// identity that init_job_params gives the job; and the preparation's progress record
// (PrepProgress). A JobParams is built by the catalogue, copied by the Engine at start and then
// touched only by the job thread; the status panel reads PrepProgress while the job thread writes
// it, so its fields are atomics.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "tolvane/common/collection/tdc_metadata.hpp"
#include "tolvane/server/job/open_data_archive_file.hpp"

namespace tolvane {

struct JobParams {
  // Every default below, with `enable_iq` from the current settings' `iq_default`
  // (Config::snapshot; throws std::runtime_error before the settings are loaded).
  JobParams();
  // The same defaults with `enable_iq` given: for tools that run without the settings.
  explicit JobParams(bool iq_default);

  bool swap_iq = false;                       // exchange I and Q of every raw sample
  bool inv_chan_order = false;                // the channels are in inverted frequency order
  bool enable_iq = false;                     // also cut the raw data into IQ tiles
  bool download_only = false;                 // end the job after the download
  float desired_bin_size = 10.0f;             // Hz: wanted width of one FFT bin
  bool force_clean = false;                   // delete the collection's earlier files first
  uint64_t limit_num_ffts = 0;                // most FFT rows to process; 0: no limit
  ODAFileSet files;                           // the job's recordings
  std::string uuid;                           // new for every start (init_job_params)
  std::string basename;                       // the collection id (init_job_params)
  std::shared_ptr<TDCMetadata> tdc_metadata;  // made on first use (make_tdc_metadata)
};

// Progress of the preparation: written by the job thread without the progress mutex, read by the
// status panel.
struct PrepProgress {
  // The recording being read, from 0; one below 0 (the largest value) before the first.
  std::atomic<uint64_t> files_done{0};
  // Seconds x hertz summed over the recordings: the amount stage 1 will process, the unit of its
  // progress.
  std::atomic<double> total{0.0};
};

}  // namespace tolvane

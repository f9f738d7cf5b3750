#pragma once
// What the job engine does around the processing stages, reduced to what the headless stage
// runner needs: the collection metadata made from the raw files (geometry, identity, ranges and
// front-end settings from every block header), the collection key kept in a key file, the first
// encrypted collection file and checkpoint of a new collection, and on a later run the stage to
// resume from. Used by the runner's one thread.
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "tolvane/common/collection/tdc_metadata.hpp"

namespace tolvane::stages {

// Job parameters as the runner's flags give them.
struct JobOptions {
  std::string rawDir;                 // where the GUPPI files lie
  std::vector<std::string> rawFiles;  // plain file names, in collection order
  std::string prepDir;                // the data directory's prep folder
  std::string publicDir;              // where finalising moves the collection
  std::string keyFile;                // key and IV as two lines of hex text
  double binSizeHz = 10.0;
  bool enableIQ = false;
  bool swapIQ = false;
  bool invChanOrder = false;
  uint64_t limitNumFFTs = 0;
};

// The stage reached, as the checkpoint root records it; kNoCheckpoint for a new collection.
inline constexpr int kNoCheckpoint = INT_MIN;

struct Collection {
  std::shared_ptr<TDCMetadata> metadata;
  int stage = kNoCheckpoint;
  bool resumed = false;  // read back from an earlier run's files
};

// Metadata of the job before preparation: geometry from the first file's first header, the
// files' MD5s (which give the basename) and the parameters. Throws std::runtime_error.
std::shared_ptr<TDCMetadata> make_job_metadata(const JobOptions& options,
                                               const std::shared_ptr<spdlog::logger>& logger);

// Reads every block header of every file and fills the collection's ranges, front-end settings
// and display spans (the preparation step). Throws std::runtime_error on bad data.
void initialize_tdc_metadata(const JobOptions& options, TDCMetadata& metadata,
                             const std::shared_ptr<spdlog::logger>& logger);

// Resumes the collection when its checkpoint exists: the metadata then comes from the collection
// file, and the key file, the checkpoint and the UUID file (which must hold exactly the collection
// file's UUID) must all be usable, else std::runtime_error names the file and nothing is touched.
// Without a checkpoint it prepares the collection afresh: key file (made when missing; one that
// is there but unusable is an error), UUID file, encrypted collection file and a checkpoint of the
// prepared stage. Without `create` a collection that cannot be resumed is an error instead.
Collection open_collection(const JobOptions& options, const std::shared_ptr<spdlog::logger>& logger,
                           bool create = true);

}  // namespace tolvane::stages

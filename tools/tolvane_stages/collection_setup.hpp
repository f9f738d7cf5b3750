#pragma once
// What the job engine does around the processing stages, reduced to what the headless stage
// runner needs: the job's recordings as archive records (made from the raw files, or taken from
// an archive list), the collection metadata prepared by the job library's code (identity,
// geometry, ranges and front-end settings from every block header), the collection key kept in a
// key file, the first encrypted collection file and checkpoint of a new collection, and on a later
// run the stage to resume from. Used by the runner's one thread.
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "tolvane/common/collection/tdc_metadata.hpp"
#include "tolvane/server/job/job_params.hpp"
#include "tolvane/server/job/open_data_archive_file.hpp"
#include "tolvane/server/job/resume_point.hpp"
#include "tolvane/server/level_0/raw_file_identity.hpp"

namespace tolvane::stages {

// The job as the runner's flags give it.
struct JobOptions {
  std::string rawDir;     // where the GUPPI files lie (the Engine's downloads folder)
  std::string prepDir;    // the data directory's prep folder
  std::string publicDir;  // where finalising moves the collection
  std::string keyFile;    // key and IV as two lines of hex text
  // The recordings (`files`) and the processing parameters; init_job_params gives the identity.
  JobParams params{false};
  // The identities the raw files had when their MD5s were taken, which stage 1 holds them to.
  CheckedRawFiles checked;
};

// The stage reached, as the checkpoint root records it; kNoCheckpoint for a new collection.
using tolvane::kNoCheckpoint;

struct Collection {
  std::shared_ptr<TDCMetadata> metadata;
  int stage = kNoCheckpoint;
  bool resumed = false;  // read back from an earlier run's files
};

// The records of raw files in `rawDir`, made as tools/make_oda_list makes them (file:// links),
// `index` their position in `names`. Each file's identity while its MD5 was read goes to
// `checked`. Throws std::runtime_error for a name that is not a plain GUPPI file name or a file
// that cannot be read.
ODAFileSet records_of_raw_files(const std::string& rawDir, const std::vector<std::string>& names,
                                CheckedRawFiles& checked);

// The records of `object` in the archive list at `listPath`: those whose link names one of
// `names`, or all of the object's without names. Each named file must be listed; each file's MD5
// in `rawDir` must be the listed one (the Engine's download stage checks the same); its identity
// while the MD5 was read goes to `checked`. Throws std::runtime_error.
ODAFileSet records_of_archive_list(const std::string& listPath, const std::string& object,
                                   const std::vector<std::string>& names, const std::string& rawDir,
                                   CheckedRawFiles& checked);

// Gives the job its identity (init_job_params, which refuses bad inputs), then resumes the
// collection when its checkpoint exists: the metadata then comes from the collection
// file, and the key file, the checkpoint and the UUID file (which must hold exactly the collection
// file's UUID) must all be usable, else std::runtime_error names the file and nothing is touched.
// Without a checkpoint it prepares the collection afresh: key file (made when missing; one that
// is there but unusable is an error), UUID file, encrypted collection file and a checkpoint of the
// prepared stage. Without `create` a collection that cannot be resumed is an error instead.
Collection open_collection(JobOptions& options, const std::shared_ptr<spdlog::logger>& logger,
                           bool create = true);

}  // namespace tolvane::stages

#pragma once
// What starting a job takes besides the Engine itself, shared by the window's Start button and
// the headless job tool: the mode (an anonymous login, or local resources only), the recordings
// chosen from the archive list, and the checks before Engine::start. Called on the caller's
// thread.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "tolvane/common/settings/config_struct.hpp"
#include "tolvane/server/engine/engine.hpp"
#include "tolvane/server/job/oda_file_list.hpp"

namespace tolvane {

class AnonAwsAuthenticator;

// True when the settings say the Engine runs on local resources only
// (server.tolvane_public.local "require").
bool local_only(const ConfigStruct& settings);

// The login of the Engine: none (null) on local resources only, else an anonymous login, waited
// for up to `timeout`. Throws std::runtime_error "Anonymous login failed" (also on time-out).
std::shared_ptr<AnonAwsAuthenticator> engine_login(const ConfigStruct& settings,
                                                   std::chrono::milliseconds timeout);

// The recordings of `object` in `list`: those whose link's file name is among `names`, or all of
// the object's without names. Throws std::runtime_error "Unknown object {}" and "The archive list
// has no file {} of object {}".
ODAFileSet select_job_files(const ODAFileRecords& list, const std::string& object,
                            const std::vector<std::string>& names);

// Starts the job when the settings' active local backend exists and is enabled. Throws
// std::runtime_error "No enabled local backend" before anything starts, and Engine::start's
// errors. False when a job runs already.
bool start_job(Engine& engine, const ConfigStruct& settings, const ODAFileSet& files,
               const JobParams& params);

}  // namespace tolvane

#pragma once
// The state of a job, the stage it runs and why it is to stop, as the job record, the status
// panel and the cloud progress record name them. Plain values; any thread.
#include <cstdint>
#include <string>

namespace tolvane {

enum class JobState : int32_t {
  NOT_STARTED = 0,  // no job since start-up, or a job being set up
  IDLE = 1,         // shown for a stage that is not the current one; never stored
  RUNNING = 2,
  FAILED = 3,
  STOPPED = 4,
  COMPLETED = 5,
  PREVENT_DAZ_DOWNLOADS = 6,   // the download switch forbids downloads
  THROTTLE_DAZ_DOWNLOADS = 7,  // the throttle refused the download
  LOW_DISK_SPACE = 8,
};

enum class EngineStage : int32_t {
  DOWNLOAD = 0,
  VERIFY_MD5 = 1,  // never set: the status panel draws verification from the download records
  PREP = 2,
  ONE = 3,
  TWO = 4,
  THREE = 5,
  FINALIZE = 6,
};

enum class StopReason : int32_t {
  CONTINUE = 0,
  LOW_DISK_SPACE = 1,
  USER_REQUEST = 2,
  ENGINE_DESTRUCT = 3,
  PREVENT_SWITCH = 4,
  THROTTLE_SWITCH = 5,
};

// The enumerator's name ("NOT_STARTED", "DOWNLOAD", ...); any other value "UNKNOWN-{n}".
std::string job_state_name(JobState state);
std::string stage_name(EngineStage stage);
// The enumerator's name; any other value "UNKNOWN".
std::string stop_reason_name(StopReason reason);

}  // namespace tolvane

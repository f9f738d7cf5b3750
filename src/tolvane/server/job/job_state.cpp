/*
 * Maps the three job enums to their enumerator names by using each enum's integer value as an
 * index into a fixed name table. Values outside a table fall back to an "UNKNOWN" text rather than
 * failing.
 */
#include "tolvane/server/job/job_state.hpp"

#include <array>

#include <fmt/format.h>

namespace tolvane {

namespace {

// The name at `value` of `names`, or nothing for a value outside it.
template <size_t N>
const char* name_at(const std::array<const char*, N>& names, int32_t value) {
  // The sign test comes before the cast so a negative value cannot wrap into an index. With the 9
  // job state names, both -1 and 9 give nullptr.
  return value >= 0 && static_cast<size_t>(value) < N ? names[static_cast<size_t>(value)] : nullptr;
}

// Position k must hold the name of the enumerator whose value is k, since the value is the array
// index; reordering an enum without this table mislabels every later value.
constexpr std::array<const char*, 9> kJobStateNames = {"NOT_STARTED",
                                                       "IDLE",
                                                       "RUNNING",
                                                       "FAILED",
                                                       "STOPPED",
                                                       "COMPLETED",
                                                       "PREVENT_DAZ_DOWNLOADS",
                                                       "THROTTLE_DAZ_DOWNLOADS",
                                                       "LOW_DISK_SPACE"};
constexpr std::array<const char*, 7> kStageNames = {"DOWNLOAD", "VERIFY_MD5", "PREP",    "ONE",
                                                    "TWO",      "THREE",      "FINALIZE"};
constexpr std::array<const char*, 6> kStopReasonNames = {"CONTINUE",       "LOW_DISK_SPACE",
                                                         "USER_REQUEST",   "ENGINE_DESTRUCT",
                                                         "PREVENT_SWITCH", "THROTTLE_SWITCH"};

}  // namespace

std::string job_state_name(JobState state) {
  const auto value = static_cast<int32_t>(state);
  const char* name = name_at(kJobStateNames, value);
  // A value with no name keeps its number, so 12 becomes "UNKNOWN-12".
  return name != nullptr ? name : fmt::format("UNKNOWN-{:d}", value);
}

std::string stage_name(EngineStage stage) {
  const auto value = static_cast<int32_t>(stage);
  const char* name = name_at(kStageNames, value);
  return name != nullptr ? name : fmt::format("UNKNOWN-{:d}", value);
}

std::string stop_reason_name(StopReason reason) {
  // Unlike the other two, an unnamed stop reason loses its number and is always plain "UNKNOWN".
  const char* name = name_at(kStopReasonNames, static_cast<int32_t>(reason));
  return name != nullptr ? name : "UNKNOWN";
}

}  // namespace tolvane

#pragma once
// How much memory a processing stage may plan for: an explicit limit, or the settings'
// memory_limit_method and memory_limit applied to the free memory. Stages 1 and 3 size their work
// (tile columns per pass, tiles per pile) from it. Free functions; any thread (the settings are
// read through Config::snapshot).
#include <cstdint>
#include <memory>

#include <spdlog/logger.h>

namespace tolvane {

// The settings never let a budget take more than this share of the free memory.
inline constexpr float kMemoryCap = 0.8f;

// The budget in GB (1e9 bytes) for the settings' `method` (0 percent used, 1 percent free, 2 GB
// used, 3 GB free) and `value` against `available_gb`, at most kMemoryCap of it; logged at info
// level. Computed in single precision, as the settings hold floats. Throws std::runtime_error
// "Invalid memory limit method", "Not enough memory available" (zero, negative or no number) or
// "Memory budget {} GB is not a finite number".
float memory_budget_gb(int32_t method, float value, float available_gb,
                       const std::shared_ptr<spdlog::logger>& logger);

// A stage's budget in GB: a positive `limit_gb` as it is, otherwise memory_budget_gb of the
// settings against get_available_memory_gb (logged at info level). Throws std::runtime_error
// "Memory limit {} GB is not a finite number" for an infinite or NaN limit, and as
// memory_budget_gb does.
double stage_memory_budget_gb(float limit_gb, const std::shared_ptr<spdlog::logger>& logger);

}  // namespace tolvane

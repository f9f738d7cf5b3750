/*
 * Turns an explicit limit or the memory settings into a budget in GB. Only the settings path goes
 * through memory_budget_gb, which applies the method and the kMemoryCap ceiling, then checks that
 * the result is positive and finite.
 */
#include "tolvane/common/settings/memory_budget.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "tolvane/common/platform.hpp"
#include "tolvane/common/settings/config.hpp"

namespace tolvane {

float memory_budget_gb(int32_t method, float value, float available_gb,
                       const std::shared_ptr<spdlog::logger>& logger) {
  float budget = 0.0f;
  switch (method) {
    case 0:
      // E.g. value 50 with 16 GB free gives 8 GB; value 90 is capped at 0.8 and gives 12.8 GB.
      budget = available_gb * std::min(kMemoryCap, value / 100.0f);
      logger->info("Using {}% of available memory: {} GB", value, budget);
      break;
    case 1:
      budget = available_gb * std::min(kMemoryCap, (100.0f - value) / 100.0f);
      logger->info("Using {}% of available memory: {} GB", 100.0f - value, budget);
      break;
    case 2:
      budget = std::min(kMemoryCap * available_gb, value);
      logger->info("Using {} GB of available memory: {} GB", value, budget);
      break;
    case 3:
      // A value above available_gb makes this negative, e.g. 16 - 20 = -4, which the check below
      // rejects.
      budget = std::min(kMemoryCap * available_gb, available_gb - value);
      logger->info("Using {} GB of available memory: {} GB", value, budget);
      break;
    default:
      throw std::runtime_error("Invalid memory limit method");
  }
  // Written as !(budget > 0) so that a NaN, which fails every comparison, is rejected too.
  if (!(budget > 0.0f)) throw std::runtime_error("Not enough memory available");
  if (!std::isfinite(budget)) {
    throw std::runtime_error(fmt::format("Memory budget {} GB is not a finite number", budget));
  }
  return budget;
}

double stage_memory_budget_gb(float limit_gb, const std::shared_ptr<spdlog::logger>& logger) {
  // Checked first, because an infinite limit would otherwise pass the positive test below and be
  // returned.
  if (!std::isfinite(limit_gb)) {
    throw std::runtime_error(fmt::format("Memory limit {} GB is not a finite number", limit_gb));
  }
  // A positive limit is not capped by kMemoryCap. Zero or negative means the settings decide.
  if (limit_gb > 0.0f) return limit_gb;
  const float available = static_cast<float>(get_available_memory_gb());
  logger->info("Available memory: {} GB", available);
  const auto settings = Config::snapshot();
  return memory_budget_gb(settings->memory_limit_method, settings->memory_limit, available, logger);
}

}  // namespace tolvane

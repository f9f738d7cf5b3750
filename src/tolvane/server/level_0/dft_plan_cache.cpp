/*
 * Reuses one cached plan, building a new one only when none exists or the parameters differ.
 */
#include "tolvane/server/level_0/dft_plan_cache.hpp"

namespace tolvane {

std::shared_ptr<DftPlan>& DFTPlanCache::getPlan(const DftPlanParams& params) {
  if (!plan_ || !(params_ == params)) {
    // If construction throws, the old plan and its parameters stay.
    plan_ = std::make_shared<DftPlan>(params);
    params_ = params;
  }
  return plan_;
}

}  // namespace tolvane

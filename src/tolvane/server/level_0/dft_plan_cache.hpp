#pragma once
// Keeps the last DFT plan with the parameters it was made for, so that the spectra of one pass,
// whose shape never changes, plan once and transform many times. Not thread-safe: each owner
// (one spectrum engine) uses its own cache on one thread. Plan creation itself is serialised
// inside DftPlan.
#include <memory>

#include "tolvane/server/level_0/dft_plan.hpp"

namespace tolvane {

class DFTPlanCache {
 public:
  // The cached plan when the parameters are equal to the cached ones, else a new plan that
  // replaces it.
  std::shared_ptr<DftPlan>& getPlan(const DftPlanParams& params);

 private:
  DftPlanParams params_;
  std::shared_ptr<DftPlan> plan_;
};

}  // namespace tolvane

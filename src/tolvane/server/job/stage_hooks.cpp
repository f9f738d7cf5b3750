/*
 * Builds a stage's save hook: "tdc" hits "{stage}.tdc_saved", any other argument
 * "{stage}.checkpoint_saved"; names are built once.
 */
#include "tolvane/server/job/stage_hooks.hpp"

#include "tolvane/common/hook_points.hpp"

namespace tolvane {

std::function<void(const std::string&)> stage_save_hook(const std::string& stage) {
  return [tdc = stage + ".tdc_saved", chk = stage + ".checkpoint_saved"](const std::string& p) {
    hook_points::hit(p == "tdc" ? tdc : chk);
  };
}

}  // namespace tolvane

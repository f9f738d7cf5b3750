#pragma once
// The save hooks of stages 2 and 3 as named hook points ("stage2.tdc_saved",
// "stage2.checkpoint_saved", "stage3.tdc_saved", "stage3.checkpoint_saved"), the same for the
// Engine and the stage runner. Free unless a developer tool armed the points.
#include <functional>
#include <string>

namespace tolvane {

// The hook to hand to Tile0Merger::setSaveHook ("stage2") or TileNWriter::setSaveHook ("stage3"):
// the stage's "tdc" save hits "{stage}.tdc_saved", its "chk" save "{stage}.checkpoint_saved".
std::function<void(const std::string&)> stage_save_hook(const std::string& stage);

}  // namespace tolvane

#pragma once
// Named points inside the processing stages, the download, the Explorer's start-up run and the
// windows' frame pacing where a developer tool or a test may step in: the headless stage runner
// arms some of them to kill itself (SIGKILL on the Nth hit) or to request a stop, so that its
// resume test can interrupt a stage at exactly the places that matter (tiles written but not yet
// checkpointed, collection file written but not the checkpoint, during a replay...); tests hold a
// job at one while they act on it.
// Without an installed handler every call is a cheap no-op; the programs never install one. A point
// observes: whether it is armed never changes what a stage does or writes.
//
// install() must happen before any stage runs; hit() is then called by the thread that runs the
// stages or the transfers. No locks.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::hook_points {

// Called with the point's name at each hit of an armed point.
using Handler = std::function<void(std::string_view point)>;

// Installs `handler` for the points listed in `points` (replacing any earlier installation);
// an empty handler disarms everything.
void install(Handler handler, std::vector<std::string> points);

// Hands `point` to the handler when it is armed.
void hit(std::string_view point);

}  // namespace tolvane::hook_points

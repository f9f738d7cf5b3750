#pragma once
// The one lock of FFTW's planner in a process. FFTW keeps its planner's state in globals: making
// or destroying a plan on two threads at once corrupts it, whichever code made the plans (the
// stages' forward DFTs and the viewer's inverse DFTs share one process in tools and tests). Only
// executing a plan needs no lock. The foundation holds the lock without linking FFTW.
#include <mutex>

namespace tolvane {

// Held by whoever makes or destroys an FFTW plan; any thread.
std::mutex& fftw_planner_mutex();

}  // namespace tolvane

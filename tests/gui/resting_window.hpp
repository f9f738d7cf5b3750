#pragma once
// What the window tests of both programs share to show that an idle window rests: a main loop run
// on this (the GUI) thread while a watcher thread counts its frames and measures the process's CPU
// time over a few seconds without input, then asks the window to close. The measured span is a
// window of observation: a window that draws without pause takes a whole core, one that rests a few
// percent, so the bound can be generous.
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include <GLFW/glfw3.h>

#include "tolvane/common/hook_points.hpp"
#include "tolvane/common/ui/imgui_utils.hpp"

namespace tolvane::test {

// User and system CPU seconds of the whole process (the GL driver renders on threads of its own).
inline double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// What the watcher saw over the measured span.
struct RestingSpan {
  double cpu_fraction = -1.0;  // CPU seconds per second
  uint64_t frames = 0;         // frames the main loop was let draw (imgui_utils::paced_frames)
  int spans = 0;               // spans measured: one more for each that outside input disturbed
};

// Spans measured at most before the last one counts, disturbed or not.
inline constexpr int kIdleSpanTries = 4;

// Runs `loop` (the program's main loop) until the watcher has seen the loop settle (its first wait
// for events; 30 seconds only guard against a loop that never waits) and measured the span of
// `seconds` after it. The frames are the measure that a busy machine cannot hide (a loop that
// never rests gets fewer frames there, but still many); the CPU is what the user pays.
inline RestingSpan idle_span(GLFWwindow* window, const std::function<void()>& loop,
                             double seconds) {
  RestingSpan span;
  std::mutex mutex;
  std::condition_variable changed;
  bool settled = false;
  // Armed before the loop runs and disarmed after it has ended, on this thread: the loop's hits
  // never meet an installation.
  hook_points::install(
      [&](std::string_view) {
        {
          std::lock_guard lock(mutex);
          settled = true;
        }
        changed.notify_all();
      },
      {"frame_pacing.idle_wait"});
  std::thread watcher([&] {
    {
      std::unique_lock lock(mutex);
      changed.wait_for(lock, std::chrono::seconds(30), [&] { return settled; });
    }
    // An event from outside (a late expose or focus change of a slow X server on a loaded
    // machine) rightly brings half a second of frames at the screen's rate: such a span says
    // nothing of the window's rest and is measured again. Frames the program draws of its own
    // accord, or for its workers' requests, are never input.
    for (int tries = 1;; ++tries) {
      const auto start = std::chrono::steady_clock::now();
      const double cpu_start = process_cpu_seconds();
      const uint64_t frames_start = imgui_utils::paced_frames();
      const uint64_t input_start = imgui_utils::input_frames();
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      span.frames = imgui_utils::paced_frames() - frames_start;
      const double cpu = process_cpu_seconds() - cpu_start;
      const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
      span.cpu_fraction = cpu / wall.count();
      span.spans = tries;
      if (imgui_utils::input_frames() == input_start || tries == kIdleSpanTries) break;
    }
    glfwSetWindowShouldClose(window, GLFW_TRUE);
    glfwPostEmptyEvent();  // the loop may be waiting for an event
  });
  loop();
  watcher.join();
  hook_points::install({}, {});
  return span;
}

}  // namespace tolvane::test

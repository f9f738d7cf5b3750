// The file plot's cost per frame on the CPU: 10,000 recordings' boxes (a filled quad and a
// five-point outline each, as the object view draws them) through the plot of
// tolvane/common/ui/plot.hpp, beside the floor of the same shapes put straight into an ImGui draw
// list at fixed pixel positions. Both in a window-less ImGui context, up to ImGui::Render (what the
// GPU then does is not counted). Times are the thread's CPU time, so that other load on a shared
// machine distorts them less. Prints milliseconds per frame and the ratio to the floor.
//
// Usage: file_plot_bench [--smoke]. --smoke draws 1,000 boxes for a few frames (what ctest runs).
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include <imgui.h>

#include "tolvane/common/ui/imgui_plot_context.hpp"
#include "tolvane/common/ui/plot.hpp"

namespace {

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Box {
  double freq[5];
  double time[5];
};

// A grid of recordings: 64 channels of 187.5/64 MHz side by side, 5-minute recordings in a row.
std::vector<Box> boxes(int count) {
  std::vector<Box> out(count);
  const double width = 187.5 / 64.0;
  for (int i = 0; i < count; ++i) {
    const double lo = 1100.0 + (i % 64) * width, hi = lo + width;
    const double s = 1.7e9 + (i / 64) * 300.0, e = s + 290.0;
    out[i] = Box{{lo, lo, hi, hi, lo}, {s, e, e, s, s}};
  }
  return out;
}

void begin_frame() {
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(1200, 800));
  ImGui::Begin("bench", nullptr, ImGuiWindowFlags_NoDecoration);
}
void end_frame() {
  ImGui::End();
  ImGui::Render();
}

void plot_frame(const std::vector<Box>& all, int flags) {
  begin_frame();
  if (tolvane::plot::begin_plot("GUPPI File Bounds", ImVec2(-1, 700))) {
    using tolvane::plot::Axis;
    tolvane::plot::setup_axis(Axis::X, "Frequency (MHz)", flags);
    tolvane::plot::setup_axis(Axis::Y, "Time (UTC)", flags | tolvane::plot::PlotAxisFlags_Invert,
                              tolvane::plot::AxisScale::Time);
    for (const Box& b : all) {
      tolvane::plot::plot_shaded(b.freq + 1, b.time + 1, b.time + 3, 2, ImVec4(0, 0, 1, 0.5f));
      tolvane::plot::plot_line(b.freq, b.time, 5, ImVec4(1, 0, 0, 1), 1.0f);
    }
    tolvane::plot::end_plot();
  }
  end_frame();
}

// The floor: the same quads and outlines, already in pixels.
void bare_frame(int count) {
  begin_frame();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float w = 1100.0f / 64.0f;
  const float h = 680.0f / static_cast<float>((count + 63) / 64);
  for (int i = 0; i < count; ++i) {
    const float x = 50.0f + (i % 64) * w, y = 10.0f + (i / 64) * h;
    const ImVec2 a(x, y), b(x, y + h * 0.97f), c(x + w, y + h * 0.97f), d(x + w, y);
    dl->AddQuadFilled(a, b, c, d, IM_COL32(0, 0, 255, 128));
    dl->PathLineTo(a);
    dl->PathLineTo(b);
    dl->PathLineTo(c);
    dl->PathLineTo(d);
    dl->PathLineTo(a);
    dl->PathStroke(IM_COL32(255, 0, 0, 255), ImDrawFlags_None, 1.0f);
  }
  end_frame();
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const int count = smoke ? 1000 : 10000;
  const int frames = smoke ? 5 : 200;

  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(1200, 800);
  io.DeltaTime = 1.0f / 60.0f;
  // As the OpenGL 3 renderer: draw lists beyond 64k vertices are split, not refused.
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  unsigned char* pixels = nullptr;
  int tw = 0, th = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &tw, &th);
  tolvane::create_plot_context();
  const std::vector<Box> all = boxes(count);

  plot_frame(all, tolvane::plot::PlotAxisFlags_AutoFit);  // warm-up: fit, buffers grown
  bare_frame(count);
  double t0 = thread_seconds();
  for (int i = 0; i < frames; ++i) plot_frame(all, 0);
  const double plot_ms = (thread_seconds() - t0) * 1e3 / frames;
  t0 = thread_seconds();
  for (int i = 0; i < frames; ++i) bare_frame(count);
  const double bare_ms = (thread_seconds() - t0) * 1e3 / frames;

  std::printf("boxes: %d, frames: %d\n", count, frames);
  std::printf("file plot:        %7.3f ms/frame\n", plot_ms);
  std::printf("bare draw list:   %7.3f ms/frame (floor)\n", bare_ms);
  std::printf("plot / floor:     %7.2f\n", plot_ms / bare_ms);

  tolvane::destroy_plot_context();
  ImGui::DestroyContext();
  return 0;
}

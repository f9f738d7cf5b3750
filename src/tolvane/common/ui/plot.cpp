#include "tolvane/common/ui/plot.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "tolvane/common/ui/imgui_plot_context.hpp"

namespace tolvane::plot {
namespace {

constexpr double kFitPadding = 0.02;    // of the data's size, on each side
constexpr double kMinDragPixels = 4.0;  // a flatter box zoom leaves that axis alone
constexpr float kPad = 4.0f;            // pixels between the area, tick labels and axis labels

PlotState* current() {
  PlotContext* context = current_plot_context();
  return context != nullptr ? context->current : nullptr;
}

PlotAxisState& axis_state(PlotState& state, Axis axis) {
  return axis == Axis::X ? state.x : state.y;
}

AxisTransform x_transform(const PlotState& s) {
  // A horizontal axis inverted runs from right to left.
  return (s.x.flags & PlotAxisFlags_Invert) != 0
             ? horizontal_transform(s.x.range, s.area_max[0], s.area_min[0])
             : horizontal_transform(s.x.range, s.area_min[0], s.area_max[0]);
}
AxisTransform y_transform(const PlotState& s) {
  return vertical_transform(s.y.range, s.area_min[1], s.area_max[1],
                            (s.y.flags & PlotAxisFlags_Invert) != 0);
}

void make_ticks(PlotAxisState& axis, float pixels, float spacing) {
  const int max_ticks = std::max(2, static_cast<int>(pixels / std::max(spacing, 1.0f)));
  if (axis.time_scale) time_ticks(axis.range, max_ticks, axis.ticks);
  else linear_ticks(axis.range, max_ticks, axis.ticks);
  axis.label_width = 0.0f;
  for (const Tick& tick : axis.ticks)
    axis.label_width = std::max(axis.label_width, ImGui::CalcTextSize(tick.label).x);
}

// Text that reads from bottom to top, its rotated box's top-left corner at `top_left`.
void add_vertical_text(ImDrawList* draw_list, ImVec2 top_left, ImU32 colour, const char* text) {
  ImFont* font = ImGui::GetFont();
  const float scale = ImGui::GetFontSize() / font->FontSize;
  const float width = ImGui::CalcTextSize(text).x;
  // The unrotated text's (x along the line, y downwards) maps to (left + y, bottom - x).
  const ImVec2 origin(top_left.x, top_left.y + width);
  const auto map = [&](float tx, float ty) { return ImVec2(origin.x + ty, origin.y - tx); };
  float pen = 0.0f;
  for (const char* s = text; *s != '\0';) {
    unsigned int c = 0;
    s += ImTextCharFromUtf8(&c, s, nullptr);
    const ImFontGlyph* glyph = font->FindGlyph(static_cast<ImWchar>(c));
    if (glyph == nullptr) continue;
    if (glyph->Visible) {
      const float x0 = pen + glyph->X0 * scale, x1 = pen + glyph->X1 * scale;
      const float y0 = glyph->Y0 * scale, y1 = glyph->Y1 * scale;
      draw_list->PrimReserve(6, 4);
      draw_list->PrimQuadUV(map(x0, y0), map(x1, y0), map(x1, y1), map(x0, y1),
                            ImVec2(glyph->U0, glyph->V0), ImVec2(glyph->U1, glyph->V0),
                            ImVec2(glyph->U1, glyph->V1), ImVec2(glyph->U0, glyph->V1), colour);
    }
    pen += glyph->AdvanceX * scale;
  }
}

// The wheel and box zoom of this frame.
void take_input(PlotState& s) {
  const ImGuiIO& io = ImGui::GetIO();
  const ImVec2 mouse = io.MousePos;
  const bool in_area = mouse.x >= s.area_min[0] && mouse.x <= s.area_max[0] &&
                       mouse.y >= s.area_min[1] && mouse.y <= s.area_max[1];
  const AxisTransform tx = x_transform(s);
  const AxisTransform ty = y_transform(s);

  if (s.item_hovered && io.MouseWheel != 0.0f) {
    const double factor = wheel_zoom_factor(io.MouseWheel);
    const bool over_y_axis =
        mouse.x < s.area_min[0] && mouse.y >= s.area_min[1] && mouse.y <= s.area_max[1];
    const bool over_x_axis =
        mouse.y > s.area_max[1] && mouse.x >= s.area_min[0] && mouse.x <= s.area_max[0];
    if (in_area || over_x_axis) s.x.range = zoom_range(s.x.range, tx.to_plot(mouse.x), factor);
    if (in_area || over_y_axis) s.y.range = zoom_range(s.y.range, ty.to_plot(mouse.y), factor);
  }

  if (s.item_hovered && in_area && ImGui::IsMouseClicked(ImGuiMouseButton_Right)) {
    s.selecting = true;
    s.select_from[0] = mouse.x;
    s.select_from[1] = mouse.y;
  }
  if (s.selecting && !ImGui::IsMouseDown(ImGuiMouseButton_Right)) {
    s.selecting = false;
    const float to_x = std::clamp(mouse.x, s.area_min[0], s.area_max[0]);
    const float to_y = std::clamp(mouse.y, s.area_min[1], s.area_max[1]);
    const bool wide = std::fabs(to_x - s.select_from[0]) >= kMinDragPixels;
    const bool tall = std::fabs(to_y - s.select_from[1]) >= kMinDragPixels;
    if (wide || tall) {  // a click without a drag zooms nothing
      s.x.range = drag_range(tx, s.select_from[0], to_x, kMinDragPixels);
      s.y.range = drag_range(ty, s.select_from[1], to_y, kMinDragPixels);
    }
  }
}

void draw(PlotState& s) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);
  const ImU32 grid = ImGui::GetColorU32(ImGuiCol_Text, 0.15f);
  const ImVec2 amin(s.area_min[0], s.area_min[1]);
  const ImVec2 amax(s.area_max[0], s.area_max[1]);
  const float line = ImGui::GetTextLineHeight();
  const AxisTransform tx = x_transform(s);
  const AxisTransform ty = y_transform(s);

  dl->AddRectFilled(amin, amax, ImGui::GetColorU32(ImGuiCol_FrameBg));
  for (const Tick& tick : s.x.ticks) {
    const float px = static_cast<float>(tx.to_pixel(tick.value));
    if (px < amin.x - 0.5f || px > amax.x + 0.5f) continue;
    dl->AddLine(ImVec2(px, amin.y), ImVec2(px, amax.y), grid);
    const float w = ImGui::CalcTextSize(tick.label).x;
    dl->AddText(ImVec2(px - 0.5f * w, amax.y + kPad), text, tick.label);
  }
  for (const Tick& tick : s.y.ticks) {
    const float py = static_cast<float>(ty.to_pixel(tick.value));
    if (py < amin.y - 0.5f || py > amax.y + 0.5f) continue;
    dl->AddLine(ImVec2(amin.x, py), ImVec2(amax.x, py), grid);
    const float w = ImGui::CalcTextSize(tick.label).x;
    dl->AddText(ImVec2(amin.x - kPad - w, py - 0.5f * line), text, tick.label);
  }

  // Items, clipped to the data area; those wholly outside it are skipped.
  dl->PushClipRect(amin, amax, true);
  const double* p = s.points.data();
  ImVec2 quad[4];
  // A renderer without vertex offsets can draw only 64k vertices of one draw list (16-bit
  // indices; ImGui asserts beyond): then the items that do not fit are left out, keeping room for
  // the labels and the widgets after the plot. (The OpenGL 3 renderer has the offsets.)
  const bool vertex_limit =
      (ImGui::GetIO().BackendFlags & ImGuiBackendFlags_RendererHasVtxOffset) == 0;
  constexpr unsigned kVertexRoom = 65536u - 8192u;
  for (const PlotItem& item : s.items) {
    if (vertex_limit && dl->_VtxCurrentIdx + 16u * static_cast<unsigned>(item.count) > kVertexRoom)
      break;
    if (item.filled) {
      for (int q = 0; q + 4 <= item.count; q += 4) {
        float lo_x = amax.x, hi_x = amin.x, lo_y = amax.y, hi_y = amin.y;
        for (int k = 0; k < 4; ++k) {
          const int i = item.first + q + k;
          quad[k] = ImVec2(static_cast<float>(tx.to_pixel(p[2 * i])),
                           static_cast<float>(ty.to_pixel(p[2 * i + 1])));
          lo_x = std::min(lo_x, quad[k].x), hi_x = std::max(hi_x, quad[k].x);
          lo_y = std::min(lo_y, quad[k].y), hi_y = std::max(hi_y, quad[k].y);
        }
        if (hi_x < amin.x || lo_x > amax.x || hi_y < amin.y || lo_y > amax.y) continue;
        dl->AddQuadFilled(quad[0], quad[1], quad[2], quad[3], item.colour);
      }
    } else if (item.count >= 2) {
      dl->PathClear();
      float lo_x = amax.x, hi_x = amin.x, lo_y = amax.y, hi_y = amin.y;
      for (int k = 0; k < item.count; ++k) {
        const int i = item.first + k;
        const ImVec2 v(static_cast<float>(tx.to_pixel(p[2 * i])),
                       static_cast<float>(ty.to_pixel(p[2 * i + 1])));
        lo_x = std::min(lo_x, v.x), hi_x = std::max(hi_x, v.x);
        lo_y = std::min(lo_y, v.y), hi_y = std::max(hi_y, v.y);
        dl->PathLineTo(v);
      }
      if (hi_x < amin.x || lo_x > amax.x || hi_y < amin.y || lo_y > amax.y) {
        dl->PathClear();
        continue;
      }
      dl->PathStroke(item.colour, ImDrawFlags_None, item.weight);
    }
  }
  if (s.selecting) {
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    const ImVec2 a(s.select_from[0], s.select_from[1]);
    const ImVec2 b(std::clamp(mouse.x, amin.x, amax.x), std::clamp(mouse.y, amin.y, amax.y));
    const ImVec2 lo(std::min(a.x, b.x), std::min(a.y, b.y));
    const ImVec2 hi(std::max(a.x, b.x), std::max(a.y, b.y));
    dl->AddRectFilled(lo, hi, IM_COL32(255, 255, 0, 48));
    dl->AddRect(lo, hi, IM_COL32(255, 255, 0, 160));
  }
  dl->PopClipRect();
  dl->AddRect(amin, amax, ImGui::GetColorU32(ImGuiCol_Border));

  // Title, then the axis labels: x centred below its tick labels, y read upwards at the left.
  if (s.title != s.title_end) {
    const float w = ImGui::CalcTextSize(s.title, s.title_end).x;
    dl->AddText(ImVec2(0.5f * (amin.x + amax.x - w), s.frame_min[1]), text, s.title, s.title_end);
  }
  if (s.x.label != nullptr) {
    const float w = ImGui::CalcTextSize(s.x.label).x;
    dl->AddText(ImVec2(0.5f * (amin.x + amax.x - w), amax.y + 2.0f * kPad + line), text, s.x.label);
  }
  if (s.y.label != nullptr) {
    const float w = ImGui::CalcTextSize(s.y.label).x;
    add_vertical_text(dl, ImVec2(s.frame_min[0], 0.5f * (amin.y + amax.y - w)), text, s.y.label);
  }
}

}  // namespace

bool begin_plot(const char* title, ImVec2 size) {
  PlotContext* context = current_plot_context();
  if (context == nullptr) return false;
  if (context->current != nullptr) {
    // A plot within a plot is refused; one left open by an earlier frame (an exception between
    // begin_plot and end_plot, caught by the frame loop) is forgotten.
    if (context->current->last_frame == ImGui::GetFrameCount()) return false;
    context->current = nullptr;
  }
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return false;

  const ImVec2 avail = ImGui::GetContentRegionAvail();
  if (size.x <= 0.0f) size.x = avail.x;
  if (size.y <= 0.0f) size.y = avail.y;
  size.x = std::max(size.x, 1.0f);
  size.y = std::max(size.y, 1.0f);

  const ImGuiID id = window->GetID(title);
  PlotState& s = context->plots[id];
  s.title = title;
  s.title_end = ImGui::FindRenderedTextEnd(title);
  s.items.clear();
  s.points.clear();
  s.laid_out = false;
  // A drag begun before the plot was last hidden is dropped rather than applied later.
  if (s.last_frame != ImGui::GetFrameCount() - 1) s.selecting = false;
  s.last_frame = ImGui::GetFrameCount();
  for (PlotAxisState* axis : {&s.x, &s.y}) {
    axis->flags = 0;
    axis->time_scale = false;
    axis->label = nullptr;
    axis->extent = Extent{};
  }

  // The frame takes the whole size; it is one item that captures both mouse buttons (so that a
  // drag inside it moves no window) and the wheel (so that zooming scrolls no window).
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::PushID(static_cast<int>(id));
  ImGui::InvisibleButton("##plot_frame", size,
                         ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
  ImGui::SetItemUsingMouseWheel();
  ImGui::PopID();
  s.item_hovered = ImGui::IsItemHovered();
  s.frame_min[0] = pos.x;
  s.frame_min[1] = pos.y;
  s.frame_max[0] = pos.x + size.x;
  s.frame_max[1] = pos.y + size.y;
  context->current = &s;
  return true;
}

void setup_axis(Axis axis, const char* label, int flags, AxisScale scale) {
  PlotState* s = current();
  if (s == nullptr) return;
  PlotAxisState& a = axis_state(*s, axis);
  a.label = label;
  a.flags = flags;
  a.time_scale = scale == AxisScale::Time;
}

namespace {

// The data area of this frame: it follows from the tick labels' width, which follows from the
// ranges; done when the first item or end_plot needs it, so that setup_axis came first.
void lay_out(PlotState& s) {
  const float line = ImGui::GetTextLineHeight();
  const float top = s.frame_min[1] + (s.title != s.title_end ? line + kPad : kPad);
  const float bottom = s.frame_max[1] - (s.x.label != nullptr ? 2.0f : 1.0f) * (line + kPad);
  s.area_min[1] = top;
  s.area_max[1] = std::max(bottom, top + 1.0f);
  make_ticks(s.y, s.area_max[1] - s.area_min[1], 3.0f * line);
  const float left =
      s.frame_min[0] + (s.y.label != nullptr ? line + kPad : 0.0f) + s.y.label_width + kPad;
  s.area_min[0] = left;
  s.area_max[0] = std::max(s.frame_max[0] - kPad, left + 1.0f);
  make_ticks(s.x, s.area_max[0] - s.area_min[0],
             ImGui::CalcTextSize(s.x.time_scale ? "0000-00-00 00:00" : "00000.000").x + line);
}

void ensure_layout(PlotState& s) {
  if (s.laid_out) return;
  lay_out(s);
  s.laid_out = true;
}

void add_points(PlotState& s, const double* xs, const double* ys, int i) {
  s.points.push_back(xs[i]);
  s.points.push_back(ys[i]);
  s.x.extent.add(xs[i]);
  s.y.extent.add(ys[i]);
}

}  // namespace

void plot_shaded(const double* xs, const double* ys1, const double* ys2, int count, ImVec4 colour) {
  PlotState* s = current();
  if (s == nullptr || count < 2) return;
  PlotItem item;
  item.filled = true;
  item.first = static_cast<int>(s->points.size() / 2);
  item.colour = ImGui::ColorConvertFloat4ToU32(colour);
  for (int i = 0; i + 1 < count; ++i) {
    add_points(*s, xs, ys1, i);
    add_points(*s, xs, ys1, i + 1);
    add_points(*s, xs, ys2, i + 1);
    add_points(*s, xs, ys2, i);
  }
  item.count = static_cast<int>(s->points.size() / 2) - item.first;
  s->items.push_back(item);
}

void plot_line(const double* xs, const double* ys, int count, ImVec4 colour, float weight) {
  PlotState* s = current();
  if (s == nullptr || count < 2) return;
  PlotItem item;
  item.first = static_cast<int>(s->points.size() / 2);
  item.count = count;
  item.colour = ImGui::ColorConvertFloat4ToU32(colour);
  item.weight = weight;
  for (int i = 0; i < count; ++i) add_points(*s, xs, ys, i);
  s->items.push_back(item);
}

bool is_plot_hovered() {
  PlotState* s = current();
  if (s == nullptr || !s->item_hovered) return false;
  ensure_layout(*s);
  const ImVec2 mouse = ImGui::GetIO().MousePos;
  return mouse.x >= s->area_min[0] && mouse.x <= s->area_max[0] && mouse.y >= s->area_min[1] &&
         mouse.y <= s->area_max[1];
}

PlotPoint plot_mouse_pos() {
  PlotState* s = current();
  if (s == nullptr) return {};
  ensure_layout(*s);
  const ImVec2 mouse = ImGui::GetIO().MousePos;
  return PlotPoint{x_transform(*s).to_plot(mouse.x), y_transform(*s).to_plot(mouse.y)};
}

Range axis_range(Axis axis) {
  PlotState* s = current();
  if (s != nullptr) return axis_state(*s, axis).range;
  return Range{};
}

void end_plot() {
  PlotContext* context = current_plot_context();
  if (context == nullptr || context->current == nullptr) return;
  PlotState& s = *context->current;
  context->current = nullptr;

  ensure_layout(s);
  const Range x_before = s.x.range;
  const Range y_before = s.y.range;
  take_input(s);
  const bool fit_all = !s.fitted;  // a plot's first frame shows all of its data
  s.fitted = true;
  for (PlotAxisState* axis : {&s.x, &s.y}) {
    if (fit_all || (axis->flags & PlotAxisFlags_AutoFit) != 0)
      axis->range = fit_range(axis->extent, kFitPadding, axis->range);
  }
  // Ranges moved by the input or the fit: the tick labels (and so the area) follow.
  if (!(s.x.range == x_before) || !(s.y.range == y_before)) lay_out(s);
  draw(s);
  if (context->last_frame != ImGui::GetFrameCount()) {
    context->last_frame = ImGui::GetFrameCount();
    context->frames_drawn++;
  }
}

}  // namespace tolvane::plot

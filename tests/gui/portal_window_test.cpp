// One spectral portal in the real window (Xvfb and Mesa, SDL's disk driver for the renderer's
// audio sink) over a local backend holding a copy of the staged collection (IQ on, two tones),
// driven with an injected mouse as a user would: the first plane, a zoom-in drag over the middle
// half of the view, a pan, time horizontal and back, the tag box layer's right-click popup, a
// manual tag that opens "Candidate Tags" (at a size that shows its list) and Natural Audio on it,
// whose "Processing Raw Data" popup opens at a size that shows the player and the plots. Each
// step's screenshot goes to build/test_output/gui_portal/ and is checked by content: the tones'
// lines where their frequencies lie in the shown bounds, the white axis labels along the left and
// bottom edges, the distances between the tones after the zoom and the pan, the candidate's row
// and the popup's plots.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <GL/gl.h>
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "client/explorer_test_support.hpp"
#include "common/settings/config_test_support.hpp"
#include "portal_window.hpp"
#include "support/disk_audio.hpp"
#include "support/local_backend.hpp"
#include "support/scratch_dir.hpp"
#include "support/staged_collection.hpp"
#include "tolvane/client/backends/tag.hpp"
#include "tolvane/client/frontend/candidate_tags_window.hpp"
#include "tolvane/client/frontend/display_area.hpp"
#include "tolvane/client/frontend/iq/iq_proc_handler.hpp"
#include "tolvane/client/frontend/iq_proc_sinks/audio_sink.hpp"
#include "tolvane/client/frontend/iq_proc_sinks/file_sink.hpp"
#include "tolvane/client/frontend/overlay_renderer.hpp"
#include "tolvane/client/frontend/overlays/axes_layer.hpp"
#include "tolvane/client/frontend/overlays/tag_bbox_layer.hpp"
#include "tolvane/client/frontend/spectral_portal.hpp"
#include "tolvane/common/collection/tol_collection.hpp"
#include "tolvane/common/random_id.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/common/strings.hpp"
#include "tolvane/common/ui/imgui_utils.hpp"
#include "tolvane/common/ui/knob_texts.hpp"

namespace tolvane::test {
namespace {

namespace fs = std::filesystem;
using portal_shot::PortalWindow;
using tolvane_plugins::PortalBounds;

const fs::path kOutput = fs::path(TOLVANE_BINARY_DIR) / "test_output" / "gui_portal";

// The table of the current ImGui context whose first column is named `column0` (the portal's
// inner tables and the candidate window's have names of their own), drawn in the last frame.
ImGuiTable* table_with_first_column(const char* column0) {
  ImGuiContext& g = *GImGui;
  for (int i = 0; i < g.Tables.GetMapSize(); ++i) {
    ImGuiTable* table = g.Tables.TryGetMapData(i);
    if (table == nullptr || table->LastFrameActive != g.FrameCount || table->ColumnsCount < 1) {
      continue;
    }
    const char* name = ImGui::TableGetColumnName(table, 0);
    if (name != nullptr && std::string(name) == column0) return table;
  }
  return nullptr;
}

// The centre of the check box or radio button in column `column` of the first row of `table`.
ImVec2 first_row_item(const ImGuiTable& table, int column) {
  const float frame = ImGui::GetFrameHeight();
  return ImVec2(table.Columns[column].WorkMinX + frame * 0.5f,
                table.OuterRect.Min.y + ImGui::GetStyle().CellPadding.y + frame * 0.5f);
}

class StagedPortalWindow : public tolvane_test::TempShare {
 protected:
  void SetUp() override {
    ensure_explorer_loggers();
    TempShare::SetUp();
    testing::use_disk_audio(audio_dir_);
    config_ = tolvane_test::settings_without_backends(false);
    const auto staged = testing::copy_staged_collection(root_ / "data" / "public");
    backend_ = std::make_unique<testing::RealLocalBackend>(root_ / "data", false);
    ASSERT_EQ(backend_->query(), BackendStatus::FINISHED);
    backend_->load(staged.id);
    collection_ = backend_->client->get_collection(staged.id);
    ASSERT_TRUE(collection_);
    tones_ = portal_shot::staged_tone_freqs(*collection_);
    window_ = std::make_unique<PortalWindow>(1200, 800);
    window_->mouse.active = true;
    window_->mouse.pos = ImVec2(2.0f, 2.0f);  // the window's corner, clear of every item
  }
  void TearDown() override {
    window_.reset();  // the portal and its textures, then the window
    collection_.reset();
    backend_.reset();
    config_.reset();
    TempShare::TearDown();
  }

  SpectralPortal& portal() { return window_->portal(); }
  const cv::Rect& spec() const { return window_->panels().spec; }

  // A frame kept as `name`.png.
  cv::Mat shot(const std::string& name) {
    cv::Mat image;
    window_->frame(&image);
    fs::create_directories(kOutput);
    EXPECT_TRUE(cv::imwrite((kOutput / (name + ".png")).string(), image));
    return image;
  }

  // The mouse at `p` with the left (or right) button as given, for one frame.
  void mouse_frame(ImVec2 p, bool left, bool right = false, cv::Mat* image = nullptr) {
    window_->mouse.pos = p;
    window_->mouse.left = left;
    window_->mouse.right = right;
    window_->frame(image);
  }

  // A left-button click at `p`.
  void click(ImVec2 p) {
    mouse_frame(p, false);
    mouse_frame(p, true);
    mouse_frame(p, false);
  }

  // A left-button drag from `a` to `b`: the press, two moves, the release. `mid` receives the
  // frame with the button still down at `b`.
  void drag(ImVec2 a, ImVec2 b, cv::Mat* mid = nullptr) {
    mouse_frame(a, false);
    mouse_frame(a, true);
    mouse_frame(ImVec2((a.x + b.x) / 2, (a.y + b.y) / 2), true);
    mouse_frame(b, true, false, mid);
    mouse_frame(b, false);
  }

  // The tones' lines in the spectrogram of `image` (columns with time vertical, rows with time
  // horizontal), each checked against the place its frequency has in the shown bounds; the
  // lines in the order of the tones.
  std::vector<double> tone_lines(const cv::Mat& image, const std::string& step) {
    const auto area = portal().display_area();
    const PortalBounds shown = area->bounds;
    const int direction = area->time_direction;
    const cv::Rect r = spec();
    EXPECT_FALSE(r.empty()) << step;
    if (r.empty()) return {};
    EXPECT_EQ(r.size(), area->power.size()) << step << ": the picture at the panel's size";
    const std::vector<double> lines = portal_shot::bright_lines(image(r), (direction & 1) == 0);
    EXPECT_EQ(lines.size(), tones_.size()) << step << ": " << ::testing::PrintToString(lines);
    std::vector<double> found;
    for (const double f : tones_) {
      const double expected = portal_shot::freq_position(f, shown, direction, r.size());
      double best = -1e9;
      for (const double x : lines) {
        if (std::abs(x - expected) < std::abs(best - expected)) best = x;
      }
      EXPECT_NEAR(best, expected, 3.0) << step << ": tone at " << f << " Hz";
      found.push_back(best);
    }
    return found;
  }

  // White label pixels along the spectrogram's left and bottom edges, away from the tones'
  // lines (`lines`, as tone_lines found them), whose brightest colour is near white too.
  void expect_axis_labels(const cv::Mat& image, const std::vector<double>& lines,
                          const std::string& step) {
    const cv::Rect r = spec();
    const bool columns = (portal().display_area()->time_direction & 1) == 0;
    cv::Mat panel = image(r).clone();
    for (const double line : lines) {
      const int at = static_cast<int>(line);
      const cv::Rect band =
          columns ? cv::Rect(at - 10, 0, 20, panel.rows) : cv::Rect(0, at - 10, panel.cols, 20);
      panel(band & cv::Rect(0, 0, panel.cols, panel.rows)).setTo(cv::Scalar::all(0));
    }
    const int margin = 24;
    const cv::Rect left(0, 0, margin, r.height - margin);
    const cv::Rect bottom(margin, r.height - margin, r.width - margin, margin);
    EXPECT_GT(portal_shot::white_pixels(panel, left), 20) << step << ": left labels";
    EXPECT_GT(portal_shot::white_pixels(panel, bottom), 20) << step << ": bottom labels";
  }

  // Frames until the pictures lie side by side (time horizontal) or one below the other, drawn
  // from a rendering at the new size.
  bool until_layout(bool side_by_side) {
    return window_->frames_until([&] {
      const auto& p = window_->panels();
      if (p.spec.empty() || p.psd.empty()) return false;
      const bool beside = p.psd.y == p.spec.y && p.psd.x > p.spec.x;
      const bool below = p.psd.x == p.spec.x && p.psd.y > p.spec.y;
      const auto area = portal().display_area();
      return area->has_data && area->power.size() == p.spec.size() &&
             (side_by_side ? beside : below) && portal().shows(portal().current_bounds());
    });
  }

  void set_time_direction(int direction) {
    {
      auto lock = Config::edit_lock();
      config_->time_direction = direction;
    }
    portal().reload_config();  // as the configuration window does after a change
  }

  testing::ScratchDir audio_dir_{"audio"};
  std::shared_ptr<ConfigStruct> config_;
  std::unique_ptr<testing::RealLocalBackend> backend_;
  std::shared_ptr<TolCollection> collection_;
  std::vector<double> tones_;
  std::unique_ptr<PortalWindow> window_;
};

TEST_F(StagedPortalWindow, ZoomPanDirectionsAndTagsShowTheTonesWhereTheyLie) {
  window_->open(collection_, backend_->client, PortalBounds());

  // The first plane: the whole collection, the tones where their frequencies lie.
  ASSERT_TRUE(window_->until_shown());
  const cv::Mat first = shot("first_plane");
  const PortalBounds whole = portal().display_area()->bounds;
  const std::vector<double> t0 = tone_lines(first, "first plane");
  expect_axis_labels(first, t0, "first plane");
  ASSERT_EQ(t0.size(), 2u);

  // Zoom in over the middle half of the view: the frame mid-drag shows the selection frame over
  // the unchanged picture; after the release the tones lie twice as far apart.
  const cv::Rect s = spec();
  const ImVec2 a(s.x + std::round(s.width * 0.25f), s.y + std::round(s.height * 0.25f));
  const ImVec2 b(s.x + std::round(s.width * 0.75f), s.y + std::round(s.height * 0.75f));
  cv::Mat mid;
  drag(a, b, &mid);
  cv::imwrite((kOutput / "zoom_drag.png").string(), mid);
  {
    // The selection's top edge is drawn over the picture; its middle is untouched.
    const int y = static_cast<int>(a.y);
    int changed = 0, along = 0;
    for (int x = static_cast<int>(a.x) + 4; x < static_cast<int>(b.x) - 4; ++x, ++along) {
      changed += cv::norm(mid.at<cv::Vec4b>(y, x), first.at<cv::Vec4b>(y, x), cv::NORM_INF) > 30;
    }
    EXPECT_GT(changed, along * 8 / 10) << "the selection frame mid-drag";
    const cv::Rect inner(static_cast<int>(a.x) + 10, static_cast<int>(a.y) + 10,
                         static_cast<int>(b.x - a.x) - 20, static_cast<int>(b.y - a.y) - 20);
    EXPECT_EQ(cv::norm(mid(inner), first(inner), cv::NORM_INF), 0.0) << "no preview mid-drag";
  }
  ASSERT_TRUE(window_->until_shown());
  const cv::Mat zoomed = shot("zoom_in");
  const PortalBounds z = portal().display_area()->bounds;
  const double ratio = (whole.freq_max - whole.freq_min) / (z.freq_max - z.freq_min);
  EXPECT_NEAR(ratio, 2.0, 0.02);
  const std::vector<double> t1 = tone_lines(zoomed, "zoom in");
  expect_axis_labels(zoomed, t1, "zoom in");
  ASSERT_EQ(t1.size(), 2u);
  EXPECT_NEAR(t1[1] - t1[0], 2.0 * (t0[1] - t0[0]), 2.0 + std::abs(ratio - 2.0) * (t0[1] - t0[0]));

  // Pan: the picture follows the mouse, so both tones move right by the dragged distance.
  portal().renderer().set_active_tool("com.tolvane.pan");
  const float distance = 120.0f;
  const ImVec2 c(s.x + s.width * 0.5f, s.y + s.height * 0.5f);
  drag(c, ImVec2(c.x + distance, c.y));
  ASSERT_TRUE(window_->until_shown());
  const cv::Mat panned = shot("pan");
  const std::vector<double> t2 = tone_lines(panned, "pan");
  ASSERT_EQ(t2.size(), 2u);
  EXPECT_NEAR(t2[0] - t1[0], distance, 2.0);
  EXPECT_NEAR(t2[1] - t1[1], distance, 2.0);

  // Time horizontal: the power spectrum beside the spectrogram, the tones as rows; and back.
  set_time_direction(1);
  ASSERT_TRUE(until_layout(true));
  const cv::Mat horizontal = shot("direction_1");
  const std::vector<double> rows = tone_lines(horizontal, "direction 1");
  EXPECT_EQ(rows.size(), 2u);
  expect_axis_labels(horizontal, rows, "direction 1");
  set_time_direction(0);
  ASSERT_TRUE(until_layout(false));
  const cv::Mat vertical = shot("direction_0");
  const std::vector<double> columns = tone_lines(vertical, "direction 0");
  EXPECT_EQ(columns.size(), 2u);
  expect_axis_labels(vertical, columns, "direction 0");

  // The tag box layer's popup: a right click on its check box (the third layer: second row, first
  // column of "##plot-layers") opens it with the layer's settings.
  const ImGuiTable* layers = table_with_first_column("##plot-layers-col-0");
  ASSERT_NE(layers, nullptr);
  ASSERT_EQ(layers->CurrentRow, 1) << "axes and candidate tags, then tag boxes";
  const ImVec2 box(layers->Columns[0].WorkMinX + ImGui::GetFrameHeight() * 0.5f,
                   (layers->RowPosY1 + layers->RowPosY2) * 0.5f);
  mouse_frame(box, false);
  mouse_frame(box, false, true);
  mouse_frame(box, false, false);
  shot("layer_popup");
  {
    ImGuiContext& g = *GImGui;
    ASSERT_EQ(g.OpenPopupStack.Size, 1);
    const ImGuiWindow* popup = g.OpenPopupStack[0].Window;
    ASSERT_NE(popup, nullptr);
    // The label, the colours of every primary label and the line width: many rows, where the
    // other layers' popups are empty.
    EXPECT_GT(popup->ContentSize.y, 4.0f * ImGui::GetFrameHeight());
  }
  // A click on the picture closes it (and starts nothing: the popup had the focus).
  mouse_frame(c, true);
  mouse_frame(c, false);
  mouse_frame(c, false);
  EXPECT_EQ(GImGui->OpenPopupStack.Size, 0);
  EXPECT_TRUE(portal().shows(portal().current_bounds()));

  // A manual tag around the first tone opens "Candidate Tags" with one row, at a size that shows
  // the list: the header and the row inside the window, the row's cells drawn.
  portal().renderer().set_active_tool("com.tolvane.manual_tag");
  const float x = static_cast<float>(spec().x + t2[0]);
  drag(ImVec2(x - 20, s.y + s.height * 0.3f), ImVec2(x + 20, s.y + s.height * 0.6f));
  window_->frame();
  window_->frame();
  const cv::Mat tags_shot = shot("candidate_tags");
  EXPECT_EQ(portal().renderer().candidate_tag_queue().candidates.size(), 1u);
  const ImGuiWindow* candidates = ImGui::FindWindowByName("Candidate Tags");
  ASSERT_NE(candidates, nullptr);
  EXPECT_TRUE(candidates->WasActive);
  const ImGuiTable* table = table_with_first_column("Index");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->CurrentRow, 1) << "the header row, then one candidate";
  const float row_bottom = table->RowPosY2;
  EXPECT_LE(row_bottom, candidates->InnerClipRect.Max.y) << "the candidate's row is visible";
  EXPECT_GE(table->OuterRect.GetWidth(), 30.0f * ImGui::GetFontSize()) << "the list's width";
  {
    // The row (below the header) holds the description editor's frame and the label combo:
    // many pixels other than the window's background.
    const cv::Rect row(static_cast<int>(table->OuterRect.Min.x), static_cast<int>(table->RowPosY1),
                       static_cast<int>(table->OuterRect.GetWidth()),
                       static_cast<int>(row_bottom - table->RowPosY1));
    ASSERT_GT(row.area(), 0);
    const cv::Vec4b background =
        tags_shot.at<cv::Vec4b>(static_cast<int>(candidates->InnerClipRect.Max.y) - 2, row.x + 2);
    int drawn = 0;
    for (int y = row.y; y < row.y + row.height; ++y) {
      for (int xx = row.x; xx < row.x + row.width; ++xx) {
        drawn += cv::norm(tags_shot.at<cv::Vec4b>(y, xx), background, cv::NORM_INF) > 20;
      }
    }
    EXPECT_GT(drawn, row.area() / 10) << "the candidate's row drawn";
  }

  // Natural Audio on the tag opens "Processing Raw Data" at a size that shows the audio sink's
  // player, sliders and plots.
  demodulation_method_index() = 0;
  ASSERT_STREQ(portal().renderer().iq_handler()->get_proc_id(0),
               "com.tolvane.iq_proc.natural_audio");
  portal().renderer().press_window_button(OverlayRenderer::WindowButton::start);
  const auto popup_pictures = [&] {
    std::vector<cv::Rect> inside;
    const ImGuiWindow* popup = ImGui::FindWindowByName("Processing Raw Data");
    if (popup == nullptr || !popup->WasActive) return inside;
    const cv::Rect area(static_cast<int>(popup->Pos.x), static_cast<int>(popup->Pos.y),
                        static_cast<int>(popup->Size.x), static_cast<int>(popup->Size.y));
    for (const cv::Rect& r : portal_shot::picture_rects(ImGui::GetDrawData())) {
      if ((r & area) == r && r.width >= 100 && r.height >= 50) inside.push_back(r);
    }
    return inside;
  };
  const bool plots = window_->frames_until([&] { return popup_pictures().size() == 2; });
  const cv::Mat processing = shot("processing_popup");
  ASSERT_TRUE(plots) << "the sink's two plots inside the popup";
  const ImGuiWindow* popup = ImGui::FindWindowByName("Processing Raw Data");
  ASSERT_NE(popup, nullptr);
  const WindowSizes wanted =
      processing_popup_sizes(ImGui::GetMainViewport()->WorkSize, ImGui::GetFontSize());
  EXPECT_GE(popup->Size.x, wanted.min.x);
  EXPECT_GE(popup->Size.y, wanted.min.y);
  for (const cv::Rect& r : popup_pictures()) {
    cv::Mat grey;
    cv::cvtColor(processing(r), grey, cv::COLOR_BGRA2GRAY);
    double lo = 0, hi = 0;
    cv::minMaxLoc(grey, &lo, &hi);
    EXPECT_GT(hi - lo, 60.0) << "a plot drawn at " << r;
  }
  window_->mouse.pos = ImVec2(2.0f, 2.0f);

  // Closing the portal deletes its two textures in the window's context.
  const std::vector<unsigned int> textures = window_->last_textures();
  ASSERT_EQ(textures.size(), 2u);
  for (const unsigned int t : textures) EXPECT_EQ(glIsTexture(t), GL_TRUE);
  window_->close();
  for (const unsigned int t : textures) EXPECT_EQ(glIsTexture(t), GL_FALSE) << t;
}

// A view of which no tile can be read (the power data files cut short) is drawn without a tile,
// and the portal says so over its picture, in amber on a dark box; the readable view shows no
// such text.
TEST_F(StagedPortalWindow, AViewWithNoReadableTileSaysSoOverThePicture) {
  const auto notice_pixels = [&](const cv::Mat& image) {
    cv::Mat amber;
    cv::inRange(image(spec()), cv::Scalar(0, 150, 220, 0), cv::Scalar(60, 220, 255, 255), amber);
    return cv::countNonZero(amber);
  };
  window_->open(collection_, backend_->client, PortalBounds());
  ASSERT_TRUE(window_->until_shown());
  const int readable = notice_pixels(shot("readable_view"));
  EXPECT_GT(portal().display_area()->tiles_placed, 0);
  window_->close();

  for (const auto& entry : fs::directory_iterator(root_ / "data" / "public")) {
    if (entry.path().extension() == ".tds") fs::resize_file(entry.path(), 16);
  }
  window_->open(collection_, backend_->client, PortalBounds());
  ASSERT_TRUE(window_->until_shown());
  const cv::Mat image = shot("unreadable_view");
  const auto area = portal().display_area();
  EXPECT_EQ(area->tiles_placed, 0);
  EXPECT_GT(area->tiles_lost, 0);
  EXPECT_EQ(cv::countNonZero(area->mask), 0);
  EXPECT_GT(notice_pixels(image), readable + 100) << readable;
}

// What the next frame draws from the start of the portal's drawing to the end of the first popup
// drawn (the processing popup): Dear ImGui's log, which hands its text to the clipboard when that
// popup ends, caught here instead of the X server's clipboard.
std::string popup_frame_text(PortalWindow& window) {
  static std::string captured;
  captured.clear();
  ImGuiIO& io = ImGui::GetIO();
  const auto set_clipboard = io.SetClipboardTextFn;
  io.SetClipboardTextFn = [](void*, const char* text) { captured = text != nullptr ? text : ""; };
  window.before_draw = [] { ImGui::LogToClipboard(); };
  window.after_draw = [] {
    if (GImGui->LogEnabled) ImGui::LogFinish();
  };
  window.frame();
  window.before_draw = nullptr;
  window.after_draw = nullptr;
  io.SetClipboardTextFn = set_clipboard;
  return captured;
}

// The processing popup as a user meets it, clicking Start in "Candidate Tags" on a 16.4 ms region:
// it opens beside the Start button, never over it, and has one way to close; a file export
// started again with nothing changed writes a new recording each time, and "Complete" names files
// that exist; Natural Audio on a machine without a sound card (SDL's dummy driver) says so and
// still draws the picture and its power figures, its knobs reading as the portal's.
TEST_F(StagedPortalWindow, ProcessingPopupRepeatsExportsAndSaysWhenNothingCanBeHeard) {
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);  // before the portal's audio sink opens its device
  window_->open(collection_, backend_->client, PortalBounds());
  ASSERT_TRUE(window_->until_shown());
  OverlayRenderer& renderer = portal().renderer();
  IQProcHandler& handler = *renderer.iq_handler();
  const PortalBounds view = portal().current_bounds();
  const double t = (view.time_min + view.time_max) / 2;
  const PortalBounds region(t, t + 0.0164, tones_[0] - 20000.0, tones_[0] + 20000.0, view.power_min,
                            view.power_max);
  renderer.send_candidate_tag(region, view, portal().time_direction(), cv::Mat(), 1, 1);
  window_->frame();
  window_->frame();

  const testing::ScratchDir exports("exports");
  auto* file_sink = dynamic_cast<FileSink*>(handler.sink_of_type(kSinkTypeFile));
  ASSERT_NE(file_sink, nullptr);
  FileSinkOptions options = file_sink->options();
  options.output_dir = exports.path().string();
  ASSERT_EQ(file_sink->set_options(options), "");

  const auto click = [&](ImVec2 p) {
    mouse_frame(p, false);
    mouse_frame(p, true);
    mouse_frame(p, false);
  };
  const auto click_start = [&] {
    const cv::Rect2f s = renderer.start_button_rect();
    ASSERT_GT(s.area(), 0.0f);
    click(ImVec2(s.x + s.width / 2, s.y + s.height / 2));
  };
  const auto popup = [] { return ImGui::FindWindowByName("Processing Raw Data"); };
  const auto popup_rect = [&] {
    const ImGuiWindow* w = popup();
    return cv::Rect2f(w->Pos.x, w->Pos.y, w->Size.x, w->Size.y);
  };
  const auto run_ended = [&](uint64_t runs) {
    return window_->frames_until([&] {
      const auto p = handler.progress();
      return p.runs_ended >= runs && p.state != IQProcHandler::kRunning;
    });
  };

  // No-op to File, twice with nothing changed (the first recording deleted meanwhile).
  demodulation_method_index() = 1;
  std::vector<std::string> stems;
  for (uint64_t run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    click_start();
    ASSERT_TRUE(run_ended(run));
    window_->frame();
    const std::string text = popup_frame_text(*window_);
    shot("export_" + std::to_string(run));
    ASSERT_NE(popup(), nullptr);
    EXPECT_EQ((popup_rect() & renderer.start_button_rect()).area(), 0.0f)
        << "the popup over the Start button";
    const std::string stem = file_sink->options().output_stem;
    EXPECT_NE(text.find("Complete"), std::string::npos) << text;
    EXPECT_NE(text.find("File name: " + stem), std::string::npos) << text;
    EXPECT_TRUE(fs::exists(exports.path() / (stem + ".sigmf-data"))) << stem;
    stems.push_back(stem);
    // One way to close: the "Close" button at the popup's bottom left, clicked.
    EXPECT_EQ(text.find("OK"), std::string::npos) << text;
    const ImGuiStyle& style = ImGui::GetStyle();
    const cv::Rect2f r = popup_rect();
    click(ImVec2(r.x + style.WindowPadding.x + 4.0f,
                 r.y + r.height - style.WindowPadding.y - ImGui::GetFrameHeight() / 2));
    EXPECT_EQ(GImGui->OpenPopupStack.Size, 0) << "Close closes the popup";
    if (run == 1) fs::remove(exports.path() / (stem + ".sigmf-data"));
  }
  EXPECT_NE(stems[0], stems[1]);
  EXPECT_EQ(handler.progress().runs_started, 2u);

  // Natural Audio without a sound device: said, and the picture and figures drawn all the same.
  demodulation_method_index() = 0;
  click_start();
  ASSERT_TRUE(run_ended(3));
  auto* audio = dynamic_cast<AudioSink*>(handler.sink_of_type(kSinkTypeAudio));
  ASSERT_NE(audio, nullptr);
  ASSERT_TRUE(window_->frames_until([&] {
    std::lock_guard lock(audio->vis_mutex);
    return audio->display->has_data;
  }));
  window_->frame();
  const std::string text = popup_frame_text(*window_);
  const cv::Mat image = shot("audio_without_device");
  EXPECT_EQ((popup_rect() & renderer.start_button_rect()).area(), 0.0f);
  EXPECT_NE(text.find(AudioSink::kNoSoundDeviceText), std::string::npos) << text;
  PortalBounds shown;
  {
    std::lock_guard lock(audio->vis_mutex);
    shown = audio->display->bounds;
  }
  EXPECT_LT(shown.power_min, shown.power_max);
  const auto strings = make_english_strings();
  const KnobTexts knobs = knob_texts(shown.time_max - shown.time_min,
                                     (shown.time_min + shown.time_max) * 0.5, *strings);
  EXPECT_NE(knobs.duration.find(" ms"), std::string::npos) << knobs.duration;
  EXPECT_NE(text.find(knobs.duration), std::string::npos) << text;
  EXPECT_NE(text.find(knobs.centre_time), std::string::npos) << text;
  EXPECT_EQ(text.find("-0.00"), std::string::npos) << text;
  // The spectrogram inside the popup is drawn (not the empty picture).
  const cv::Rect spec(audio->spec_screen_rect);
  ASSERT_GT(spec.area(), 0);
  cv::Mat grey;
  cv::cvtColor(image(spec & cv::Rect(0, 0, image.cols, image.rows)), grey, cv::COLOR_BGRA2GRAY);
  double lo = 0, hi = 0;
  cv::minMaxLoc(grey, &lo, &hi);
  EXPECT_GT(hi - lo, 60.0);
}

// The first click on the controls after a zoom drag in the spectrogram acts. A drag that ended over
// a stored tag's box opened the tag's popup, which took the next click anywhere to close itself:
// the Axes box ignored it. A click on the box still opens the popup.
TEST_F(StagedPortalWindow, TheFirstClickAfterASpectrogramDragActs) {
  const auto& m = *collection_->metadata;
  auto tag = std::make_shared<Tag>(generate_uuid(), "disk", m.basename, m.bounds, 0, 0, "tester",
                                   "Two tones", current_time_ms());
  tag->view_bounds = m.bounds;
  tag->thumbnail = cv::Mat(32, 32, CV_8UC4, cv::Scalar(0, 200, 255, 255));
  ASSERT_TRUE(backend_->client->save_tag(tag));
  window_->open(collection_, backend_->client, PortalBounds());
  ASSERT_TRUE(window_->until_shown());
  const cv::Rect s = spec();
  const ImVec2 a(s.x + s.width * 0.25f, s.y + s.height * 0.25f);
  const ImVec2 b(s.x + s.width * 0.75f, s.y + s.height * 0.75f);
  drag(a, b);
  ASSERT_TRUE(window_->until_shown());
  EXPECT_EQ(GImGui->OpenPopupStack.Size, 0) << "a popup opened by the drag";

  const ImGuiTable* layers = table_with_first_column("##plot-layers-col-0");
  ASSERT_NE(layers, nullptr);
  const ImVec2 axes = first_row_item(*layers, 0);
  OverlayRenderer& renderer = portal().renderer();
  ASSERT_TRUE(renderer.is_layer_visible("com.tolvane.axes"));
  click(axes);
  EXPECT_FALSE(renderer.is_layer_visible("com.tolvane.axes")) << "the first click after the drag";
  click(axes);
  EXPECT_TRUE(renderer.is_layer_visible("com.tolvane.axes"));

  const ImVec2 c(s.x + s.width * 0.5f, s.y + s.height * 0.5f);
  click(c);
  window_->frame();
  const auto* boxes =
      dynamic_cast<TagBboxLayer*>(renderer.get_overlays().at("com.tolvane.tag_bbox").get());
  ASSERT_NE(boxes, nullptr);
  ASSERT_NE(boxes->selected_tag(), nullptr) << "a click on the tag's box";
  EXPECT_EQ(GImGui->OpenPopupStack.Size, 1);
}

// The axis labels at both window sizes: each inside its panel, none over another, as the layer
// places them, and drawn there on the screenshot (build/test_output/gui_portal/labels_*.png).
TEST_F(StagedPortalWindow, AxisLabelsFitTheirPanelsAtBothWindowSizes) {
  const auto config = Config::config_struct();
  const auto dims = std::make_shared<TickDimens>(
      (fs::path(config->share_path) / config->font).string(), cv::Scalar(255, 255, 255, 255),
      static_cast<int>(std::trunc(config->font_size)), 10, 2, 5, 1, 5, -1, 8);
  for (const cv::Size size : {cv::Size(1200, 800), cv::Size(1920, 1080)}) {
    window_.reset();
    window_ = std::make_unique<PortalWindow>(size.width, size.height);
    window_->mouse.active = true;
    window_->mouse.pos = ImVec2(2.0f, 2.0f);
    window_->open(collection_, backend_->client, PortalBounds());
    ASSERT_TRUE(window_->until_shown());
    const std::string name = fmt::format("labels_{}x{}", size.width, size.height);
    const cv::Mat image = shot(name);
    const auto area = portal().display_area();
    const auto& panels = window_->panels();
    for (const bool spectrogram : {true, false}) {
      const cv::Rect panel = spectrogram ? panels.spec : panels.psd;
      ASSERT_FALSE(panel.empty()) << name;
      const auto labels =
          spectrogram ? spec_axes_labels(area->time_direction, area->bounds, panel.size(), dims)
                      : psd_axes_labels(area->time_direction, area->bounds, panel.size(), dims);
      const std::string at = name + (spectrogram ? " spectrogram" : " spectrum");
      EXPECT_GE(labels.size(), 4u) << at;
      for (size_t i = 0; i < labels.size(); ++i) {
        const cv::Rect box = labels[i].box;
        EXPECT_EQ(box & cv::Rect(cv::Point(0, 0), panel.size()), box)
            << at << ": " << labels[i].text;
        for (size_t j = i + 1; j < labels.size(); ++j) {
          EXPECT_TRUE((box & labels[j].box).empty())
              << at << ": " << labels[i].text << " over " << labels[j].text;
        }
        EXPECT_GT(portal_shot::white_pixels(image, box + panel.tl()), 0)
            << at << ": " << labels[i].text << " not drawn where placed";
      }
    }
  }
}

// The tools' radio buttons stand out from the window in both colour modes: the light style fills
// them in white on a near-white window.
TEST_F(StagedPortalWindow, ToolRadioButtonsAreVisibleInBothColourModes) {
  window_->open(collection_, backend_->client, PortalBounds());
  ASSERT_TRUE(window_->until_shown());
  for (const bool dark : {false, true}) {
    imgui_utils::apply_style(dark, false);
    window_->frame();
    const cv::Mat image = shot(dark ? "tools_dark" : "tools_light");
    const ImGuiTable* tools = table_with_first_column("##mouse-col-0");
    ASSERT_NE(tools, nullptr);
    cv::Mat grey;
    cv::cvtColor(image, grey, cv::COLOR_BGRA2GRAY);
    const float radius = (ImGui::GetFrameHeight() - 1.0f) * 0.5f;
    for (const int column : {0, 1}) {  // manual tag and pan: both unchecked
      const ImVec2 c = first_row_item(*tools, column);
      const float cx = std::round(c.x), cy = std::round(c.y);
      // The circle's rim against the window just outside it (its left half, clear of the glyph
      // right of it): the rim's pixel farthest from the window's mean.
      std::vector<int> rim;
      double around = 0;
      int arounds = 0;
      for (int y = static_cast<int>(cy - radius - 5); y <= static_cast<int>(cy + radius + 5); ++y) {
        for (int x = static_cast<int>(cx - radius - 5); x <= static_cast<int>(cx); ++x) {
          const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
          if (d > radius - 1.0 && d <= radius + 1.0) {
            rim.push_back(grey.at<uint8_t>(y, x));
          } else if (d > radius + 2.5 && d <= radius + 4.5) {
            around += grey.at<uint8_t>(y, x);
            ++arounds;
          }
        }
      }
      ASSERT_FALSE(rim.empty());
      ASSERT_GT(arounds, 0);
      double contrast = 0;
      for (const int v : rim) contrast = std::max(contrast, std::abs(v - around / arounds));
      EXPECT_GT(contrast, 30.0) << (dark ? "dark" : "light") << " mode, radio button " << column;
    }
  }
}

}  // namespace
}  // namespace tolvane::test

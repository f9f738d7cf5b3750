// The object view's file plot: the colour of a recording's box and the recording a Ctrl+Click
// lands on, then the plot drawn headless on a catalogue.
#include "tolvane/server/tol_central_plot.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/settings/config_test_support.hpp"
#include "common/ui/headless_imgui.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/common/ui/imgui_plot_context.hpp"
#include "tolvane/common/ui/plot_math.hpp"
#include "tolvane/server/tol_central.hpp"

using namespace tolvane;

namespace {

std::shared_ptr<OpenDataArchiveFile> recording(uint64_t index, double centre_mhz, double start_s,
                                               const std::string& object = "M31") {
  auto r = std::make_shared<OpenDataArchiveFile>();
  r->index = index;
  r->object = object;
  r->center_frequency = centre_mhz;
  r->bandwidth = 100.0;
  r->start_utc = start_s;
  r->duration = 300.0;
  r->update_bounds();
  return r;
}

}  // namespace

TEST(FilePlot, FillPrecedenceSelectedPreviousDownloadedUnselectedNotAllowed) {
  struct Case {
    bool next, previous, downloaded, neighbour;
    FileFill expected;
  };
  const Case cases[] = {
      {true, true, true, true, FileFill::SELECTED},
      {true, false, false, false, FileFill::SELECTED},
      {false, true, true, true, FileFill::PREVIOUS_JOB},
      {false, true, false, false, FileFill::PREVIOUS_JOB},
      {false, false, true, true, FileFill::DOWNLOADED},
      {false, false, false, true, FileFill::UNSELECTED},
      {false, false, false, false, FileFill::NOT_ALLOWED},
  };
  for (const Case& k : cases) {
    OpenDataArchiveFile f;
    f.in_next_collection = k.next;
    f.in_previous_job = k.previous;
    f.downloaded = k.downloaded;
    f.is_neighbor = k.neighbour;
    EXPECT_EQ(file_fill(f), k.expected) << k.next << k.previous << k.downloaded << k.neighbour;
  }
}

TEST(FilePlot, HitTestTakesTheFirstRecordingInSetOrderBoundsIncluded) {
  // Boxes 1100-1200 MHz x 1000-1300 s (index 7) and 1150-1250 MHz x 1200-1500 s (index 3): set
  // order is by frequency first, so index 7 comes first although its index is higher.
  ODAFileSet files;
  const auto low = recording(7, 1150.0, 1000.0);
  const auto high = recording(3, 1200.0, 1200.0);
  files.insert(high);
  files.insert(low);
  struct Case {
    double mhz, s;
    std::shared_ptr<OpenDataArchiveFile> expected;
  };
  const Case cases[] = {
      {1175.0, 1250.0, low},   // in both
      {1100.0, 1000.0, low},   // a corner
      {1200.0, 1300.0, low},   // the opposite corner, in both
      {1240.0, 1250.0, high},  // only the second
      {1250.0, 1500.0, high},  // its far corner
      {1240.0, 1100.0, nullptr}, {1099.999, 1100.0, nullptr}, {1175.0, 1500.001, nullptr},
  };
  for (const Case& k : cases)
    EXPECT_EQ(file_at(files, k.mhz, k.s), k.expected) << k.mhz << " MHz, " << k.s << " s";
  EXPECT_EQ(file_at(ODAFileSet{}, 1175.0, 1250.0), nullptr);
}

// --- The panel, drawn headless on a catalogue ---

namespace {

// One catalogue with the selected object "M31": A (1100-1200 MHz x 1000-1300 s) and B
// (1150-1250 MHz x 1200-1500 s) overlap; C (1400-1500 MHz x 5000-5300 s) lies apart. A frame
// draws the plot 400 pixels high.
class FilePlotPanel : public tolvane_test::TempShare {
 protected:
  void SetUp() override {
    TempShare::SetUp();
    Config::create_instance();
    create_plot_context();
    central_ = std::make_unique<TolCentral>(nullptr);
    object_ = std::make_shared<ODAObject>();
    object_->name = "M31";
    object_->files = std::make_shared<ODAFileSet>();
    for (const auto& r : {a_, b_, c_}) object_->files->insert(r);
    central_->select_object_locked(object_);
  }
  void TearDown() override {
    central_.reset();
    destroy_plot_context();
    TempShare::TearDown();
  }

  void frame() {
    imgui_.begin(900.0f);
    central_->show_file_plot(400.0f);
    imgui_.end();
  }

  // Ctrl+Click at a point of the plot (MHz, s): the mouse moves there, presses and releases.
  void ctrl_click(double mhz, double s) {
    const PlotState& p = current_plot_context()->plots.begin()->second;
    const float x = static_cast<float>(p.area_min[0] + (mhz - p.x.range.min) / p.x.range.size() *
                                                           (p.area_max[0] - p.area_min[0]));
    const float y = static_cast<float>(  // time grows downwards
        p.area_min[1] + (s - p.y.range.min) / p.y.range.size() * (p.area_max[1] - p.area_min[1]));
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(x, y);
    io.KeyCtrl = true;
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
    io.KeyCtrl = false;
  }

  std::vector<uint64_t> next_indexes() {
    std::vector<uint64_t> out;
    for (const auto& r : central_->next_collection) out.push_back(r->index);
    return out;
  }

  HeadlessImGui imgui_;
  std::unique_ptr<TolCentral> central_;
  std::shared_ptr<ODAObject> object_;
  std::shared_ptr<OpenDataArchiveFile> a_ = recording(7, 1150.0, 1000.0);
  std::shared_ptr<OpenDataArchiveFile> b_ = recording(3, 1200.0, 1200.0);
  std::shared_ptr<OpenDataArchiveFile> c_ = recording(9, 1450.0, 5000.0);
};

}  // namespace

TEST_F(FilePlotPanel, SelectionFitsTheAxesOnceAndResetsTheFlags) {
  ASSERT_EQ(central_->plot_axis_flags, 2048);
  frame();
  EXPECT_EQ(central_->plot_axis_flags, 0);
  const PlotState& p = current_plot_context()->plots.begin()->second;
  EXPECT_LT(p.x.range.min, 1100.0);
  EXPECT_GT(p.x.range.max, 1500.0);
  EXPECT_LT(p.y.range.min, 1000.0);
  EXPECT_GT(p.y.range.max, 5300.0);
  // Later frames keep the user's view (no fit while the flags stay 0).
  const plot::Range x = p.x.range;
  object_->files->insert(recording(11, 1900.0, 9000.0));
  frame();
  EXPECT_EQ(p.x.range, x);
}

TEST_F(FilePlotPanel, CtrlClickAddsAndRemovesTheFirstFileInSetOrderAndAGreyBoxChangesNothing) {
  frame();
  ctrl_click(1175.0, 1250.0);  // A and B overlap: A comes first (lower frequency)
  EXPECT_EQ(next_indexes(), std::vector<uint64_t>{7});
  ASSERT_FALSE(c_->is_neighbor);  // far from A in frequency and time: grey

  ctrl_click(1450.0, 5150.0);  // C: nothing changes
  EXPECT_EQ(next_indexes(), std::vector<uint64_t>{7});
  EXPECT_FALSE(c_->in_next_collection);
  EXPECT_EQ(central_->plot_pending_switch, nullptr);

  ctrl_click(1175.0, 1250.0);  // A again: removed
  EXPECT_TRUE(next_indexes().empty());
  EXPECT_FALSE(a_->in_next_collection);

  ctrl_click(1300.0, 1250.0);  // nowhere: nothing
  EXPECT_TRUE(next_indexes().empty());
}

TEST_F(FilePlotPanel, CtrlClickOnAnotherObjectsFileAsksToSwitch) {
  auto other = recording(1, 1150.0, 1000.0, "M33");
  other->update_bounds();
  ASSERT_EQ(central_->add_to_next_collection(other), nullptr);
  central_->select_object_locked(object_);  // back to M31: all its files may be added
  frame();
  ctrl_click(1450.0, 5150.0);
  EXPECT_EQ(central_->plot_pending_switch, c_);
  EXPECT_EQ(next_indexes(), std::vector<uint64_t>{1});
  EXPECT_EQ(central_->next_collection_object, "M33");
}

// The overlay renderer over the run's real collection (a copy of the stage_collection fixture's)
// through a real local backend: the assembled view coloured with its axes, a zoom-in drag
// previewed and reported, and the raw-data processing that a collection with IQ data gets.
#include <chrono>
#include <memory>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "client/frontend/staged_views.hpp"
#include "explorer_test_support.hpp"
#include "staged_local_collection.hpp"
#include "support/local_backend.hpp"
#include "support/scratch_dir.hpp"
#include "support/staged_collection.hpp"
#include "tolvane/client/frontend/iq/iq_proc_handler.hpp"
#include "tolvane/client/frontend/overlay_renderer.hpp"
#include "tolvane/client/frontend/overlays/zoom_tools.hpp"
#include "view_tool_test_support.hpp"

namespace tolvane {
namespace {

using tolvane_plugins::PortalBounds;

class StagedOverlayRenderer : public test::StagedLocalCollection {
 protected:
  // The collection's whole view assembled at 480 x 400, with a 480 x 100 power spectrum.
  std::shared_ptr<DisplayArea> assembled_area() {
    TDSAssembler assembler(local_->client, staged_.id, {480, 400},
                           testing::unique_name("renderer"));
    auto area = std::make_shared<DisplayArea>(cv::Size(480, 400), cv::Size(480, 100));
    assembler.extract_when_available(collection_->metadata->bounds, area,
                                     std::chrono::seconds(120));
    area->set_psd_size(cv::Size(480, 100));
    area->colormap = 2;
    area->power_changed = true;
    area->recolour = true;
    return area;
  }
};

TEST_F(StagedOverlayRenderer, ColoursTheViewWithAxesAndPreviewsAZoomInDrag) {
  auto area = assembled_area();
  ASSERT_TRUE(area->has_data);
  OverlayRenderer renderer(local_->client, collection_, nullptr);
  renderer.reload_config();
  renderer.render(area, nullptr, nullptr);
  renderer.render_psd(area, nullptr, nullptr);
  const cv::Mat with_axes = renderer.get_spec_image()->clone();
  const cv::Mat psd_with_axes = renderer.get_psd_image()->clone();
  ASSERT_EQ(with_axes.size(), cv::Size(480, 400));
  ASSERT_EQ(with_axes.type(), CV_8UC4);
  EXPECT_GT(cv::countNonZero(with_axes.reshape(1)), 0);

  renderer.set_layer_visible("com.tolvane.axes", false);
  renderer.render(area, nullptr, nullptr);
  renderer.render_psd(area, nullptr, nullptr);
  const cv::Mat plain = renderer.get_spec_image()->clone();
  EXPECT_GT(cv::norm(with_axes, plain, cv::NORM_INF), 0);  // the axes are drawn over it
  EXPECT_GT(cv::norm(psd_with_axes, *renderer.get_psd_image(), cv::NORM_INF), 0);

  // The zoom-in tool (active from the start) draws its rectangle while dragged and asks for it on
  // release: that frame is previewed and the bounds are reported.
  MouseState mouse;
  test::drag(mouse, ImVec2(100, 80), ImVec2(300, 240), false);
  mouse.set_size(ImVec2(480, 400));
  PortalBounds out;
  renderer.render(area, &mouse, &out);
  EXPECT_EQ(renderer.preview_state(), 0);
  const cv::Mat with_frame = renderer.get_spec_image()->clone();
  EXPECT_GT(cv::norm(with_frame, plain, cv::NORM_INF), 0);
  mouse.set_released(true);
  mouse.set_up_pos(mouse.get_drag_pos());
  renderer.render(area, &mouse, &out);
  EXPECT_EQ(renderer.preview_state(), 0);
  EXPECT_GT(cv::norm(*renderer.get_spec_image(), with_frame, cv::NORM_INF), 0);  // warped
  const PortalBounds expected = selection_to_spec_bounds(mouse, area->time_direction, area->bounds);
  EXPECT_EQ(out, expected);
  EXPECT_NE(out, area->bounds);
}

TEST_F(StagedOverlayRenderer, ACollectionWithIqDataGetsTheProcessingHandler) {
  ASSERT_TRUE(collection_->metadata->enableIQ);
  OverlayRenderer renderer(local_->client, collection_, nullptr);
  ASSERT_NE(renderer.iq_handler(), nullptr);
  EXPECT_EQ(renderer.iq_handler()->get_num_procs(), 2u);
  EXPECT_EQ(renderer.iq_select_error(), "");
  OverlayRenderer without(local_->client, collection_, nullptr, {.iq_processing = false});
  EXPECT_EQ(without.iq_handler(), nullptr);
  EXPECT_NE(without.iq_select_error(), "");
}

}  // namespace
}  // namespace tolvane

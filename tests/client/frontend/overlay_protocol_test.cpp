// The overlay contract: the vtable slots plug-ins are built against, the extra-field protocol,
// the settings-file path and canvas compositing.
#include "tolvane/client/frontend/overlay_protocol.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <type_traits>
#include <vector>

#include "support/scratch_dir.hpp"
#include "support/test_helpers.hpp"
#include "tolvane/client/frontend/overlay_interfaces.hpp"

namespace tolvane {
namespace {

using tolvane_plugins::OverlayIface;

// Under the Itanium C++ ABI a pointer to a virtual member function holds 1 + the byte offset of
// its vtable entry; the adjustment word follows.
template <class MemberPointer>
int slot_of(MemberPointer member) {
  static_assert(sizeof(member) == 2 * sizeof(uintptr_t));
  uintptr_t words[2];
  std::memcpy(words, &member, sizeof words);
  EXPECT_EQ(words[0] % sizeof(void*), 1u) << "not a virtual member";
  return static_cast<int>((words[0] - 1) / sizeof(void*));
}

// Plug-ins call through these slots: a reordered or inserted declaration breaks every library
// built before it. The destructor takes slots 9 and 10 (complete and deleting).
TEST(OverlayIface, SlotOrder) {
  EXPECT_EQ(slot_of(&OverlayIface::get_id), 0);
  EXPECT_EQ(slot_of(&OverlayIface::is_tool), 1);
  EXPECT_EQ(slot_of(&OverlayIface::get_name), 2);
  EXPECT_EQ(slot_of(&OverlayIface::get_description), 3);
  EXPECT_EQ(slot_of(&OverlayIface::has_popup), 4);
  EXPECT_EQ(slot_of(&OverlayIface::get_select_error), 5);
  EXPECT_EQ(slot_of(&OverlayIface::resets_on_knob_change), 6);
  EXPECT_EQ(slot_of(&OverlayIface::get_extra_fields), 7);
  EXPECT_EQ(slot_of(&OverlayIface::set_extra_field), 8);
  EXPECT_EQ(slot_of(&OverlayIface::init), 11);
  EXPECT_EQ(slot_of(&OverlayIface::show_popup), 12);
  EXPECT_EQ(slot_of(&OverlayIface::reload_config), 13);
  EXPECT_EQ(slot_of(&OverlayIface::save_config), 14);
  EXPECT_EQ(slot_of(&OverlayIface::render_spec), 15);
  EXPECT_EQ(slot_of(&OverlayIface::render_psd), 16);

  EXPECT_EQ(slot_of(&CandidateTagSenderIface::send_candidate_tag), 2);

  EXPECT_EQ(slot_of(&AcceptTagHandlerIface::accept), 0);
  EXPECT_EQ(slot_of(&AcceptTagHandlerIface::pop_saved), 1);
  EXPECT_EQ(slot_of(&AcceptTagHandlerIface::pop_failed), 2);
  EXPECT_EQ(slot_of(&AcceptTagHandlerIface::get_num_left), 3);
  EXPECT_EQ(slot_of(&AcceptTagHandlerIface::get_num_saved), 4);
  EXPECT_EQ(slot_of(&AcceptTagHandlerIface::get_num_failed), 5);
  static_assert(!std::has_virtual_destructor_v<AcceptTagHandlerIface>);
  static_assert(!std::is_destructible_v<AcceptTagHandlerIface>, "protected destructor");
}

// Records what the owner hands it.
struct RecordingComponent {
  std::vector<std::string> wanted;
  std::vector<std::pair<std::string, void*>> handed;
  int inits = 0;
  std::vector<std::string> get_extra_fields() { return wanted; }
  void set_extra_field(const std::string& name, void* value) {
    EXPECT_EQ(inits, 0) << "init before the fields";
    handed.emplace_back(name, value);
  }
  void init() { ++inits; }
};

TEST(OverlayProtocol, KnownNamesAreHandedUnknownOnesWarnedThenOneInit) {
  std::string collect_id = "abc";
  int backend = 0, sender = 0, queue = 0;
  const ExtraField known[] = {{"collect_id", &collect_id},
                              {"backend", &backend},
                              {"tag_sender", &sender},
                              {"candidate_tag_queue", &queue}};
  testing::CapturingLogger log;
  RecordingComponent c;
  // "Backend" differs in case only: names are compared exactly.
  c.wanted = {"candidate_tag_queue", "collect_id", "Backend", "backend", "tag_sender"};
  hand_extra_fields(c, known, *log.get());
  ASSERT_EQ(c.handed.size(), 4u);
  EXPECT_EQ(c.handed[0], (std::pair<std::string, void*>{"candidate_tag_queue", &queue}));
  EXPECT_EQ(c.handed[1], (std::pair<std::string, void*>{"collect_id", &collect_id}));
  EXPECT_EQ(c.handed[2], (std::pair<std::string, void*>{"backend", &backend}));
  EXPECT_EQ(c.handed[3], (std::pair<std::string, void*>{"tag_sender", &sender}));
  EXPECT_EQ(c.inits, 1);
  EXPECT_EQ(log.text(), "warning Unknown extra field: Backend\n");
}

TEST(OverlayProtocol, NoNamesGiveOnlyInit) {
  testing::CapturingLogger log;
  RecordingComponent c;
  const ExtraField known[] = {{"collect_id", nullptr}};
  hand_extra_fields(c, known, *log.get());
  EXPECT_TRUE(c.handed.empty());
  EXPECT_EQ(c.inits, 1);
  EXPECT_EQ(log.text(), "");
}

TEST(OverlayProtocol, SettingsPathUnderTheShareWithItsFolderMade) {
  testing::ScratchDir share;
  const auto folder = share.path() / "plugins" / "explorer" / "overlay" / "config";
  EXPECT_EQ(component_settings_path(share.path(), ComponentKind::overlay, "com.tolvane.axes"),
            (folder / "com.tolvane.axes.yaml").string());
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  // The processors' and sinks' folders follow the same rule.
  EXPECT_EQ(component_settings_path(share.path(), ComponentKind::iq_proc, "p"),
            (share.path() / "plugins/explorer/iq_procs/config/p.yaml").string());
  EXPECT_EQ(component_settings_path(share.path(), ComponentKind::iq_sink, "s"),
            (share.path() / "plugins/explorer/iq_sinks/config/s.yaml").string());
  // A file where the folder should be cannot become one.
  testing::ScratchDir blocked;
  testing::write_bytes((blocked.path() / "plugins").string(), {1});
  EXPECT_THROW(component_settings_path(blocked.path(), ComponentKind::overlay, "x"),
               std::filesystem::filesystem_error);
}

TEST(OverlayProtocol, NonZeroCanvasChannelsReplaceThePicture) {
  cv::Mat picture(1, 3, CV_8UC4, cv::Scalar(10, 20, 30, 255));
  cv::Mat canvas(1, 3, CV_8UC4, cv::Scalar(0, 0, 0, 0));
  canvas.at<cv::Vec4b>(0, 0) = {0, 0, 200, 255};
  canvas.at<cv::Vec4b>(0, 2) = {1, 255, 0, 0};
  composite_canvas(canvas, picture);
  EXPECT_EQ(picture.at<cv::Vec4b>(0, 0), cv::Vec4b(10, 20, 200, 255));
  EXPECT_EQ(picture.at<cv::Vec4b>(0, 1), cv::Vec4b(10, 20, 30, 255));
  EXPECT_EQ(picture.at<cv::Vec4b>(0, 2), cv::Vec4b(1, 255, 30, 255));

  cv::Mat small(1, 2, CV_8UC4), three(1, 3, CV_8UC3);
  EXPECT_THROW(composite_canvas(small, picture), std::invalid_argument);
  EXPECT_THROW(composite_canvas(three, picture), std::invalid_argument);

  // The word-wise path against the byte rule, on sparse drawing across block and row ends (odd
  // widths leave a tail shorter than a word) and a view into a wider image.
  cv::RNG rng(3);
  for (const int width : {1, 15, 16, 17, 37}) {
    cv::Mat wide(5, width + 3, CV_8UC4);
    rng.fill(wide, cv::RNG::UNIFORM, 0, 256);
    cv::Mat target = wide.colRange(1, width + 1);
    cv::Mat sparse(5, width, CV_8UC4);
    rng.fill(sparse, cv::RNG::UNIFORM, 0, 256);
    cv::Mat keep(5, width, CV_8UC4);
    rng.fill(keep, cv::RNG::UNIFORM, 0, 4);
    sparse.setTo(0, keep != 0);  // three bytes in four stay zero
    cv::Mat expected = target.clone();
    for (int y = 0; y < 5; ++y) {
      for (int b = 0; b < width * 4; ++b) {
        if (sparse.ptr<uint8_t>(y)[b] != 0) expected.ptr<uint8_t>(y)[b] = sparse.ptr<uint8_t>(y)[b];
      }
    }
    composite_canvas(sparse, target);
    EXPECT_EQ(cv::norm(target, expected, cv::NORM_INF), 0) << width;
  }
}

// lay_canvas lays a canvas as composite_canvas does, leaves it all zero, and says whether every
// alpha it laid was 255: on sparse drawing across block, word and row ends and a view into a wider
// canvas, with and without alpha bytes between 0 and 255.
TEST(OverlayProtocol, LayingACanvasClearsItAndSaysWhetherItsAlphasWereWhole) {
  cv::RNG rng(5);
  for (const int width : {1, 15, 16, 17, 37}) {
    for (const bool partial_alpha : {false, true}) {
      cv::Mat picture(5, width, CV_8UC4);
      rng.fill(picture, cv::RNG::UNIFORM, 0, 256);
      cv::Mat wide(5, width + 2, CV_8UC4, cv::Scalar::all(0));
      cv::Mat canvas = wide.colRange(1, width + 1);
      cv::Mat drawn(5, width, CV_8UC4);
      rng.fill(drawn, cv::RNG::UNIFORM, 1, 256);
      cv::Mat keep(5, width, CV_8UC4);
      rng.fill(keep, cv::RNG::UNIFORM, 0, 4);
      drawn.setTo(0, keep != 0);
      // Alphas of 0 or 255, but one pixel's of 128 when asked for.
      for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < width; ++x) {
          uint8_t& a = drawn.at<cv::Vec4b>(y, x)[3];
          a = a == 0 ? 0 : 255;
        }
      }
      if (partial_alpha) drawn.at<cv::Vec4b>(4, width - 1)[3] = 128;
      drawn.copyTo(canvas);
      cv::Mat expected = picture.clone();
      composite_canvas(drawn, expected);
      EXPECT_EQ(lay_canvas(canvas, picture), !partial_alpha) << width;
      EXPECT_EQ(cv::norm(picture, expected, cv::NORM_INF), 0) << width;
      EXPECT_EQ(cv::countNonZero(wide.reshape(1)), 0) << width;
    }
  }
  cv::Mat picture(1, 3, CV_8UC4), small(1, 2, CV_8UC4);
  EXPECT_THROW(lay_canvas(small, picture), std::invalid_argument);
}

}  // namespace
}  // namespace tolvane

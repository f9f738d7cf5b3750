// An overlay plug-in as a third party builds it: only the SDK headers (this project's src/ plus
// OpenCV's and Dear ImGui's), nothing linked. One source, several behaviours of its entry point,
// chosen when the library is built:
//   TEST_OVERLAY_GOOD   a working overlay; its destructor bumps the exported counter
//   TEST_OVERLAY_NULL   the entry point returns null
//   TEST_OVERLAY_THROW  the entry point throws std::runtime_error("boom")
//   TEST_OVERLAY_ODD    the entry point throws an int
//   TEST_OVERLAY_CRASH  the entry point writes through a null pointer
#include <stdexcept>
#include <string>
#include <vector>

#include "tolvane/client/frontend/overlay_interfaces.hpp"

extern "C" {
// How many overlays of this library were destroyed; the loader's test reads it with dlsym.
__attribute__((visibility("default"))) int tolvane_test_overlays_destroyed = 0;
}

namespace {

class TestOverlay : public tolvane_plugins::OverlayIface {
 public:
  const char* get_id() override { return "com.tolvane.test_plugin"; }
  bool is_tool() override { return false; }
  const char* get_name() override { return "Test plug-in"; }
  const char* get_description() override { return "An overlay from a plug-in library"; }
  bool has_popup() override { return false; }
  std::string get_select_error() override { return ""; }
  bool resets_on_knob_change() override { return false; }
  std::vector<std::string> get_extra_fields() override { return {}; }
  void set_extra_field(const std::string&, void*) override {}
  ~TestOverlay() override { ++tolvane_test_overlays_destroyed; }
  void init() override {}
  void show_popup() override {}
  void reload_config(const std::string&) override {}
  void save_config(const std::string&) override {}
  void render_spec(const int&, const tolvane_plugins::PortalBounds&, tolvane_plugins::MouseState*,
                   cv::Mat&, tolvane_plugins::PortalBounds*) override {}
  void render_psd(const int&, const tolvane_plugins::PortalBounds&, tolvane_plugins::MouseState*,
                  cv::Mat&, tolvane_plugins::PortalBounds*) override {}
};

#if defined(TEST_OVERLAY_CRASH)
// Read through a volatile object, so the compiler cannot see the null and emit a trap instead.
int* volatile crash_target = nullptr;
#endif

}  // namespace

extern "C" __attribute__((visibility("default"))) tolvane_plugins::OverlayIface*
createOverlayPlugin() {
#if defined(TEST_OVERLAY_GOOD)
  return new TestOverlay();
#elif defined(TEST_OVERLAY_NULL)
  return nullptr;
#elif defined(TEST_OVERLAY_THROW)
  throw std::runtime_error("boom");
#elif defined(TEST_OVERLAY_ODD)
  throw 42;
#elif defined(TEST_OVERLAY_CRASH)
  *crash_target = 1;
  return new TestOverlay();
#else
#error "choose a TEST_OVERLAY_ behaviour"
#endif
}

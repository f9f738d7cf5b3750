// The Explorer's logger names.
#include "tolvane/client/backends/explorer_loggers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolvane/common/loggers.hpp"

using namespace tolvane;

// Registers the Explorer's loggers once and checks the names it adds and their order.
TEST(ViewerHelpers, ExplorerLoggersAreTheCommonNamesThenTheExplorersInOrder) {
  const std::vector<std::string> expected = {
      "AnonAwsAuth", "AwsLogin", "Config", "Eula", "PluginFactories",
      // The Explorer's own.
      "AwsBackend", "LocalAuth", "HttpAuth", "MockAuth", "TDSAssembler", "IQAssembler",
      "PfbResampler", "Mock", "Local", "Http", "Client", "OverlayRenderer", "MockLogin",
      "LocalLogin", "HttpLogin", "PlaneContent", "Plane", "PlaneBuffer", "IQPlaneContent",
      "IQPlane", "IQPlaneBuffer", "main", "Portal", "Heckbert", "MajorTick", "TickDimens",
      "IQProcHandler", "CandidateTagQueue", "SingleCandidateTagBbox", "CandidateTagBbox",
      "ZoomInTool", "AxesLayer", "ManualTag", "ZoomOutTool", "PanTool", "TagBbox",
      "NaturalAudioProc", "DebugNoneIQProc", "NoopFileProc", "AudioSink", "FileSink"};
  // Pins the literal list to 46, the same count the slice below relies on.
  ASSERT_EQ(expected.size(), 46u);
  // The list is process-wide: compare what this call appended.
  const auto before = logger_names_snapshot();
  register_explorer_loggers();
  const auto after = logger_names_snapshot();
  ASSERT_EQ(after.size(), before.size() + 46);
  EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<long>(before.size()), after.end()),
            expected);
}

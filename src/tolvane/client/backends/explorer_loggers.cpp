/*
 * Lists the logger names that belong to the Explorer and adds them to the shared registry after
 * the common ones. register_explorer_loggers only records names; the loggers themselves are made
 * later from what was recorded.
 */
#include "tolvane/client/backends/explorer_loggers.hpp"

#include <string>
#include <vector>

#include "tolvane/common/loggers.hpp"

namespace tolvane {

namespace {

// Plain names, one per component. Several are asked for in this document: the HTTP authenticator
// takes a child of "HttpAuth" and the HTTP backend a child of "Http". The vector is built during
// static initialisation, so it already holds its names when main calls register_explorer_loggers.
const std::vector<std::string> kExplorerNames = {"AwsBackend",
                                                 "LocalAuth",
                                                 "HttpAuth",
                                                 "MockAuth",
                                                 "TDSAssembler",
                                                 "IQAssembler",
                                                 "PfbResampler",
                                                 "Mock",
                                                 "Local",
                                                 "Http",
                                                 "Client",
                                                 "OverlayRenderer",
                                                 "MockLogin",
                                                 "LocalLogin",
                                                 "HttpLogin",
                                                 "PlaneContent",
                                                 "Plane",
                                                 "PlaneBuffer",
                                                 "IQPlaneContent",
                                                 "IQPlane",
                                                 "IQPlaneBuffer",
                                                 "main",
                                                 "Portal",
                                                 "Heckbert",
                                                 "MajorTick",
                                                 "TickDimens",
                                                 "IQProcHandler",
                                                 "CandidateTagQueue",
                                                 "SingleCandidateTagBbox",
                                                 "CandidateTagBbox",
                                                 "ZoomInTool",
                                                 "AxesLayer",
                                                 "ManualTag",
                                                 "ZoomOutTool",
                                                 "PanTool",
                                                 "TagBbox",
                                                 "NaturalAudioProc",
                                                 "DebugNoneIQProc",
                                                 "NoopFileProc",
                                                 "AudioSink",
                                                 "FileSink"};

}  // namespace

// Both calls only add names; nothing is logged here.
void register_explorer_loggers() {
  // The common names go in first, so the Explorer's names are added on top of them rather than in
  // their place.
  register_common_loggers();
  // Adds every name of kExplorerNames in the order listed.
  register_logger_names(kExplorerNames);
}

}  // namespace tolvane

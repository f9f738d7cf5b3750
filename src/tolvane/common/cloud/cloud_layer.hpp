#pragma once
// Process-wide set-up of the cloud layer (libcurl's global state, the broken-pipe signal), counted
// so that several authenticators and their clients can live at once: the first reference sets the
// layer up, the last one tears it down. Thread-safe.
#include <memory>

namespace tolvane::cloud {

// A reference that keeps the layer set up while any copy of it lives.
using CloudLayerRef = std::shared_ptr<void>;

CloudLayerRef acquire_cloud_layer();

// Number of live references (tests).
int cloud_layer_references();

}  // namespace tolvane::cloud

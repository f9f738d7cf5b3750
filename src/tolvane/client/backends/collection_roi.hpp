#pragma once
// A region of a collection to load and show: made by the Explorer's collections and tags tables,
// handed to BaseBackendClient::load_collection, queued by the backend when the load has ended and
// read by the code that opens the spectral portal. A plain value held by shared pointer; no lock:
// the backend's load worker writes `label` before it queues the region under its lock, and only
// the reader that takes it from the queue touches it afterwards.
#include <string>

#include "tolvane/common/portal_bounds.hpp"

namespace tolvane {

class CollectionROI {
 public:
  CollectionROI(const std::string& collection_id, const tolvane_plugins::PortalBounds& bounds)
      : collection_id(collection_id), bounds(bounds) {}

  std::string collection_id;             // the collection's basename in its backend
  tolvane_plugins::PortalBounds bounds;  // the region to show first; empty: the whole collection
  std::string label;  // empty unless the load failed: then the message the window shows
};

}  // namespace tolvane

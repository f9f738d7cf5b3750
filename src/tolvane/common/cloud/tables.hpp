#pragma once
// Names of the cloud tables that both programs share.

namespace tolvane::cloud {

// The Engine's collection items (key "uuid" + "collection_id"): written by the Engine, read by
// the Engine for a collection's key and by the Explorer for the digest of its collection file.
inline constexpr const char* collection_table = "LocalCollectionsDebug";

// One progress item per Engine job (key "uuid"); written only.
inline constexpr const char* progress_table = "EngineProgress";

}  // namespace tolvane::cloud

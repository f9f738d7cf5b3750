#pragma once
// A small collection for the record tests: metadata with a fresh UUID and key, and a job whose
// basename is the collection's; shared by the local store's tests and the cloud ones.
#include <memory>
#include <string>
#include <vector>

#include "tolvane/common/collection/tdc_metadata.hpp"
#include "tolvane/common/random_id.hpp"

namespace tolvane::testing {

inline std::shared_ptr<TDCMetadata> record_test_metadata(const std::string& md5 = "0f") {
  auto m =
      std::make_shared<TDCMetadata>(std::vector<IQFileEntry>{{"blc00_guppi_a_0000.raw", md5}}, true,
                                    false, false, 0, 1024, 0, TileSize{1024, 512}, 2929.6875, 0.1);
  m->uuid = generate_uuid();
  m->version = kCollectionFormatVersion;
  return m;
}

}  // namespace tolvane::testing

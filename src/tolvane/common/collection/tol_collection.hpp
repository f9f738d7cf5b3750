#pragma once
// A loaded collection and its identity. The basename (collection id) is an MD5 over the inputs
// and parameters that decide a collection's content, so running the same recordings with the
// same parameters again finds the same collection. TolCollection is handed around by shared
// pointer; its metadata is shared with whoever else holds it and has no lock of its own.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tolvane/common/collection/tdc_metadata.hpp"

namespace tolvane {

// 32 lower-case hex characters: MD5 over each md5Sum text (in order, filenames not included),
// then little-endian nfft, overlap, tile height, tile width, enableIQ, swapIQ, invChanOrder and
// limitNumFFTs. Note: height before width.
std::string compute_collection_basename(const std::vector<IQFileEntry>& iqFiles, bool enableIQ,
                                        bool swapIQ, bool invChanOrder, uint64_t limitNumFFTs,
                                        uint64_t nfft, uint64_t overlap, TileSize tileSize);

class TolCollection {
 public:
  // Version of the record form that a collection made from a TDCMetadata carries.
  static constexpr int32_t kRecordVersion = 2;

  explicit TolCollection(std::shared_ptr<TDCMetadata> metadata_)
      : uuid(metadata_ ? metadata_->uuid : std::string()), metadata(std::move(metadata_)) {}

  std::string uuid;  // copied at construction; later changes of metadata->uuid do not reach it
  int32_t version = kRecordVersion;
  std::shared_ptr<TDCMetadata> metadata;
};

}  // namespace tolvane

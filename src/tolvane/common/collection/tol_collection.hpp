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

  // A published collection from its item of the cloud collection list: "uuid" (S), "version" (N,
  // a 32-bit integer) and "metadata" (M, TDCMetadata::from_dynamodb_item), read in this order and
  // throwing as that does.
  static TolCollection from_dynamodb_item(const cloud::AttributeMap& item);

  // One line for the log: "{uuid}({version}) - {basename}: {freq min}-{freq max} MHz @ {local
  // start time, ctime's form with its line end} for {hh:mm:ss.sss}". A timestamp that the C
  // library cannot convert shows as "?". Any thread (no static buffer).
  std::string describe() const;

  std::string uuid;  // copied at construction; later changes of metadata->uuid do not reach it
  int32_t version = kRecordVersion;
  std::shared_ptr<TDCMetadata> metadata;
};

}  // namespace tolvane

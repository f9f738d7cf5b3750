/*
 * Derives a collection's basename as the hex MD5 of a fixed byte layout of its inputs, so the
 * order and width of each appended field decide every basename.
 */
#include "tolvane/common/collection/tol_collection.hpp"

#include <cstring>

#include "tolvane/common/collection/crypto.hpp"

namespace tolvane {

namespace {

// Converts to unsigned first so the shifts are well defined; int32_t -1 gives ff ff ff ff, lowest
// byte first on any host.
template <typename T>
void append_le(std::vector<uint8_t>& out, T value) {
  using U = std::make_unsigned_t<T>;
  auto u = static_cast<U>(value);
  for (size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(static_cast<uint8_t>(u & 0xff));
    u = static_cast<U>(u >> 8);
  }
}

}  // namespace

std::string compute_collection_basename(const std::vector<IQFileEntry>& iqFiles, bool enableIQ,
                                        bool swapIQ, bool invChanOrder, uint64_t limitNumFFTs,
                                        uint64_t nfft, uint64_t overlap, TileSize tileSize) {
  std::vector<uint8_t> bytes;
  // The MD5 texts are joined without separators, in iqFiles order, so reordering the files changes
  // the basename.
  for (const auto& f : iqFiles) bytes.insert(bytes.end(), f.md5Sum.begin(), f.md5Sum.end());
  append_le<uint64_t>(bytes, nfft);
  append_le<uint64_t>(bytes, overlap);
  append_le<int32_t>(bytes, tileSize.height);
  append_le<int32_t>(bytes, tileSize.width);
  bytes.push_back(enableIQ ? 1 : 0);
  bytes.push_back(swapIQ ? 1 : 0);
  bytes.push_back(invChanOrder ? 1 : 0);
  append_le<uint64_t>(bytes, limitNumFFTs);
  const auto digest = crypto::md5_digest(bytes.data(), bytes.size());
  return crypto::bytes_to_hex(digest.data(), digest.size());
}

}  // namespace tolvane

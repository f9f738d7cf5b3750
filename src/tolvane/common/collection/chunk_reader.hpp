#pragma once
// Reads back one chunk that an index record names: the record's extent is checked against the data
// file's size and the format's limit before a byte is allocated (a damaged or hostile record may
// name gigabytes), and the bytes read against the record's BLAKE3 digest. Stages 2 and 3 and the
// finalize steps read chunks through it. Failures come back as StoreResult (store_result.hpp);
// nothing is logged. Any thread; the caller owns the file handle.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/store_result.hpp"

namespace tolvane {

// Reads `size` bytes at `start` of the open data file `file` (named `path` in messages) into
// `buffer` and checks them against `digest`. INVALID "Chunk of {} bytes at byte {} lies beyond
// the {} bytes of {}" (nothing allocated) or "Chunk of {} bytes at byte {} of {} does not match
// its digest"; UNREADABLE when the file's size cannot be read or the seek or read fails.
StoreResult<void> read_indexed_chunk(std::FILE* file, const std::string& path, uint64_t start,
                                     uint64_t size, const crypto::Digest& digest,
                                     std::vector<uint8_t>& buffer);

}  // namespace tolvane

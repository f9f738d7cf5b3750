/*
 * Keeps a list (most recent first) and a map from key to list position in step; find and insert
 * both splice the touched entry to the front, and insert swaps images with the caller, so a full
 * cache reuses the back entry's memory.
 */
#include "tolvane/client/frontend/decoded_tile_cache.hpp"

#include <utility>

namespace tolvane {

size_t TileKeyHash::operator()(const TileKey& k) const {
  uint64_t h = static_cast<uint64_t>(k.ti) * 0x9e3779b97f4a7c15ull;
  h ^= static_cast<uint64_t>(k.fi) + 0x632be59bd9b4e019ull + (h << 6) + (h >> 2);
  // tz sits above fz in one value, so swapping the two zoom levels changes the hash.
  h ^= (uint64_t{k.tz} << 8 | k.fz) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return static_cast<size_t>(h);
}

const DecodedTile* DecodedTileCache::find(const TileKey& key) {
  const auto it = by_key_.find(key);
  if (it == by_key_.end()) {
    ++misses_;
    return nullptr;
  }
  ++hits_;
  entries_.splice(entries_.begin(), entries_, it->second);
  return &it->second->tile;
}

void DecodedTileCache::insert(const TileKey& key, DecodedTile& tile) {
  if (capacity_ == 0) return;
  std::list<Entry>::iterator slot;
  if (const auto it = by_key_.find(key); it != by_key_.end()) {
    slot = it->second;
  } else if (entries_.size() >= capacity_) {
    slot = std::prev(entries_.end());
    // The old key leaves the map before the slot takes the new one.
    by_key_.erase(slot->key);
    slot->key = key;
    by_key_.emplace(key, slot);
  } else {
    entries_.push_front(Entry{key, {}});
    slot = entries_.begin();
    by_key_.emplace(key, slot);
  }
  std::swap(slot->tile, tile);
  entries_.splice(entries_.begin(), entries_, slot);
}

void DecodedTileCache::reserve(size_t capacity) {
  if (capacity > capacity_) capacity_ = capacity;
}

}  // namespace tolvane

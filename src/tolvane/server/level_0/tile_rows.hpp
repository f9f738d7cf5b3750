#pragma once
// Which pixel rows of a recycled level-0 tile belong to its current use. A tile taken from the
// pool is not cleared as a whole: each row is cleared when the first batch reaches it, and rows
// that no batch reaches are never touched, by the placement or by the encoders, which take them
// as zeros. The first touch of a page costs far more here than writing it (new memory is mapped
// page by page), and a tile row at the start or end of a recording, or of a short one, uses a
// few of a tile's rows.
//
// Owned by one tile and used by the thread that fills or encodes it; no locks.
#include <algorithm>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace tolvane {

class TileRows {
 public:
  explicit TileRows(int64_t height = 0) : stamp_(static_cast<size_t>(height), 0) {}

  // Every row stale again (the tile's next use), without touching the rows.
  void reset() {
    live_ = 0;
    if (++use_ == 0) {
      // After 2^32 uses the stamps would meet an old use: start them afresh.
      std::fill(stamp_.begin(), stamp_.end(), 0u);
      use_ = 1;
    }
  }

  // Marks `row` live; true when it was stale, i.e. when the caller must clear it before adding.
  bool claim(int64_t row) {
    uint32_t& s = stamp_[static_cast<size_t>(row)];
    if (s == use_) return false;
    s = use_;
    ++live_;
    return true;
  }

  bool live(int64_t row) const { return stamp_[static_cast<size_t>(row)] == use_; }
  int64_t height() const { return static_cast<int64_t>(stamp_.size()); }
  int64_t liveCount() const { return live_; }
  bool allLive() const { return live_ == height(); }

  // Calls f(first, end) for each run [first, end) of consecutive live rows (stale rows when
  // `live_rows` is false), ascending.
  template <class F>
  void forEachRun(bool live_rows, const F& f) const {
    const int64_t h = height();
    for (int64_t r = 0; r < h;) {
      if (live(r) != live_rows) {
        ++r;
        continue;
      }
      const int64_t first = r;
      while (r < h && live(r) == live_rows) ++r;
      f(first, r);
    }
  }

 private:
  std::vector<uint32_t> stamp_;  // the use in which each row was last claimed
  uint32_t use_ = 1;             // stamps start at 0: every row stale
  int64_t live_ = 0;
};

// f(first, end) for each run of a tile image's rows that hold values (`live`) or that are zeros
// (not `live`): as `rows` marks them, or every one of `height` rows without it.
template <class F>
void for_each_row_run(const TileRows* rows, int64_t height, bool live, const F& f) {
  if (rows != nullptr) {
    rows->forEachRun(live, f);
  } else if (live) {
    f(int64_t{0}, height);
  }
}

// The coverage image as stored: `mask` itself when every row is live, else a copy in `scratch`
// with zeros in the stale rows.
inline const cv::Mat& stored_mask(const cv::Mat& mask, const TileRows* rows, cv::Mat& scratch) {
  if (rows == nullptr || rows->allLive()) return mask;
  scratch.create(mask.rows, mask.cols, mask.type());
  for_each_row_run(rows, mask.rows, true, [&](int64_t first, int64_t end) {
    const cv::Range r(static_cast<int>(first), static_cast<int>(end));
    mask.rowRange(r).copyTo(scratch.rowRange(r));
  });
  for_each_row_run(rows, mask.rows, false, [&](int64_t first, int64_t end) {
    scratch.rowRange(static_cast<int>(first), static_cast<int>(end)).setTo(0);
  });
  return scratch;
}

}  // namespace tolvane

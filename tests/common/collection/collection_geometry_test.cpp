/*
 * Tests pin how make_collection_geometry turns a sample rate and a bin size into an FFT layout,
 * which inputs it refuses with std::invalid_argument, and how the stop flag and progress counter
 * shared by the stage classes behave.
 */
#include "tolvane/common/collection/collection_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "tolvane/common/collection/checkpoint.hpp"
#include "tolvane/common/collection/stage_progress.hpp"

namespace tolvane {
namespace {

// Traced: 2929687.5 / 10 = 292968.75 lies between 262144 and 524288, so nfft is the next power of
// two, 524288, with overlap and hop each half of it; with bin 1 the quotient 2929687.5 gives
// 4194304, and 3 / 2 = 1.5 gives 2.
TEST(CollectionGeometry, FollowsTheRateAndBinSize) {
  const auto g = make_collection_geometry(2929687.5, 10.0);
  EXPECT_EQ(g.nfft, 524288u);
  EXPECT_EQ(g.overlap, 262144u);
  EXPECT_EQ(g.hop_samples(), 262144u);
  EXPECT_DOUBLE_EQ(g.gridHz, 5722.0458984375);
  EXPECT_NEAR(g.gridSec, 91.626, 1e-3);
  EXPECT_EQ(make_collection_geometry(2929687.5, 1.0).nfft, 4194304u);
  EXPECT_EQ(make_collection_geometry(1024.0, 1.0).nfft, 2048u);  // an exact power still doubles
  EXPECT_EQ(make_collection_geometry(3.0, 2.0).nfft, 2u);        // the smallest usable
}

TEST(CollectionGeometry, RefusesUnusableInputs) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (auto [rate, bin] :
       std::vector<std::pair<double, double>>{{1000.0, 0.0},
                                              {1000.0, -1.0},
                                              {1000.0, inf},
                                              {1000.0, nan},     // bin size
                                              {1000.0, 2000.0},  // nfft would be 1
                                              {0.0, 1.0},
                                              {-5.0, 1.0},
                                              {inf, 1.0},
                                              {nan, 1.0}}) {
    // Streaming the pair names the failing input when a case does not throw.
    EXPECT_THROW(make_collection_geometry(rate, bin), std::invalid_argument) << rate << " " << bin;
  }
}

// The stop operation the stage classes share: an atomic flag, idempotent.
TEST(StoppableStage, StopIsIdempotent) {
  struct Stage : StoppableStage {};
  Stage s;
  EXPECT_FALSE(s.stop_requested());
  // request_stop reports whether a stop had already been requested, so it returns false on the
  // first call and true on every later one.
  EXPECT_FALSE(s.request_stop());
  EXPECT_TRUE(s.request_stop());
  EXPECT_TRUE(s.stop_requested());
  StageProgress p;
  p.add_progress(2.5);
  // Progress accumulates across calls, so 2.5 + 1.0 reads back as 3.5.
  p.add_progress(1.0);
  EXPECT_EQ(p.progress.load(), 3.5);
}

}  // namespace
}  // namespace tolvane

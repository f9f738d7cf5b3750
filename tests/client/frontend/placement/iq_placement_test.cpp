// IQ tiles of the second of two consecutive recordings of one scan sit on the grid of the scan's
// first block, not on their recording's own start: across the file boundary the extraction holds
// tone A (first recording only) before it and tone B (second recording only) after it. Placed by
// the recordings' front-end settings, the second recording's tiles would be looked up under keys
// that do not exist and the samples after the boundary would be zeros. The collection is made by
// the fixture stage_two_recordings (tests/support/stage_two_recordings.sh).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "client/frontend/staged_iq.hpp"
#include "support/local_backend.hpp"
#include "tolvane/common/collection/tol_collection.hpp"

namespace tolvane {
namespace {

constexpr double kToneA = 22888.18359375;  // first recording, channel 1, polarisation 0
constexpr double kToneB = -45776.3671875;  // second recording, same channel and polarisation

std::string collection_id(const std::filesystem::path& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".tdc") return entry.path().stem().string();
  }
  throw std::runtime_error("No collection in " + dir.string() +
                           ": run the test through ctest (fixture stage_two_recordings)");
}

TEST(StagedIqPlacement, TheSecondRecordingsTilesFollowTheScansGridOrigin) {
  const std::filesystem::path root(TOLVANE_TWO_RECORDINGS_DIR);
  const std::string id = collection_id(root / "public");
  testing::RealLocalBackend local(root, false);
  ASSERT_EQ(local.query(), BackendStatus::FINISHED);
  local.load(id);
  const auto m = local->get_collection(id)->metadata;
  ASSERT_EQ(m->frontEndSettings.size(), 2u);
  const double boundary = m->frontEndSettings[1].timeSec.min;
  const double dt = m->gridSec / m->tileSize.height;
  const double centre = testing::channel_centre(*m, 0, 1);

  // The premise: the second recording's chunks carry the scan's origin, not its own start.
  IQAssembler probe(local.client, id, testing::unique_name("probe"));
  const auto slices =
      probe.compute_slices(testing::iq_region(boundary + 0.001, boundary + 0.002, centre, centre));
  const IQSlice* second = nullptr;
  for (const IQSlice& slice : slices) {
    if (slice.fes == 1) second = &slice;
  }
  ASSERT_NE(second, nullptr);
  EXPECT_LT(second->time_origin, boundary - 10.0 * dt);
  probe.request_stop();
  probe.join();

  const auto b =
      testing::iq_region(boundary - 0.02, boundary + 0.02, centre - 100000.0, centre + 100000.0);
  const ExtractedIQ out = testing::extract_region(local.client, id, b);
  ASSERT_TRUE(out.valid);
  const double rate = out.bandwidth;
  const auto& x = out.samples[0];
  // Segments of 2 ms ending two rows before the boundary hold A, those starting two rows after
  // it hold B.
  const double segment = 0.002;
  auto index = [&](double t) { return static_cast<size_t>((t - b.time_min) * rate); };
  for (int k = 1; k <= 4; ++k) {
    SCOPED_TRACE(k);
    const size_t a0 = index(boundary - 2.0 * dt - k * segment);
    const size_t a1 = index(boundary - 2.0 * dt - (k - 1) * segment);
    const double a_before = testing::tone_power(x, a0, a1, kToneA, rate);
    const double b_before = testing::tone_power(x, a0, a1, kToneB, rate);
    EXPECT_GT(a_before, 10.0 * b_before) << "before the boundary";
    const size_t b0 = index(boundary + 2.0 * dt + (k - 1) * segment);
    const size_t b1 = index(boundary + 2.0 * dt + k * segment);
    const double a_after = testing::tone_power(x, b0, b1, kToneA, rate);
    const double b_after = testing::tone_power(x, b0, b1, kToneB, rate);
    EXPECT_GT(b_after, 10.0 * a_after) << "after the boundary";
    EXPECT_GT(b_after, 0.1 * a_before) << "tone B is there at all";
  }
}

}  // namespace
}  // namespace tolvane

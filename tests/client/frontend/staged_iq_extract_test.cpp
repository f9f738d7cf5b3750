// IQ extraction over the run's real collection (the stage_collection fixture: channel 1 holds a
// tone in polarisation 0 at +22888.18 Hz from its centre, channel 2 one in polarisation 1 at
// -45776.37 Hz) through a real local backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "client/frontend/staged_iq.hpp"
#include "support/local_backend.hpp"
#include "support/staged_collection.hpp"
#include "tolvane/common/collection/tol_collection.hpp"

namespace tolvane {
namespace {

using testing::iq_region;
using testing::viewer_logs;

// Each test stages the collection, loads it through a real local backend, and takes a time span
// and the centres of channels 1 and 2 of front end 0 for the regions it extracts.
class StagedIqExtract : public ::testing::Test {
 protected:
  void SetUp() override {
    staged = testing::staged_collection();
    local = std::make_unique<testing::RealLocalBackend>(staged.public_dir.parent_path(), false);
    ASSERT_EQ(local->query(), BackendStatus::FINISHED);
    local->load(staged.id);
    m = local->client->get_collection(staged.id)->metadata;
    const ValueRange& t = m->frontEndSettings.at(0).timeSec;
    // The region covers 15% to 85% of the first front end's recorded time, so it lies strictly
    // inside the recording: a span of 0 to 10 s gives t0 = 1.5 s and t1 = 8.5 s.
    t0 = t.min + 0.15 * (t.max - t.min);
    t1 = t.min + 0.85 * (t.max - t.min);
    centre1 = testing::channel_centre(*m, 0, 1);
    centre2 = testing::channel_centre(*m, 0, 2);
  }

  testing::StagedCollection staged;
  std::unique_ptr<testing::RealLocalBackend> local;
  std::shared_ptr<TDCMetadata> m;
  double t0 = 0, t1 = 0, centre1 = 0, centre2 = 0;
};

TEST_F(StagedIqExtract, OneChannelHoldsItsToneInItsPolarisation) {
  const auto b = iq_region(t0, t1, centre1 - 100000.0, centre1 + 100000.0);
  size_t slices = 0;
  const ExtractedIQ out = testing::extract_region(local->client, staged.id, b, &slices);
  ASSERT_TRUE(out.valid);
  EXPECT_EQ(slices, 1u);
  // The expected count per polarisation is bandwidth in Hz times duration in seconds, truncated:
  // 200000 Hz over 7 s gives 1.4 million samples.
  const auto expected = static_cast<size_t>((b.freq_max - b.freq_min) * (b.time_max - b.time_min));
  ASSERT_EQ(out.samples[0].size(), expected);
  ASSERT_EQ(out.samples[1].size(), expected);
  EXPECT_EQ(out.center_freq, centre1);
  EXPECT_EQ(out.bandwidth, 200000.0);
  // The strongest bin must sit within one bin width of the known tone, so the extraction keeps the
  // tone's offset from the channel centre.
  const testing::Peak peak = testing::peak_frequency(out.samples[0], out.bandwidth);
  EXPECT_NEAR(peak.freq, testing::kToneChannel1Pol0, peak.bin);
  const size_t n = out.samples[0].size();
  const double in_pol0 =
      testing::tone_power(out.samples[0], 0, n, testing::kToneChannel1Pol0, out.bandwidth);
  const double in_pol1 =
      testing::tone_power(out.samples[1], 0, n, testing::kToneChannel1Pol0, out.bandwidth);
  // The same tone measured in polarisation 1 must be over a hundred times weaker, since the
  // fixture puts this tone in polarisation 0 only.
  EXPECT_GT(in_pol0, 100.0 * in_pol1);
}

TEST_F(StagedIqExtract, TwoChannelsAreSummedWithBothTonesInPlace) {
  // The band runs from below channel 1 to above channel 2, so it needs two slices and the output
  // is centred between the channels.
  const auto b = iq_region(t0, t1, centre1 - 100000.0, centre2 + 100000.0);
  size_t slices = 0;
  const ExtractedIQ out = testing::extract_region(local->client, staged.id, b, &slices);
  ASSERT_TRUE(out.valid);
  EXPECT_EQ(slices, 2u);
  // Each tone is expected at its absolute frequency minus the output's centre, because the samples
  // are shifted to baseband around center_freq.
  const double a = centre1 + testing::kToneChannel1Pol0 - out.center_freq;
  const double c = centre2 + testing::kToneChannel2Pol1 - out.center_freq;
  const testing::Peak p0 = testing::peak_frequency(out.samples[0], out.bandwidth);
  const testing::Peak p1 = testing::peak_frequency(out.samples[1], out.bandwidth);
  EXPECT_NEAR(p0.freq, a, p0.bin);
  EXPECT_NEAR(p1.freq, c, p1.bin);
}

TEST_F(StagedIqExtract, ARegionWithinOneRowIsValidAndSilent) {
  // A few samples long, inside one row of channel 1's tiles: no row to take, nothing added.
  IQAssembler probe(local->client, staged.id, testing::unique_name("row"));
  const auto slices = probe.compute_slices(iq_region(t0, t1, centre1 - 1.0, centre1 + 1.0));
  ASSERT_EQ(slices.size(), 1u);
  // dt is the time of one tile row: the grid's seconds spread over the tile's height in rows.
  const double dt = m->gridSec / m->tileSize.height;
  // The start of the row holding t0 comes from snapping onto the row grid anchored at the slice's
  // origin: origin 100 s, dt 0.5 s and t0 103.7 s give 103.5 s.
  const double row_start =
      slices[0].time_origin + std::floor((t0 - slices[0].time_origin) / dt) * dt;
  const auto b =
      iq_region(row_start + 0.3 * dt, row_start + 0.6 * dt, centre1 - 1.0e6, centre1 + 1.0e6);
  viewer_logs().clear();
  const ExtractedIQ out = testing::extract_region(local->client, staged.id, b);
  EXPECT_TRUE(out.valid);
  EXPECT_TRUE(viewer_logs().contains("Bounds size is zero"));
  ASSERT_FALSE(out.samples[0].empty());
  for (const auto& s : out.samples[0]) ASSERT_EQ(s, std::complex<float>(0.0f, 0.0f));
}

TEST_F(StagedIqExtract, AFailureIsFollowedByASuccess) {
  IQAssembler a(local->client, staged.id, testing::unique_name("again"));
  // Shifting the span an hour earlier puts it outside the recording, so assembly fails; the same
  // assembler must then succeed on a region inside it.
  const auto outside = iq_region(t0 - 3600.0, t1 - 3600.0, centre1 - 1000.0, centre1 + 1000.0);
  a.request_assemble_bounds(outside);
  ASSERT_TRUE(a.wait_until_settled(std::chrono::seconds(60)));
  EXPECT_EQ(a.get_state(), IQAssemblyState::FAILED);
  ExtractedIQ out;
  a.extract(outside, out, 10000);
  EXPECT_FALSE(out.valid);
  const auto inside = iq_region(t0, t1, centre1 - 50000.0, centre1 + 50000.0);
  a.request_assemble_bounds(inside);
  ASSERT_TRUE(a.wait_until_settled(std::chrono::seconds(60)));
  EXPECT_EQ(a.get_state(), IQAssemblyState::COMPLETE);
  a.extract(inside, out, 10000);
  EXPECT_TRUE(out.valid);
  EXPECT_EQ(out.samples[0].size(), static_cast<size_t>((inside.freq_max - inside.freq_min) *
                                                       (inside.time_max - inside.time_min)));
}

TEST_F(StagedIqExtract, TheFastPathGivesTheReferenceSamples) {
  // The whole tiles decoded by OpenCV and cv::dft against the rows and columns decoded on all
  // cores and FFTW: the tone channel, both channels, and a narrow band starting inside a row.
  const double row = m->gridSec / m->tileSize.height;
  const struct {
    const char* name;
    tolvane_plugins::PortalBounds bounds;
  } cases[] = {
      {"channel 1's tone", iq_region(t0, t1, centre1 - 100000.0, centre1 + 100000.0)},
      {"two channels", iq_region(t0, t1, centre1 - 100000.0, centre2 + 100000.0)},
      {"narrow, inside a row",
       iq_region(t0 + 0.37 * row, t0 + 0.2 * (t1 - t0), centre2 - 51234.0, centre2 - 40321.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is extracted twice, on the reference path and on the fast path, each through an
    // assembler of its own.
    const ExtractedIQ want =
        testing::extract_region(local->client, staged.id, c.bounds, nullptr, IQPath::REFERENCE);
    const ExtractedIQ got = testing::extract_region(local->client, staged.id, c.bounds);
    ASSERT_TRUE(want.valid);
    ASSERT_TRUE(got.valid);
    // peak is the largest reference magnitude and worst the largest difference between the two
    // paths, over both polarisations.
    double peak = 0.0, worst = 0.0;
    for (size_t p = 0; p < 2; ++p) {
      ASSERT_EQ(got.samples[p].size(), want.samples[p].size());
      for (size_t i = 0; i < got.samples[p].size(); ++i) {
        peak = std::max(peak, static_cast<double>(std::abs(want.samples[p][i])));
        worst =
            std::max(worst, static_cast<double>(std::abs(got.samples[p][i] - want.samples[p][i])));
      }
    }
    // A positive peak proves the comparison ran on real signal rather than on silence.
    EXPECT_GT(peak, 0.0);
    // The tolerance is relative to the signal: a peak of 1000 allows differences up to 0.1.
    EXPECT_LE(worst, 1e-4 * peak) << "largest difference " << worst << " of " << peak;
  }
}

}  // namespace
}  // namespace tolvane

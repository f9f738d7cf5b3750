/*
 * Exercises the engine that turns GUPPI blocks into rows of windowed FFT spectra, and the DFT plan
 * cache it uses. make_block builds 8-bit blocks in memory from a function of channel, time and
 * polarisation. reference_spectrum computes the expected row in double precision, and expect_row
 * compares it with the engine's complex rows iqRows and its decibel power row specRow. Each case
 * calls splitBlock, then computeRow or computeRows with a position into the block, and uses
 * addSamples and addZeros to carry a partly filled FFT across a block's end. Position, fftSamp,
 * fftSampNeeded and currentRow are checked after each step, and the OpenCV thread count is
 * restored wherever it is changed.
 */
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>

#include "support/scratch_dir.hpp"
#include "synthetic_guppi.hpp"
#include "tolvane/server/level_0/dft_plan_cache.hpp"
#include "tolvane/server/level_0/guppi_reader.hpp"
#include "tolvane/server/level_0/guppi_to_spectrum.hpp"

using tolvane::GuppiBlock;
using tolvane::GuppiToSpectrum;
using tolvane::SpectrumMemory;
using tolvane::SpectrumOptions;
using cf = std::complex<float>;
using cd = std::complex<double>;

namespace {

// Channel sample rate in samples per second, written into every block header as channel_rate and
// used to derive each engine's row spacing in seconds.
constexpr double kRate = 2929687.5;

using SampleFn = std::function<cf(int64_t channel, int64_t t, int pol)>;

// A block of 8-bit samples in memory: `nchan` channels of `samples` time samples, starting at scan
// sample `start`, each value rounded to the nearest integer.
std::shared_ptr<GuppiBlock> make_block(int64_t nchan, int64_t samples, int64_t start,
                                       const SampleFn& f) {
  auto b = std::make_shared<GuppiBlock>(false);
  b->header.OBSNCHAN = nchan;
  b->header.NPOL = 2;
  b->header.channel_rate = kRate;
  b->header.start_second = 1418086800;
  b->header.start_sample = start;
  // Derived only after the rate and start fields above are set, so that StartTime() can be
  // compared with it.
  b->header.start_time = b->header.sample_time(0);
  b->shape = {nchan, samples, 2};
  // Four bytes per time sample: two polarisations, each with a real byte and an imaginary byte.
  // For example, 2 channels of 18 samples take 144 bytes.
  b->scalars.resize(static_cast<size_t>(nchan * samples * 4));
  const auto byte = [](float v) {
    // Rounds, then goes through int8_t so that negative values are stored as two's complement
    // bytes. Values must lie within -128..127, and random_samples stays within ±100.
    return static_cast<uint8_t>(static_cast<int8_t>(std::lround(v)));
  };
  for (int64_t c = 0; c < nchan; ++c) {
    for (int64_t t = 0; t < samples; ++t) {
      for (int p = 0; p < 2; ++p) {
        const cf v = f(c, t, p);
        // Elements are laid out channel by channel, then by time, then by polarisation, with real
        // before imaginary. For c=1, t=2, p=1 in an 18-sample block: e = (18+2)*2+1 = 41, bytes 82
        // and 83. samples_of reads with the same index.
        const size_t e = static_cast<size_t>((c * samples + t) * 2 + p);
        b->scalars[2 * e] = byte(v.real());
        b->scalars[2 * e + 1] = byte(v.imag());
      }
    }
  }
  return b;
}

SampleFn random_samples(uint64_t seed) {
  return [seed](int64_t c, int64_t t, int p) {
    // The generator is seeded from the element's own coordinates, so a sample is a pure function
    // of seed, channel, time and polarisation. Two blocks built with the same seed are therefore
    // identical, which lets a copy be rebuilt after the original is overwritten.
    std::mt19937_64 rng(seed * 1000003 + static_cast<uint64_t>((c * 1000 + t) * 2 + p));
    std::uniform_real_distribution<float> u(-100.0f, 100.0f);
    return cf(u(rng), u(rng));
  };
}

GuppiToSpectrum make_engine(int64_t nfft, int64_t nchan, int64_t batch_rows,
                            bool ascending = true) {
  // The overlap is half an FFT, so after the first row each row takes nfft/2 fresh samples. The
  // row spacing passed in is that hop expressed in seconds.
  return GuppiToSpectrum(nfft, nfft / 2, nchan, batch_rows, ascending, (nfft / 2) / kRate, 1.0e9,
                         static_cast<double>(nchan) * kRate, spdlog::default_logger());
}

// Double-precision reference: periodic Hann window, DFT, halves swapped.
std::vector<cd> reference_spectrum(const std::vector<cf>& x) {
  const size_t n = x.size();
  std::vector<cd> out(n);
  for (size_t k = 0; k < n; ++k) {
    cd sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
      // Periodic Hann window: it divides by n rather than n-1, and its weights sum to n/2.
      const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                            static_cast<double>(n));
      sum += cd(x[i]) * w *
             std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(i * k) /
                                 static_cast<double>(n));
    }
    // Swaps the halves so that the channel centre lands at index n/2. For n=8, bin 0 goes to index
    // 4 and bin 4 to index 0.
    out[(k + n / 2) % n] = sum;
  }
  return out;
}

// Checks row `row`, channel segment `segment`, against the reference of the given samples of both
// polarisations.
void expect_row(const GuppiToSpectrum& g, int row, int64_t segment, const std::vector<cf>& pol0,
                const std::vector<cf>& pol1) {
  const auto r0 = reference_spectrum(pol0);
  const auto r1 = reference_spectrum(pol1);
  // Tolerances are relative to the largest magnitude in either polarisation, so the same check
  // holds for loud and quiet rows.
  double scale = 0.0;
  for (size_t j = 0; j < r0.size(); ++j)
    scale = std::max({scale, std::abs(r0[j]), std::abs(r1[j])});
  const int64_t nfft = static_cast<int64_t>(pol0.size());
  for (int64_t j = 0; j < nfft; ++j) {
    // Each channel occupies nfft columns of a row, and segment is the channel's place in that row.
    const int col = static_cast<int>(segment * nfft + j);
    const cf x0 = g.iqRows[0].at<cf>(row, col);
    const cf x1 = g.iqRows[1].at<cf>(row, col);
    EXPECT_NEAR(std::abs(cd(x0) - r0[static_cast<size_t>(j)]), 0.0, 1e-5 * scale)
        << "row " << row << " bin " << j;
    EXPECT_NEAR(std::abs(cd(x1) - r1[static_cast<size_t>(j)]), 0.0, 1e-5 * scale)
        << "row " << row << " bin " << j;
    const double power =
        std::norm(r0[static_cast<size_t>(j)]) + std::norm(r1[static_cast<size_t>(j)]);
    // Decibels are checked only where the power is well above zero, since near-silent bins have
    // large relative errors. The 1e-10 floor makes true silence read -100 dB.
    if (power > 1e-6 * scale * scale) {
      EXPECT_NEAR(g.specRow.at<float>(row, col), 10.0 * std::log10(power + 1e-10), 1e-3)
          << "row " << row << " bin " << j;
    }
  }
}

std::vector<cf> samples_of(const GuppiBlock& b, int64_t channel, int pol, int64_t from,
                           int64_t to) {
  std::vector<cf> out;
  for (int64_t t = from; t < to; ++t) out.push_back(b.sample((channel * b.shape[1] + t) * 2 + pol));
  return out;
}

std::vector<cf> concat(std::vector<cf> a, const std::vector<cf>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(GuppiToSpectrum, ConstructorRefusesShapesThatCannotStep) {
  struct Case {
    int64_t nfft, overlap;
  };
  // Every refused pair has nfft below 2 or an overlap other than half of an even nfft; (2,1) is
  // accepted.
  for (const Case c : {Case{0, 0}, Case{1, 0}, Case{-2, -1}, Case{3, 1}, Case{8, 3}, Case{8, 0}}) {
    EXPECT_THROW(GuppiToSpectrum(c.nfft, c.overlap, 1, 10, true, 1.0, 0.0, 1.0, nullptr),
                 std::runtime_error)
        << c.nfft << "/" << c.overlap;
  }
  // Zero channels and zero batch rows are refused as well.
  EXPECT_THROW(GuppiToSpectrum(8, 4, 0, 10, true, 1.0, 0.0, 1.0, nullptr), std::runtime_error);
  EXPECT_THROW(GuppiToSpectrum(8, 4, 1, 0, true, 1.0, 0.0, 1.0, nullptr), std::runtime_error);
  EXPECT_NO_THROW(GuppiToSpectrum(2, 1, 1, 1, true, 1.0, 0.0, 1.0, nullptr));
}

TEST(GuppiToSpectrum, EightPointWalkAcrossTwoBlocks) {
  auto g = make_engine(8, 2, 16);
  const auto first = make_block(2, 18, 0, random_samples(1));
  g.header = first->header;
  g.splitBlock(first);
  EXPECT_EQ(g.sampleShift, 0);
  int64_t pos = 0;
  bool full = false;
  g.computeRow(pos, full);
  // With nfft 8, the first row takes samples 0-7. It keeps 4 of them as overlap, so the next row
  // needs only 4 new samples.
  EXPECT_EQ(pos, 8);
  EXPECT_EQ(g.fftSamp, 4);
  EXPECT_EQ(g.fftSampNeeded, 4);
  g.computeRow(pos, full);
  EXPECT_EQ(pos, 12);
  g.computeRow(pos, full);
  EXPECT_EQ(pos, 16);
  EXPECT_FALSE(full);
  // Positions 16 and 17 are all that remain, fewer than the 4 needed, so a row cannot be computed.
  EXPECT_THROW(g.computeRow(pos, full), std::runtime_error);  // needs 4, 2 are left
  // The two leftover samples are held instead: 4 overlap plus 2 gives fftSamp 6, with 2 still
  // needed.
  g.addSamples(pos, 2);
  EXPECT_EQ(pos, 18);
  EXPECT_EQ(g.fftSamp, 6);
  EXPECT_EQ(g.fftSampNeeded, 2);

  const auto second = make_block(2, 18, 18, random_samples(2));
  g.splitBlock(second);
  // The second block starts 18 samples after the header copied from the first.
  EXPECT_EQ(g.sampleShift, -18);
  EXPECT_EQ(g.StartTime(), first->header.start_time);  // the batch still starts at the old block
  pos = 0;
  g.computeRow(pos, full);
  // Only the 2 samples still needed are consumed, and they complete row 3 from old samples 12-17
  // and new samples 0-1.
  EXPECT_EQ(pos, 2);
  EXPECT_EQ(g.currentRow, 4);
  g.computeRow(pos, full);  // old 16-17 and new 0-5
  EXPECT_EQ(pos, 6);

  for (int64_t c = 0; c < 2; ++c) {
    const auto pol = [&](int p, int64_t from) { return samples_of(*first, c, p, from, from + 8); };
    expect_row(g, 0, c, pol(0, 0), pol(1, 0));
    expect_row(g, 1, c, pol(0, 4), pol(1, 4));
    expect_row(g, 2, c, pol(0, 8), pol(1, 8));
    expect_row(g, 3, c, concat(samples_of(*first, c, 0, 12, 18), samples_of(*second, c, 0, 0, 2)),
               concat(samples_of(*first, c, 1, 12, 18), samples_of(*second, c, 1, 0, 2)));
    expect_row(g, 4, c, concat(samples_of(*first, c, 0, 16, 18), samples_of(*second, c, 0, 0, 6)),
               concat(samples_of(*first, c, 1, 16, 18), samples_of(*second, c, 1, 0, 6)));
  }
}

// splitBlock keeps a pointer to the shared block, so a later change to the block's start sample
// must be detected rather than read as if it were the old data.
TEST(GuppiToSpectrum, RefusesABlockRefilledAfterSplitting) {
  auto g = make_engine(8, 2, 16);
  auto block = make_block(2, 18, 0, random_samples(1));
  g.splitBlock(block);
  block->header.start_sample += 18;  // what the reader's next read does to the shared block
  int64_t pos = 0;
  bool full = false;
  EXPECT_THROW(g.computeRow(pos, full), std::runtime_error);
  EXPECT_THROW(g.addSamples(pos, 2), std::runtime_error);
  auto wrong_channels = make_block(3, 18, 0, random_samples(1));
  // The channel count has to match the engine's 2 channels.
  EXPECT_THROW(g.splitBlock(wrong_channels), std::runtime_error);
}

// A time gap: the row in progress is completed with zeros before the next block is split, while
// the shared block already holds that next block.
TEST(GuppiToSpectrum, ZerosCompleteARowWithoutTheOldBlock) {
  auto g = make_engine(8, 1, 16);
  auto block = make_block(1, 10, 0, random_samples(6));
  const auto kept = make_block(1, 10, 0, random_samples(6));
  g.splitBlock(block);
  int64_t pos = 0;
  bool full = false;
  g.computeRow(pos, full);
  // The row just computed leaves samples 4-7 as overlap. Adding 8-9 makes fftSamp 6, with 2 still
  // needed.
  g.addSamples(pos, 2);                                 // samples 8-9 pending after 4-7
  *block = *make_block(1, 10, 100, random_samples(7));  // the reader's next read
  // The 2 zeros complete the row, so it can be computed without reading the overwritten block.
  g.addZeros(g.fftSampNeeded);
  g.computeRow(pos, full);
  expect_row(g, 1, 0, concat(samples_of(*kept, 0, 0, 4, 10), {cf(0), cf(0)}),
             concat(samples_of(*kept, 0, 1, 4, 10), {cf(0), cf(0)}));
  g.splitBlock(block);
  pos = 0;
  // The overlap of the zero-padded row (samples 8-9 and two zeros) is followed by 4 new samples.
  g.computeRow(pos, full);  // samples 8-9 of the old block, two zeros, four new samples
  expect_row(g, 2, 0,
             concat(concat(samples_of(*kept, 0, 0, 8, 10), {cf(0), cf(0)}),
                    samples_of(*block, 0, 0, 0, 4)),
             concat(concat(samples_of(*kept, 0, 1, 8, 10), {cf(0), cf(0)}),
                    samples_of(*block, 0, 1, 0, 4)));
}

TEST(GuppiToSpectrum, SilenceIsMinusOneHundredDecibels) {
  auto g = make_engine(16, 3, 2);
  // All-zero input gives zero power in every bin, and the 1e-10 floor makes 10·log10 equal -100.
  g.splitBlock(make_block(3, 16, 0, [](int64_t, int64_t, int) { return cf(0, 0); }));
  int64_t pos = 0;
  bool full = false;
  g.computeRow(pos, full);
  for (int j = 0; j < g.specRow.cols; ++j) EXPECT_NEAR(g.specRow.at<float>(0, j), -100.0f, 1e-3f);
}

TEST(GuppiToSpectrum, ToneLandsInItsBinWithItsPower) {
  constexpr int64_t nfft = 64;
  constexpr int64_t bin = nfft / 4;  // a quarter of the rate: samples of whole numbers
  constexpr double amplitude = 10.0;
  for (const bool ascending : {true, false}) {
    auto g = make_engine(nfft, 3, 4, ascending);
    // Channel 1, polarisation 0: exactly `bin` bins above the channel centre; channel 2 is quiet
    // but for a weak tone as far below its centre.
    g.splitBlock(make_block(3, nfft, 0, [](int64_t c, int64_t t, int p) {
      // exp(2πi·16·t/64) = i^t, so the samples are ±amplitude or ±i·amplitude and survive 8-bit
      // rounding exactly.
      const double f = c == 1 && p == 0 ? bin : (c == 2 && p == 1 ? -bin : 0.0);
      const double a = c == 1 && p == 0 ? amplitude : (c == 2 && p == 1 ? 1.0 : 0.0);
      return cf(std::polar(a, 2.0 * std::numbers::pi * f * static_cast<double>(t) / nfft));
    }));
    int64_t pos = 0;
    bool full = false;
    g.computeRow(pos, full);
    // In descending order the channel columns are reversed, so channel c sits in segment 2-c.
    const auto segment_of = [&](int64_t channel) { return ascending ? channel : 2 - channel; };
    const auto db = [&](int64_t channel, int64_t j) {
      // Column nfft/2 is the channel centre because of the half swap. For example, bin 16 of
      // channel 1 is column 64+32+16 = 112 in ascending order.
      return g.specRow.at<float>(0, static_cast<int>(segment_of(channel) * nfft + nfft / 2 + j));
    };
    // A periodic Hann window sums to nfft/2, so the peak is amplitude * nfft / 2 and its two
    // neighbours half that.
    const double peak = 20.0 * std::log10(amplitude * nfft / 2);
    EXPECT_NEAR(db(1, bin), peak, 1e-3) << ascending;
    EXPECT_NEAR(db(1, bin - 1), peak - 20.0 * std::log10(2.0), 1e-3);
    EXPECT_NEAR(db(1, bin + 1), peak - 20.0 * std::log10(2.0), 1e-3);
    EXPECT_LT(db(1, bin + 3), peak - 60.0);
    EXPECT_NEAR(db(2, -bin), 20.0 * std::log10(nfft / 2.0), 1e-3);
    EXPECT_LT(db(0, bin), -60.0);
    const cf x = g.iqRows[0].at<cf>(0, static_cast<int>(segment_of(1) * nfft + nfft / 2 + bin));
    EXPECT_NEAR(std::abs(x), amplitude * nfft / 2, 1e-3);
  }
}

TEST(GuppiToSpectrum, ZerosAndSamplesMustFitOneFft) {
  auto g = make_engine(8, 1, 16);
  g.splitBlock(make_block(1, 18, 0, random_samples(3)));
  int64_t pos = 0;
  g.addSamples(pos, 6);
  try {
    // Six samples are held, so only 2 more fit in the FFT of 8.
    g.addZeros(3);
    FAIL() << "expected an exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "fftSamp + numZeros > nfft! 6 + 3 > 8");
  }
  g.addZeros(2);
  EXPECT_EQ(g.fftSampNeeded, 0);
  bool full = false;
  // The row is already full, so nothing is taken from the block and pos stays at 6.
  g.computeRow(pos, full);  // a row of 6 samples and 2 zeros, consuming nothing more
  EXPECT_EQ(pos, 6);
  expect_row(
      g, 0, 0,
      concat(samples_of(*make_block(1, 18, 0, random_samples(3)), 0, 0, 0, 6), {cf(0), cf(0)}),
      concat(samples_of(*make_block(1, 18, 0, random_samples(3)), 0, 1, 0, 6), {cf(0), cf(0)}));
  // After that row, 4 overlap samples remain, so only 4 fresh samples are needed.
  EXPECT_THROW(g.addSamples(pos, 5), std::runtime_error);  // more than the 4 needed
  pos = 16;
  // 16 + 3 would run past the block's 18 samples.
  EXPECT_THROW(g.addSamples(pos, 3), std::runtime_error);  // beyond the block
}

TEST(GuppiToSpectrum, BatchCompletesAfterBatchRows) {
  auto g = make_engine(8, 1, 3);
  const auto block = make_block(1, 64, 1000, random_samples(4));
  g.header = block->header;
  // With the header copied from this block and no shift, StartTime() is expected to equal the
  // block's own start time.
  g.sampleShift = 0;
  g.splitBlock(block);
  int64_t pos = 0;
  bool full = false;
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(full);
    g.computeRow(pos, full);
  }
  // The third row fills the batch of 3, and currentRow wraps to 0.
  EXPECT_TRUE(full);
  EXPECT_EQ(g.currentRow, 0);
  EXPECT_EQ(g.StartTime(), block->header.start_time);
  g.computeRow(pos, full);
  // The first row of the next batch clears the full flag again.
  EXPECT_FALSE(full);
  g.reset();
  EXPECT_EQ(g.currentRow, 0);
  EXPECT_EQ(g.fftSamp, 0);
  EXPECT_EQ(g.fftSampNeeded, 8);
  EXPECT_EQ(g.maskRows.at<uint8_t>(2, 7), 255);
}

// The rows are the same, bit for bit, whatever the threads (a task per channel, or per channel and
// polarisation with fewer channels than threads), with or without the complex spectra kept, and
// in memory that an engine of another shape used before.
TEST(GuppiToSpectrum, RowsAreBitForBitTheSameWhateverTheThreadsAndMemory) {
  // With nfft 1024 and hop 512, 4096 samples allow 7 rows. Batches of 1, 3 and 2 rows fill the
  // 6-row batch exactly.
  const auto block = make_block(4, 4096, 0, random_samples(5));
  // The thread count is global to OpenCV, so it is saved here and restored at the end.
  const int threads_before = cv::getNumThreads();
  auto run = [&](int threads, const SpectrumOptions& options) {
    cv::setNumThreads(threads);
    GuppiToSpectrum g(1024, 512, 4, 6, true, 512 / kRate, 1.0e9, 4 * kRate,
                      spdlog::default_logger(), options);
    g.splitBlock(block);
    int64_t pos = 0;
    bool full = false;
    g.computeRows(pos, 1, full);
    g.computeRows(pos, 3, full);
    g.computeRows(pos, 2, full);
    EXPECT_TRUE(full);
    return g;
  };
  const auto same = [](const cv::Mat& x, const cv::Mat& y) {
    // Compares the raw bytes, so any difference at all, even one too small for a tolerance to
    // catch, fails.
    return x.size() == y.size() && std::memcmp(x.data, y.data, x.total() * x.elemSize()) == 0;
  };
  const auto reference = run(1, {});
  // Memory left dirty by a wider engine of shorter rows.
  auto used = std::make_shared<SpectrumMemory>();
  {
    // This engine has shorter rows, more channels and descending order, and leaves its results in
    // `used`. Engines that reuse that memory must still match the reference.
    auto other = GuppiToSpectrum(256, 128, 8, 6, false, 128 / kRate, 1.0e9, 8 * kRate,
                                 spdlog::default_logger(), {.keepIq = false, .memory = used});
    other.splitBlock(make_block(8, 4096, 0, random_samples(9)));
    int64_t pos = 0;
    bool full = false;
    other.computeRows(pos, 6, full);
  }
  struct Case {
    int threads;
    SpectrumOptions options;
  };
  for (const Case& c :
       {Case{1, {}}, Case{8, {}}, Case{2, {.keepIq = false}}, Case{8, {.keepIq = false}},
        Case{8, {.keepIq = false, .memory = used}}, Case{2, {.keepIq = true, .memory = used}}}) {
    const auto g = run(c.threads, c.options);
    EXPECT_TRUE(same(g.specRow, reference.specRow))
        << c.threads << " threads, keepIq " << c.options.keepIq;
    if (c.options.keepIq) {
      EXPECT_TRUE(same(g.iqRows[0], reference.iqRows[0]));
      EXPECT_TRUE(same(g.iqRows[1], reference.iqRows[1]));
    } else {
      // Without keepIq the complex rows are expected not to be allocated at all.
      EXPECT_TRUE(g.iqRows[0].empty());
    }
  }
  cv::setNumThreads(threads_before);
}

TEST(DFTPlanCache, ReusesItsPlanAndMatchesADoublePrecisionDft) {
  tolvane::DFTPlanCache cache;
  const tolvane::DftPlanParams params{64, 3};
  auto& first = cache.getPlan(params);
  const auto kept = first;
  // The same parameters return the same plan object, and a different size returns a different one.
  EXPECT_EQ(cache.getPlan(params).get(), kept.get());
  EXPECT_NE(cache.getPlan({32, 3}).get(), kept.get());
  const auto plan = cache.getPlan(params);

  tolvane::FftwBuffer in(64 * 3);
  tolvane::FftwBuffer out(64 * 3);
  std::mt19937 rng(11);
  std::normal_distribution<float> g(0.0f, 50.0f);
  for (size_t i = 0; i < in.size(); ++i) in[i] = cf(g(rng), g(rng));
  // Three rows of 64 points each, compared with an unnormalised forward DFT. The tolerance scales
  // with the input's spread (50) and the length (64).
  tolvane::applyPlan(plan, in, &out);
  for (size_t r = 0; r < 3; ++r) {
    for (size_t k = 0; k < 64; ++k) {
      cd ref = 0.0;
      for (size_t i = 0; i < 64; ++i) {
        ref += cd(in[r * 64 + i]) *
               std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(i * k) / 64.0);
      }
      EXPECT_NEAR(std::abs(cd(out[r * 64 + k]) - ref), 0.0, 1e-5 * 50.0 * 64.0) << r << "," << k;
    }
  }
  tolvane::FftwBuffer wrong(10);
  // Buffers whose size differs from the plan's 64·3 are refused on either side, and a plan of
  // length 0 is refused as well.
  EXPECT_THROW(tolvane::applyPlan(plan, wrong, &out), std::runtime_error);
  EXPECT_THROW(tolvane::applyPlan(plan, in, &wrong), std::runtime_error);
  EXPECT_THROW(tolvane::DftPlan({0, 1}), std::runtime_error);
}

// I and Q are exchanged once, by the reader: a tone above the channel centre then shows below it.
TEST(GuppiToSpectrum, SwappedIqMirrorsTheSpectrum) {
  tolvane::testing::ScratchDir dir;
  tolvane::synth::GuppiOptions o;
  o.nchan = 2;
  o.samples_per_block = 256;
  o.blocks = 1;
  o.noise = 0.0;
  constexpr int64_t nfft = 64;
  constexpr int64_t bin = 7;
  // The tone frequency sits exactly on bin 7 of a 64-point FFT, so its power falls in one column.
  o.tones = {{0, 0, bin * kRate / nfft, 60.0, 0.0}};
  const std::string path = dir.file("blc_guppi_swap.raw");
  tolvane::synth::write_guppi_file(o, path);

  for (const bool swap : {false, true}) {
    tolvane::GuppiReader reader(path, swap, false);
    ASSERT_TRUE(reader.advance_block(true, 0, 0, nullptr));
    auto g = make_engine(nfft, 2, 4);
    g.splitBlock(reader.get_block_ptr());
    int64_t pos = 0;
    bool full = false;
    g.computeRow(pos, full);
    int best = 0;
    // Only the first nfft columns are searched, which is channel 0 in ascending order.
    for (int j = 0; j < nfft; ++j) {
      if (g.specRow.at<float>(0, j) > g.specRow.at<float>(0, best)) best = j;
    }
    EXPECT_EQ(best - nfft / 2, swap ? -bin : bin);
  }
}

// Rows computed several at once (one dispatch over the channels) hold the same bits as rows
// computed one by one, with few channels (polarisations as separate tasks, power in slices) and
// with many, on one thread and on several, after pending samples and zeros too.
TEST(GuppiToSpectrum, RowsAtOnceMatchRowsOneByOne) {
  struct Case {
    int64_t nchan;
    int threads;
    bool ascending;
  };
  const int before = cv::getNumThreads();
  for (const Case& k : {Case{1, 4, true}, Case{3, 4, false}, Case{9, 4, true}, Case{3, 1, true}}) {
    SCOPED_TRACE(testing::Message() << k.nchan << " channels, " << k.threads << " threads");
    cv::setNumThreads(k.threads);
    auto one = make_engine(16, k.nchan, 12, k.ascending);
    auto many = make_engine(16, k.nchan, 12, k.ascending);
    auto first = make_block(k.nchan, 70, 0, random_samples(3));
    auto second = make_block(k.nchan, 70, 70, random_samples(4));
    int64_t p1 = 0, p2 = 0;
    bool f1 = false, f2 = false;
    one.splitBlock(first);
    many.splitBlock(first);
    one.addZeros(3);
    many.addZeros(3);
    // After 3 zeros the first row needs 13 samples, and each row after it needs 8. That gives 1 +
    // (70-13)/8 = 8 rows from 70 samples.
    ASSERT_EQ(many.rowsAvailable(0), 1 + (70 - 13) / 8);
    for (int r = 0; r < 5; ++r) one.computeRow(p1, f1);
    many.computeRows(p2, 5, f2);
    EXPECT_EQ(p1, p2);
    // The rest of the block, then pending samples across the next block, to the batch's end.
    while (one.rowsAvailable(p1) > 0) one.computeRow(p1, f1);
    many.computeRows(p2, many.rowsAvailable(p2), f2);
    EXPECT_EQ(p1, p2);
    one.addSamples(p1, 70 - p1);
    many.addSamples(p2, 70 - p2);
    one.splitBlock(second);
    many.splitBlock(second);
    p1 = p2 = 0;
    // Asking for one row more than remains in the 12-row batch is refused.
    EXPECT_THROW(many.computeRows(p2, 12 - many.currentRow + 1, f2), std::runtime_error);
    const int64_t left = 12 - one.currentRow;
    for (int64_t r = 0; r < left; ++r) one.computeRow(p1, f1);
    many.computeRows(p2, left, f2);
    EXPECT_TRUE(f1);
    EXPECT_TRUE(f2);
    EXPECT_EQ(p1, p2);
    EXPECT_EQ(one.currentRow, 0);
    EXPECT_EQ(many.currentRow, 0);
    // Four bytes per power value and eight per complex value, compared bit for bit.
    EXPECT_EQ(std::memcmp(one.specRow.data, many.specRow.data, one.specRow.total() * 4), 0);
    for (int p = 0; p < 2; ++p) {
      EXPECT_EQ(std::memcmp(one.iqRows[p].data, many.iqRows[p].data, one.iqRows[p].total() * 8), 0);
    }
  }
  cv::setNumThreads(before);
}

// 2-bit blocks hold one code per byte that the engine turns into the 2-bit levels, in the rows'
// fresh samples and in the samples pending across a block's end alike, with I and Q as the reader
// left them.
TEST(GuppiToSpectrum, TwoBitSamplesTransformAsTheirLevels) {
  tolvane::testing::ScratchDir dir;
  tolvane::synth::GuppiOptions o;
  o.nchan = 2;
  o.nbits = 2;
  o.samples_per_block = 22;
  o.blocks = 2;
  o.noise = 1.5;
  const std::string path = dir.file("blc_guppi_two_bit.raw");
  tolvane::synth::write_guppi_file(o, path);
  for (const bool swap : {false, true}) {
    SCOPED_TRACE(swap ? "swapped" : "plain");
    tolvane::GuppiReader reader(path, swap, false);
    ASSERT_TRUE(reader.advance_block(true, 0, 0, nullptr));
    // A copy, because the reader's next advance overwrites the shared block in place.
    const GuppiBlock first = *reader.get_block_ptr();
    auto g = make_engine(8, 2, 16);
    g.splitBlock(reader.get_block_ptr());
    int64_t pos = 0;
    bool full = false;
    // With nfft 8 and hop 4, these rows leave pos at 20 in a block of 22 samples.
    g.computeRows(pos, 4, full);  // samples 0-7, 4-11, 8-15, 12-19
    // Samples 16-19 are already held as overlap. Adding 20-21 makes fftSamp 6, with 2 still needed
    // from the next block.
    g.addSamples(pos, 2);         // 20-21 pending after 16-19
    ASSERT_TRUE(reader.advance_block(true, 0, 0, nullptr));
    const GuppiBlock& second = *reader.get_block_ptr();
    g.splitBlock(reader.get_block_ptr());
    pos = 0;
    g.computeRow(pos, full);  // samples 16-21 pending, 0-1 of the second block
    for (int64_t c = 0; c < 2; ++c) {
      const auto pol = [&](int p, int64_t from) { return samples_of(first, c, p, from, from + 8); };
      expect_row(g, 0, c, pol(0, 0), pol(1, 0));
      expect_row(g, 3, c, pol(0, 12), pol(1, 12));
      expect_row(g, 4, c, concat(samples_of(first, c, 0, 16, 22), samples_of(second, c, 0, 0, 2)),
                 concat(samples_of(first, c, 1, 16, 22), samples_of(second, c, 1, 0, 2)));
    }
    // The levels themselves: the samples are the generator's, exchanged when asked.
    const auto expected = tolvane::synth::block_samples(o, 0);
    ASSERT_EQ(static_cast<size_t>(first.sample_count()), expected.size());
    for (size_t e = 0; e < expected.size(); e += 7) {
      const cf x = expected[e];
      EXPECT_EQ(first.sample(static_cast<int64_t>(e)), swap ? cf(x.imag(), x.real()) : x) << e;
    }
  }
}

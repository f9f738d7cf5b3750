// Level-0 tiles written per second: the spectrum engine's batches laid into the power plane (and
// the IQ plane) and written by the chunk writers, as stage 1 does for one frequency pass. Prints
// tiles per second for power only and with IQ tiles, and where the time goes: FFT rows,
// placement, writing, and within writing the 8-bit conversion with PNG encoding and the BLAKE3
// hashing (each measured again on the same tiles and chunk sizes just before the real write, and
// kept out of the totals).
//
// Usage: tiles_bench [--smoke]. --smoke runs tiny shapes (what ctest runs); without it the shapes
// are those of a real pass (512-bin channels, 512 x 512 tiles).
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <complex>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <string>
#include <vector>

#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/server/level_0/guppi_to_spectrum.hpp"
#include "tolvane/server/level_0/iq_plane.hpp"
#include "tolvane/server/level_0/iq_tile_writer.hpp"
#include "tolvane/server/level_0/plane.hpp"
#include "tolvane/server/level_0/tile_0_writer.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kRate = 2929687.5;
constexpr int64_t kBatchRows = 10;

struct Shape {
  int64_t nfft;
  int64_t nchan;
  int64_t tile;       // tile width and height in pixels (one bin and one row per pixel)
  int64_t tile_rows;  // tile rows of data
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Timing {
  double fft = 0, place = 0, write = 0;
  double png = 0, hash = 0;  // the same tiles converted and encoded, and their bytes hashed, again
  int64_t power_tiles = 0, iq_tiles = 0;
  double total() const { return fft + place + write; }
};

std::shared_ptr<tolvane::GuppiBlock> make_block(const Shape& s, int64_t samples) {
  auto b = std::make_shared<tolvane::GuppiBlock>(false);
  b->header.OBSNCHAN = s.nchan;
  b->header.NPOL = 2;
  b->header.channel_rate = kRate;
  b->header.start_second = 1418086800;
  b->header.start_time = b->header.sample_time(0);
  b->shape = {s.nchan, samples, 2};
  b->scalars.resize(static_cast<size_t>(s.nchan * samples * 4));
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> v(0, 255);
  for (auto& x : b->scalars) x = static_cast<uint8_t>(v(rng));
  return b;
}

Timing run(const Shape& s, bool with_iq, const std::string& dir) {
  std::filesystem::remove_all(dir);
  const double row_period = static_cast<double>(s.nfft / 2) / kRate;
  const double gridF = static_cast<double>(s.tile) * kRate / static_cast<double>(s.nfft);
  const tolvane::PrecTime gridT(static_cast<double>(s.tile) * row_period);
  const double lowest = 1000.0 * gridF;
  const int64_t samples = s.tile * s.tile_rows * s.nfft / 2 + s.nfft / 2;
  const auto block = make_block(s, samples);
  auto logger = spdlog::default_logger();
  auto g2s = std::make_shared<tolvane::GuppiToSpectrum>(
      s.nfft, s.nfft / 2, s.nchan, kBatchRows, true, row_period, lowest,
      static_cast<double>(s.nchan) * kRate, logger);
  auto tile_writer = std::make_shared<tolvane::Tile0Writer>(dir, "bench", -1.0, 2.0);
  std::shared_ptr<tolvane::IQTileWriter> iq_writer;
  tolvane::Plane plane(tile_writer, gridT, gridF, s.tile, s.tile);
  std::unique_ptr<tolvane::IQPlane> iq;
  g2s->header = block->header;
  g2s->sampleShift = 0;
  if (with_iq) {
    iq_writer = std::make_shared<tolvane::IQTileWriter>(dir, "bench");
    iq = std::make_unique<tolvane::IQPlane>(iq_writer, gridT, gridF, s.tile, s.tile, s.nfft, true);
    const double range[2] = {lowest, lowest + static_cast<double>(s.nchan) * kRate};
    iq->setActiveChannels(g2s->StartTime(), 0, static_cast<uint64_t>(s.nchan), kRate, lowest,
                          range);
    iq->setTimeIndexFrom(g2s->StartTime());
  }
  plane.setTimeIndex(static_cast<int64_t>((g2s->StartTime() / gridT).to_double()));

  Timing t;
  cv::Mat image;
  std::vector<uint8_t> a, b;
  std::vector<uint8_t> hashed;
  tolvane::crypto::Digest digest;
  // What one chunk write costs in hashing: its bytes, and the index record.
  auto time_hash = [&](uint64_t bytes, int64_t tiles) {
    hashed.resize(bytes);
    const auto t0 = Clock::now();
    tolvane::crypto::blake3_digest(hashed.data(), hashed.size(), digest);
    for (int64_t i = 0; i < tiles; ++i) tolvane::crypto::blake3_digest(hashed.data(), 88, digest);
    t.hash += seconds(Clock::now() - t0);
  };
  auto save_power = [&] {
    auto t0 = Clock::now();
    for (const auto& [fi, tile] : plane.tiles()) {
      tolvane::Tile0Writer::tileToImage(tile->power(), tile->mask(), -1.0, 2.0, image, logger);
      cv::imencode(".png", image, a);
      cv::imencode(".png", tile->mask(), b);
    }
    t.png += seconds(Clock::now() - t0);
    const uint64_t before = tile_writer->getTDSPosition();
    const auto n = static_cast<int64_t>(plane.tiles().size());
    t0 = Clock::now();
    t.power_tiles += n;
    plane.saveTiles();
    t.write += seconds(Clock::now() - t0);
    time_hash(tile_writer->getTDSPosition() - before, n);
    plane.releaseTiles();
    plane.setTimeIndex(plane.timeIndex() + 1);
  };
  auto save_iq = [&] {
    auto t0 = Clock::now();
    int64_t n = 0;
    for (const auto& [c, tiles] : iq->tiles()) {
      for (const auto& [fi, tile] : tiles) {
        tolvane::IQTileWriter::tileToImage(tile->data(), tile->mask(), image, logger);
        cv::imencode(".png", image, a);
        cv::imencode(".png", tile->mask(), b);
        ++n;
      }
    }
    t.png += seconds(Clock::now() - t0);
    const uint64_t before = iq_writer->getIQSPosition();
    t0 = Clock::now();
    t.iq_tiles += n;
    iq->saveFilledTiles();
    t.write += seconds(Clock::now() - t0);
    time_hash(iq_writer->getIQSPosition() - before, n);
    iq->releaseTiles();
    iq->nextTimeRow();
  };
  auto place = [&](uint64_t rows) {
    auto t0 = Clock::now();
    int r = plane.addSpectrum(g2s, rows, 0);
    t.place += seconds(Clock::now() - t0);
    if (r == 1) {
      save_power();
      t0 = Clock::now();
      r = plane.addSpectrum(g2s, rows, 0);
      t.place += seconds(Clock::now() - t0);
    }
    if (r & ~1) throw std::runtime_error(fmt::format("power placement {}", r));
    if (!iq) return;
    t0 = Clock::now();
    r = iq->addSpectrum(g2s, rows, 0);
    t.place += seconds(Clock::now() - t0);
    if (r == 1) {
      save_iq();
      t0 = Clock::now();
      r = iq->addSpectrum(g2s, rows, 0);
      t.place += seconds(Clock::now() - t0);
    }
    if (r & ~1) throw std::runtime_error(fmt::format("iq placement {}", r));
  };

  g2s->splitBlock(block);
  int64_t pos = 0;
  while (pos + g2s->fftSampNeeded <= samples) {
    bool full = false;
    const auto t0 = Clock::now();
    g2s->computeRow(pos, full);
    t.fft += seconds(Clock::now() - t0);
    if (full) {
      place(kBatchRows);
      g2s->sampleShift = pos - g2s->overlap;
    }
  }
  if (g2s->currentRow > 0) place(static_cast<uint64_t>(g2s->currentRow));
  if (plane.hasUnsavedData()) save_power();
  if (iq && iq->hasUnsavedData()) save_iq();
  return t;
}

void report(const char* label, const Shape& s, const Timing& t) {
  const double png = t.png, hash = t.hash;
  const double total = t.total();
  const int64_t tiles = t.power_tiles + t.iq_tiles;
  std::cout << fmt::format(
      "{:<10} {:>4} power + {:>4} IQ tiles of {}x{} in {:.3f} s: {:>8.1f} tiles/s | FFT {:4.1f}%  "
      "placement {:4.1f}%  write {:4.1f}% (8-bit+PNG {:4.1f}%, hashing {:4.1f}%, rest {:4.1f}%)\n",
      label, t.power_tiles, t.iq_tiles, s.tile, s.tile, total, tiles / total, 100 * t.fft / total,
      100 * t.place / total, 100 * t.write / total, 100 * png / total, 100 * hash / total,
      100 * std::max(0.0, t.write - png - hash) / total);
}

}  // namespace

int main(int argc, char** argv) {
  bool smoke = false;
  for (int i = 1; i < argc; ++i) smoke = smoke || std::strcmp(argv[i], "--smoke") == 0;
  spdlog::set_level(spdlog::level::err);
  const Shape s = smoke ? Shape{64, 2, 64, 2} : Shape{512, 16, 512, 3};
  const std::string dir = (std::filesystem::temp_directory_path() /
                           ("tolvane_tiles_bench_" + std::to_string(::getpid())))
                              .string();
  {
    // The PNG codec's first use sets it up; keep that out of the measurement.
    std::vector<uint8_t> warm;
    cv::imencode(".png", cv::Mat(8, 8, CV_8U, cv::Scalar(1)), warm);
  }
  try {
    report("power", s, run(s, false, dir));
    report("power+IQ", s, run(s, true, dir));
  } catch (const std::exception& e) {
    std::cerr << "tiles_bench: " << e.what() << "\n";
    std::filesystem::remove_all(dir);
    return 1;
  }
  std::filesystem::remove_all(dir);
  return 0;
}

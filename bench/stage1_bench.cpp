// Stage 1 throughput against its FFT floor. A synthetic 8-bit recording long enough to fill a
// tile row (where the FFT length allows) is turned into level-0 power tiles by the whole stage-1
// driver (reading, spectra, planes, PNG tiles, checkpoints), once on one core and once on all
// cores, and the same transforms are timed bare (FFTW, one core, the stage's one-channel plan).
// The table gives input MB/s and the ratio of the stage's time to the bare FFT time: how close
// stage 1 runs to its floor.
//
// Usage: stage1_bench [--smoke]. --smoke runs a tiny recording (what ctest runs). BENCH_THREADS
// caps the thread count of the all-core line.
#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>
#include <opencv2/core/utility.hpp>

#include "synthetic_guppi.hpp"
#include "tolvane/common/collection/collection_geometry.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/server/level_0/dft_plan.hpp"
#include "tolvane/server/level_0/tiler0.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kRate = 2929687.5;  // the synthetic recordings' channel rate, Hz

struct Case {
  int64_t nfft;
  int64_t nchan;
  int64_t samples_per_block;
  int64_t blocks;
  float memory_gb;
};

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::shared_ptr<tolvane::TDCMetadata> make_metadata(const Case& c, const std::string& name) {
  // A bin size whose rate ratio lies between nfft/2 and nfft gives exactly this FFT length.
  const tolvane::CollectionGeometry g =
      tolvane::make_collection_geometry(kRate, kRate / (0.75 * static_cast<double>(c.nfft)));
  std::vector<tolvane::IQFileEntry> entries{{name, "00000000000000000000000000000000"}};
  auto m =
      std::make_shared<tolvane::TDCMetadata>(entries, false, false, false, 0, g.nfft, g.overlap,
                                             tolvane::TileSize{1024, 1024}, g.gridHz, g.gridSec);
  if (auto generated = tolvane::crypto::generate_key_iv(m->encryption_key, m->encryption_iv);
      !generated) {
    throw std::runtime_error(generated.error().message);
  }
  m->bounds.power_min = DBL_MAX;
  m->bounds.power_max = -DBL_MAX;
  return m;
}

// Seconds of stage 1 over the recording, into a fresh output directory.
double run_stage_1(const Case& c, const std::string& raw, const std::string& name,
                   const std::string& out, uint64_t* passes) {
  std::filesystem::remove_all(out);
  auto m = make_metadata(c, name);
  const auto t0 = Clock::now();
  tolvane::Tiler0 tiler(raw, out, m, false, c.memory_gb);
  tolvane::StageProgress progress;
  tiler.process(&progress);
  const double s = seconds_since(t0);
  // One end-of-pass checkpoint per pass (each pass leaves tiles), one per group.
  *passes = progress.checkpoints.load();
  return s;
}

// Transforms stage 1 computes: every pass transforms its active channels (those overlapping its
// tile columns, an edge touching counts) for every row, in both polarisations.
int64_t transforms(const Case& c, const tolvane::synth::GuppiOptions& o, int64_t rows) {
  const double gridHz = kRate / static_cast<double>(c.nfft) * 1024.0;
  const int64_t tilesPerPass =
      static_cast<int64_t>(tolvane::Tiler0::tilesPerPassFor(c.memory_gb, 1024, 1024, false));
  auto low = [&](int64_t ch) {
    return (o.obsfreq_mhz + o.chan_bw_mhz * (static_cast<double>(ch) - (c.nchan - 1) / 2.0)) * 1e6 -
           kRate / 2.0;
  };
  int64_t total = 0;
  for (int64_t first = static_cast<int64_t>(low(0) / gridHz);; first += tilesPerPass) {
    const double passLow = static_cast<double>(first) * gridHz;
    const double passHigh = static_cast<double>(first + tilesPerPass) * gridHz;
    int64_t active = 0;
    for (int64_t ch = 0; ch < c.nchan; ++ch) {
      if (!(passLow > low(ch) + kRate || low(ch) > passHigh)) ++active;
    }
    if (active == 0) break;
    total += rows * active * 2;
  }
  return total;
}

// Seconds of `count` bare transforms of nfft points, one channel per call, on one core.
double bare_fft_seconds(int64_t nfft, int64_t count) {
  tolvane::DftPlan plan({nfft, 1});
  tolvane::FftwBuffer in(static_cast<size_t>(nfft));
  tolvane::FftwBuffer out(static_cast<size_t>(nfft));
  for (int64_t i = 0; i < nfft; ++i)
    in[static_cast<size_t>(i)] = {float(i % 7) - 3.0f, float(i % 5) - 2.0f};
  const int64_t timed = std::min<int64_t>(count, std::max<int64_t>(64, (int64_t{1} << 26) / nfft));
  const auto t0 = Clock::now();
  for (int64_t i = 0; i < timed; ++i) plan.execute(in.data(), out.data());
  return seconds_since(t0) * static_cast<double>(count) / static_cast<double>(timed);
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  spdlog::set_level(spdlog::level::err);
  // BENCH_THREADS caps the all-core line on a shared machine.
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  if (const char* cap = std::getenv("BENCH_THREADS"); cap != nullptr && std::atoi(cap) > 0) {
    cores = std::min(cores, static_cast<unsigned>(std::atoi(cap)));
  }
  const std::vector<Case> cases =
      smoke ? std::vector<Case>{{1 << 10, 2, 1 << 14, 2, 1.0f}}
            // 2^14: 9.4 M samples fill a tile row (1024 rows of 8192 samples).
            // 2^19: 512 tile columns per channel; 1.5 GB gives passes of 286 columns.
            : std::vector<Case>{{1 << 14, 8, 1 << 20, 9, 1.0f}, {1 << 19, 2, 1 << 21, 4, 1.5f}};
  const std::string dir =
      (std::filesystem::temp_directory_path() / fmt::format("stage1_bench-{}", ::getpid()))
          .string();

  std::cout << fmt::format("{:>8} {:>5} {:>9} {:>7} {:>9} {:>9} {:>12} {:>10}\n", "nfft", "chan",
                           "input MB", "threads", "stage 1 s", "MB/s", "bare FFT s", "stage/FFT");
  for (const Case& c : cases) {
    tolvane::synth::GuppiOptions o;
    o.nchan = c.nchan;
    o.samples_per_block = c.samples_per_block;
    o.blocks = c.blocks;
    o.noise = 8.0;
    o.tones.push_back({0, 0, kRate / 8.0, 30.0, 0.0});
    const std::string raw = dir + "/raw";
    std::filesystem::create_directories(raw);
    const std::string name = tolvane::synth::default_file_name(o, 0);
    const double mb =
        static_cast<double>(tolvane::synth::write_guppi_file(o, raw + "/" + name)) * 1e-6;

    // Rows of one pass over the recording (no gaps).
    const int64_t samples = c.samples_per_block * c.blocks;
    const int64_t rows = (samples - c.nfft) / (c.nfft / 2) + 1;
    double fft_1core = 0.0;
    for (const unsigned threads : {1u, cores}) {
      cv::setNumThreads(threads == 1 ? 0 : static_cast<int>(threads));
      uint64_t checkpoints = 0;
      const double s = run_stage_1(c, raw, name, dir + "/out", &checkpoints);
      if (fft_1core == 0.0) fft_1core = bare_fft_seconds(c.nfft, transforms(c, o, rows));
      const double floor = fft_1core / threads;
      std::cout << fmt::format("{:>8} {:>5} {:>9.1f} {:>7} {:>9.3f} {:>9.1f} {:>12.3f} {:>10.2f}\n",
                               c.nfft, c.nchan, mb, threads, s, mb / s, floor, s / floor);
    }
    std::filesystem::remove_all(dir);
  }
  cv::setNumThreads(-1);
  std::cout << "bare FFT s: the same transforms on one core, divided by the threads for the "
               "all-core line\n";
  return 0;
}

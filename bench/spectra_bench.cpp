// Spectra throughput against the FFT floor. For each FFT length the same work is timed three
// ways: the whole spectrum engine over one block (split, window, DFT, half swap, IQ rows, Stokes
// I in dB), the bare FFTW transforms of the same shapes, and OpenCV's row-wise DFT of the same
// shapes (the library the engine used to build on). A summary prints input bytes per second and
// the ratios engine/FFTW and OpenCV/FFTW. The reader's decoding throughput is measured as well.
//
// Usage: spectra_bench [--smoke] [Google Benchmark options]. --smoke runs tiny shapes briefly
// (what ctest runs); without it the shapes are those of real passes.
#include <chrono>
#include <complex>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>
#include <opencv2/core.hpp>

#include "synthetic_guppi.hpp"
#include "tolvane/server/level_0/dft_plan_cache.hpp"
#include "tolvane/server/level_0/guppi_reader.hpp"
#include "tolvane/server/level_0/guppi_to_spectrum.hpp"

namespace {

using cf = std::complex<float>;

struct Shape {
  int64_t nfft;
  int64_t nchan;
  int64_t samples;  // per channel and block
};

constexpr int64_t kBatchRows = 10;
constexpr double kRate = 2929687.5;

// A block of 8-bit-like voltages (what the reader hands out for 8-bit data).
std::shared_ptr<tolvane::GuppiBlock> make_block(const Shape& s) {
  auto b = std::make_shared<tolvane::GuppiBlock>(false);
  b->header.OBSNCHAN = s.nchan;
  b->header.NPOL = 2;
  b->header.channel_rate = kRate;
  b->header.start_second = 1418086800;
  b->shape = {s.nchan, s.samples, 2};
  b->scalars.resize(static_cast<size_t>(s.nchan * s.samples * 4));
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> v(0, 255);
  for (auto& x : b->scalars) x = static_cast<uint8_t>(v(rng));
  return b;
}

// Input bytes of one block as 8-bit GUPPI data: I and Q bytes of two polarisations.
int64_t input_bytes(const Shape& s) { return s.nchan * s.samples * 2 * 2; }

// Rows one block yields once the engine runs steadily (half-overlapping rows).
int64_t rows_per_block(const Shape& s) { return s.samples / (s.nfft / 2); }

void BM_Spectra(benchmark::State& state, Shape s) {
  const auto block = make_block(s);
  tolvane::GuppiToSpectrum g(s.nfft, s.nfft / 2, s.nchan, kBatchRows, true, (s.nfft / 2) / kRate,
                             0.0, static_cast<double>(s.nchan) * kRate, spdlog::default_logger());
  g.header = block->header;
  int64_t rows = 0;
  for (auto _ : state) {
    g.splitBlock(block);
    int64_t pos = 0;
    bool full = false;
    while (pos + g.fftSampNeeded <= s.samples) {
      g.computeRow(pos, full);
      ++rows;
    }
    const int64_t left = s.samples - pos;
    if (left > 0) g.addSamples(pos, std::min(left, g.fftSampNeeded));
    benchmark::DoNotOptimize(g.specRow.data);
  }
  state.SetBytesProcessed(state.iterations() * input_bytes(s));
  state.counters["rows"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kAvgIterations);
}

// The transforms the engine runs per block: one call over all channels per row and polarisation.
void BM_BareFftw(benchmark::State& state, Shape s) {
  tolvane::DFTPlanCache cache;
  const auto plan = cache.getPlan({s.nfft, s.nchan});
  tolvane::FftwBuffer in(static_cast<size_t>(s.nfft * s.nchan));
  tolvane::FftwBuffer out(static_cast<size_t>(s.nfft * s.nchan));
  for (size_t i = 0; i < in.size(); ++i) in[i] = cf(static_cast<float>(i % 251) - 125.0f, 3.0f);
  const int64_t calls = 2 * rows_per_block(s);
  for (auto _ : state) {
    for (int64_t i = 0; i < calls; ++i) tolvane::applyPlan(plan, in, &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * input_bytes(s));
}

void BM_OpenCvDft(benchmark::State& state, Shape s) {
  cv::Mat in(static_cast<int>(s.nchan), static_cast<int>(s.nfft), CV_32FC2);
  cv::randu(in, cv::Scalar(-128, -128), cv::Scalar(127, 127));
  cv::Mat out(in.size(), in.type());
  const int64_t calls = 2 * rows_per_block(s);
  for (auto _ : state) {
    for (int64_t i = 0; i < calls; ++i) cv::dft(in, out, cv::DFT_ROWS | cv::DFT_COMPLEX_OUTPUT);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetBytesProcessed(state.iterations() * input_bytes(s));
}

// Reading and decoding whole blocks of a synthetic file (from the page cache).
void BM_ReadBlocks(benchmark::State& state, int nbits, int64_t nchan, int64_t samples,
                   std::string path) {
  tolvane::synth::GuppiOptions o;
  o.nbits = nbits;
  o.nchan = nchan;
  o.samples_per_block = samples;
  o.blocks = 4;
  o.noise = nbits == 8 ? 20.0 : 1.0;
  tolvane::synth::write_guppi_file(o, path);
  tolvane::GuppiReader reader(path, false, false);
  for (auto _ : state) {
    if (!reader.advance_block(true, 0, 0, nullptr)) {
      reader.rewind();
      reader.advance_block(true, 0, 0, nullptr);
    }
    benchmark::DoNotOptimize(reader.get_block_ptr()->scalars.data());
  }
  state.SetBytesProcessed(state.iterations() * tolvane::synth::blocsize(o));
  std::filesystem::remove(path);
}

// Keeps each run's time per iteration so the summary can set them side by side.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (!r.error_occurred && r.run_type == Run::RT_Iteration) {
        seconds[r.run_name.function_name] = r.GetAdjustedRealTime() / 1000.0;  // reported in ms
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  bool smoke = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0) {
      smoke = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  std::string min_time = "--benchmark_min_time=0.005";
  if (smoke) args.push_back(min_time.data());
  int count = static_cast<int>(args.size());

  // Real shapes: 64 channels at 2^10 (about 2.9 kHz bins), 8 at 2^14, one at 2^19 (the default
  // 10 Hz resolution on 2.93 MHz channels); smoke shapes keep the same lengths but tiny blocks.
  const std::vector<Shape> shapes =
      smoke
          ? std::vector<Shape>{{1 << 10, 2, 1 << 11}, {1 << 14, 1, 1 << 15}, {1 << 19, 1, 1 << 19}}
          : std::vector<Shape>{
                {1 << 10, 64, 1 << 14}, {1 << 14, 8, 1 << 17}, {1 << 19, 1, 1 << 21}};
  const auto name = [](const char* what, const Shape& s) {
    return fmt::format("{}/nfft:{}/nchan:{}", what, s.nfft, s.nchan);
  };
  for (const auto& s : shapes) {
    benchmark::RegisterBenchmark(name("Spectra", s).c_str(), BM_Spectra, s)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(name("BareFftw", s).c_str(), BM_BareFftw, s)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(name("OpenCvDft", s).c_str(), BM_OpenCvDft, s)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  const std::string scratch =
      (std::filesystem::temp_directory_path() / fmt::format("blc00_guppi_bench_{}", ::getpid()))
          .string();
  const int64_t read_samples = smoke ? 1024 : 1 << 16;
  for (const int nbits : {8, 2}) {
    benchmark::RegisterBenchmark(fmt::format("ReadBlocks/nbits:{}", nbits).c_str(), BM_ReadBlocks,
                                 nbits, int64_t{64}, read_samples,
                                 fmt::format("{}_{}.raw", scratch, nbits))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }

  benchmark::Initialize(&count, args.data());
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::cout << "\nSpectra against the FFT floor (per block of 8-bit input, both polarisations)\n";
  std::cout << fmt::format("{:>8} {:>6} {:>9} {:>11} {:>11} {:>11} {:>8} {:>11} {:>11}\n", "nfft",
                           "nchan", "rows", "input MB/s", "spectra ms", "FFTW ms", "ratio",
                           "OpenCV ms", "OpenCV/FFTW");
  for (const auto& s : shapes) {
    const auto& t = reporter.seconds;
    const auto find = [&](const char* what) {
      const auto it = t.find(name(what, s));
      return it == t.end() ? 0.0 : it->second;
    };
    const double spectra = find("Spectra");
    const double fftw = find("BareFftw");
    const double opencv = find("OpenCvDft");
    if (spectra <= 0.0 || fftw <= 0.0) continue;  // filtered out
    std::cout << fmt::format(
        "{:>8} {:>6} {:>9} {:>11.1f} {:>11.3f} {:>11.3f} {:>8.2f} {:>11.3f} {:>11.2f}\n", s.nfft,
        s.nchan, rows_per_block(s), static_cast<double>(input_bytes(s)) / spectra / 1e6,
        spectra * 1e3, fftw * 1e3, spectra / fftw, opencv * 1e3,
        opencv > 0.0 ? opencv / fftw : 0.0);
  }
  return 0;
}

// Stage 1 throughput against its FFT floor. A synthetic 8-bit recording long enough to fill a
// tile row (where the FFT length allows) is turned into level-0 power tiles by the whole stage-1
// driver (reading, spectra, planes, PNG tiles, checkpoints) on 1, 2, 4 and 8 threads, and the
// same transforms are timed bare (FFTW, one core, the stage's one-channel plan). The table gives
// input MB/s, the CPU the run used (100 % = one core) and the ratio of the stage's time to the
// bare FFT time divided by the threads: how close stage 1 runs to its floor.
//
// Every stage-1 run is a process of its own (this program again, with --run), so that each pays
// for the memory it touches first, as a job does: on this machine class the first touch of new
// memory costs far more than using it again, and a second run in the same process would find the
// first one's pages. With --before BIN, BIN (this program built against an earlier build, see
// stage1_before_after.sh) runs each case too, alternating with this one, and the table sets both
// side by side; the files both write must be the same, byte for byte.
//
// Usage: stage1_bench [--smoke] [--before BIN]. --smoke runs a tiny recording (what ctest runs).
// BENCH_THREADS caps the thread counts; BENCH_CASES=14 or 19 runs one FFT length only.
// Internal: stage1_bench --run DIR NFFT MEMORY_GB THREADS runs stage 1 over DIR/raw once and prints
// "seconds cpu_seconds digest".
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <opencv2/core/utility.hpp>

#include "synthetic_guppi.hpp"
#include "tolvane/common/collection/collection_geometry.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/server/level_0/dft_plan.hpp"
#include "tolvane/server/level_0/tiler0.hpp"

namespace {

namespace fs = std::filesystem;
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

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

std::shared_ptr<tolvane::TDCMetadata> make_metadata(int64_t nfft, const std::string& name) {
  // A bin size whose rate ratio lies between nfft/2 and nfft gives exactly this FFT length.
  const tolvane::CollectionGeometry g =
      tolvane::make_collection_geometry(kRate, kRate / (0.75 * static_cast<double>(nfft)));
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

// One stage-1 run over DIR/raw into DIR/out (--run): prints seconds, CPU seconds and a digest of
// the fragmented files and the power bounds.
int run_once(const std::string& dir, int64_t nfft, float memory_gb, int threads) {
  spdlog::set_level(spdlog::level::err);
  cv::setNumThreads(threads == 1 ? 0 : threads);
  const std::string raw = dir + "/raw";
  const std::string out = dir + "/out";
  fs::remove_all(out);
  std::string name;
  for (const auto& e : fs::directory_iterator(raw)) name = e.path().filename().string();
  auto m = make_metadata(nfft, name);
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  {
    tolvane::Tiler0 tiler(raw, out, m, false, memory_gb);
    tolvane::StageProgress progress;
    tiler.process(&progress);
  }
  const double s = seconds_since(t0);
  const double cpu = cpu_seconds() - cpu0;
  std::map<std::string, std::string> digests;
  for (const auto& e : fs::directory_iterator(out + "/fragmented")) {
    digests[e.path().filename().string()] =
        tolvane::crypto::blake3_file_hex(e.path().string()).value_or("?");
  }
  std::string all = fmt::format("{:.17g} {:.17g}", m->bounds.power_min, m->bounds.power_max);
  for (const auto& [file, digest] : digests) all += file + digest;
  tolvane::crypto::Digest d{};
  tolvane::crypto::blake3_digest(reinterpret_cast<const uint8_t*>(all.data()), all.size(), d);
  std::string hex;
  for (int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", d[static_cast<size_t>(i)]);
  fs::remove_all(out);
  std::cout << fmt::format("{:.3f} {:.3f} {}\n", s, cpu, hex);
  return 0;
}

struct Run {
  double seconds = 0.0;
  double cpu = 0.0;
  std::string digest;
};

// `program` --run in a process of its own.
Run run_child(const std::string& program, const std::string& dir, const Case& c, unsigned threads) {
  const std::string command =
      fmt::format("'{}' --run '{}' {} {} {}", program, dir, c.nfft, c.memory_gb, threads);
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("cannot start " + command);
  char line[256] = {};
  const bool got = std::fgets(line, sizeof line, p) != nullptr;
  if (::pclose(p) != 0 || !got) throw std::runtime_error("failed: " + command);
  Run r;
  char digest[64] = {};
  if (std::sscanf(line, "%lf %lf %63s", &r.seconds, &r.cpu, digest) != 3) {
    throw std::runtime_error("unexpected output of " + command + ": " + line);
  }
  r.digest = digest;
  return r;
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

std::string columns(const Run& r, double mb, double floor) {
  return fmt::format("{:>8.3f} {:>7.1f} {:>5.0f}% {:>7.2f}", r.seconds, mb / r.seconds,
                     100.0 * r.cpu / r.seconds, r.seconds / floor);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--run") == 0) {
    return run_once(argv[2], std::atoll(argv[3]), static_cast<float>(std::atof(argv[4])),
                    std::atoi(argv[5]));
  }
  bool smoke = false;
  std::string before;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0) {
      smoke = true;
    } else if (std::strcmp(argv[i], "--before") == 0 && i + 1 < argc) {
      before = argv[++i];
    } else {
      std::cerr << "Usage: stage1_bench [--smoke] [--before BIN]\n";
      return 2;
    }
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  spdlog::set_level(spdlog::level::err);
  unsigned cap = std::max(1u, std::thread::hardware_concurrency());
  if (const char* c = std::getenv("BENCH_THREADS"); c != nullptr && std::atoi(c) > 0) {
    cap = std::min(cap, static_cast<unsigned>(std::atoi(c)));
  }
  std::vector<unsigned> thread_counts;
  for (const unsigned t : {1u, 2u, 4u, 8u}) {
    if (t <= cap && (!smoke || t <= 2)) thread_counts.push_back(t);
  }
  const char* only = std::getenv("BENCH_CASES");
  std::vector<Case> cases;
  if (smoke) {
    cases = {{1 << 10, 2, 1 << 14, 2, 1.0f}};
  } else {
    // 2^14: 9.4 M samples fill a tile row (1024 rows of 8192 samples); 302 MB.
    if (only == nullptr || std::strcmp(only, "14") == 0)
      cases.push_back({1 << 14, 8, 1 << 20, 9, 1.0f});
    // 2^19: 512 tile columns per channel; 1.5 GB gives passes of 286 columns.
    if (only == nullptr || std::strcmp(only, "19") == 0)
      cases.push_back({1 << 19, 2, 1 << 21, 4, 1.5f});
  }
  const std::string dir =
      (fs::temp_directory_path() / fmt::format("stage1_bench-{}", ::getpid())).string();

  std::cout << "load average at start: " << load_average() << "\n";
  if (before.empty()) {
    std::cout << fmt::format("{:>7} {:>4} {:>6} {:>3} {:>8} {:>7} {:>6} {:>7} {:>8}\n", "nfft",
                             "chan", "MB", "thr", "s", "MB/s", "CPU", "xFFT", "bare FFT");
  } else {
    std::cout << fmt::format("{:>7} {:>4} {:>6} {:>3} | {:^31} | {:^31} | {:>6} {:>8} {:>5}\n",
                             "nfft", "chan", "MB", "thr", "before: s  MB/s  CPU  xFFT",
                             "after: s  MB/s  CPU  xFFT", "speed", "bare FFT", "same");
  }
  bool all_same = true;
  for (const Case& c : cases) {
    tolvane::synth::GuppiOptions o;
    o.nchan = c.nchan;
    o.samples_per_block = c.samples_per_block;
    o.blocks = c.blocks;
    o.noise = 8.0;
    o.tones.push_back({0, 0, kRate / 8.0, 30.0, 0.0});
    fs::create_directories(dir + "/raw");
    const double mb = static_cast<double>(tolvane::synth::write_guppi_file(
                          o, dir + "/raw/" + tolvane::synth::default_file_name(o, 0))) *
                      1e-6;
    // Rows of one pass over the recording (no gaps).
    const int64_t samples = c.samples_per_block * c.blocks;
    const int64_t rows = (samples - c.nfft) / (c.nfft / 2) + 1;
    const double fft_1core = bare_fft_seconds(c.nfft, transforms(c, o, rows));
    for (const unsigned threads : thread_counts) {
      const double floor = fft_1core / threads;
      if (before.empty()) {
        const Run after = run_child(self, dir, c, threads);
        std::cout << fmt::format("{:>7} {:>4} {:>6.1f} {:>3} {} {:>8.3f}\n", c.nfft, c.nchan, mb,
                                 threads, columns(after, mb, floor), floor);
        continue;
      }
      // Alternating which goes first, so that neither always meets the other's leftovers.
      Run old_run, new_run;
      if (threads % 4 == 1) {
        old_run = run_child(before, dir, c, threads);
        new_run = run_child(self, dir, c, threads);
      } else {
        new_run = run_child(self, dir, c, threads);
        old_run = run_child(before, dir, c, threads);
      }
      const bool same = old_run.digest == new_run.digest;
      all_same = all_same && same;
      std::cout << fmt::format("{:>7} {:>4} {:>6.1f} {:>3} | {} | {} | {:>5.2f}x {:>8.3f} {:>5}\n",
                               c.nfft, c.nchan, mb, threads, columns(old_run, mb, floor),
                               columns(new_run, mb, floor), old_run.seconds / new_run.seconds,
                               floor, same ? "yes" : "NO");
    }
    fs::remove_all(dir);
  }
  std::cout << "bare FFT: the same transforms on one core, divided by the threads; xFFT: stage "
               "1's time over it; CPU: 100% is one core\n";
  std::cout << "load average at end: " << load_average() << "\n";
  if (!all_same) {
    std::cout << "the two builds wrote different files\n";
    return 1;
  }
  return 0;
}

// download_bench: the download stage over loopback nginx, beside a bare libcurl easy transfer of
// the same bytes and beside MD5 alone. The stage hashes each file on a worker while the next one
// downloads, so its time should come near the larger of the two floors, not their sum.
//   download_bench <nginx-state-dir> [--smoke] [--files N] [--mb MB] [--runs R]
// The state directory is that of tests/download/nginx_fixture.sh (its "port" file and "www").
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/server/download/download_stage.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Elapsed seconds on the steady clock, as a fraction.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Writes in blocks of 2^17 words (1,048,576 bytes) and cuts the last one short. For example, 4 MB
// = 4,000,000 bytes is three full blocks and 854,272 bytes. The seed makes each file's content
// repeatable.
void write_random_file(const fs::path& path, uint64_t bytes, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> block(1 << 17);
  std::FILE* f = std::fopen(path.string().c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + path.string());
  for (uint64_t done = 0; done < bytes;) {
    for (auto& w : block) w = rng();
    const uint64_t n = std::min<uint64_t>(bytes - done, block.size() * sizeof(uint64_t));
    std::fwrite(block.data(), 1, n, f);
    done += n;
  }
  std::fclose(f);
}

// libcurl write callback: returns the bytes written, and libcurl treats a count short of size *
// count as an error that ends the transfer.
size_t write_to_file(char* data, size_t size, size_t count, void* file) {
  return std::fwrite(data, 1, size * count, static_cast<std::FILE*>(file));
}

// One plain easy transfer per file, one after the other, into the same kind of file.
double bare_curl(const std::vector<tolvane::DownloadRequest>& requests) {
  const auto start = Clock::now();
  // One easy handle serves every file in turn, so later transfers can reuse its connection.
  CURL* h = curl_easy_init();
  for (const auto& r : requests) {
    std::FILE* f = std::fopen(r.path.c_str(), "wb");
    curl_easy_setopt(h, CURLOPT_URL, r.link.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_to_file);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, f);
    const CURLcode rc = curl_easy_perform(h);
    std::fclose(f);
    // Throws only after the file is closed.
    if (rc != CURLE_OK) throw std::runtime_error(curl_easy_strerror(rc));
  }
  curl_easy_cleanup(h);
  return seconds_since(start);
}

// Hashes the files bare_curl has just written at each request's path, so it must run after
// bare_curl in the same run. value() throws if no digest is returned.
double md5_alone(const std::vector<tolvane::DownloadRequest>& requests) {
  const auto start = Clock::now();
  for (const auto& r : requests) {
    if (tolvane::crypto::md5_file_hex(r.path).value() != r.md5_sum) {
      throw std::runtime_error("MD5 differs for " + r.path);
    }
  }
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  // The state directory is required; without it the bench prints the usage and exits with 2.
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: download_bench <nginx-state-dir> [--smoke] [--files N] [--mb MB]"
                 " [--runs R]\n");
    return 2;
  }
  const fs::path state = argv[1];
  // Flags apply in order, so "--smoke --files 3" gives 3 files of 4 MB. Unknown arguments are
  // ignored.
  int files = 4;
  uint64_t mb = 300;
  int runs = 3;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--smoke") {
      files = 2;
      mb = 4;
      runs = 1;
    } else if (a == "--files" && i + 1 < argc) {
      files = std::atoi(argv[++i]);
    } else if (a == "--mb" && i + 1 < argc) {
      mb = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    }
  }
  int port = 0;
  // A missing or unreadable port file leaves the port at 0, which ends the bench with 1.
  std::ifstream(state / "port") >> port;
  if (port == 0) {
    std::fprintf(stderr, "no nginx port in %s\n", state.string().c_str());
    return 1;
  }

  const fs::path www = state / "www" / "bench";
  const fs::path downloads = state / "downloads" / "bench";
  fs::create_directories(www);
  fs::create_directories(downloads);
  // Decimal megabytes: 300 gives 300,000,000 bytes.
  const uint64_t bytes = mb * 1000 * 1000;
  std::vector<tolvane::DownloadRequest> requests;
  std::vector<std::string> links;
  for (int k = 0; k < files; ++k) {
    const std::string name = fmt::format("blc00_guppi_bench_{:05d}.0000.raw", k);
    const fs::path served = www / name;
    // Writes a served file only if it is missing or has the wrong size, so repeated runs reuse the
    // files; seed k keeps their content the same.
    if (!fs::exists(served) || fs::file_size(served) != bytes) write_random_file(served, bytes, k);
    const std::string link = fmt::format("http://127.0.0.1:{}/bench/{}", port, name);
    links.push_back(link);
    // Each request carries the link, the download path, the size, the served file's MD5 as the
    // expected sum, and k + 1.
    requests.push_back({link, (downloads / name).string(), bytes,
                        tolvane::crypto::md5_file_hex(served.string()).value(),
                        static_cast<uint64_t>(k + 1)});
  }

  // Initialised once, before any easy handle is created.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  tolvane::DownloadProgress progress;
  std::atomic<tolvane::StopReason> stop{tolvane::StopReason::CONTINUE};
  std::atomic<bool> running{true};
  std::atomic<double> rate{0.0};
  // A logger with a null sink, so the stage's logging adds neither output nor file writes to the
  // timing.
  auto logger =
      std::make_shared<spdlog::logger>("Engine", std::make_shared<spdlog::sinks::null_sink_mt>());
  // The stage is built once and reused for every run, and it shares progress, stop, running and
  // rate with this function.
  tolvane::DownloadStage stage(
      {progress, stop, running, rate, [](tolvane::EngineStage) {}, [](const std::string&) {}, {}},
      {.downloads_dir = downloads,
       .data_server_domain = ".archive.example.org",
       .gate = nullptr,
       .heartbeat_period = std::chrono::seconds(60),
       .md5_file = {},
       .logger = logger});

  // Total volume for the throughput figures, e.g. 4 x 300,000,000 / 1e6 = 1200 MB.
  const double total_mb = static_cast<double>(bytes) * files / 1e6;
  double best_curl = 1e30, best_md5 = 1e30, best_stage = 1e30;
  for (int run = 0; run < runs; ++run) {
    best_curl = std::min(best_curl, bare_curl(requests));
    best_md5 = std::min(best_md5, md5_alone(requests));
    // Removes bare_curl's files, so the stage downloads every file afresh instead of finding it
    // already present.
    for (const auto& r : requests) fs::remove(r.path);
    const auto start = Clock::now();
    const int code = stage.download_files(requests, tolvane::file_set_hash(links));
    best_stage = std::min(best_stage, seconds_since(start));
    // Only return code 1 counts as success; any other code exits with 1 and skips the curl
    // cleanup.
    if (code != 1) {
      std::fprintf(stderr, "download stage returned %d\n", code);
      return 1;
    }
  }
  // Only the downloads are removed; the served files stay for the next invocation.
  for (const auto& r : requests) fs::remove(r.path);

  fmt::print("download_bench: {} files x {} MB over loopback nginx, best of {}\n", files, mb, runs);
  fmt::print("  bare libcurl easy transfer  {:7.3f} s  {:8.1f} MB/s\n", best_curl,
             total_mb / best_curl);
  fmt::print("  MD5 alone                   {:7.3f} s  {:8.1f} MB/s\n", best_md5,
             total_mb / best_md5);
  fmt::print("  download stage              {:7.3f} s  {:8.1f} MB/s\n", best_stage,
             total_mb / best_stage);
  // A first ratio near 1 means hashing was hidden behind the downloads; a second near 1 means no
  // overlap. For example, curl 2.0 s, md5 1.5 s and stage 2.2 s give 1.10 and 0.63.
  fmt::print("  stage / max(curl, md5) = {:.2f}   stage / (curl + md5) = {:.2f}\n",
             best_stage / std::max(best_curl, best_md5), best_stage / (best_curl + best_md5));
  curl_global_cleanup();
  return 0;
}

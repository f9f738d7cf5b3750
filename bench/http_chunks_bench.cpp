// http_chunks_bench: chunk reads per second from the loopback nginx of the HTTP backend tests,
// through HttpBackendClient::get_tds (a new libcurl handle and connection per chunk, with and
// without the BLAKE3 check) beside one reused handle asking for the same ranges.
//   http_chunks_bench <http-server-state-dir> [--smoke]
// The state directory is that of tests/http/http_server.sh (ports.env and the document root).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "support/collection_builder.hpp"
#include "tolvane/client/backends/explorer_loggers.hpp"
#include "tolvane/client/backends/http_authenticator.hpp"
#include "tolvane/client/backends/http_backend_client.hpp"
#include "tolvane/common/cloud/cloud_layer.hpp"
#include "tolvane/common/loggers.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reads ports.env line by line and returns the number after the first "PLAIN_PORT=" prefix (11
// characters, hence substr(11)); rfind with position 0 only matches at the start of the line.
int plain_port(const fs::path& state) {
  std::ifstream in(state / "ports.env");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PLAIN_PORT=", 0) == 0) return std::stoi(line.substr(11));
  }
  throw std::runtime_error("no PLAIN_PORT in " + (state / "ports.env").string());
}

// libcurl write callback that counts the received bytes into the size_t given as CURLOPT_WRITEDATA
// and returns the full count, since returning less makes libcurl abort the transfer.
size_t discard(char*, size_t size, size_t count, void* user) {
  *static_cast<size_t*>(user) += size * count;
  return size * count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: http_chunks_bench <http-server-state-dir> [--smoke]\n");
    return 2;
  }
  // --smoke is recognised only as the second argument, after the state directory.
  const bool smoke = argc > 2 && std::strcmp(argv[2], "--smoke") == 0;
  const fs::path state = argv[1];
  const auto layer = tolvane::cloud::acquire_cloud_layer();
  tolvane::register_explorer_loggers();
  tolvane::create_loggers();
  tolvane::set_sink_level(0, spdlog::level::off);
  const int port = plain_port(state);
  const std::string folder = "http_chunks_bench";
  const fs::path dir = state / "public" / folder;
  // The collection is written under the served document root, so nginx serves it at
  // /http_chunks_bench/; clearing first keeps an earlier run's files out.
  fs::remove_all(dir);
  const auto c = tolvane::testing::build_collection(
      dir, {.seed = 7, .time_tiles = smoke ? 2 : 8, .freq_tiles = smoke ? 2 : 8});
  const int rounds = smoke ? 2 : 20;
  const std::string host = fmt::format("127.0.0.1:{}/{}/", port, folder);

  // Two passes over the same chunks, with the hash check on and then off, so the difference shows
  // what the check costs.
  for (const bool hashes : {true, false}) {
    tolvane::HttpBackendConfig config(false, host, 80, "", hashes, 30000);
    tolvane::HttpBackendClient backend(std::make_shared<tolvane::HttpAuthenticator>(host), config);
    std::vector<uint8_t> out;
    size_t chunks = 0, bytes = 0, failed = 0;
    const auto start = Clock::now();
    for (int r = 0; r < rounds; ++r) {
      for (const auto& e : c.tdm) {
        backend.get_tds(c.id, e, out);
        ++chunks;
        bytes += out.size();
        // An empty result counts as a failure; the bool adds 0 or 1.
        failed += out.empty();
      }
    }
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("get_tds, handle per chunk, hashes %-3s: %6zu chunks %8.1f chunks/s %7.1f MB/s%s\n",
                hashes ? "on" : "off", chunks, chunks / s, bytes / s / 1e6,
                failed ? " (FAILURES)" : "");
    // Failures end the run here, before the reused-handle pass and the removal of the folder.
    if (failed) return 1;
  }

  // A single easy handle serves every request, so libcurl can keep one connection open across
  // chunks; only the URL and range change between requests.
  CURL* handle = curl_easy_init();
  size_t bytes = 0, chunks = 0;
  const auto start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (const auto& e : c.tdm) {
      const std::string url = fmt::format("http://{}{}-{}.tds", host, c.id, e->file);
      // HTTP ranges are inclusive, so a chunk from byte 0 to stopByte 4096 asks for "0-4095",
      // which is 4096 bytes.
      const std::string range = fmt::format("{}-{}", e->startByte, e->stopByte - 1);
      curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
      curl_easy_setopt(handle, CURLOPT_RANGE, range.c_str());
      curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard);
      curl_easy_setopt(handle, CURLOPT_WRITEDATA, &bytes);
      if (curl_easy_perform(handle) != CURLE_OK) return 1;
      ++chunks;
    }
  }
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  curl_easy_cleanup(handle);
  std::printf("one reused handle, no hashing:         %6zu chunks %8.1f chunks/s %7.1f MB/s\n",
              chunks, chunks / s, bytes / s / 1e6);
  fs::remove_all(dir);
  return 0;
}

// local_chunks_bench: chunk reads per second from a data directory through
// LocalBackendClient::get_tds (open, seek, read and close per chunk, with and without the BLAKE3
// check) beside pread on data files kept open, so that the per-chunk cost of the local backend
// shows against the portal's frame budget. Before them, the time of the hash-checked listing
// (collection file read, digested and parsed, index digested) and of the hash-checked load (index
// read, digested and parsed).
//   local_chunks_bench <data_directory> [--smoke]
// The data directory holds a collection in its "public" folder (the stage runner's, as the tests'
// stage_collection fixture makes it); it is only read. With hashes on, the collection file is
// checked against a collection record written for it into a temporary share directory (as the
// Engine leaves it in local-only mode), with a public backend that has no cloud login in the slot.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "tolvane/client/backends/aws_backend_client.hpp"
#include "tolvane/client/backends/explorer_loggers.hpp"
#include "tolvane/client/backends/local_authenticator.hpp"
#include "tolvane/client/backends/local_backend_client.hpp"
#include "tolvane/client/backends/tol_backend.hpp"
#include "tolvane/common/collection/collection_files.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/data_files.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/random_id.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/server/job/job_records.hpp"
#include "tolvane/server/job/local_collection_records.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tolvane;

std::string find_collection(const fs::path& pub) {
  for (const auto& entry : fs::directory_iterator(pub)) {
    if (entry.path().extension() == ".tdc") return entry.path().stem().string();
  }
  throw std::runtime_error("no collection in " + pub.string());
}

// The collection's item with its digest, in the share directory's record store.
void write_record(const fs::path& pub, const std::string& id) {
  auto collection = loadTDC((pub / (id + ".tdc")).string(), get_logger("Client"));
  if (!collection) throw std::runtime_error(collection.error().message);
  std::string uuid(36, '\0');
  FILE* f = std::fopen((pub / (id + ".uuid")).c_str(), "rb");
  if (!f || std::fread(uuid.data(), 1, uuid.size(), f) != uuid.size()) {
    throw std::runtime_error("cannot read the uuid file of " + id);
  }
  std::fclose(f);
  auto digest = crypto::blake3_file_hex((pub / (id + ".tdc")).string());
  if (!digest) throw std::runtime_error(digest.error().message);
  cloud::AttributeMap item = collection_item(*(*collection)->metadata);
  item["uuid"] = cloud::AttributeValue::S(uuid);
  item["plain_tdc_hash"] = cloud::AttributeValue::S(*digest);
  LocalCollectionRecords records(LocalCollectionRecords::default_directory(), nullptr);
  const auto outcome = records.register_collection(item);
  if (outcome.status != RecordStatus::OK) throw std::runtime_error(outcome.message);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The hash-checked listing and load of collection `id`, `rounds` times each; the fastest of each.
int listing_and_load(const fs::path& data, const std::string& id, int rounds) {
  LocalBackendConfig config("bench", data.string(), true);
  LocalBackendClient backend(std::make_shared<LocalAuthenticator>("bench"), config);
  double listing = 1e300, load = 1e300;
  size_t entries = 0;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    backend.query_tdcs();
    backend.join_query_worker();
    listing = std::min(listing, seconds_since(start));
    auto roi = std::make_shared<CollectionROI>(id, tolvane_plugins::PortalBounds());
    start = Clock::now();
    if (!backend.load_collection(roi)) {
      std::fprintf(stderr, "collection %s not listed: %s\n", id.c_str(),
                   backend.get_query_error().c_str());
      return 1;
    }
    backend.join_load_collection_worker();
    load = std::min(load, seconds_since(start));
    if (backend.get_load_status() != BackendStatus::FINISHED) {
      std::fprintf(stderr, "load failed: %s\n", roi->label.c_str());
      return 1;
    }
    entries = backend.get_tdm(id)->size();
    std::shared_ptr<CollectionROI> done;
    if (backend.get_loaded_roi(done)) backend.pop_loaded_roi();
    backend.remove_collection_sets(id);
  }
  std::printf("%-44s %9zu index records %9.2f ms\n", "listing, hashes on (fastest)", entries,
              listing * 1e3);
  std::printf("%-44s %9zu index records %9.2f ms\n", "load, hashes on (fastest)", entries,
              load * 1e3);
  return 0;
}

void report(const char* what, size_t chunks, size_t bytes, double seconds, size_t failed) {
  std::printf("%-44s %7zu chunks %9.1f chunks/s %7.1f us/chunk %8.1f MB/s%s\n", what, chunks,
              chunks / seconds, seconds * 1e6 / chunks, bytes / seconds / 1e6,
              failed ? " (FAILURES)" : "");
}

int run(const fs::path& data, bool smoke) {
  const fs::path pub = data / "public";
  const std::string id = find_collection(pub);
  if (const int listed = listing_and_load(data, id, smoke ? 1 : 20); listed != 0) return listed;
  const int rounds = smoke ? 2 : 50;

  for (const bool hashes : {true, false}) {
    LocalBackendConfig config("bench", data.string(), hashes);
    LocalBackendClient backend(std::make_shared<LocalAuthenticator>("bench"), config);
    backend.query_tdcs();
    backend.join_query_worker();
    auto roi = std::make_shared<CollectionROI>(id, tolvane_plugins::PortalBounds());
    if (!backend.load_collection(roi)) {
      std::fprintf(stderr, "collection %s not listed: %s\n", id.c_str(),
                   backend.get_query_error().c_str());
      return 1;
    }
    backend.join_load_collection_worker();
    if (backend.get_load_status() != BackendStatus::FINISHED) {
      std::fprintf(stderr, "load failed: %s\n", roi->label.c_str());
      return 1;
    }
    const auto tdm = backend.get_tdm(id);
    std::vector<uint8_t> out;
    size_t chunks = 0, bytes = 0, failed = 0;
    const auto start = Clock::now();
    for (int r = 0; r < rounds; ++r) {
      for (const auto& e : *tdm) {
        backend.get_tds(id, e, out);
        ++chunks;
        bytes += out.size();
        failed += out.empty();
      }
    }
    report(hashes ? "get_tds, open/read/close per chunk, hashes on"
                  : "get_tds, open/read/close per chunk, hashes off",
           chunks, bytes, std::chrono::duration<double>(Clock::now() - start).count(), failed);
    if (failed) return 1;
  }

  // The same entries by pread on files opened once, with and without the digest.
  auto tdm = loadTDM((pub / (id + ".tdm")).string(), false, 0, "");
  if (!tdm) throw std::runtime_error(tdm.error().message);
  std::map<uint64_t, int> files;
  for (const auto& e : **tdm) {
    if (files.count(e->file)) continue;
    const int fd = ::open(tds_path(pub.string(), id, e->file, false).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open a data file");
    files[e->file] = fd;
  }
  for (const bool hashes : {true, false}) {
    std::vector<uint8_t> buffer;
    size_t chunks = 0, bytes = 0, failed = 0;
    const auto start = Clock::now();
    for (int r = 0; r < rounds; ++r) {
      for (const auto& e : **tdm) {
        buffer.resize(e->sizeBytes);
        const ssize_t n =
            ::pread(files[e->file], buffer.data(), buffer.size(), static_cast<off_t>(e->startByte));
        ++chunks;
        if (n != static_cast<ssize_t>(buffer.size())) {
          ++failed;
          continue;
        }
        bytes += buffer.size();
        if (hashes) {
          crypto::Digest digest;
          crypto::blake3_digest(buffer.data(), buffer.size(), digest);
          failed += digest != e->hash;
        }
      }
    }
    report(
        hashes ? "pread on a kept-open file, hashes on" : "pread on a kept-open file, hashes off",
        chunks, bytes, std::chrono::duration<double>(Clock::now() - start).count(), failed);
    if (failed) return 1;
  }
  for (const auto& [file, fd] : files) ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: local_chunks_bench <data_directory> [--smoke]\n");
    return 2;
  }
  const bool smoke = argc > 2 && std::strcmp(argv[2], "--smoke") == 0;
  register_explorer_loggers();
  create_loggers();
  set_sink_level(0, spdlog::level::off);

  // A share directory of its own for the settings and the collection record.
  const fs::path share = fs::temp_directory_path() / ("local_chunks_bench-" + generate_uuid());
  fs::create_directories(share);
  setenv("TOLVANE_SHARE", share.c_str(), 1);
  int status = 1;
  try {
    Config::create_instance();
    const fs::path data = fs::absolute(argv[1]);
    write_record(data / "public", find_collection(data / "public"));
    {
      std::lock_guard lock(tol_backend_mutex);
      tol_backend = std::make_shared<AwsBackendClient>(std::make_shared<AnonAwsAuthenticator>(
          "Tolvane Public", AnonAwsAuthenticator::Identity{"000000000000", "us-east-1:pool"}));
    }
    status = run(data, smoke);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "local_chunks_bench: %s\n", e.what());
  }
  {
    std::lock_guard lock(tol_backend_mutex);
    tol_backend.reset();
  }
  Config::destroy_instance();
  std::error_code ec;
  fs::remove_all(share, ec);
  shutdown_loggers();
  return status;
}

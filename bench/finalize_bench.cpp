// Finalize on a synthetic collection of a few GB (chunks of random-looking bytes in data files of
// 1 GiB, an index naming them), timed beside b3sum over the same data files. The renames cost
// nothing on one file system, so finalize should run near hashing speed: it reads every chunk
// once and hashes it. Both runs read from the page cache (the files were just written).
//
// Usage: finalize_bench [--smoke] [--gb N] [--dir scratch]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tolvane/common/collection/collection_files.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/data_files.hpp"
#include "tolvane/common/collection/tol_metadatum.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/server/job/finalize.hpp"
#include "tolvane/server/job/job_records.hpp"

namespace fs = std::filesystem;
using namespace tolvane;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  double gb = 3.0;
  std::string dir = (fs::temp_directory_path() / "finalize_bench").string();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--smoke") {
      gb = 0.06;
    } else if (a == "--gb" && i + 1 < argc) {
      gb = std::atof(argv[++i]);
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else {
      std::cerr << "usage: finalize_bench [--smoke] [--gb N] [--dir scratch]\n";
      return 2;
    }
  }
  const auto logger = get_logger("Engine");
  logger->set_level(spdlog::level::warn);
  fs::remove_all(dir);
  const std::string prep = dir + "/prep", pub = dir + "/public";
  fs::create_directories(prep);

  auto m = std::make_shared<TDCMetadata>(
      std::vector<IQFileEntry>{
          {"blc00_guppi_59000_00000_BENCH_0001.0000.raw", "0123456789abcdef0123456789abcdef"}},
      false, false, false, 0, 1024, 0, TileSize{1024, 512}, 1000.0, 0.25);
  m->provider = Provider::LOCAL;
  m->uuid = "123e4567-e89b-12d3-a456-426614174000";
  std::mt19937_64 rng(42);
  for (auto& b : m->encryption_key) b = uint8_t(rng());
  for (auto& b : m->encryption_iv) b = uint8_t(rng());

  // Data files of up to 1 GiB in chunks of 256 KiB; the index names each chunk.
  const uint64_t chunk = 256 * 1024, per_file = uint64_t(1) << 30;
  const uint64_t total = uint64_t(gb * 1e9);
  std::vector<uint8_t> bytes(chunk);
  for (auto& b : bytes) b = uint8_t(rng());
  std::vector<std::string> data_files;
  {
    std::ofstream tdm(tdm_path(prep, m->basename, false), std::ios::binary);
    std::ofstream tds;
    uint64_t file = 0, pos = 0;
    for (uint64_t n = 0; n * chunk < total; ++n) {
      if (!tds.is_open() || pos + chunk > per_file) {
        if (tds.is_open()) ++file;
        tds.close();
        data_files.push_back(tds_path(prep, m->basename, file, false));
        tds.open(data_files.back(), std::ios::binary);
        pos = 0;
      }
      std::memcpy(bytes.data(), &n, sizeof n);  // every chunk different
      crypto::Digest d;
      crypto::blake3_digest(bytes.data(), bytes.size(), d);
      tds.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(chunk));
      const auto r = metadatum_to_record(TolMetadatum(int64_t(n), 0, 0, 0, pos, chunk, file, d));
      tdm.write(reinterpret_cast<const char*>(r.data()), r.size());
      pos += chunk;
    }
  }
  m->tdmHash = crypto::blake3_file_hex(tdm_path(prep, m->basename, false)).value();
  if (!saveTDC(prep, m, logger, true) || !write_uuid_file(uuid_path(prep, m->basename), m->uuid)) {
    std::cerr << "could not write the collection\n";
    return 1;
  }
  uint64_t bytes_total = 0;
  std::string files_arg;
  for (const auto& f : data_files) {
    bytes_total += fs::file_size(f);
    files_arg += " '" + f + "'";
  }

  auto t = std::chrono::steady_clock::now();
  const int rc = std::system(("b3sum --no-mmap" + files_arg + " >/dev/null").c_str());
  const double b3 = seconds_since(t);
  if (rc != 0) std::cerr << "b3sum failed\n";

  NoCollectionRecords records;
  finalize::FinalizeProgress progress;
  t = std::chrono::steady_clock::now();
  finalize::finalize_and_cleanup({prep, pub, false}, m, records, progress, logger);
  const double fin = seconds_since(t);

  const double mb = double(bytes_total) / 1e6;
  std::cout << fmt::format("{} data files, {:.0f} MB, chunks of {} KiB\n", data_files.size(), mb,
                           chunk / 1024);
  std::cout << fmt::format("b3sum --no-mmap   {:8.3f} s  {:8.1f} MB/s\n", b3, mb / b3);
  std::cout << fmt::format("finalize          {:8.3f} s  {:8.1f} MB/s\n", fin, mb / fin);
  std::cout << fmt::format("finalize / b3sum = {:.2f}\n", fin / b3);
  fs::remove_all(dir);
  return 0;
}

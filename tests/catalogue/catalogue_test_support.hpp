#pragma once
// What is shared by the catalogue's tests (here and in tests/cloud/): a capture of the
// "TolCentral" logger, archive records made inline and the list file written from them.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "support/test_helpers.hpp"
#include "tolvane/server/job/oda_file_list.hpp"
#include "tolvane/server/job/open_data_archive_file.hpp"

namespace tolvane::testing {

// Registers a logger named "TolCentral" (the name TolCentral looks up) that keeps "level text"
// lines; unregisters it when destroyed. Thread-safe: the query thread logs while tests read.
class CatalogueLog : public CapturingLogger {
 public:
  CatalogueLog() : CapturingLogger("TolCentral") {
    spdlog::drop("TolCentral");
    spdlog::register_logger(get());
  }
  ~CatalogueLog() { spdlog::drop("TolCentral"); }
  // Position of the first line holding `s`, or npos.
  size_t find(const std::string& s) const { return text().find(s); }
};

// One archive record; its link's file name is `name` (default: made from the other values).
inline OpenDataArchiveFile oda_record(const std::string& object, double center_mhz, double start,
                                      double duration, double bandwidth_mhz = 18.0,
                                      uint64_t size_bytes = 1000, const std::string& name = "") {
  OpenDataArchiveFile r;
  r.object = object;
  r.center_frequency = center_mhz;
  r.start_utc = start;
  r.duration = duration;
  r.bandwidth = bandwidth_mhz;
  r.size_bytes = size_bytes;
  r.tbin = 1e-6;
  r.md5_sum = "00000000000000000000000000000000";
  const std::string file = name.empty() ? "blc00_guppi_" + object + "_" +
                                              std::to_string(static_cast<int>(center_mhz)) + "_" +
                                              std::to_string(static_cast<int64_t>(start)) + ".raw"
                                        : name;
  r.download_link = "http://127.0.0.1:9/data/" + file;
  r.update_bounds();
  return r;
}

// The list of `records`, in this order, written to `path`.
inline void write_oda_list(const std::filesystem::path& path,
                           const std::vector<OpenDataArchiveFile>& records) {
  const auto fbb = build_oda_file_list(records);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize());
}

}  // namespace tolvane::testing

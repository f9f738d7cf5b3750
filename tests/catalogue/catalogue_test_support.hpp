#pragma once
// What is shared by the catalogue's tests (here and in tests/cloud/): a capture of the
// "TolCentral" logger, archive records made inline and the list file written from them.
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "tolvane/server/job/oda_file_list.hpp"
#include "tolvane/server/job/open_data_archive_file.hpp"

namespace tolvane::testing {

// Registers a logger named "TolCentral" (the name TolCentral looks up) that keeps "level text"
// lines; unregisters it when destroyed. Thread-safe: the query thread logs while tests read.
class CatalogueLog {
 public:
  CatalogueLog() {
    sink_ = std::make_shared<Sink>();
    sink_->set_pattern("%l %v");
    spdlog::drop("TolCentral");
    logger_ = std::make_shared<spdlog::logger>("TolCentral", sink_);
    logger_->set_level(spdlog::level::trace);
    spdlog::register_logger(logger_);
  }
  ~CatalogueLog() { spdlog::drop("TolCentral"); }
  std::string text() const { return sink_->text(); }
  bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }
  // Position of the first line holding `s`, or npos.
  size_t find(const std::string& s) const { return text().find(s); }
  void clear() { sink_->clear(); }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::string text() {
      std::lock_guard lock(mutex_);
      return text_;
    }
    void clear() {
      std::lock_guard lock(mutex_);
      text_.clear();
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t line;
      formatter_->format(msg, line);
      text_.append(line.data(), line.size());
    }
    void flush_() override {}

   private:
    std::string text_;
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> logger_;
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

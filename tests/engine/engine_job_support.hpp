#pragma once
// What the tests that run whole Engine jobs share (here, in tests/catalogue/ and tests/cloud/):
// the three synthetic recordings of a small job, their archive records and waiting for a job's end.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "synthetic_guppi.hpp"
#include "tolvane/server/engine/engine.hpp"
#include "tolvane/server/job/oda_file_list.hpp"

namespace tolvane::testing {

// Writes three recordings into `dir` and returns their file names: two after each other at
// 1500 MHz (the second goes on at the packet after the first's last), one at 1520 MHz at the time
// of the first. 6 blocks of 8192 samples (16 FFT rows of 1024 points per block), with one tone
// unless `tone` is false.
inline std::vector<std::string> write_job_recordings(const std::filesystem::path& dir,
                                                     bool tone = true) {
  const std::vector<std::pair<double, int64_t>> plan = {{1500.0, 0}, {1500.0, 6 * 16}, {1520.0, 0}};
  std::vector<std::string> names;
  for (size_t k = 0; k < plan.size(); ++k) {
    synth::GuppiOptions o;
    o.obsfreq_mhz = plan[k].first;
    o.first_pktidx = plan[k].second;
    o.samples_per_block = 8192;
    o.blocks = 6;
    o.seed = k + 1;
    if (tone) o.tones = {{1, 0, 22888.18359375, 40}};
    names.push_back("blc00_guppi_57000_0360" + std::to_string(k) + "_SYNTH_0001.raw");
    synth::write_guppi_file(o, (dir / names.back()).string());
  }
  return names;
}

// The archive records of the recordings `names` in `dir`, indexed in this order, each linked at
// `url_prefix` + its name.
inline ODAFileSet job_records(const std::filesystem::path& dir,
                              const std::vector<std::string>& names,
                              const std::string& url_prefix) {
  ODAFileSet files;
  for (size_t k = 0; k < names.size(); ++k) {
    auto record = std::make_shared<OpenDataArchiveFile>(
        oda_record_from_guppi((dir / names[k]).string(), url_prefix + names[k]));
    record->index = k;
    files.insert(record);
  }
  return files;
}

// Waits until `engine`'s job has ended (no longer running, in a final state) and returns that
// state; RUNNING when `limit` passes first. The Engine offers no notification of a job's end; its
// runner polls the same way.
inline JobState wait_for_job_end(Engine& engine,
                                 std::chrono::seconds limit = std::chrono::seconds(300)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    JobState state;
    {
      std::lock_guard lock(engine.progress.mutex);
      state = engine.progress.state;
    }
    if (!engine.is_running() && state != JobState::NOT_STARTED && state != JobState::RUNNING &&
        state != JobState::IDLE) {
      return state;
    }
    if (std::chrono::steady_clock::now() > deadline) return JobState::RUNNING;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tolvane::testing

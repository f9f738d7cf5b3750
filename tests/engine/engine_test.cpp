// The Engine's job lifecycle on small synthetic recordings that lie complete in the downloads
// folder (their links name a closed port, so the download stage only verifies them), in
// local-only mode: stops that reach stages made after them, starts after failures, resume after
// every kind of interruption, low disk space, and the progress record's rules. The slow-download
// cases fetch from the loopback nginx of the "nginx" fixture.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/settings/config_test_support.hpp"
#include "engine/engine_job_support.hpp"
#include "support/hold_point.hpp"
#include "support/test_helpers.hpp"
#include "synthetic_guppi.hpp"
#include "tolvane/common/collection/checkpoint.hpp"
#include "tolvane/common/collection/collection_files.hpp"
#include "tolvane/common/collection/collection_record_file.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/data_files.hpp"
#include "tolvane/common/hook_points.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/server/download/download_gate.hpp"
#include "tolvane/server/engine/engine.hpp"
#include "tolvane/server/job/collection_preparation.hpp"
#include "tolvane/server/job/finalize.hpp"
#include "tolvane/server/job/local_collection_records.hpp"
#include "tolvane/server/job/oda_file_list.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::CapturingLogger;
using testing::ScratchDir;
using namespace std::chrono_literals;

const fs::path kNginx = TOLVANE_NGINX_STATE_DIR;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The bytes of every public file but the collection file (whose UUID differs between runs), and
// the collection file's bounds (power bounds included: a resumed job must keep what stage 1 found).
std::map<std::string, std::string> public_data(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string ext = e.path().extension().string();
    if (ext == ".tdm" || ext == ".tds" || ext == ".iqm" || ext == ".iqs") {
      files[e.path().filename().string()] = read_text(e.path());
    }
    if (ext == ".tdc") {
      auto loaded = loadTDC(e.path().string(), spdlog::default_logger());
      if (!loaded || !loaded.value()->metadata) {
        files["bounds"] = "unreadable";
        continue;
      }
      const auto& b = loaded.value()->metadata->bounds;
      files["bounds"] = fmt::format("{:.17g} {:.17g} {:.17g} {:.17g} {:.17g} {:.17g}", b.time_min,
                                    b.time_max, b.freq_min, b.freq_max, b.power_min, b.power_max);
    }
  }
  return files;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    share = scratch.path() / "share";
    tolvane_test::local_only_settings(share);
    use_data_directory("data");
    auto lock = Config::edit_lock();
    auto c = Config::config_struct();
    c->tolvane_public_local = "require";
    c->iq_default = true;
    c->memory_limit_method = 2;
    c->memory_limit = 1.0f;
    c->min_disk_space_gb = 1.0f;
  }

  void TearDown() override { hook_points::install({}, {}); }

  // Makes `name` the active local backend's data directory.
  void use_data_directory(const std::string& name) {
    data = scratch.path() / name;
    fs::create_directories(data / "downloads");
    auto lock = Config::edit_lock();
    auto c = Config::config_struct();
    c->local_backends.at(0).data_directory = data.string();
    c->local_backends.at(0).enable = true;
    c->current_local_backend = 0;
  }

  // The three job recordings (testing::write_job_recordings) in the data directory's downloads;
  // with `patch_npol` the second one's last block says NPOL 1.
  ODAFileSet recordings(bool patch_npol = false) {
    const fs::path dir = data / "downloads";
    const auto names = testing::write_job_recordings(dir);
    if (patch_npol) patch_later_npol(dir / names[1]);
    return testing::job_records(dir, names, "http://127.0.0.1:9/");
  }

  // The NPOL card of the file's last block says 1.
  static void patch_later_npol(const fs::path& path) {
    std::string bytes = read_text(path);
    const auto at = bytes.rfind("NPOL    =");
    ASSERT_NE(at, std::string::npos);
    const auto digit = bytes.find('2', at + 9);
    bytes[digit] = '1';
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  JobParams params() const {
    JobParams p(true);
    p.desired_bin_size = 4000.0f;  // nfft 1024
    return p;
  }

  std::unique_ptr<Engine> make_engine(std::function<void(EngineStage)> on_stage = {}) {
    EngineOptions o;
    o.records = std::make_shared<LocalCollectionRecords>(share / "collection_records", log.get());
    o.gate = std::make_shared<LocalDownloadGate>(log.get());
    o.monitor_tick = 20ms;
    o.monitor_interval = 1;
    o.space_query = [this](const fs::path&, std::error_code&) { return space.load(); };
    o.on_stage = std::move(on_stage);
    o.logger = log.get();
    return std::make_unique<Engine>(nullptr, std::move(o));
  }

  // The monitor stores this state right after it has asked the job to stop.
  static bool low_space_seen(Engine& engine) {
    std::lock_guard lock(engine.progress.mutex);
    return engine.progress.state == JobState::LOW_DISK_SPACE;
  }

  JobState run(Engine& engine, const ODAFileSet& files, const JobParams& p) {
    EXPECT_TRUE(engine.start(files, p));
    return testing::wait_for_job_end(engine);
  }

  std::string basename(Engine& engine) {
    std::lock_guard lock(engine.progress.mutex);
    return engine.progress.collection_id;
  }

  // The public data of an uninterrupted run of the same job in another data directory.
  std::map<std::string, std::string> reference(const ODAFileSet& files) {
    const fs::path keep = data;
    use_data_directory("reference");
    recordings();
    auto engine = make_engine();
    EXPECT_EQ(run(*engine, files, params()), JobState::COMPLETED);
    auto out = public_data(data / "public");
    engine.reset();
    use_data_directory(keep.filename().string());
    return out;
  }

  ScratchDir scratch;
  fs::path share, data;
  CapturingLogger log;
  std::atomic<uint64_t> space{uint64_t{1} << 50};
};

TEST_F(EngineTest, CompletesThenARerunOnlyFinalizesAgain) {
  const auto files = recordings();
  auto engine = make_engine();
  ASSERT_EQ(run(*engine, files, params()), JobState::COMPLETED) << log.text();
  const std::string id = basename(*engine);
  {
    std::lock_guard lock(engine->progress.mutex);
    EXPECT_EQ(engine->progress.stage, EngineStage::FINALIZE);
    EXPECT_EQ(engine->progress.error_msg, "");
  }
  // The local record holds the digest of the clear collection file.
  const fs::path pub = data / "public";
  const auto tdc = read_text(tdc_path(pub.string(), id));
  auto uuid = read_uuid_file(uuid_path(pub.string(), id));
  ASSERT_TRUE(uuid);
  auto item = read_collection_record(share / "collection_records", *uuid, id);
  ASSERT_TRUE(item) << item.error().message;
  ASSERT_NE(item_text(*item, "plain_tdc_hash"), nullptr);
  EXPECT_EQ(*item_text(*item, "plain_tdc_hash"), crypto::blake3_hex(tdc.data(), tdc.size()));
  EXPECT_FALSE(public_data(pub).empty());

  // Again: the checkpoint says finalize is complete, so only finalize runs, to the same files.
  const auto before = public_data(pub);
  log.clear();
  ASSERT_EQ(run(*engine, files, params()), JobState::COMPLETED) << log.text();
  EXPECT_TRUE(log.contains("Finalize chkpt found with tdc in clear"));
  EXPECT_TRUE(log.contains("chkpt found. Resuming step 4"));
  EXPECT_FALSE(log.contains("Engine::process_level_0()"));
  EXPECT_FALSE(log.contains("Engine::process_level_0_merge()"));
  EXPECT_FALSE(log.contains("Engine::process_level_N()"));
  EXPECT_EQ(public_data(pub), before);
  EXPECT_EQ(read_text(tdc_path(pub.string(), id)), tdc);
}

// A stop requested after the stage is set but before its object exists reaches that object: the
// stage returns at its first poll (its progress stays 0) and the job ends STOPPED. The rerun
// resumes and ends with the uninterrupted run's files (power bounds included).
class StopBeforeTheStage : public EngineTest, public ::testing::WithParamInterface<EngineStage> {};

TEST_P(StopBeforeTheStage, EndsTheJobAtTheStagesFirstPollAndTheRerunFinishes) {
  const EngineStage at = GetParam();
  const auto files = recordings();
  const auto expected = reference(files);
  Engine* target = nullptr;
  auto engine = make_engine([&](EngineStage s) {
    if (s == at) target->request_stop(StopReason::USER_REQUEST);
  });
  target = engine.get();
  ASSERT_EQ(run(*engine, files, params()), JobState::STOPPED) << log.text();
  EXPECT_TRUE(log.contains("Processing stopped"));
  StageRecord& record = at == EngineStage::ONE   ? engine->progress.stage1
                        : at == EngineStage::TWO ? engine->progress.stage2
                                                 : engine->progress.stage3;
  EXPECT_EQ(record.progress.progress.load(), 0.0);
  EXPECT_EQ(record.progress.checkpoints.load(), 0u);
  {
    std::lock_guard lock(engine->progress.mutex);
    EXPECT_EQ(engine->progress.stage, at);
  }
  EXPECT_TRUE(fs::is_empty(data / "public"));

  log.clear();
  auto rerun = make_engine();
  ASSERT_EQ(run(*rerun, files, params()), JobState::COMPLETED) << log.text();
  // Stopped before stage 1 saved anything, the job resumes from the prepared collection.
  EXPECT_TRUE(log.contains(at == EngineStage::ONE ? "chkpt found. Resuming PrepTdc"
                                                  : "chkpt found. Resuming step"))
      << log.text();
  if (at != EngineStage::ONE) {
    EXPECT_EQ(rerun->progress.stage1.progress.progress.load(), rerun->progress.prep.total.load());
  }
  EXPECT_EQ(public_data(data / "public"), expected);
}

INSTANTIATE_TEST_SUITE_P(Stages, StopBeforeTheStage,
                         ::testing::Values(EngineStage::ONE, EngineStage::TWO, EngineStage::THREE),
                         [](const auto& info) { return stage_name(info.param); });

TEST_F(EngineTest, StartIsRefusedWhileAJobRunsAndWorksRightAfterOne) {
  const auto files = recordings();
  Engine* target = nullptr;
  std::atomic<bool> checked{false};
  std::atomic<int> second_start{-1};
  JobState two_during_three = JobState::NOT_STARTED, three_during_three = JobState::NOT_STARTED;
  auto engine = make_engine([&](EngineStage s) {
    if (s == EngineStage::PREP && !checked.exchange(true)) {
      second_start = target->start(files, params()) ? 1 : 0;
    }
    if (s == EngineStage::THREE) {
      std::lock_guard lock(target->progress.mutex);
      two_during_three = target->progress.stage_state(EngineStage::TWO);
      three_during_three = target->progress.stage_state(EngineStage::THREE);
    }
  });
  target = engine.get();
  JobParams p = params();
  ASSERT_EQ(run(*engine, files, p), JobState::COMPLETED) << log.text();
  EXPECT_EQ(second_start.load(), 0);
  EXPECT_TRUE(log.contains("Engine::start() already running"));
  EXPECT_EQ(two_during_three, JobState::IDLE);
  EXPECT_EQ(three_during_three, JobState::RUNNING);
  // At once again: the old monitor is joined, the new job runs.
  p.download_only = true;
  EXPECT_EQ(run(*engine, files, p), JobState::COMPLETED);
  EXPECT_EQ(stage_name(static_cast<EngineStage>(7)), "UNKNOWN-7");
  EXPECT_EQ(stop_reason_name(static_cast<StopReason>(6)), "UNKNOWN");
  EXPECT_EQ(std::string(Engine::kErrorText).size(), 223u);
  EXPECT_EQ(std::string(Engine::kUnknownErrorText).size(), 232u);
}

TEST_F(EngineTest, AFailedStartLeavesTheEngineStartable) {
  const auto files = recordings();
  auto engine = make_engine();
  JobParams p = params();
  p.download_only = true;
  // A file stands where the data directory should be.
  const fs::path good = data;
  {
    auto lock = Config::edit_lock();
    std::ofstream(scratch.path() / "a_file") << "x";
    Config::config_struct()->local_backends.at(0).data_directory =
        (scratch.path() / "a_file").string();
  }
  EXPECT_ANY_THROW(engine->start(files, p));
  EXPECT_FALSE(engine->is_running());
  {
    auto lock = Config::edit_lock();
    Config::config_struct()->local_backends.at(0).data_directory = good.string();
  }
  EXPECT_EQ(run(*engine, files, p), JobState::COMPLETED) << log.text();
}

TEST_F(EngineTest, DownloadOnlyMakesTheKeyAndEndsAfterTheDownload) {
  const auto files = recordings();
  auto engine = make_engine();
  JobParams p = params();
  p.download_only = true;
  ASSERT_EQ(run(*engine, files, p), JobState::COMPLETED) << log.text();
  EXPECT_TRUE(log.contains("Processing disabled. Download completed."));
  EXPECT_FALSE(log.contains("Engine::process_level_0()"));
  const std::string id = basename(*engine);
  const fs::path prep = data / "prep";
  const std::string uuid = read_text(uuid_path(prep.string(), id));
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_TRUE(is_canonical_uuid(uuid));
  // The encrypted collection file and a checkpoint of the prepared stage, under the stored key.
  auto item = read_collection_record(share / "collection_records", uuid, id);
  ASSERT_TRUE(item);
  std::shared_ptr<TDCMetadata> job;
  {
    std::lock_guard lock(engine->progress.mutex);
    job = engine->progress.job_params.tdc_metadata;
  }
  ASSERT_TRUE(job);
  TDCMetadata& key_holder = *job;
  LocalCollectionRecords records(share / "collection_records", log.get());
  std::string loaded_uuid;
  crypto::Key key;
  crypto::Iv iv;
  ASSERT_TRUE(
      load_existing_encryption_key(records, loaded_uuid, key, iv, prep.string(), id, log.get()));
  EXPECT_EQ(key, key_holder.encryption_key);
  EXPECT_EQ(loaded_uuid, uuid);
  EXPECT_FALSE(loadTDC(tdc_path(prep.string(), id), log.get()));  // not in clear
  EXPECT_TRUE(loadTDC(tdc_path(prep.string(), id), log.get(), key_holder.encryption_key,
                      key_holder.encryption_iv));
  std::vector<uint8_t> plain;
  auto chk = readCheckpoint(prep.string(), key_holder, plain, log.get());
  ASSERT_TRUE(chk);
  EXPECT_EQ(chk.value()->stage(), static_cast<int8_t>(CheckpointStage::PREPARING));
}

// Killed between finalize's steps (here: an exception from the hook point, which leaves the
// files as a kill would), the next start resumes finalize, also once the UUID file has moved.
class InterruptedFinalize : public EngineTest,
                            public ::testing::WithParamInterface<std::pair<const char*, int>> {};

TEST_P(InterruptedFinalize, ResumesToTheSameCollection) {
  const auto [point, hit] = GetParam();
  const auto files = recordings();
  const auto expected = reference(files);
  int hits = 0;
  hook_points::install(
      [&, hit = hit](std::string_view) {
        if (++hits == hit) throw std::runtime_error("interrupted here");
      },
      {point});
  auto engine = make_engine();
  ASSERT_EQ(run(*engine, files, params()), JobState::FAILED) << log.text();
  ASSERT_TRUE(log.contains("interrupted here"));
  hook_points::install({}, {});
  const std::string id = basename(*engine);
  if (std::string(point) == "finalize.uuid_moved") {
    ASSERT_FALSE(fs::exists(uuid_path((data / "prep").string(), id)));
  }

  log.clear();
  ASSERT_EQ(run(*engine, files, params()), JobState::COMPLETED) << log.text();
  EXPECT_FALSE(log.contains("Failed to load existing encryption key, start over"));
  EXPECT_TRUE(log.contains("chkpt found. Resuming step 4"));
  EXPECT_FALSE(log.contains("Engine::process_level_N()"));
  EXPECT_EQ(public_data(data / "public"), expected);
  std::shared_ptr<TDCMetadata> job;
  {
    std::lock_guard lock(engine->progress.mutex);
    job = engine->progress.job_params.tdc_metadata;
  }
  ASSERT_TRUE(job);
  const TDCMetadata& m = *job;
  EXPECT_EQ(finalize::finalize_state((data / "prep").string(), m, log.get()),
            static_cast<int>(FinalizeStep::COMPLETE));
}

INSTANTIATE_TEST_SUITE_P(
    Points, InterruptedFinalize,
    ::testing::Values(std::pair<const char*, int>{"finalize.uuid_moved", 1},
                      std::pair<const char*, int>{"finalize.checkpoint_saved", 2},
                      std::pair<const char*, int>{"finalize.fragment_removed", 1}),
    [](const auto& info) { return std::to_string(info.index); });

TEST_F(EngineTest, ABlockWithOnePolarisationFailsTheJobWithTheFixedText) {
  const auto files = recordings(/*patch_npol=*/true);
  auto engine = make_engine();
  ASSERT_EQ(run(*engine, files, params()), JobState::FAILED) << log.text();
  std::lock_guard lock(engine->progress.mutex);
  EXPECT_EQ(engine->progress.error_msg, Engine::kErrorText);
  EXPECT_EQ(engine->progress.error_msg.size(), 223u);
}

// A recording replaced while stage 1 runs (by a copy of itself: the same bytes in another file)
// fails the job with a text that names it and says what to do, and publishes nothing; a rerun
// resumes from stage 1's checkpoint, the copy holding the bytes the checkpoint was made from, and
// completes. A recording removed while stage 1 runs fails the job with its own text as well.
TEST_F(EngineTest, ARecordingReplacedDuringStageOneFailsTheJobNamingItAndARerunResumes) {
  const fs::path dir = data / "downloads";
  const auto names = testing::write_job_recordings(dir);
  const auto files = testing::job_records(dir, names, "http://127.0.0.1:9/");
  const fs::path replaced = dir / names[1];
  bool done = false;
  hook_points::install(
      [&](std::string_view) {
        if (std::exchange(done, true)) return;
        const fs::path copy = replaced.string() + ".copy";
        fs::copy_file(replaced, copy);
        fs::last_write_time(copy, fs::last_write_time(replaced) + std::chrono::seconds(1));
        fs::rename(copy, replaced);
      },
      {"stage1.pass_ended"});
  auto engine = make_engine();
  EXPECT_EQ(run(*engine, files, params()), JobState::FAILED) << log.text();
  hook_points::install({}, {});
  EXPECT_TRUE(done);
  {
    std::lock_guard lock(engine->progress.mutex);
    const std::string& during = engine->progress.error_msg;
    EXPECT_NE(during.find(replaced.string() + " changed while stage 1 was using it"),
              std::string::npos)
        << during;
    EXPECT_NE(during.find("forced clean"), std::string::npos) << during;
  }
  EXPECT_TRUE(fs::is_empty(data / "public"));

  log.clear();
  auto rerun = make_engine();
  EXPECT_EQ(run(*rerun, files, params()), JobState::COMPLETED) << log.text();
  EXPECT_TRUE(log.contains("chkpt found. Resuming step 1")) << log.text();
  EXPECT_FALSE(fs::is_empty(data / "public"));
}

// A recording changed after the download stage has checked its MD5 and before stage 1 takes it
// (here as stage 1 begins): with other bytes the job fails naming it, and nothing is published
// under the collection that the checked bytes name; touched, with the same bytes, it passes its
// MD5 read again and the job completes.
TEST_F(EngineTest, ARecordingChangedAfterItsMd5CheckFailsTheJobUnlessItsBytesAreTheSame) {
  struct Case {
    const char* name;
    bool change_bytes;
    JobState state;
  };
  for (const Case& c :
       {Case{"bytes", true, JobState::FAILED}, Case{"touched", false, JobState::COMPLETED}}) {
    SCOPED_TRACE(c.name);
    use_data_directory(c.name);
    const fs::path dir = data / "downloads";
    const auto names = testing::write_job_recordings(dir);
    const auto files = testing::job_records(dir, names, "http://127.0.0.1:9/");
    const fs::path changed = dir / names[0];
    bool done = false;
    log.clear();
    auto engine = make_engine([&](EngineStage stage) {
      if (stage != EngineStage::ONE || std::exchange(done, true)) return;
      const auto modified = fs::last_write_time(changed);
      if (c.change_bytes) {
        // 4 KiB of samples of the first of its six blocks, the size kept.
        std::fstream f(changed, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(fs::file_size(changed) / 12));
        f << std::string(4096, '\x5a');
      }
      // A later time, also where the file system's clock is coarser than the test.
      fs::last_write_time(changed, modified + std::chrono::seconds(1));
    });
    EXPECT_EQ(run(*engine, files, params()), c.state) << log.text();
    EXPECT_TRUE(done);
    if (c.change_bytes) {
      std::lock_guard lock(engine->progress.mutex);
      EXPECT_NE(engine->progress.error_msg.find("Raw file " + changed.string() +
                                                " changed since its MD5 was checked"),
                std::string::npos)
          << engine->progress.error_msg;
      EXPECT_TRUE(fs::is_empty(data / "public"));
    }
  }
}

TEST_F(EngineTest, ARecordingRemovedDuringStageOneFailsTheJobWithItsOwnText) {
  const fs::path dir = data / "downloads";
  const auto names = testing::write_job_recordings(dir);
  const auto files = testing::job_records(dir, names, "http://127.0.0.1:9/");
  const fs::path removed = dir / names[0];
  hook_points::install([&](std::string_view) { fs::remove(removed); }, {"stage1.pass_ended"});
  auto engine = make_engine();
  EXPECT_EQ(run(*engine, files, params()), JobState::FAILED) << log.text();
  hook_points::install({}, {});
  std::lock_guard lock(engine->progress.mutex);
  EXPECT_NE(engine->progress.error_msg.find(removed.string()), std::string::npos)
      << engine->progress.error_msg;
  EXPECT_NE(engine->progress.error_msg.find("No such file or directory"), std::string::npos)
      << engine->progress.error_msg;
}

// The first recording listed half a second late comes after the second in the job's order; stage
// 1 would drop all of it ("Negative sample gap") and the job would complete without its data. The
// preparation refuses the job, naming both recordings, before stage 1.
TEST_F(EngineTest, AListOrderThatIsNotTheHeadersFailsTheJobBeforeStageOne) {
  const fs::path dir = data / "downloads";
  const auto names = testing::write_job_recordings(dir);
  ODAFileSet files;
  for (const auto& r : testing::job_records(dir, names, "http://127.0.0.1:9/")) {
    auto listed = std::make_shared<OpenDataArchiveFile>(*r);
    if (listed->index == 0) listed->start_utc += 0.5;
    files.insert(listed);
  }
  auto engine = make_engine();
  ASSERT_EQ(run(*engine, files, params()), JobState::FAILED) << log.text();
  EXPECT_TRUE(log.contains(fmt::format("Recording {} starts at ", names[0]))) << log.text();
  EXPECT_TRUE(log.contains(fmt::format(
      "of recording {}, which comes before it at 1500 MHz: the archive list's order", names[1])));
  EXPECT_FALSE(log.contains("Engine::process_level_0()"));
  EXPECT_TRUE(fs::is_empty(data / "public"));
  std::lock_guard lock(engine->progress.mutex);
  EXPECT_EQ(engine->progress.stage, EngineStage::PREP);
  EXPECT_EQ(engine->progress.error_msg, Engine::kErrorText);
}

// A recording whose fourth block repeats the third's time: stage 1 drops that block, and the job
// completes without its data. It says so, also when a rerun only finalizes again.
TEST_F(EngineTest, AJobWhoseStageOneDropsABlockCompletesSayingSo) {
  const fs::path dir = data / "downloads";
  const auto names = testing::write_job_recordings(dir);
  synth::GuppiOptions o;
  o.obsfreq_mhz = 1520.0;
  o.samples_per_block = 8192;
  o.blocks = 6;
  o.seed = 3;
  o.gap_before_block = 3;
  o.gap_packets = -(synth::pktidx(o, 1) - synth::pktidx(o, 0));
  synth::write_guppi_file(o, (dir / names[2]).string());
  const auto files = testing::job_records(dir, names, "http://127.0.0.1:9/");
  const std::string notice = fmt::format(fmt::runtime(Engine::kDroppedBlocksText), 1);

  auto engine = make_engine();
  ASSERT_EQ(run(*engine, files, params()), JobState::COMPLETED) << log.text();
  EXPECT_TRUE(log.contains("warning " + notice + "\n")) << log.text();
  {
    std::lock_guard lock(engine->progress.mutex);
    EXPECT_EQ(engine->progress.error_msg, notice);
    EXPECT_EQ(engine->progress.dropped_blocks, 1u);
  }

  log.clear();
  ASSERT_EQ(run(*engine, files, params()), JobState::COMPLETED) << log.text();
  EXPECT_TRUE(log.contains("chkpt found. Resuming step 4"));
  std::lock_guard lock(engine->progress.mutex);
  EXPECT_EQ(engine->progress.error_msg, notice);
  EXPECT_EQ(engine->progress.dropped_blocks, 1u);
}

// The list's sample time only chooses the FFT length. One a hair short (the rate within the
// check's tolerance, 1e-14 relative) names the same collection, and its tiles must lie where the
// headers' rate puts them: on the list's grid, the band's lower edge would fall one tile column
// lower and every tile would differ under the same collection ID.
TEST_F(EngineTest, AListedSampleTimeOffInItsLastDigitsMakesTheSameCollection) {
  const auto exact = recordings();
  const auto expected = reference(exact);
  ODAFileSet files;
  for (const auto& r : exact) {
    auto listed = std::make_shared<OpenDataArchiveFile>(*r);
    listed->tbin *= 1.0 - 1e-14;
    files.insert(listed);
  }
  ASSERT_NE((*files.begin())->tbin, (*exact.begin())->tbin);
  auto engine = make_engine();
  ASSERT_EQ(run(*engine, files, params()), JobState::COMPLETED) << log.text();
  EXPECT_EQ(public_data(data / "public"), expected);
}

TEST_F(EngineTest, LowDiskSpaceOnceStageOneBeginsEndsTheJob) {
  const auto files = recordings();
  std::unique_ptr<Engine> engine;
  // Stage 1 waits at its first checkpoint until the monitor has seen the low space: a short stage
  // cannot end the job before the monitor's next look.
  testing::HoldPoint hold("stage1.checkpoint_saved", [&] { return low_space_seen(*engine); });
  engine = make_engine([&](EngineStage s) {
    if (s == EngineStage::ONE) space = 123456;
  });
  ASSERT_EQ(run(*engine, files, params()), JobState::LOW_DISK_SPACE) << log.text();
  EXPECT_TRUE(log.contains("Low disk space: 123456 bytes"));
  EXPECT_TRUE(log.contains("Low disk space detected"));
}

// The slow location of the nginx fixture sends 64 KiB/s: a 2 MB recording takes half a minute.
class SlowDownloadTest : public EngineTest {
 protected:
  ODAFileSet slow_recording() {
    int port = 0;
    std::ifstream(kNginx / "port") >> port;
    EXPECT_GT(port, 0) << "nginx is not running";
    const std::string folder = std::string("engine-") + std::to_string(::getpid());
    fs::create_directories(kNginx / "www" / folder);
    synth::GuppiOptions o;
    o.samples_per_block = 65536;
    o.blocks = 2;
    const std::string name = "blc00_guppi_57000_03600_SYNTH_0001.raw";
    const fs::path path = kNginx / "www" / folder / name;
    synth::write_guppi_file(o, path.string());
    auto record = std::make_shared<OpenDataArchiveFile>(oda_record_from_guppi(
        path.string(),
        "http://127.0.0.1:" + std::to_string(port) + "/slow/" + folder + "/" + name));
    return {record};
  }
};

// The transfer is held once it delivers, until the monitor has seen the low space.
TEST_F(SlowDownloadTest, LowDiskSpaceDuringTheDownloadEndsTheJobLowDiskSpace) {
  const auto files = slow_recording();
  std::unique_ptr<Engine> engine;
  testing::HoldPoint hold("download.data", [&] { return low_space_seen(*engine); });
  engine = make_engine([&](EngineStage s) {
    if (s == EngineStage::DOWNLOAD) space = 1000;
  });
  ASSERT_EQ(run(*engine, files, params()), JobState::LOW_DISK_SPACE) << log.text();
  // A stopped download clears the running flag itself, before the job thread reports the reason:
  // the job's end is only known once the destructor has joined that thread.
  engine.reset();
  EXPECT_TRUE(log.contains("Low disk space detected")) << log.text();
}

TEST_F(SlowDownloadTest, TheDestructorEndsASlowDownloadAtOnce) {
  const auto files = slow_recording();
  testing::HoldPoint hold("download.data");
  auto engine = make_engine();
  ASSERT_TRUE(engine->start(files, params()));
  // Bytes are arriving: the transfer is under way when the Engine goes.
  ASSERT_TRUE(hold.wait_reached());
  hold.release();
  const auto t0 = std::chrono::steady_clock::now();
  engine.reset();
  // The transfer alone would take about 30 s: ending well before that, the destructor did not
  // wait for it (the margin is for a loaded machine).
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 25s);
  EXPECT_TRUE(log.contains("Download stopped")) << log.text();
}

}  // namespace
}  // namespace tolvane

// Finalize and forced clean on small collections made by stages 2 and 3 with a small data-file
// limit (several data files), registered in the local record store.
#include "tolvane/server/job/finalize.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/levels_fixture.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_helpers.hpp"
#include "tolvane/common/collection/collection_files.hpp"
#include "tolvane/common/collection/collection_record_file.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/data_files.hpp"
#include "tolvane/common/hook_points.hpp"
#include "tolvane/common/random_id.hpp"
#include "tolvane/server/job/job_records.hpp"
#include "tolvane/server/job/local_collection_records.hpp"
#include "tolvane/server/levels/tile_0_merger.hpp"
#include "tolvane/server/levels/tiler_n.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::CapturingLogger;
using testing::ScratchDir;

// Each fragment's power and mask images are kH rows by kW columns (4 by 8), the same size
// make_level_metadata is given, so stages 2 and 3 see consistent tiles.
constexpr int kW = 8;
constexpr int kH = 4;

// Lists only regular files directly inside dir, so the fragment subfolder never shows up in prep's
// listing. A missing folder gives an empty list rather than throwing. Sorting lets tests compare
// against a sorted expected vector with ==.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// value() is taken unchecked, so this is only called on files the test expects to exist and be
// readable.
std::string blake3_of(const std::string& path) { return crypto::blake3_file_hex(path).value(); }

// A prep folder as stage 3 leaves it, with a collection record, a UUID file and fragments (one of
// them a stranger's name that only holds the basename after an "x").
class Finalize : public ::testing::Test {
 protected:
  // Builds 12 time indices by 3 frequency indices, 36 fragments in all, writes them as level 0,
  // and runs the merger and tiler with a 3000-byte data-file limit. It then writes the UUID file,
  // registers the collection in a local record store, and plants the foreign files.
  void SetUp() override {
    m_ = testing::make_level_metadata(kW, kH, true);
    prep_ = dir_.file("prep");
    public_ = dir_.file("public");
    fs::create_directories(prep_);
    std::vector<testing::Fragment> frags;
    // Pixel values follow (ti*7 + fi*3 + r + c) % 13, so chunks differ from one another. For
    // example ti=1, fi=2, r=0, c=3 gives 7+6+0+3=16, and 16 % 13 = 3.
    for (int64_t ti = 0; ti < 12; ++ti) {
      for (int64_t fi = 0; fi < 3; ++fi) {
        testing::Fragment f{ti, fi, cv::Mat(kH, kW, CV_32F), cv::Mat(kH, kW, CV_8U, 255)};
        for (int r = 0; r < kH; ++r) {
          for (int c = 0; c < kW; ++c)
            f.power.at<float>(r, c) = float((ti * 7 + fi * 3 + r + c) % 13);
        }
        frags.push_back(f);
      }
    }
    testing::write_level0(prep_, m_, frags, {{0, 0, 0, 0, {}, 0.0}, {1, 0, 0, 0, {}, 0.0}});
    // Metadata is read back after each stage so the next stage starts from what the previous one
    // left in prep.
    auto metadata = testing::reload_metadata(prep_, m_);
    {
      // The braces end the merger's lifetime before the metadata is read back from disk.
      Tile0Merger merger(prep_, prep_, metadata);
      // The small cap forces the output over several data files. The first test asserts the last
      // data-file index is at least 2.
      merger.setMaxDataFileBytes(3000);
      merger.process(nullptr);
    }
    metadata = testing::reload_metadata(prep_, m_);
    {
      TilerN tiler(metadata, prep_, 1.0f);
      tiler.writer()->setMaxDataFileBytes(3000);
      tiler.process(nullptr);
    }
    // ASSERT in SetUp stops this test's body from running if the UUID file cannot be written.
    ASSERT_TRUE(write_uuid_file(uuid_path(prep_, m_->basename), m_->uuid));
    records_dir_ = dir_.file("records");
    records_ = std::make_unique<LocalCollectionRecords>(records_dir_, log_.get());
    ASSERT_TRUE(put_collection_item(*records_, *m_).ok());
    // The "x"-prefixed name holds the basename but does not begin with it, so finalize keeps it
    // and only force_clean removes it. The 32-'b' names stand for a second collection that
    // force_clean of this basename must leave alone.
    const fs::path fragmented = fs::path(prep_) / kFragmentedDir;
    fs::create_directories(fragmented);
    std::ofstream(fragmented / ("x" + m_->basename + ".tds")) << "stranger";
    std::ofstream(fragmented / (std::string(32, 'b') + ".tds")) << "other collection";
    std::ofstream(fs::path(prep_) / (std::string(32, 'b') + ".tdm")) << "other collection";
  }

  // The default job, with IQ files enabled. Tests copy it and change single fields.
  finalize::FinalizeJob job() const {
    return {.prep_dir = prep_, .public_dir = public_, .enable_iq = true};
  }

  // Finalize as a restarted process runs it: the metadata read back from the prep folder (or, once
  // in clear, from public) with the key brought back.
  std::shared_ptr<TDCMetadata> run(finalize::FinalizeJob j, CollectionRecords* records = nullptr) {
    // Because metadata comes from current_metadata, a rerun after a kill at or past IN_CLEAR reads
    // the public collection file, as a restart would.
    auto metadata = current_metadata();
    finalize::finalize_and_cleanup(j, metadata, records ? *records : *records_, progress_,
                                   log_.get());
    return metadata;
  }
  std::shared_ptr<TDCMetadata> current_metadata() {
    std::shared_ptr<TDCMetadata> metadata;
    // This comparison relies on FinalizeStep values rising in the order the steps are reached.
    if (state() >= static_cast<int>(FinalizeStep::IN_CLEAR)) {
      auto c = loadTDC(tdc_path(public_, m_->basename), log_.get());
      EXPECT_TRUE(c);
      metadata = c.value()->metadata;
      metadata->encryption_key = m_->encryption_key;
      metadata->encryption_iv = m_->encryption_iv;
    } else {
      metadata = testing::reload_metadata(prep_, m_);
    }
    return metadata;
  }
  // Scans the prep index for the largest data-file number any entry names. With files counted from
  // 0, last + 1 is the number of data files, which the first test checks against files_total.
  uint64_t last_tds_file() {
    auto m = current_metadata();
    auto tdm = loadTDM(tdm_path(prep_, m->basename, false), false, 0, m->tdmHash).value();
    uint64_t last = 0;
    for (const auto& e : *tdm) last = std::max(last, e->file);
    return last;
  }
  // Reads the checkpoint kept in prep for the fixture's basename.
  int state() { return finalize::finalize_state(prep_, *m_, log_.get()); }

  // dir_ is the temporary root holding prep, public, records and any snapshots. m_ is the original
  // metadata, which keeps the encryption key and IV.
  ScratchDir dir_;
  CapturingLogger log_;
  std::shared_ptr<TDCMetadata> m_;
  std::string prep_, public_, records_dir_;
  std::unique_ptr<LocalCollectionRecords> records_;
  finalize::FinalizeProgress progress_;
};

// The uninterrupted path: data files move unchanged, public gains the index, collection and UUID
// files, the record gets the clear file's digest, and force_clean afterwards clears prep without
// touching public.
TEST_F(Finalize, MakesThePublicCollectionAndItsFinalRecord) {
  const std::string& b = m_->basename;
  const uint64_t last = last_tds_file();
  ASSERT_GE(last, 2u) << "the fixture should spread its chunks over three data files or more";
  // Digests are taken before the run so every moved data file can be compared byte for byte
  // afterwards.
  std::map<std::string, std::string> originals;  // data file name -> digest in prep
  for (const auto& name : files_in(prep_)) {
    if (name.ends_with(".tds") || name.ends_with(".iqs"))
      originals[name] = blake3_of(prep_ + "/" + name);
  }
  const auto metadata = run(job());

  // Public must hold exactly these four files plus every data file from prep, and nothing else.
  std::vector<std::string> expected = {b + ".iqm", b + ".tdc", b + ".tdm", b + ".uuid"};
  for (const auto& [name, digest] : originals) expected.push_back(name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files_in(public_), expected);
  for (const auto& [name, digest] : originals)
    EXPECT_EQ(blake3_of(public_ + "/" + name), digest) << name;
  // With last = 2 the job must report 3 files in total.
  EXPECT_EQ(progress_.files_total.load(), last + 1);
  EXPECT_GT(progress_.start_time.load(), 0);

  // The clear collection file: the public index digests and the greatest entry's zoom levels.
  auto clear = loadTDC(tdc_path(public_, b), log_.get());
  ASSERT_TRUE(clear);
  const auto& pm = *clear.value()->metadata;
  EXPECT_EQ(pm.tdmHash, blake3_of(tdm_path(public_, b, false)));
  EXPECT_EQ(pm.iqmHash, blake3_of(iqm_path(public_, b, false)));
  auto tdm = loadTDM(tdm_path(public_, b, false), false, 0, pm.tdmHash).value();
  EXPECT_EQ(pm.maxTimeZoom, (*tdm->rbegin())->tz);
  EXPECT_EQ(pm.maxFreqZoom, (*tdm->rbegin())->fz);

  // The final record: the clear file's digest, and the key it was registered with.
  auto item = read_collection_record(records_dir_, m_->uuid, b).value();
  // item_text returns null for a missing field, so the assert guards the dereference on the next
  // line.
  ASSERT_NE(item_text(item, "plain_tdc_hash"), nullptr);
  EXPECT_EQ(*item_text(item, "plain_tdc_hash"), blake3_of(tdc_path(public_, b)));
  auto stored = records_->get_collection(m_->uuid, b);
  ASSERT_TRUE(stored.ok());
  // Searches the raw record files through the shell for the key in hex, checking that the stored
  // record still carries the registered key.
  EXPECT_NE(testing::run_command("cat " + records_dir_ + "/*")
                .find(crypto::bytes32_to_hex(m_->encryption_key)),
            std::string::npos);

  // The planted files show what finalize's fragment cleanup removes: only names that begin with
  // the basename.
  EXPECT_EQ(state(), static_cast<int>(FinalizeStep::COMPLETE));
  // Fragments beginning with the basename are gone; the stranger stays until a forced clean.
  const std::string frag = prep_ + "/" + kFragmentedDir;
  EXPECT_EQ(files_in(frag),
            (std::vector<std::string>{std::string(32, 'b') + ".tds", "x" + b + ".tds"}));

  // force_clean now removes the "x"-prefixed fragment and every prep file of this collection. The
  // other collection's .tds and .tdm stay, and public is untouched.
  finalize::force_clean(prep_, b, log_.get());
  EXPECT_EQ(files_in(frag), std::vector<std::string>{std::string(32, 'b') + ".tds"});
  EXPECT_EQ(files_in(prep_), std::vector<std::string>{std::string(32, 'b') + ".tdm"});
  EXPECT_EQ(files_in(public_), expected);
  // With the fragment folder gone, force_clean must cope with its absence and still remove the
  // other collection's .tdm, leaving prep empty.
  fs::remove_all(frag);
  EXPECT_NO_THROW(finalize::force_clean(prep_, std::string(32, 'b'), log_.get()));
  EXPECT_EQ(files_in(prep_), std::vector<std::string>{});
}

// Without IQ, no .iqs or .iqm reaches public and the prep .iqm stays where it is. A later IQ run
// must then accept an .iqm that already sits in public and still move the .iqs data file.
TEST_F(Finalize, WithoutIqMovesNoIqFileAndAnIqIndexOnlyInPublicIsUsed) {
  const std::string& b = m_->basename;
  run({.prep_dir = prep_, .public_dir = public_, .enable_iq = false});
  for (const auto& name : files_in(public_)) {
    EXPECT_FALSE(name.ends_with(".iqs") || name.ends_with(".iqm")) << name;
  }
  EXPECT_TRUE(fs::exists(iqm_path(prep_, b, false)));

  // A second collection whose IQ index was already written to public by an earlier finalize.
  fs::rename(iqm_path(prep_, b, false), iqm_path(public_, b, false));
  // Resetting the checkpoint to BEGUN makes the second run start over instead of seeing COMPLETE
  // and doing nothing.
  save_finalize_checkpoint(prep_, *m_, FinalizeStep::BEGUN, log_.get());
  run(job());
  EXPECT_TRUE(fs::exists(iqs_path(public_, b, 0, false)));
  EXPECT_EQ(state(), static_cast<int>(FinalizeStep::COMPLETE));
}

// A public folder on another file system than prep: every rename from prep into public fails
// with EXDEV, as ::rename does there.
finalize::FinalizeJob across_file_systems(finalize::FinalizeJob job) {
  // Follows ::rename's convention of returning -1 with errno set, so finalize takes its
  // cross-device path.
  job.rename_into_public = [](const char*, const char*) {
    errno = EXDEV;
    return -1;
  };
  return job;
}

// The collection's data, index and UUID files left in prep.
std::vector<std::string> moved_files_left(const std::string& prep) {
  // ".moving" is the copy temporary, so a leftover one counts as a file not yet moved.
  std::vector<std::string> left;
  for (const auto& name : files_in(prep)) {
    if (name.ends_with(".tds") || name.ends_with(".iqs") || name.ends_with(".uuid") ||
        name.ends_with(".moving"))
      left.push_back(name);
  }
  return left;
}

// Interrupted at any of its named points, finalize runs again to the same files and record, also
// when public lies on another file system and each move is a copy, a flush, a rename and a removal.
TEST_F(Finalize, KilledAtAnyPointResumesToTheSameResult) {
  // Prep and records are snapshotted before any run so each trial starts from identical inputs.
  // The reference output comes from one uninterrupted run.
  const std::string start = dir_.file("start");
  const std::string start_records = dir_.file("start_records");
  testing::copy_folder(prep_, start);
  fs::copy(records_dir_, start_records, fs::copy_options::recursive);
  run(job());
  const auto reference = testing::read_folder(public_);
  const auto reference_records = testing::read_folder(records_dir_);

  struct Kill {};
  // Hook points passed by finalize. copy_points adds the two that are only reached when a move is
  // done by copying.
  const std::vector<std::string> common_points = {
      "finalize.checkpoint_saved", "finalize.public_tdm_saved", "finalize.data_file_moved",
      "finalize.public_iqm_saved", "finalize.record_saved",     "finalize.public_tdc_saved",
      "finalize.uuid_moved",       "finalize.fragment_removed"};
  std::vector<std::string> copy_points = common_points;
  copy_points.insert(copy_points.end(), {"finalize.copy_flushed", "finalize.copy_renamed"});
  struct Mode {
    const char* name;
    finalize::FinalizeJob job;
    std::vector<std::string> points;
  };
  for (const Mode& mode : {Mode{"one file system", job(), common_points},
                           Mode{"across file systems", across_file_systems(job()), copy_points}}) {
    for (const auto& point : mode.points) {
      SCOPED_TRACE(mode.name);
      bool any_kill = false;
      // Each point is killed at its first, second and third hit. A point reached fewer times skips
      // those trials via continue, and any_kill makes sure each point fires at least once.
      for (int nth : {1, 2, 3}) {
        fs::remove_all(prep_);
        fs::remove_all(public_);
        fs::remove_all(records_dir_);
        testing::copy_folder(start, prep_);
        fs::copy(start_records, records_dir_, fs::copy_options::recursive);
        int hits = 0;
        bool killed = false;
        // Throwing Kill unwinds out of finalize mid-step, much as a killed process would stop
        // there. The hook is uninstalled before the rerun so the rerun is not interrupted.
        hook_points::install(
            [&](std::string_view) {
              if (++hits == nth) {
                killed = true;
                throw Kill{};
              }
            },
            {point});
        try {
          run(mode.job);
        } catch (const Kill&) {
        }
        hook_points::install({}, {});
        if (!killed) continue;
        any_kill = true;
        // The rerun goes through run(), which reloads metadata from disk as a restarted process
        // would.
        ASSERT_NO_THROW(run(mode.job)) << point << " #" << nth << "\n" << log_.text();
        EXPECT_EQ(state(), static_cast<int>(FinalizeStep::COMPLETE));
        EXPECT_EQ(testing::read_folder(public_), reference) << point << " #" << nth;
        EXPECT_EQ(testing::read_folder(records_dir_), reference_records) << point << " #" << nth;
        EXPECT_EQ(moved_files_left(prep_), std::vector<std::string>{}) << point << " #" << nth;
      }
      EXPECT_TRUE(any_kill) << point << " was never reached";
    }
  }
}

// The same on a real second file system when the machine has one (a tmpfs at /dev/shm).
TEST_F(Finalize, MovesIntoAPublicFolderOnAnotherFileSystem) {
  // The test skips when either stat fails, when /dev/shm is on the same device as prep, or when it
  // is not writable.
  struct stat shm {
  }, prep{};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(prep_.c_str(), &prep) != 0 ||
      shm.st_dev == prep.st_dev || ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const std::string start = dir_.file("start");
  const std::string start_records = dir_.file("start_records");
  testing::copy_folder(prep_, start);
  fs::copy(records_dir_, start_records, fs::copy_options::recursive);
  run(job());
  const auto reference = testing::read_folder(public_);

  fs::remove_all(prep_);
  fs::remove_all(records_dir_);
  testing::copy_folder(start, prep_);
  fs::copy(start_records, records_dir_, fs::copy_options::recursive);
  const fs::path shm_public =
      fs::path("/dev/shm") / ("tolvane-finalize-" + std::to_string(::getpid()) + "-public");
  fs::remove_all(shm_public);
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } remove_later{shm_public};
  ASSERT_NO_THROW(run({.prep_dir = prep_, .public_dir = shm_public.string(), .enable_iq = true}))
      << log_.text();
  EXPECT_EQ(state(), static_cast<int>(FinalizeStep::COMPLETE));
  EXPECT_EQ(testing::read_folder(shm_public.string()), reference);
  EXPECT_EQ(moved_files_left(prep_), std::vector<std::string>{});
  // The log line shows the cross-device path was actually taken, not just that the result matched.
  EXPECT_TRUE(log_.contains("is on another file system than")) << log_.text();
}

// A temporary planted in public as a symlink (or left by a copy cut short) is replaced, never
// followed.
TEST_F(Finalize, CopyAcrossFileSystemsNeverFollowsItsTemporary) {
  // A symlink sits where the first data file's copy temporary goes, pointing at a file outside
  // public. symlink_status inspects links themselves, not their targets.
  const std::string& b = m_->basename;
  fs::create_directories(public_);
  const std::string outside = dir_.file("outside");
  std::ofstream(outside) << "keep";
  const std::string temporary = tds_path(public_, b, 0, false) + ".moving";
  fs::create_symlink(outside, temporary);
  ASSERT_NO_THROW(run(across_file_systems(job()))) << log_.text();
  std::ifstream in(outside);
  // The outside file still reads "keep", so the copy never wrote through the link.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
  EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tds_path(public_, b, 0, false))));
}

// Only EXDEV turns a move into a copy: another rename error fails finalize with that error and
// leaves the prep file.
TEST_F(Finalize, ARenameErrorOtherThanCrossDeviceFails) {
  // Any errno other than EXDEV must surface as a filesystem_error carrying that code.
  auto failing = job();
  failing.rename_into_public = [](const char*, const char*) {
    errno = EACCES;
    return -1;
  };
  try {
    run(failing);
    // Reached only if finalize returned normally.
    ADD_FAILURE() << "no error";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::permission_denied);
  }
  // The prep data file is still in place and no copy temporary was started.
  EXPECT_TRUE(fs::exists(tds_path(prep_, m_->basename, 0, false)));
  EXPECT_FALSE(fs::exists(tds_path(public_, m_->basename, 0, false) + ".moving"));
}

// Each case damages a fresh copy of prep, then checks the exact exception text, a log substring,
// and whether public stays empty or gains the clear file. In every case the checkpoint must remain
// BEGUN.
TEST_F(Finalize, FailuresLeaveWhatIsStoredAndSayWhy) {
  const std::string& b = m_->basename;
  const std::string start = dir_.file("start");
  testing::copy_folder(prep_, start);
  // Rewrites one byte at offset 10 with one bit changed, keeping the file's length, so only a
  // digest check can notice.
  const auto flip_first_chunk = [&](const std::string& path) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(10);
    char c = 0;
    f.read(&c, 1);
    c ^= 0x40;
    f.seekp(10);
    f.write(&c, 1);
  };
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string thrown;
    std::string logged;
    // Checked only when true. Cases that fail after writing to public leave it false.
    bool public_empty;
    // True only for the missing-UUID case, where the clear collection file is already written
    // before the failure.
    bool clear_tdc_written = false;
  };
  // A store without the collection's item, so the conditional record update fails.
  LocalCollectionRecords empty_records(dir_.file("empty_records"), log_.get());
  // Null means run() uses the fixture's store. It is reset before each case's damage, so only the
  // never-registered case points it at empty_records.
  CollectionRecords* records = nullptr;
  const std::vector<Case> cases = {
      {"flipped .tds byte", [&] { flip_first_chunk(tds_path(prep_, b, 0, false)); },
       ".tds hashes failed validation", "Hash mismatch in validate tds", true},
      {"flipped .iqs byte", [&] { flip_first_chunk(iqs_path(prep_, b, 0, false)); },
       ".iqs hashes failed validation", "Hash mismatch in validate iqs", true},
      {"data file in neither place", [&] { fs::remove(tds_path(prep_, b, 1, false)); },
       ".tds hashes failed validation", "Failed to open file in validate tds: ", true},
      {"directory at the public .tdm", [&] { fs::create_directories(tdm_path(public_, b, false)); },
       "Failed to write the public .tdm", "", false},
      {"empty index",
       [&] {
         // Truncates the index to zero bytes, then stores its new digest in the collection file.
         // The hash check therefore passes, and the failure comes from loading an empty index.
         std::ofstream(tdm_path(prep_, b, false), std::ios::trunc);
         auto m = testing::reload_metadata(prep_, m_);
         m->tdmHash = blake3_of(tdm_path(prep_, b, false));
         ASSERT_TRUE(saveTDC(prep_, m, log_.get(), true));
       },
       "Failed to load metadata", "Failed to load .tdm metadata during finalize_and_cleanup", true},
      {"no UUID file", [&] { fs::remove(uuid_path(prep_, b)); }, "UUID file does not exist",
       "UUID file does not exist: ", false, true},
      {"never registered", [&] { records = &empty_records; },
       "Failed to save .tdc details to DynamoDB in finalize",
       "during finalize: Conditional check failed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(prep_);
    fs::remove_all(public_);
    testing::copy_folder(start, prep_);
    records = nullptr;
    log_.clear();
    // Damage runs after the copy and the reset so it applies only to this case.
    c.damage();
    try {
      run(job(), records);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.thrown);
    }
    EXPECT_TRUE(log_.contains(c.logged)) << log_.text();
    if (c.public_empty) {
      EXPECT_EQ(files_in(public_), std::vector<std::string>{});
    }
    EXPECT_EQ(fs::exists(tdc_path(public_, b)), c.clear_tdc_written);
    EXPECT_EQ(state(), static_cast<int>(FinalizeStep::BEGUN));
  }
}

// Each pass clears one of the two, first the key and then the IV. Finalize must throw before
// changing prep or records and before creating public.
TEST_F(Finalize, RefusesMetadataWithoutItsKeyBeforeWritingAnything) {
  const auto before = testing::read_folder(prep_);
  const auto records_before = testing::read_folder(records_dir_);
  for (int which = 0; which < 2; ++which) {
    auto metadata = testing::reload_metadata(prep_, m_);
    if (which == 0) metadata->encryption_key.fill(0);
    if (which == 1) metadata->encryption_iv.fill(0);
    EXPECT_THROW(finalize::finalize_and_cleanup(job(), metadata, *records_, progress_, log_.get()),
                 std::runtime_error);
  }
  EXPECT_EQ(testing::read_folder(prep_), before);
  EXPECT_EQ(testing::read_folder(records_dir_), records_before);
  EXPECT_FALSE(fs::exists(public_));
}

// A UUID file without its checkpoint is never resumed (only Force Clean gets past it): no kill
// during Force Clean or key generation may leave one.
TEST_F(Finalize, KillsDuringForceCleanOrKeyGenerationNeverLeaveAUuidFileAlone) {
  // The counter lives in a shared_ptr because the installed hook outlives kill_at's frame. killed
  // is the caller's flag, which outlives the hook until it is uninstalled.
  struct Kill {};
  const auto kill_at = [](const std::string& point, int nth, bool& killed) {
    killed = false;
    auto hits = std::make_shared<int>(0);
    hook_points::install(
        [hits, nth, &killed](std::string_view) {
          if (++*hits == nth) {
            killed = true;
            throw Kill{};
          }
        },
        {point});
  };
  // A UUID file with no checkpoint beside it is the state that blocks resuming.
  const auto alone = [](const std::string& dir, const std::string& basename) {
    return fs::exists(uuid_path(dir, basename)) && !fs::exists(checkpoint_path(dir, basename));
  };

  const std::string start = dir_.file("start");
  testing::copy_folder(prep_, start);
  int kills = 0;
  // Kills force_clean at its 1st, 2nd, 3rd… removal until a run finishes without reaching the nth.
  // The later check requires at least three removals to have been hit.
  for (int nth = 1;; ++nth) {
    fs::remove_all(prep_);
    testing::copy_folder(start, prep_);
    bool killed = false;
    kill_at("force_clean.removed", nth, killed);
    try {
      finalize::force_clean(prep_, m_->basename, log_.get());
    } catch (const Kill&) {
    }
    hook_points::install({}, {});
    if (!killed) break;
    ++kills;
    EXPECT_FALSE(alone(prep_, m_->basename)) << "force clean killed at removal " << nth;
  }
  EXPECT_GT(kills, 2);

  // Each key-generation point is killed at its first hit, in its own empty folder with a fresh
  // UUID, so earlier runs leave nothing behind.
  for (const std::string point : {"key.tdc_saved", "key.checkpoint_saved", "key.uuid_saved"}) {
    const std::string fresh = dir_.file("fresh_" + point);
    fs::create_directories(fresh);
    auto metadata = std::make_shared<TDCMetadata>(*m_);
    metadata->uuid = generate_uuid();
    bool killed = false;
    kill_at(point, 1, killed);
    try {
      gen_and_save_encryption_key(*records_, m_->basename, fresh, metadata, log_.get());
    } catch (const Kill&) {
    }
    hook_points::install({}, {});
    EXPECT_TRUE(killed) << point;
    EXPECT_FALSE(alone(fresh, m_->basename)) << "key generation killed at " << point;
  }

  // A collection file that cannot be written fails the key's generation before anything else is.
  const std::string blocked = dir_.file("blocked");
  // A directory at the collection file's path makes saving it fail, and neither the UUID file nor
  // the checkpoint may appear.
  fs::create_directories(tdc_path(blocked, m_->basename));
  auto metadata = std::make_shared<TDCMetadata>(*m_);
  metadata->uuid = generate_uuid();
  EXPECT_THROW(gen_and_save_encryption_key(*records_, m_->basename, blocked, metadata, log_.get()),
               std::runtime_error);
  EXPECT_FALSE(fs::exists(uuid_path(blocked, m_->basename)));
  EXPECT_FALSE(fs::exists(checkpoint_path(blocked, m_->basename)));
}

// Each name must be refused with invalid_argument before anything is removed, so the prep and
// fragment listings stay exactly as they were.
TEST_F(Finalize, ForceCleanRefusesANameThatIsNotACollectionId) {
  const auto before = files_in(prep_);
  const auto fragments_before = files_in(prep_ + "/" + kFragmentedDir);
  for (const std::string& name :
       std::vector<std::string>{"", "a", std::string(32, 'A'), std::string(31, 'a') + "/"}) {
    EXPECT_THROW(finalize::force_clean(prep_, name, log_.get()), std::invalid_argument) << name;
  }
  EXPECT_EQ(files_in(prep_), before);
  EXPECT_EQ(files_in(prep_ + "/" + kFragmentedDir), fragments_before);
}

}  // namespace
}  // namespace tolvane

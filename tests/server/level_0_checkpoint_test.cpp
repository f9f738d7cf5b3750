// The level-0 checkpoint: save and load, repositioning and truncating the writers, and starting
// afresh without a checkpoint.
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "support/scratch_dir.hpp"
#include "synthetic_guppi.hpp"
#include "tolvane/common/collection/checkpoint.hpp"
#include "tolvane/common/collection/collection_files.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/data_files.hpp"
#include "tolvane/server/level_0/guppi_reader.hpp"
#include "tolvane/server/level_0/iq_tile_writer.hpp"
#include "tolvane/server/level_0/level_0_checkpoint.hpp"
#include "tolvane/server/level_0/tile_0_writer.hpp"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

std::string b3sum(const std::string& path) {
  std::string out;
  std::FILE* p = ::popen(("b3sum --no-names " + path).c_str(), "r");
  if (!p) return out;
  char buf[128];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class Level0CheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    synth::GuppiOptions o;
    o.nchan = 2;
    o.samples_per_block = 1024;
    o.blocks = 3;
    guppi_ = dir_.file("rec.raw");
    synth::write_guppi_file(o, guppi_);
    groups_ = {{guppi_}};
    metadata_ = fresh_metadata();
  }

  // The raw file's MD5 is the collection's, as the job proves it before stage 1.
  std::shared_ptr<TDCMetadata> fresh_metadata() const {
    const std::string md5 = crypto::md5_file_hex(guppi_).value();
    auto m =
        std::make_shared<TDCMetadata>(std::vector<IQFileEntry>{{"blc00_guppi_rec.raw", md5}}, true,
                                      false, false, 0, 64, 32, TileSize{8, 8}, 1000.0, 1.0);
    m->encryption_key.fill(7);
    m->encryption_iv.fill(3);
    return m;
  }
  std::string out() const { return dir_.path().string(); }
  std::string frag(const std::string& name) const {
    return (dir_.path() / kFragmentedDir / name).string();
  }

  // Writers as stage 1 makes them, with no checkpoint loaded yet.
  void open_writers() {
    tiles_ = std::make_shared<Tile0Writer>(out(), metadata_->basename, -1.0, 2.0);
    iq_ = std::make_shared<IQTileWriter>(out(), metadata_->basename);
  }
  void write_tiles(int64_t first, int n) {
    cv::Mat power(8, 8, CV_32F);
    const cv::Mat mask(8, 8, CV_8U, cv::Scalar(255));
    double lo, hi;
    for (int64_t ti = first; ti < first + n; ++ti) {
      cv::randu(power, -60.0 - ti, -20.0);
      tiles_->saveTile(ti, 3, 0, 0, power, mask, lo, hi);
      std::vector<cv::Mat> planes(2, cv::Mat(8, 8, CV_32FC2));
      for (auto& p : planes) {
        p = cv::Mat(8, 8, CV_32FC2);
        cv::randu(p, -10.0, 10.0);
      }
      IQTileKey key;
      key.ti = ti;
      iq_->saveTile(key, planes, mask);
    }
  }
  Level0CheckpointInfo intra_pass() const {
    cv::Mat power(10, 16, CV_32F);
    cv::randu(power, -50.0, 0.0);
    std::vector<cv::Mat> iq(2, cv::Mat());
    for (auto& m : iq) {
      m = cv::Mat(10, 16, CV_32FC2);
      cv::randu(m, -1.0, 1.0);
    }
    return {.firstActiveFreqInd = 17,
            .tilesPerPass = 4,
            .timeIndex = 1234,
            .progress = 5.5,
            .sampleIndex = 100,
            .batchSampleShift = 32,
            .activeLowHz = 1.5e9,
            .activeChannelCount = 2,
            .powerRows = power,
            .iqRows = iq};
  }
  // The raw file's identity now, as a run takes it.
  std::vector<std::vector<RawFileIdentity>> identities() const {
    return {{raw_file_identity(guppi_)}};
  }
  // `record_files`: the checkpoint records the raw file's identity (earlier builds did not).
  void save(const Level0CheckpointInfo& info, uint64_t batch_rows = 10, bool record_files = true) {
    saveLevel0Checkpoint(metadata_, reader_ ? GuppiReaderPlace::of(*reader_) : GuppiReaderPlace{},
                         record_files ? identities() : std::vector<std::vector<RawFileIdentity>>{},
                         tiles_, iq_, power_scratch_, iq_scratch_, batch_rows, info,
                         spdlog::default_logger());
  }
  // Puts a copy of the raw file in its place (another inode and modification time, the same
  // bytes), as a new download would; with `flip`, one byte of its data differs.
  void replace_raw_file_by_copy(bool flip = false) const {
    const std::string copy = guppi_ + ".copy";
    fs::copy_file(guppi_, copy, fs::copy_options::overwrite_existing);
    if (flip) {
      std::fstream f(copy, std::ios::binary | std::ios::in | std::ios::out);
      f.seekg(-10, std::ios::end);
      const char c = static_cast<char>(f.get());
      f.seekp(-10, std::ios::end);
      f.put(static_cast<char>(c ^ 0x55));
    }
    fs::last_write_time(copy, fs::last_write_time(guppi_) + std::chrono::seconds(1));
    fs::rename(copy, guppi_);
  }
  // Rewrites the saved checkpoint's reader position, as a damaged or hostile file could hold it.
  void patch_reader_position(uint64_t file_index, uint64_t block_index) {
    std::vector<uint8_t> plain;
    const fb::Checkpoint* root =
        readCheckpoint(out(), *metadata_, plain, spdlog::default_logger()).value();
    ASSERT_NE(root->level0()->readerPosition(), nullptr);
    auto* position = reinterpret_cast<uint8_t*>(
        const_cast<fb::ReaderPosition*>(root->level0()->readerPosition()));
    std::memcpy(position, &file_index, 8);  // little-endian, as stored
    std::memcpy(position + 8, &block_index, 8);
    std::vector<uint8_t> cipher;
    ASSERT_TRUE(crypto::aes256cbc_encrypt(plain, metadata_->encryption_key,
                                          metadata_->encryption_iv, cipher));
    std::ofstream(checkpoint_path(out(), metadata_->basename), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(cipher.data()),
               static_cast<std::streamsize>(cipher.size()));
  }
  std::shared_ptr<Level0CheckpointInfo> load() {
    reader_.reset();
    return loadLevel0Checkpoint(metadata_, groups_, identities(), reader_, tiles_, iq_,
                                spdlog::default_logger());
  }

  tolvane::testing::ScratchDir dir_;
  std::string guppi_;
  std::vector<std::vector<std::string>> groups_;
  std::shared_ptr<TDCMetadata> metadata_;
  std::shared_ptr<GuppiReader> reader_;
  std::shared_ptr<Tile0Writer> tiles_;
  std::shared_ptr<IQTileWriter> iq_;
  std::vector<uint8_t> power_scratch_;
  std::vector<std::vector<uint8_t>> iq_scratch_;
};

// Write 5 tiles, checkpoint, write 3 more, crash; resume and write the 3 again: the index holds
// exactly 8 records, no stale chunk or data file survives, and the digest is b3sum's.
TEST_F(Level0CheckpointTest, ResumeAfterCrashRewritesFromTheCheckpoint) {
  open_writers();
  ASSERT_EQ(load(), nullptr);
  reader_ = std::make_shared<GuppiReader>(groups_[0], false, false);
  ASSERT_TRUE(reader_->advance_block(true, 0, 0, nullptr));
  tiles_->setMaxDataFileBytes(1 << 20);
  write_tiles(0, 5);
  const uint64_t chunk = tiles_->getTDSPosition() / 5;
  const auto info = intra_pass();
  save(info);
  const auto saved_tds = tiles_->getTDSPosition();
  const auto saved_iqs = iq_->getIQSPosition();
  // Three more tiles, the power ones rolling over into data file 1, then a crash.
  tiles_->setMaxDataFileBytes(tiles_->getTDSPosition() + chunk + chunk / 2);
  write_tiles(5, 3);
  ASSERT_EQ(tiles_->getFileIndex(), 1u);
  tiles_.reset();
  iq_.reset();

  metadata_ = fresh_metadata();
  open_writers();
  const auto loaded = load();
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->firstActiveFreqInd, 17);
  EXPECT_EQ(loaded->timeIndex, 1234);
  EXPECT_EQ(loaded->batchSampleShift, 32);
  EXPECT_EQ(loaded->readerBlockIndex, 1u);
  EXPECT_EQ(cv::norm(loaded->powerRows, info.powerRows, cv::NORM_INF), 0.0);
  ASSERT_EQ(loaded->iqRows.size(), 2u);
  EXPECT_EQ(cv::norm(loaded->iqRows[1], info.iqRows[1], cv::NORM_INF), 0.0);
  EXPECT_EQ(reader_->get_block_index(), 1);
  EXPECT_EQ(tiles_->getTDSPosition(), saved_tds);
  EXPECT_EQ(iq_->getIQSPosition(), saved_iqs);
  EXPECT_EQ(fs::file_size(tiles_->getTDMPath()), 5 * kMetadatumRecordBytes);
  EXPECT_FALSE(fs::exists(tds_path(out(), metadata_->basename, 1, true)));
  EXPECT_EQ(metadata_->tdmHash, tiles_->getTDMHash());

  tiles_->setMaxDataFileBytes(saved_tds + chunk + chunk / 2);
  write_tiles(5, 3);
  const auto tdm = tiles_->getTDMPath();
  EXPECT_EQ(fs::file_size(tdm), 8 * kMetadatumRecordBytes);
  EXPECT_EQ(b3sum(tdm), tiles_->getTDMHash());
  EXPECT_EQ(b3sum(iq_->getIQMPath()), iq_->getIQMHash());
  const auto entries = loadTDM(tdm, false, 0, tiles_->getTDMHash()).value();
  EXPECT_EQ(entries->size(), 8u);
  for (const auto& e : *entries) {
    const auto path = tds_path(out(), metadata_->basename, e->file, true);
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes(e->sizeBytes);
    in.seekg(static_cast<std::streamoff>(e->startByte));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    crypto::Digest d;
    crypto::blake3_digest(bytes.data(), bytes.size(), d);
    EXPECT_EQ(d, e->hash) << e->key_string();
  }
  EXPECT_EQ(loadIQM(iq_->getIQMPath(), false, 0, iq_->getIQMHash()).value()->size(), 8u);
}

// Without a checkpoint (or with one written before stage 1) the fragments of an earlier run are
// removed; a later stage's checkpoint leaves them alone.
TEST_F(Level0CheckpointTest, StaleFragmentsRemovedOnlyWithoutLevel0Checkpoint) {
  const auto base = metadata_->basename;
  auto plant = [&] {
    fs::create_directories(dir_.path() / kFragmentedDir);
    for (const auto& n :
         {base + ".tdm", base + "-0.tds", base + "-3.tds", base + ".iqm", base + "-0.iqs"}) {
      std::ofstream(frag(n)) << "stale";
    }
  };
  auto write_root = [&](CheckpointStage stage) {
    flatbuffers::FlatBufferBuilder fbb;
    fbb.Finish(CreateCheckpoint(fbb, stage));
    ASSERT_TRUE(writeCheckpoint(out(), *metadata_, fbb));
  };

  plant();
  open_writers();
  EXPECT_EQ(load(), nullptr);
  EXPECT_EQ(fs::file_size(frag(base + ".tdm")), 0u);
  EXPECT_EQ(fs::file_size(frag(base + "-0.tds")), 0u);
  EXPECT_FALSE(fs::exists(frag(base + "-3.tds")));
  EXPECT_EQ(fs::file_size(frag(base + ".iqm")), 0u);

  // Without IQ processing the IQ fragments go too.
  plant();
  write_root(CheckpointStage::INITIALIZED);
  open_writers();
  iq_.reset();
  EXPECT_EQ(load(), nullptr);
  EXPECT_FALSE(fs::exists(frag(base + ".iqm")));
  EXPECT_FALSE(fs::exists(frag(base + "-0.iqs")));

  plant();
  write_root(CheckpointStage::MERGE);
  open_writers();
  EXPECT_EQ(load(), nullptr);
  EXPECT_EQ(fs::file_size(frag(base + ".tdm")), 5u);
  EXPECT_TRUE(fs::exists(frag(base + "-3.tds")));
}

// A crash between writing the collection file and the checkpoint: the collection file carries
// the digest of no bytes (as stage 2's first save writes it); the checkpoint's digests win.
TEST_F(Level0CheckpointTest, GroupCompleteCheckpointBesideNewerCollectionFileLoads) {
  open_writers();
  ASSERT_EQ(load(), nullptr);
  reader_ = std::make_shared<GuppiReader>(groups_[0], false, false);
  while (reader_->advance_block(false, 0, 0, nullptr)) {
  }
  write_tiles(0, 2);
  metadata_->bounds.power_min = -61.0;
  metadata_->bounds.power_max = -20.0;
  Level0CheckpointInfo done;
  done.groupComplete = true;
  done.passComplete = true;
  done.progress = 9.0;
  save(done);
  const auto tdm_hash = metadata_->tdmHash;
  metadata_->tdmHash = crypto::blake3_hex(nullptr, 0);
  metadata_->iqmHash = crypto::blake3_hex(nullptr, 0);
  ASSERT_TRUE(saveTDC(out(), metadata_, spdlog::default_logger(), true));

  metadata_ = fresh_metadata();
  open_writers();
  const auto loaded = load();
  ASSERT_NE(loaded, nullptr);
  EXPECT_TRUE(loaded->groupComplete);
  EXPECT_TRUE(loaded->powerRows.empty());
  EXPECT_EQ(metadata_->tdmHash, tdm_hash);
  EXPECT_EQ(metadata_->tdmHash, b3sum(tiles_->getTDMPath()));
  EXPECT_EQ(metadata_->bounds.power_min, -61.0);
  EXPECT_EQ(reader_->get_block_index(), 0);  // rewound
}

TEST_F(Level0CheckpointTest, InvalidCheckpointsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(Level0CheckpointInfo&, uint64_t&)> change;
    std::function<void()> after_save;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"group beyond the job", [](Level0CheckpointInfo& i, uint64_t&) { i.groupIndex = 1; }, [] {},
       "group index 1"},
      {"batch without rows", [](Level0CheckpointInfo&, uint64_t& rows) { rows = 0; }, [] {},
       "batch of 0 rows"},
      // 2^62 rows of 4-byte floats wrap to 0 bytes per batch, which the row split divides by.
      {"rows whose bytes wrap", [](Level0CheckpointInfo&, uint64_t& rows) { rows = 1ULL << 62; },
       [] {}, "no whole number of 4611686018427387904 rows"},
      {"no tile column per pass", [](Level0CheckpointInfo& i, uint64_t&) { i.tilesPerPass = 0; },
       [] {}, "0 tile columns per pass"},
      {"band edge not a number",
       [](Level0CheckpointInfo& i, uint64_t&) { i.activeLowHz = std::nan(""); }, [] {},
       "non-finite band edge"},
      // A file index of 2^64 - 1 reads as -1 once it is signed.
      {"reader file index beyond the group", [](Level0CheckpointInfo&, uint64_t&) {},
       [this] { patch_reader_position(~0ULL, 1); }, "outside the 1 files of group 0"},
      {"reader block index beyond 2^63", [](Level0CheckpointInfo&, uint64_t&) {},
       [this] { patch_reader_position(0, 1ULL << 63); }, "outside the 1 files of group 0"},
      {"collection file missing", [](Level0CheckpointInfo&, uint64_t&) {},
       [this] { fs::remove(tdc_path(out(), metadata_->basename)); },
       "Failed to load collection file"},
      {"index changed behind the writer", [](Level0CheckpointInfo&, uint64_t&) {},
       [this] {
         std::fstream f(tiles_->getTDMPath(), std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(0);
         f.put('\x55');
       },
       "with tdm hash"},
      // A checkpoint file that is there but cannot be used is refused, never taken for none (which
      // would delete the fragments it describes).
      {"checkpoint cut short", [](Level0CheckpointInfo&, uint64_t&) {},
       [this] {
         const auto path = checkpoint_path(out(), metadata_->basename);
         fs::resize_file(path, fs::file_size(path) - 1);
       },
       "Failed to decrypt checkpoint file"},
      {"checkpoint that is no checkpoint", [](Level0CheckpointInfo&, uint64_t&) {},
       [this] {
         std::vector<uint8_t> cipher;
         ASSERT_TRUE(crypto::aes256cbc_encrypt(std::vector<uint8_t>(40, 0xee),
                                               metadata_->encryption_key, metadata_->encryption_iv,
                                               cipher));
         std::ofstream(checkpoint_path(out(), metadata_->basename), std::ios::binary)
             .write(reinterpret_cast<const char*>(cipher.data()),
                    static_cast<std::streamsize>(cipher.size()));
       },
       "Failed to verify checkpoint file"},
      {"empty checkpoint file", [](Level0CheckpointInfo&, uint64_t&) {},
       [this] { std::ofstream(checkpoint_path(out(), metadata_->basename), std::ios::trunc); },
       "is empty"},
      // Another file of the same size whose bytes differ: its MD5 is not the collection's.
      {"raw file replaced by one with other bytes", [](Level0CheckpointInfo&, uint64_t&) {},
       [this] { replace_raw_file_by_copy(/*flip=*/true); },
       "rec.raw changed since the job's last checkpoint (its MD5 is "},
      {"raw file cut", [](Level0CheckpointInfo&, uint64_t&) {},
       [this] { fs::resize_file(guppi_, fs::file_size(guppi_) - 1); },
       "rec.raw changed since the job's last checkpoint ("},
  };
  // Every fragment file's bytes, to show that a refused checkpoint leaves them alone.
  const auto fragments = [this] {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir_.path() / kFragmentedDir)) {
      std::ifstream in(e.path(), std::ios::binary);
      files[e.path().filename().string()] =
          std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    metadata_ = fresh_metadata();
    open_writers();
    ASSERT_EQ(load(), nullptr);
    reader_ = std::make_shared<GuppiReader>(groups_[0], false, false);
    ASSERT_TRUE(reader_->advance_block(true, 0, 0, nullptr));
    write_tiles(0, 2);
    auto info = intra_pass();
    uint64_t rows = 10;
    c.change(info, rows);
    save(info, rows);
    c.after_save();
    const auto before = fragments();
    open_writers();
    try {
      load();
      ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(fragments(), before);
    tiles_.reset();
    iq_.reset();
    fs::remove(checkpoint_path(out(), metadata_->basename));
  }
}

// A checkpoint of an earlier build records no raw file and loads as before; after a group's
// checkpoint as complete, the group's files are not read again, and one that changed since is no
// reason to refuse it.
TEST_F(Level0CheckpointTest, RawFilesThatAResumeDoesNotReadAreNotChecked) {
  for (const bool group_complete : {false, true}) {
    SCOPED_TRACE(group_complete ? "group complete" : "a checkpoint of an earlier build");
    metadata_ = fresh_metadata();
    open_writers();
    ASSERT_EQ(load(), nullptr);
    reader_ = std::make_shared<GuppiReader>(groups_[0], false, false);
    if (group_complete) {
      while (reader_->advance_block(false, 0, 0, nullptr)) {
      }
    } else {
      ASSERT_TRUE(reader_->advance_block(true, 0, 0, nullptr));
    }
    write_tiles(0, 2);
    Level0CheckpointInfo info = intra_pass();
    if (group_complete) info = {.groupComplete = true, .passComplete = true, .progress = 9.0};
    save(info, 10, /*record_files=*/group_complete);
    replace_raw_file_by_copy();
    metadata_ = fresh_metadata();
    open_writers();
    EXPECT_NE(load(), nullptr);
    tiles_.reset();
    iq_.reset();
    fs::remove(checkpoint_path(out(), metadata_->basename));
  }
}

// A raw file that holds the bytes the checkpoint was made from resumes wherever it lies now: in
// another folder (the reader's file is compared by name), behind a symbolic link, copied (another
// inode and time: its MD5 decides) or touched; with checkpoints that record the files' identities
// and with those of earlier builds. The reader is then held to the identity the run found.
TEST_F(Level0CheckpointTest, ARawFileWithTheRecordedBytesResumesWhereverItLies) {
  struct Case {
    const char* name;
    std::function<void()> change;  // moves or copies the file, and sets groups_
  };
  const std::string original = guppi_;
  const fs::path elsewhere = dir_.path() / "elsewhere";
  const std::vector<Case> cases = {
      {"another folder",
       [&] {
         fs::create_directories(elsewhere);
         fs::rename(guppi_, elsewhere / "rec.raw");
         guppi_ = (elsewhere / "rec.raw").string();
       }},
      {"a symbolic link in another folder",
       [&] {
         fs::create_directories(elsewhere);
         fs::create_symlink(guppi_, elsewhere / "rec.raw");
         guppi_ = (elsewhere / "rec.raw").string();
       }},
      {"a copy of itself", [&] { replace_raw_file_by_copy(); }},
      {"touched",
       [&] { fs::last_write_time(guppi_, fs::last_write_time(guppi_) + std::chrono::hours(1)); }},
  };
  for (const bool record_files : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (record_files ? "" : ", checkpoint of an earlier build"));
      guppi_ = original;
      groups_ = {{guppi_}};
      metadata_ = fresh_metadata();
      open_writers();
      ASSERT_EQ(load(), nullptr);
      reader_ = std::make_shared<GuppiReader>(groups_[0], false, false);
      ASSERT_TRUE(reader_->advance_block(true, 0, 0, nullptr));
      write_tiles(0, 2);
      save(intra_pass(), 10, record_files);
      c.change();
      groups_ = {{guppi_}};
      metadata_ = fresh_metadata();
      open_writers();
      std::shared_ptr<Level0CheckpointInfo> loaded;
      EXPECT_NO_THROW(loaded = load());
      ASSERT_NE(loaded, nullptr);
      EXPECT_EQ(loaded->readerBlockIndex, 1u);
      EXPECT_EQ(reader_->get_current_filename(), guppi_);
      EXPECT_TRUE(reader_->advance_block(true, 0, 0, nullptr)) << "held to the run's identity";
      reader_.reset();
      tiles_.reset();
      iq_.reset();
      fs::remove(checkpoint_path(out(), metadata_->basename));
      if (fs::is_symlink(guppi_) || guppi_ != original) {
        fs::rename(fs::canonical(guppi_), original);
        fs::remove_all(elsewhere);
      }
    }
  }
}

// The save checks the index on disk against the writer's running digest once per checkpoint.
TEST_F(Level0CheckpointTest, SaveRefusesIndexChangedBehindTheWriter) {
  open_writers();
  ASSERT_EQ(load(), nullptr);
  reader_ = std::make_shared<GuppiReader>(groups_[0], false, false);
  write_tiles(0, 2);
  save(Level0CheckpointInfo{});
  const auto before = fs::last_write_time(checkpoint_path(out(), metadata_->basename));
  {
    // A stray byte after the records (the bytes themselves are checked against the running
    // digest on resume and at the end of the stage).
    std::ofstream f(tiles_->getTDMPath(), std::ios::app | std::ios::binary);
    f.put('\x01');
  }
  try {
    save(Level0CheckpointInfo{});
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Meta file"), std::string::npos) << e.what();
  }
  EXPECT_EQ(fs::last_write_time(checkpoint_path(out(), metadata_->basename)), before);
}

}  // namespace

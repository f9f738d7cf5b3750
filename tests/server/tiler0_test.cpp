// Stage 1 driver: where a tone lands, the FFT limit, grouping by centre frequency, time gaps and
// early blocks (no IQ tile lost, none written twice), progress, stops, hook points, the memory
// budget and refused inputs.
// Resuming after interruptions is covered by the stage runner's resume test.
#include <sys/stat.h>

#include <cfloat>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <opencv2/imgcodecs.hpp>

#include "levels_fixture.hpp"
#include "support/scratch_dir.hpp"
#include "synthetic_guppi.hpp"
#include "tolvane/common/collection/collection_files.hpp"
#include "tolvane/common/collection/collection_geometry.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/data_files.hpp"
#include "tolvane/common/collection/tile_chunks.hpp"
#include "tolvane/common/hook_points.hpp"
#include "tolvane/server/level_0/raw_file_identity.hpp"
#include "tolvane/server/level_0/tiler0.hpp"
#include "tolvane/server/levels/tile_0_merger.hpp"

namespace tolvane {
namespace {

using testing::ScratchDir;

constexpr double kChannelRate = 2929687.5;  // the synthetic recordings' 2.9296875 MHz channels
constexpr double kBinSize = 60000.0;        // gives 64-point FFTs: a bin is 45776.37 Hz

// A synthetic recording set and a collection over it, in a scratch directory.
class Stage1Fixture : public ::testing::Test {
 protected:
  std::string raw() const { return scratch_.file("raw"); }
  std::string prep() const { return scratch_.file("prep"); }

  synth::GuppiOptions options(int64_t blocks = 4) const {
    synth::GuppiOptions o;
    o.nchan = 4;
    o.samples_per_block = 8192;
    o.blocks = blocks;
    o.noise = 3.0;
    o.pktsize = 128;  // 8 samples of the 4 channels per packet: gaps of any length
    return o;
  }

  void write(const synth::GuppiOptions& o, int index) {
    std::filesystem::create_directories(raw());
    const std::string name = synth::default_file_name(o, index);
    synth::write_guppi_file(o, raw() + "/" + name);
    names_.push_back(name);
  }

  std::shared_ptr<TDCMetadata> metadata(bool enableIQ, uint64_t limitNumFFTs = 0,
                                        double binSize = kBinSize) const {
    std::vector<IQFileEntry> entries;
    for (const auto& n : names_) {
      entries.push_back({n, crypto::md5_file_hex(raw() + "/" + n).value()});
    }
    const CollectionGeometry g = make_collection_geometry(kChannelRate, binSize);
    auto m = std::make_shared<TDCMetadata>(entries, enableIQ, false, false, limitNumFFTs, g.nfft,
                                           g.overlap, TileSize{1024, 1024}, g.gridHz, g.gridSec);
    EXPECT_TRUE(crypto::generate_key_iv(m->encryption_key, m->encryption_iv));
    m->bounds.power_min = DBL_MAX;
    m->bounds.power_max = -DBL_MAX;
    return m;
  }

  // Runs stage 1 to its end; `memoryGb` sets the tile columns per pass.
  // With `dropped`, the blocks the stage dropped (Tiler0::droppedBlocks).
  std::shared_ptr<TDCMetadata> run(bool enableIQ, float memoryGb, uint64_t limitNumFFTs = 0,
                                   uint64_t* dropped = nullptr) {
    auto m = metadata(enableIQ, limitNumFFTs);
    Tiler0 tiler(raw(), prep(), m, false, memoryGb);
    StageProgress progress;
    tiler.process(&progress);
    EXPECT_EQ(progress.done.load(), 1);
    if (dropped) *dropped = tiler.droppedBlocks();
    return m;
  }

  // The decoded level-0 power tiles: peak image and mask by (ti, fi).
  struct PowerTile {
    cv::Mat peak, mask;
  };
  std::map<std::pair<int64_t, int64_t>, PowerTile> power_tiles(const TDCMetadata& m) const {
    std::map<std::pair<int64_t, int64_t>, PowerTile> tiles;
    const auto records = loadFragmentedTDM(tdm_path(prep(), m.basename, true)).value();
    for (const auto& r : *records) {
      const auto bytes =
          chunk(tds_path(prep(), m.basename, r->file, true), r->startByte, r->sizeBytes);
      const fb::TdsChunk* c = verify_tds_chunk(bytes.data(), bytes.size()).value_or(nullptr);
      EXPECT_NE(c, nullptr);
      if (c == nullptr) continue;
      EXPECT_EQ(tiles.count(std::make_pair(r->ti, r->fi)), 0u) << "tile written twice";
      tiles[std::make_pair(r->ti, r->fi)] =
          PowerTile{decode(c->peakImage()), decode(c->maskImage())};
    }
    return tiles;
  }

  // Fully covered pixels of every IQ tile, by channel; fails on a key written twice.
  std::map<int64_t, int64_t> iq_pixels_by_channel(const TDCMetadata& m) const {
    std::map<int64_t, int64_t> pixels;
    EXPECT_TRUE(loadIQM(iqm_path(prep(), m.basename, true), false))
        << "an IQ key was written twice";
    const auto records = loadFragmentedIQM(iqm_path(prep(), m.basename, true)).value();
    for (const auto& r : *records) {
      const auto bytes =
          chunk(iqs_path(prep(), m.basename, r->file, true), r->startByte, r->sizeBytes);
      const fb::IqsChunk* c = verify_iqs_chunk(bytes.data(), bytes.size()).value_or(nullptr);
      EXPECT_NE(c, nullptr);
      if (c == nullptr) continue;
      pixels[r->ci] += cv::countNonZero(decode(c->maskImage()) == 255);
    }
    return pixels;
  }

  // Stage 1 and then stage 2 into an emptied prep folder, with `columns` tile columns per pass:
  // the merged index and data files by name, and "bounds" with the collection's power range and
  // index digests.
  std::map<std::string, std::string> merged_collection(bool enableIQ, uint64_t columns,
                                                       double binSize) {
    std::filesystem::remove_all(prep());
    auto m = metadata(enableIQ, 0, binSize);
    Tiler0 tiler(raw(), prep(), m, false, budget_for(columns, enableIQ));
    EXPECT_EQ(tiler.tilesPerPass(), columns);
    StageProgress progress;
    tiler.process(&progress);
    return merge(m);
  }

  // Stage 2 over what stage 1 left in the prep folder; what merged_collection returns.
  std::map<std::string, std::string> merge(const std::shared_ptr<TDCMetadata>& m) const {
    Tile0Merger merger(prep(), prep(), m);
    StageProgress progress;
    merger.process(&progress);
    std::map<std::string, std::string> files = testing::read_folder(prep());
    std::erase_if(files, [](const auto& f) {
      const std::string ext = std::filesystem::path(f.first).extension().string();
      return ext != ".tdm" && ext != ".tds" && ext != ".iqm" && ext != ".iqs";
    });
    files["bounds"] = fmt::format("{:a} {:a} {} {}", m->bounds.power_min, m->bounds.power_max,
                                  m->tdmHash, m->iqmHash);
    return files;
  }

  // A memory budget that gives `columns` tile columns per pass.
  static float budget_for(uint64_t columns, bool enableIQ) {
    const double perColumn =
        1024.0 * 1024.0 *
        (enableIQ ? Tiler0::kPowerAndIqBytesPerPixel : Tiler0::kPowerBytesPerPixel);
    return static_cast<float>((static_cast<double>(columns) + 0.5) * perColumn / 1e9);
  }

  // The names of the entries that differ between two results of merged_collection.
  static std::vector<std::string> differing(const std::map<std::string, std::string>& a,
                                            const std::map<std::string, std::string>& b) {
    std::vector<std::string> out;
    for (const auto& [name, bytes] : a) {
      const auto it = b.find(name);
      if (it == b.end() || it->second != bytes) out.push_back(name);
    }
    for (const auto& [name, bytes] : b) {
      if (a.count(name) == 0) out.push_back(name);
    }
    return out;
  }

  // Power rows start anywhere within a pixel row (the grid counts from the epoch), so a row's
  // coverage may be split between two pixel rows: coverage is counted as the mask's sum.
  static double coverage(const cv::Mat& mask) { return cv::sum(mask)[0] / 255.0; }

  std::vector<std::string> names_;

 private:
  static std::vector<uint8_t> chunk(const std::string& path, uint64_t start, uint64_t size) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes(size);
    in.seekg(static_cast<std::streamoff>(start));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    return bytes;
  }
  static cv::Mat decode(const flatbuffers::Vector<uint8_t>* png) {
    const cv::Mat raw(1, static_cast<int>(png->size()), CV_8U, const_cast<uint8_t*>(png->data()));
    return cv::imdecode(raw, cv::IMREAD_UNCHANGED);
  }

  ScratchDir scratch_;
};

// --- Placement ---

TEST_F(Stage1Fixture, ToneLandsInTheTileAndColumnOfItsFrequency) {
  synth::GuppiOptions o = options();
  const double bin = kChannelRate / 64.0;
  o.tones.push_back({1, 0, 2.0 * bin, 40.0, 0.0});  // two bins above channel 1's centre
  write(o, 0);
  const auto m = run(false, 1.0f);

  // Channel 1 of 4 around 1500 MHz; pixels are one bin wide and tiles start at whole pixels.
  const double tone_hz = (o.obsfreq_mhz + o.chan_bw_mhz * (1 - 1.5)) * 1e6 + 2.0 * bin;
  const int64_t fi = static_cast<int64_t>(std::floor(tone_hz / m->gridHz));
  const int column = static_cast<int>(std::lround((tone_hz - fi * m->gridHz) / bin));
  const auto tiles = power_tiles(*m);
  int rows = 0, hits = 0;
  for (const auto& [key, t] : tiles) {
    if (key.second != fi) continue;
    for (int y = 0; y < t.mask.rows; ++y) {
      if (cv::countNonZero(t.mask.row(y) == 255) == 0) continue;
      cv::Point peak;
      cv::minMaxLoc(t.peak.row(y), nullptr, nullptr, nullptr, &peak);
      ++rows;
      hits += peak.x == column ? 1 : 0;
    }
  }
  ASSERT_GT(rows, 900);  // 32768 samples: 1023 rows
  EXPECT_EQ(hits, rows) << "tile " << fi << " column " << column;
  EXPECT_LT(m->bounds.power_min, m->bounds.power_max);
}

// Each pass computes exactly the limited number of rows. With 1019 rows the last, partial batch
// (rows 1010 to 1018) reaches into the next tile row, as the recording's first tile-row boundary
// falls within row 1018: only its 9 rows may land there, not the batch's stale tenth.
TEST_F(Stage1Fixture, FftLimitGivesThatManyRowsInEveryPass) {
  write(options(), 0);
  for (const uint64_t limit : {25u, 1019u}) {
    // 0.005 GB allow one tile column per pass; the band straddles the column edge at 1500 MHz.
    const auto m = run(false, 0.005f, limit);
    std::map<int64_t, cv::Mat> column_sums;
    std::map<int64_t, std::set<int64_t>> rows_of_tiles;
    for (const auto& [key, t] : power_tiles(*m)) {
      cv::Mat sums;
      cv::reduce(t.mask, sums, 0, cv::REDUCE_SUM, CV_64F);
      cv::Mat& total = column_sums[key.second];
      total = total.empty() ? sums : total + sums;
      rows_of_tiles[key.second].insert(key.first);
    }
    ASSERT_EQ(column_sums.size(), 2u);
    for (const auto& [fi, sums] : column_sums) {
      double most = 0.0;  // the most covered pixel column
      cv::minMaxLoc(sums, nullptr, &most);
      EXPECT_NEAR(most / 255.0, static_cast<double>(limit), 0.01) << "column " << fi;
      EXPECT_EQ(rows_of_tiles[fi].size(), limit == 25u ? 1u : 2u) << "column " << fi;
    }
  }
}

// --- Time gaps ---

// A gap that is no whole number of rows (the block is padded back to the row lattice) and, in a
// second file, a block that starts before the expected time (dropped, and counted: its data is
// lost): every row reaches both the power and the IQ tiles, and no IQ tile is lost or written
// twice.
TEST_F(Stage1Fixture, GapsAndEarlyBlocksLoseNoIqTile) {
  synth::GuppiOptions a = options(5);
  a.gap_before_block = 2;
  a.gap_packets = 4101;  // 32808 samples: more than a tile row, 1025.25 rows
  a.tones.push_back({0, 0, 1000.0, 20.0, 0.0});
  write(a, 0);
  synth::GuppiOptions b = options(3);
  b.first_pktidx = synth::pktidx(a, a.blocks);
  b.gap_before_block = 1;
  b.gap_packets = -1024;  // the second block starts with the first: dropped
  write(b, 1);

  uint64_t dropped = 0;
  const auto m = run(true, 1.0f, 0, &dropped);
  EXPECT_EQ(dropped, 1u);
  double covered = 0.0;
  for (const auto& [key, t] : power_tiles(*m)) covered += coverage(t.mask);
  const double power_rows = covered / (4 * 64);
  const auto iq = iq_pixels_by_channel(*m);
  ASSERT_EQ(iq.size(), 4u);
  for (const auto& [channel, pixels] : iq) {
    EXPECT_EQ(pixels % 64, 0) << "channel " << channel;
    EXPECT_NEAR(static_cast<double>(pixels / 64), power_rows, 0.01) << "channel " << channel;
  }
  // Every sample but the dropped block's, in rows of 32 new samples (one partial row per gap).
  const int64_t samples = (a.blocks + b.blocks - 1) * a.samples_per_block;
  EXPECT_NEAR(power_rows, static_cast<double>(samples) / 32.0, 3.0);
}

// --- Groups and inputs ---

TEST_F(Stage1Fixture, ConsecutiveFilesOfOneCentreFrequencyFormAGroup) {
  const double freqs[] = {1500.0, 1500.0, 1520.0, 1500.0};
  for (int i = 0; i < 4; ++i) {
    synth::GuppiOptions o = options(1);
    o.obsfreq_mhz = freqs[i];
    o.stt_smjd = 3600 + 10 * i;
    write(o, i);
  }
  Tiler0 tiler(raw(), prep(), metadata(false), false, 1.0f);
  const auto groups = tiler.groupFiles();
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].size(), 2u);
  EXPECT_EQ(groups[1], std::vector<std::string>{raw() + "/" + names_[2]});
  EXPECT_EQ(groups[2], std::vector<std::string>{raw() + "/" + names_[3]});

  tiler.request_stop();
  EXPECT_TRUE(tiler.groupFiles().empty()) << "a stop ends the grouping";
}

// Each group is swept with its own channels: a later group with more channels keeps its upper
// channels, one with fewer is not read beyond them.
TEST_F(Stage1Fixture, GroupsOfDifferentChannelCountsEachKeepTheirWholeBand) {
  for (const auto& [first, second] : {std::pair<int64_t, int64_t>{4, 8}, {8, 4}}) {
    SCOPED_TRACE(::testing::Message() << first << " then " << second << " channels");
    names_.clear();
    std::filesystem::remove_all(raw());
    std::filesystem::remove_all(prep());
    synth::GuppiOptions a = options(2);
    a.nchan = first;
    write(a, 0);
    synth::GuppiOptions b = options(2);
    b.nchan = second;
    b.obsfreq_mhz = 1530.0;
    b.stt_smjd = a.stt_smjd + 100;  // its tile rows come after the first group's
    write(b, 1);
    const auto m = run(false, 1.0f);

    // Pixel columns covered in each group's tile rows; one column per 64-point FFT bin.
    const double split = ((57000 - 40587) * 86400.0 + a.stt_smjd + 50) / m->gridSec;
    std::set<int64_t> columns[2];
    for (const auto& [key, t] : power_tiles(*m)) {
      cv::Mat covered;
      cv::reduce(t.mask, covered, 0, cv::REDUCE_MAX);
      for (int x = 0; x < covered.cols; ++x) {
        if (covered.at<uint8_t>(0, x) > 0) {
          columns[key.first < split ? 0 : 1].insert(key.second * m->tileSize.width + x);
        }
      }
    }
    // A band edge between pixel columns touches one more column.
    EXPECT_NEAR(static_cast<double>(columns[0].size()), first * 64.0, 1.0);
    EXPECT_NEAR(static_cast<double>(columns[1].size()), second * 64.0, 1.0);
  }
}

// A file whose layout differs from the first of its group, or a group at another sample rate, is
// refused naming the file before anything is written; a block whose layout differs from its
// group's first header is refused naming the file and the block.
TEST_F(Stage1Fixture, FilesAndBlocksThatLeaveTheirGroupsLayoutAreRefused) {
  struct Case {
    const char* what;
    std::function<void(synth::GuppiOptions&)> second;  // changes to the second file
    bool second_block_only;  // the change applies to the first file's second block instead
    const char* message_part;
  };
  const Case cases[] = {
      {"more channels in a file of the group", [](auto& o) { o.nchan = 8; }, false,
       "OBSNCHAN 8 instead of 4"},
      {"descending channels in a file of the group", [](auto& o) { o.chan_bw_mhz = -2.9296875; },
       false, "CHAN_BW -2.9296875 MHz instead of 2.9296875"},
      {"2-bit samples in a file of the group", [](auto& o) { o.nbits = 2; }, false,
       "NBITS 2 instead of 8"},
      {"a group at another sample rate",
       [](auto& o) {
         o.obsfreq_mhz = 1530.0;
         o.chan_bw_mhz = 1.46484375;
       },
       false, "sample rate of 1464843.75 Hz"},
      {"a block at another centre frequency", [](auto& o) { o.obsfreq_mhz = 1510.0; }, true,
       "Block 2 of file"},
      {"a block with more channels", [](auto& o) { o.nchan = 8; }, true, "OBSNCHAN 8 instead of 4"},
      {"a block with descending channels", [](auto& o) { o.chan_bw_mhz = -2.9296875; }, true,
       "CHAN_BW -2.9296875 MHz instead of 2.9296875"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    names_.clear();
    std::filesystem::remove_all(raw());
    std::filesystem::remove_all(prep());
    synth::GuppiOptions a = options(2);
    a.directio = false;
    synth::GuppiOptions b = a;
    c.second(b);
    if (c.second_block_only) {
      // Block 1 as `a` writes it, block 2 as `b` would: one file, two layouts.
      std::filesystem::create_directories(raw());
      const std::string name = synth::default_file_name(a, 0);
      std::ofstream out(raw() + "/" + name, std::ios::binary);
      for (const auto* o : {&a, &b}) {
        const int64_t block = o == &a ? 0 : 1;
        const std::string header = synth::block_header(*o, block);
        const auto data = synth::block_data(*o, block);
        out.write(header.data(), static_cast<std::streamsize>(header.size()));
        out.write(reinterpret_cast<const char*>(data.data()),
                  static_cast<std::streamsize>(data.size()));
      }
      names_.push_back(name);
    } else {
      write(a, 0);
      b.first_pktidx = synth::pktidx(a, a.blocks);
      write(b, 1);
    }
    auto m = metadata(false);
    try {
      Tiler0 tiler(raw(), prep(), m, false, 1.0f);
      StageProgress progress;
      tiler.process(&progress);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(names_.back()), std::string::npos) << e.what();
    }
    if (!c.second_block_only) {
      EXPECT_FALSE(std::filesystem::exists(prep())) << "written before the refusal";
    }
  }
}

TEST_F(Stage1Fixture, RefusesInputsThatCannotBeProcessed) {
  write(options(1), 0);
  auto m = metadata(false);
  // A file whose first header cannot be read is named while grouping.
  std::ofstream(raw() + "/blc00_guppi_57000_03600_SYNTH_0009.raw").put('x');
  m->iqFiles.push_back({"blc00_guppi_57000_03600_SYNTH_0009.raw", ""});
  Tiler0 tiler(raw(), prep(), m, false, 1.0f);
  try {
    tiler.groupFiles();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("SYNTH_0009"), std::string::npos) << e.what();
  }

  for (const std::string bad : {"../blc00_guppi_x.raw", "sub/blc00_guppi_x.raw", "notes.txt", ""}) {
    auto other = metadata(false);
    other->iqFiles.front().filename = bad;
    EXPECT_THROW(Tiler0(raw(), prep(), other, false, 1.0f), std::runtime_error) << bad;
  }
  auto none = metadata(false);
  none->iqFiles.clear();
  EXPECT_THROW(Tiler0(raw(), prep(), none, false, 1.0f), std::runtime_error);
}

// A stop ends the stage without an error; a stopped stage is not done. Stopped before the first
// file is grouped it writes nothing at all; stopped after a checkpoint it leaves that checkpoint
// as the resume point.
TEST_F(Stage1Fixture, AStoppedStageIsNotDoneAndWritesNothingMore) {
  write(options(), 0);
  {
    auto m = metadata(true);
    Tiler0 tiler(raw(), prep(), m, false, 1.0f);
    tiler.request_stop();
    StageProgress progress;
    EXPECT_NO_THROW(tiler.process(&progress));
    EXPECT_EQ(progress.done.load(), 0);
    EXPECT_EQ(progress.checkpoints.load(), 0u);
    EXPECT_FALSE(std::filesystem::exists(prep())) << "a stop before grouping touches nothing";
  }
  auto m = metadata(true);
  Tiler0 tiler(raw(), prep(), m, false, 1.0f);
  hook_points::install([&](std::string_view) { tiler.request_stop(); },
                       {"stage1.checkpoint_saved"});
  StageProgress progress;
  EXPECT_NO_THROW(tiler.process(&progress));
  hook_points::install({}, {});
  EXPECT_EQ(progress.done.load(), 0);
  EXPECT_EQ(progress.checkpoints.load(), 1u);
  // What the checkpoint vouches for is all there is: its digest is the index's.
  EXPECT_EQ(crypto::blake3_file_hex(tdm_path(prep(), m->basename, true)).value(), m->tdmHash);
}

// Progress counts hertz x seconds of data: each FFT row adds the part of its pass that holds the
// group's band, so every layout of passes ends at the band times the recording's length.
TEST_F(Stage1Fixture, ProgressEndsAtTheDataTotalWhateverThePassWidth) {
  const struct {
    int64_t nchan;
    float memoryGb;
    uint64_t columns;  // tile columns per pass
  } cases[] = {{8, 1.0f, 190}, {4, 0.017f, 3}, {4, 0.006f, 1}};
  for (const auto& c : cases) {
    std::filesystem::remove_all(raw());
    std::filesystem::remove_all(prep());
    names_.clear();
    synth::GuppiOptions o = options();
    o.nchan = c.nchan;
    write(o, 0);
    auto m = metadata(false);
    Tiler0 tiler(raw(), prep(), m, false, c.memoryGb);
    EXPECT_EQ(tiler.tilesPerPass(), c.columns);
    StageProgress progress;
    tiler.process(&progress);
    EXPECT_EQ(progress.done.load(), 1);
    const double seconds = static_cast<double>(o.blocks * o.samples_per_block) / kChannelRate;
    const double total = static_cast<double>(c.nchan) * kChannelRate * seconds;
    EXPECT_NEAR(progress.progress.load() / total, 1.0, 0.01)
        << c.nchan << " channels, " << c.columns << " column(s) per pass";
  }
}

// A hook point observes: arming "stage1.tdc_written" (a resume test kills there) must not write
// the collection file a second time before the checkpoint.
TEST_F(Stage1Fixture, HookPointsObserveWithoutChangingWhatIsWritten) {
  write(options(), 0);
  auto m = metadata(true);
  const std::string tdc = tdc_path(prep(), m->basename);
  auto identity = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(tdc.c_str(), &st), 0);
    return std::pair<ino_t, int64_t>(st.st_ino,
                                     st.st_mtim.tv_nsec + st.st_mtim.tv_sec * int64_t{1000000000});
  };
  std::pair<ino_t, int64_t> at_tdc{};
  int tdcs = 0, checkpoints = 0;
  hook_points::install(
      [&](std::string_view point) {
        if (point == "stage1.tdc_written") {
          at_tdc = identity();
          ++tdcs;
        } else {
          EXPECT_EQ(identity(), at_tdc)
              << "collection file written again at checkpoint " << checkpoints;
          ++checkpoints;
        }
      },
      {"stage1.tdc_written", "stage1.checkpoint_saved"});
  Tiler0 tiler(raw(), prep(), m, false, 1.0f);
  StageProgress progress;
  tiler.process(&progress);
  hook_points::install({}, {});
  EXPECT_GT(checkpoints, 1);
  EXPECT_EQ(tdcs, checkpoints);
  EXPECT_EQ(progress.checkpoints.load(), static_cast<uint64_t>(checkpoints));
}

// --- A pass at the band's upper edge ---

// 1024-point FFTs (4000 Hz bins): a tile column is one channel wide and a tile row 1024 rows of 512
// samples (0.179 s). Four channels around 1500 MHz put both band edges on the tile grid (the
// lower one, 1494.140625 MHz, is the edge of column 510); around 1500.5 MHz neither lies on it.
constexpr double kChannelWideBinSize = 4000.0;

// One block of 65536 samples across the boundary of two tile rows, 26216 samples in.
synth::GuppiOptions channel_wide_recording(double obsfreq) {
  synth::GuppiOptions o;
  o.nchan = 4;
  o.obsfreq_mhz = obsfreq;
  o.samples_per_block = 65536;
  o.blocks = 1;
  o.pktsize = 128;  // 8 samples of the 4 channels
  o.first_pktidx = 21276;
  o.noise = 3.0;
  o.tones = {{3, 0, 12000.0, 30.0, 0.0}, {0, 1, -40000.0, 20.0, 0.0}};
  return o;
}

// With the band's upper edge on the grid, the pass after the one that reached the top channel
// begins at that edge, which the top channel only touches: no tile of that pass receives a
// column, and the plane must still move on with the time rows (with 1, 2 and 4 columns per pass;
// 9 hold the band in one pass, the reference). Every budget makes the collection of one pass:
// after stage 2, the same index and data files, byte for byte (the same tiles with the same
// pixels, their records in the same order), and the same power bounds.
TEST_F(Stage1Fixture, EveryBudgetMakesTheCollectionOfOnePass) {
  for (const double obsfreq : {1500.0, 1500.5}) {
    names_.clear();
    std::filesystem::remove_all(raw());
    write(channel_wide_recording(obsfreq), 0);
    for (const bool iq : {false, true}) {
      const auto one_pass = merged_collection(iq, 9, kChannelWideBinSize);
      ASSERT_GT(one_pass.size(), 2u);
      for (const uint64_t columns : {1u, 2u, 4u}) {
        SCOPED_TRACE(::testing::Message() << "OBSFREQ " << obsfreq << (iq ? " with" : " without")
                                          << " IQ tiles, " << columns << " column(s) per pass");
        const auto passes = merged_collection(iq, columns, kChannelWideBinSize);
        EXPECT_EQ(differing(passes, one_pass), std::vector<std::string>{});
      }
    }
  }
}

// A run with one column per pass, stopped at each of its checkpoints in turn and resumed, ends
// (through the pass at the band's upper edge) with the collection of one pass.
TEST_F(Stage1Fixture, ARunStoppedAtEachCheckpointResumesThroughTheTopEdgePass) {
  write(channel_wide_recording(1500.0), 0);
  const auto one_pass = merged_collection(true, 9, kChannelWideBinSize);

  std::filesystem::remove_all(prep());
  auto m = metadata(true, 0, kChannelWideBinSize);
  int runs = 0;
  for (bool done = false; !done && runs < 40; ++runs) {
    Tiler0 tiler(raw(), prep(), m, false, budget_for(1, true));
    hook_points::install([&](std::string_view) { tiler.request_stop(); },
                         {"stage1.checkpoint_saved"});
    StageProgress progress;
    tiler.process(&progress);
    hook_points::install({}, {});
    done = !tiler.stop_requested();
  }
  EXPECT_GT(runs, 9) << "every pass saves checkpoints";
  EXPECT_EQ(differing(merge(m), one_pass), std::vector<std::string>{});
}

// --- Headers ---

// Keys left out of later headers keep the values of the blocks before them, in every pass (each
// reads the blocks again, the read-ahead filling two block objects in turn) and in every group:
// the tiles are those of the same recordings with every key written.
TEST_F(Stage1Fixture, KeysLeftOutOfLaterHeadersKeepTheValuesBeforeThem) {
  const auto fragments = [&](bool omit) {
    names_.clear();
    std::filesystem::remove_all(raw());
    std::filesystem::remove_all(prep());
    synth::GuppiOptions a = options(3);
    synth::GuppiOptions b = options(3);
    b.obsfreq_mhz = 1511.71875;  // a group of its own
    b.stt_smjd = a.stt_smjd + 10;
    if (omit) {
      a.omitted_keys = {{1, "OBSNCHAN"}, {1, "DIRECTIO"}, {2, "DIRECTIO"}, {2, "BLOCSIZE"}};
      b.omitted_keys = {{1, "NBITS"}, {2, "OBSNCHAN"}, {2, "CHAN_BW"}};
    }
    write(a, 0);
    write(b, 1);
    // Two passes in the first group: its band straddles a column edge.
    const auto m = run(true, budget_for(1, true));
    // The collection's name comes from the files' digests: the fragments by what they are.
    std::map<std::string, std::string> files;
    for (const auto& [name, bytes] : testing::read_folder(prep() + "/" + kFragmentedDir)) {
      files[name.substr(m->basename.size())] = bytes;
    }
    return files;
  };
  const auto all_keys = fragments(false);
  ASSERT_GE(all_keys.size(), 4u);
  EXPECT_EQ(differing(fragments(true), all_keys), std::vector<std::string>{});
}

// At a file boundary the grouping and stage 1 read a file as its group's reader does: a key that
// the second file's first header leaves out keeps the value of the first file's last header (a
// header cut short at the end of the first file gives it nothing), so both files form one group
// and stage 1 writes what it writes with every key given. A file that starts a group of its own
// is read alone: a key its first header leaves out has no value, and the grouping refuses it
// naming the block that cannot be read and the key.
TEST_F(Stage1Fixture, AFileIsGroupedAndReadOverTheLastWholeHeaderOfTheFileBeforeIt) {
  struct Case {
    const char* what;
    std::vector<std::pair<int64_t, std::string>> omitted;  // of the second file
    bool cut_header;    // the first file ends inside a header of 8 channels
    bool other_band;    // the second file starts a group of its own
    const char* error;  // the grouping's, or null
  };
  const Case cases[] = {
      {"DIRECTIO and OBSNCHAN left out", {{0, "DIRECTIO"}, {0, "OBSNCHAN"}}, false, false, nullptr},
      {"OBSNCHAN left out after a header cut short", {{0, "OBSNCHAN"}}, true, false, nullptr},
      {"OBSNCHAN left out of a group's first file",
       {{0, "OBSNCHAN"}},
       false,
       true,
       "(no header read so far gives OBSNCHAN)"},
  };
  const auto fragments = [&](const Case& c, bool omit) {
    names_.clear();
    std::filesystem::remove_all(raw());
    std::filesystem::remove_all(prep());
    synth::GuppiOptions a = options(3);
    synth::GuppiOptions b = options(3);
    b.first_pktidx = synth::pktidx(a, a.blocks);
    if (c.other_band) b.obsfreq_mhz = 1511.71875;
    if (omit) b.omitted_keys = c.omitted;
    write(a, 0);
    write(b, 1);
    if (omit && c.cut_header) {
      synth::GuppiOptions wide = a;
      wide.nchan = 8;
      // Up to and with the OBSNCHAN card (the 16th).
      const std::string cut = synth::block_header(wide, a.blocks).substr(0, 16 * 80);
      std::ofstream(raw() + "/" + names_[0], std::ios::binary | std::ios::app) << cut;
    }
    Tiler0 tiler(raw(), prep(), metadata(false), false, 1.0f);
    const auto groups = tiler.groupFiles();
    EXPECT_EQ(groups.size(), c.other_band ? 2u : 1u);
    const auto m = run(false, budget_for(1, false));
    std::map<std::string, std::string> files;
    for (const auto& [name, bytes] : testing::read_folder(prep() + "/" + kFragmentedDir)) {
      files[name.substr(m->basename.size())] = bytes;
    }
    return files;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.error == nullptr) {
      const auto all_keys = fragments(c, false);
      ASSERT_FALSE(all_keys.empty());
      EXPECT_EQ(differing(fragments(c, true), all_keys), std::vector<std::string>{});
      continue;
    }
    try {
      fragments(c, true);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find("Invalid GUPPI header of block 1 in file " + raw() + "/" + names_[1]),
                std::string::npos)
          << text;
      EXPECT_NE(text.find(c.error), std::string::npos) << text;
    }
  }
}

// --- Raw files that change ---

// A raw file that changes between two passes (cut, grown, replaced by a shorter copy) or is
// written to during the last pass stops the stage with an error naming it, before the group is
// recorded as complete; a resume finds it changed as well. (The recording is read in two passes
// of one tile column.)
TEST_F(Stage1Fixture, ARawFileThatChangesDuringTheRunStopsTheStage) {
  struct Case {
    const char* what;
    const char* point;  // hook point, and at which hit the file changes
    int hit;
    std::function<void(const std::string&)> change;
  };
  const synth::GuppiOptions o = options(4);
  const auto block_bytes = [&] {
    return static_cast<std::uintmax_t>(synth::block_header(o, 0).size() + synth::blocsize(o));
  };
  const Case cases[] = {
      {"cut by a block between the passes", "stage1.pass_ended", 1,
       [&](const std::string& path) {
         std::filesystem::resize_file(path, std::filesystem::file_size(path) - block_bytes());
       }},
      {"grown by two blocks between the passes", "stage1.pass_ended", 1,
       [&](const std::string& path) {
         synth::GuppiOptions longer = o;
         longer.blocks = o.blocks + 2;
         const std::string copy = path + ".longer";
         synth::write_guppi_file(longer, copy);
         std::ifstream in(copy, std::ios::binary);
         in.seekg(static_cast<std::streamoff>(std::filesystem::file_size(path)));
         std::ofstream(path, std::ios::binary | std::ios::app) << in.rdbuf();
       }},
      {"replaced by a shorter copy between the passes", "stage1.pass_ended", 1,
       [&](const std::string& path) {
         synth::GuppiOptions shorter = o;
         shorter.blocks = 2;
         synth::write_guppi_file(shorter, path);  // through a temporary file and a rename
       }},
      {"written to during the last pass", "stage1.block", 6,
       [&](const std::string& path) {
         const auto before = std::filesystem::last_write_time(path);
         std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(static_cast<std::streamoff>(block_bytes() + 1000));
         f.put('\x55');
         f.close();
         // A writer a second later: the file system's clock may not have moved on yet.
         std::filesystem::last_write_time(path, before + std::chrono::seconds(1));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    names_.clear();
    std::filesystem::remove_all(raw());
    std::filesystem::remove_all(prep());
    write(o, 0);
    const std::string path = raw() + "/" + names_.front();
    auto m = metadata(false);
    int hits = 0;
    hook_points::install(
        [&](std::string_view) {
          if (++hits == c.hit) c.change(path);
        },
        {c.point});
    const auto stage_error = [&] {
      try {
        Tiler0 tiler(raw(), prep(), m, false, budget_for(1, false));
        StageProgress progress;
        tiler.process(&progress);
      } catch (const RawFileChanged& e) {
        return std::string(e.what());
      }
      return std::string("no error");
    };
    const std::string during = stage_error();
    hook_points::install({}, {});
    EXPECT_GE(hits, c.hit) << "the file was not changed";
    EXPECT_NE(during.find("Raw file " + path + " changed while stage 1 was using it"),
              std::string::npos)
        << during;
    const std::string resumed = stage_error();
    EXPECT_NE(resumed.find("Raw file " + path + " changed since the job's last checkpoint"),
              std::string::npos)
        << resumed;
  }
}

// --- Memory budget ---

TEST(Tiler0Budget, TileColumnsPerPassFromTheBudget) {
  EXPECT_EQ(Tiler0::tilesPerPassFor(0.5f, 1024, 1024, true), 21u);
  EXPECT_EQ(Tiler0::tilesPerPassFor(0.5f, 1024, 1024, false), 95u);
  EXPECT_EQ(Tiler0::tilesPerPassFor(0.001f, 1024, 1024, true), 1u);
}

}  // namespace
}  // namespace tolvane

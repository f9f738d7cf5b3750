// Stage 2: fragments merged by coverage weight, single tiles and IQ chunks copied, digests and
// chunks checked, and a killed merge that resumes to the same files.
#include <cmath>
#include <fstream>
#include <functional>
#include <ostream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include "levels_fixture.hpp"
#include "support/scratch_dir.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/tile_chunks.hpp"
#include "tolvane/server/levels/tile_0_merger.hpp"

namespace tolvane {
namespace {

using testing::Fragment;
using testing::ScratchDir;
using testing::write_level0;

// Reads `size` bytes starting at `start`; the string is filled with zero bytes first, so a file
// shorter than the range gives zeros in place of the missing bytes, and a later comparison with a
// real chunk fails instead of matching a shorter one.
std::string read_range(const std::string& path, uint64_t start, uint64_t size) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(start));
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  return bytes;
}

// The chunks of an index, in index-file order, as bytes.
std::vector<std::pair<TolMetadatum, std::string>> chunks_of(const std::string& dir,
                                                            const std::string& basename,
                                                            bool fragmented) {
  // Reads whole records until one cannot be read, so a missing index gives an empty list and a
  // trailing part-record is not returned.
  std::vector<std::pair<TolMetadatum, std::string>> out;
  std::ifstream in(tdm_path(dir, basename, fragmented), std::ios::binary);
  MetadatumRecord r;
  while (in.read(reinterpret_cast<char*>(r.data()), r.size())) {
    // Each record names its data file, start byte and size, which pick out the chunk's bytes from
    // the data file that tds_path gives for the fragmented or the merged set.
    const auto e = TolMetadatum::from_record(r);
    out.emplace_back(
        *e, read_range(tds_path(dir, basename, e->file, fragmented), e->startByte, e->sizeBytes));
  }
  return out;
}

// One chunk turned back into pixels: power in dB recovered from the 8-bit mean image, the coverage
// mask as stored, and the scale and offset the chunk carries.
struct Decoded {
  cv::Mat power;  // dB
  cv::Mat mask;
  float scale = 0;
  float offset = 0;
};

// Checks the chunk, wraps the stored PNG bytes of the mean and mask images in one-row Mats without
// copying them, and decodes both. Power is recovered as code / scale - offset / scale; for example
// scale 2, offset 10 and code 50 give 25 - 5 = 20 dB.
Decoded decode(const std::string& chunk) {
  const auto verified =
      verify_tds_chunk(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
  // A chunk that fails the check records a test failure and returns empty Mats, so callers that
  // assert on d.power stop there and read no pixels.
  EXPECT_TRUE(verified);
  Decoded d;
  if (!verified) return d;
  const fb::TdsChunk* c = *verified;
  d.scale = c->scale();
  d.offset = c->offset();
  // The const_cast only lets cv::Mat wrap the chunk's bytes; the Mat is passed to imdecode and
  // nothing writes through it.
  const cv::Mat mean(1, c->meanImage()->size(), CV_8U,
                     const_cast<uint8_t*>(c->meanImage()->data()));
  const cv::Mat mask(1, c->maskImage()->size(), CV_8U,
                     const_cast<uint8_t*>(c->maskImage()->data()));
  cv::imdecode(mean, cv::IMREAD_UNCHANGED)
      .convertTo(d.power, CV_32F, 1.0 / d.scale, -d.offset / d.scale);
  d.mask = cv::imdecode(mask, cv::IMREAD_UNCHANGED);
  return d;
}

// The plainest fragment: power rising 1 dB a column from 10 dB, fully covered.
float ramp(int c) { return 10.0f + c; }
// Coverage 255 in every column, the value the merge table treats as fully covered.
int full(int) { return 255; }

// A fragment whose power is f(c) dB in column c and whose coverage is m(c).
Fragment fragment(int64_t ti, int64_t fi, int w, int h, const std::function<float(int)>& f,
                  const std::function<int(int)>& m) {
  // Power is f(c) plus 0.25 dB a row, so row 3 is 0.75 dB above row 0; the merge table checks both
  // rows, which shows that rows keep their place through the merge.
  Fragment frag{ti, fi, cv::Mat(h, w, CV_32F), cv::Mat(h, w, CV_8U)};
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      frag.power.at<float>(r, c) = f(c) + 0.25f * r;
      frag.mask.at<uint8_t>(r, c) = static_cast<uint8_t>(m(c));
    }
  }
  return frag;
}

// Reads and writes the same folder. The optional hook is handed to setSaveHook; tests use it to
// throw SimulatedKill at a chosen save and leave the state a killed process would leave.
void run_merge(const std::string& prep, const std::shared_ptr<TDCMetadata>& m,
               std::function<void(const std::string&)> hook = {}) {
  Tile0Merger merger(prep, prep, m);
  if (hook) merger.setSaveHook(std::move(hook));
  StageProgress progress;
  merger.process(&progress);
}

// ---- Copies ----

TEST(Tile0Merger, SingleRecordTilesAreCopiedByteIdenticallyInIndexOrder) {
  ScratchDir dir;
  const std::string prep = dir.file("prep");
  auto m = testing::make_level_metadata(8, 4, false);
  // Written out of key order: the output follows key order.
  write_level0(prep, m,
               {fragment(5, 2, 8, 4, ramp, full), fragment(4, 3, 8, 4, ramp, full),
                fragment(4, 2, 8, 4, ramp, [](int c) { return c < 4 ? 255 : 0; })});
  // The fragments are read before the merge so each output chunk can be compared byte for byte
  // with the fragment it came from.
  const auto input = chunks_of(prep, m->basename, true);
  run_merge(prep, m);
  const auto output = chunks_of(prep, m->basename, false);
  ASSERT_EQ(output.size(), 3u);
  // Keys sort by ti, then fi: (4,2), (4,3), (5,2), though they were written as (5,2), (4,3),
  // (4,2).
  const std::vector<std::pair<int64_t, int64_t>> order = {{4, 2}, {4, 3}, {5, 2}};
  for (size_t k = 0; k < output.size(); ++k) {
    EXPECT_EQ(output[k].first.ti, order[k].first);
    EXPECT_EQ(output[k].first.fi, order[k].second);
    // The input is in write order, not key order, so the source fragment is found by its key.
    const auto same = std::find_if(input.begin(), input.end(), [&](const auto& in) {
      return in.first.ti == order[k].first && in.first.fi == order[k].second;
    });
    EXPECT_EQ(output[k].second, same->second) << "tile " << k;
  }
  // The collection file holds the digest of the written index, and a second run has nothing to
  // do.
  EXPECT_EQ(m->tdmHash, crypto::blake3_file_hex(tdm_path(prep, m->basename, false)).value());
  // The whole folder is kept before a second run with reloaded metadata; every file must come back
  // unchanged, so a finished merge is recognised rather than redone.
  const auto before = testing::read_folder(prep);
  run_merge(prep, testing::reload_metadata(prep, m));
  EXPECT_EQ(testing::read_folder(prep), before);
}

TEST(Tile0Merger, OutputChunksRollOverToTheNextDataFile) {
  ScratchDir dir;
  const std::string prep = dir.file("prep");
  auto m = testing::make_level_metadata(8, 4, false);
  std::vector<Fragment> frags;
  // Five tiles with one fragment each: every output chunk is a copy, and all chunks have the same
  // size.
  for (int64_t ti = 0; ti < 5; ++ti) {
    frags.push_back(fragment(
        ti, 0, 8, 4, [&](int c) { return 1.0f * c + ti; }, full));
  }
  write_level0(prep, m, frags);
  const auto input = chunks_of(prep, m->basename, true);
  // Room for two chunks a file: the third starts file 1 at byte 0.
  const uint64_t limit = input[0].second.size() * 2 + input[0].second.size() / 2;
  Tile0Merger merger(prep, prep, m);
  merger.setMaxDataFileBytes(limit);
  // Run without a progress object, which process accepts.
  merger.process(nullptr);
  const auto output = chunks_of(prep, m->basename, false);
  ASSERT_EQ(output.size(), 5u);
  for (size_t k = 0; k < output.size(); ++k) {
    // Chunk k goes to file k / 2 (0 and 1 to file 0, 2 and 3 to file 1, 4 to file 2); an even k
    // opens its file at byte 0 and an odd k follows the chunk before it.
    EXPECT_EQ(output[k].first.file, k / 2) << k;
    EXPECT_EQ(output[k].first.startByte, k % 2 == 0 ? 0u : output[k - 1].first.sizeBytes) << k;
    EXPECT_LE(output[k].first.startByte + output[k].first.sizeBytes, limit);
    // The fragments were written in key order, so input[k] is the source of output[k].
    EXPECT_EQ(output[k].second, input[k].second) << k;
  }
}

// ---- Merging ----

struct MergeCase {
  const char* name;
  int width;
  std::vector<std::function<float(int)>> power;  // per fragment, by column
  std::vector<std::function<int(int)>> mask;     // per fragment, by column
  std::function<float(int)> expected_power;      // merged, by column (row 0)
  std::function<int(int)> expected_mask;
};

// Listed by name in the test output (gtest would print the struct's bytes).
void PrintTo(const MergeCase& mc, std::ostream* os) { *os << mc.name; }

// Parameterised so each MergeCase runs as its own test, named by the function after the cases.
class MergeTable : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeTable, FragmentsCombineByCoverageWeight) {
  const MergeCase& mc = GetParam();
  ScratchDir dir;
  const std::string prep = dir.file("prep");
  auto m = testing::make_level_metadata(mc.width, 4, false);
  std::vector<Fragment> frags;
  for (size_t k = 0; k < mc.power.size(); ++k) {
    // Every fragment of a case has key (7, 9), so all of them are merged into one tile.
    frags.push_back(fragment(7, 9, mc.width, 4, mc.power[k], mc.mask[k]));
  }
  // The single-fragment tile (8, 9) is copied; the merged and the copied tile must come out
  // together and in key order.
  frags.push_back(fragment(8, 9, mc.width, 4, mc.power[0], mc.mask[0]));  // a single tile after
  write_level0(prep, m, frags);
  run_merge(prep, m);
  const auto output = chunks_of(prep, m->basename, false);
  ASSERT_EQ(output.size(), 2u);
  EXPECT_EQ(output[0].first.ti, 7);
  EXPECT_EQ(output[0].first.fi, 9);
  // Only the merged tile is decoded; its mask and rows 0 and 3 are compared with the case.
  const Decoded d = decode(output[0].second);
  ASSERT_FALSE(d.power.empty());
  // decode divides by the scale, so a zero, negative or non-finite scale would make every compared
  // power meaningless.
  ASSERT_TRUE(std::isfinite(d.scale) && d.scale > 0);
  for (int c = 0; c < mc.width; ++c) {
    EXPECT_EQ(d.mask.at<uint8_t>(0, c), mc.expected_mask(c)) << "column " << c;
    // Uncovered columns carry no power worth checking, so there only the mask is compared.
    if (mc.expected_mask(c) > 0) {
      // The 0.06 dB tolerance leaves room for power being rounded to 8-bit codes.
      EXPECT_NEAR(d.power.at<float>(0, c), mc.expected_power(c), 0.06) << "column " << c;
      EXPECT_NEAR(d.power.at<float>(3, c), mc.expected_power(c) + 0.75, 0.06) << "column " << c;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stage2, MergeTable,
    ::testing::Values(
        // Left half from the first fragment, right half from the second.
        MergeCase{"halves",
                  8,
                  {[](int c) { return 10.0f + c; }, [](int c) { return 30.0f + c; }},
                  {[](int c) { return c < 4 ? 255 : 0; }, [](int c) { return c < 4 ? 0 : 255; }},
                  [](int c) { return c < 4 ? 10.0f + c : 30.0f + c; },
                  [](int) { return 255; }},
        // Columns 4 and 5 covered 128 by both: the mean of the two, coverage saturating at 255.
        MergeCase{"overlap 128+128",
                  8,
                  {[](int c) { return 10.0f + c % 4; }, [](int c) { return 20.0f + c % 2; }},
                  {[](int c) { return c < 4   ? 255
                                      : c < 6 ? 128
                                              : 0; },
                   [](int c) { return c < 4   ? 0
                                      : c < 6 ? 128
                                              : 255; }},
                  [](int c) {
                    // Both fragments weigh 128 in columns 4 and 5, so the weighted mean is the
                    // plain mean: column 4 gives (10 + 0 + 20 + 0) / 2 = 15 dB and column 5 gives
                    // (10 + 1 + 20 + 1) / 2 = 16 dB. Their coverage sums to 256 and the case
                    // expects 255.
                    return c < 4   ? 10.0f + c
                           : c < 6 ? (10.0f + c % 4 + 20.0f + c % 2) / 2
                                   : 20.0f + c % 2;
                  },
                  [](int) { return 255; }},
        // Thirds: columns the first two fragments left uncovered are filled by the third.
        MergeCase{
            "thirds",
            9,
            {[](int c) { return 10.0f + c % 3; }, [](int c) { return 20.0f + c % 3; },
             [](int c) { return 30.0f + c % 3; }},
            {[](int c) { return c < 3 ? 255 : 0; }, [](int c) { return c >= 3 && c < 6 ? 255 : 0; },
             [](int c) { return c >= 6 ? 255 : 0; }},
            [](int c) { return 10.0f * (1 + c / 3) + c % 3; },
            [](int) { return 255; }},
        // A column no fragment covers stays uncovered.
        MergeCase{"gap",
                  6,
                  {[](int c) { return 10.0f + c; }, [](int c) { return 40.0f - c; }},
                  {[](int c) { return c < 2 ? 255 : 0; }, [](int c) { return c >= 4 ? 255 : 0; }},
                  [](int c) { return c < 2 ? 10.0f + c : 40.0f - c; },
                  [](int c) { return c < 2 || c >= 4 ? 255 : 0; }}),
    [](const auto& info) {
      // gtest takes only letters, digits and underscores in test names, so "overlap 128+128"
      // becomes "overlap_128_128".
      std::string n = info.param.name;
      for (char& ch : n) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

// ---- Degenerate tiles ----

TEST(Tile0Merger, FlatAndUncoveredMergesStoreUsableScales) {
  ScratchDir dir;
  const std::string prep = dir.file("prep");
  auto m = testing::make_level_metadata(8, 4, false);
  // A fragment of fi 1 holding 12 dB in every pixel, with the mask it is given.
  auto constant = [](int64_t ti, const cv::Mat& mask) {
    return Fragment{ti, 1, cv::Mat(4, 8, CV_32F, cv::Scalar(12.0f)), mask};
  };
  cv::Mat left(4, 8, CV_8U, cv::Scalar(0));
  left.colRange(0, 4).setTo(255);
  // right is the complement of left, so tile 1's two fragments together cover each pixel exactly
  // once; tile 2's two fragments cover nothing, and a merge must still store a usable scale for
  // it.
  cv::Mat right = 255 - left;
  const cv::Mat none(4, 8, CV_8U, cv::Scalar(0));
  write_level0(prep, m,
               {constant(1, left), constant(1, right), constant(2, none), constant(2, none)});
  run_merge(prep, m);
  const auto output = chunks_of(prep, m->basename, false);
  ASSERT_EQ(output.size(), 2u);
  const Decoded flat_tile = decode(output[0].second);
  const Decoded empty_tile = decode(output[1].second);
  // Every covered pixel holds one value: scale 1 and the value at code 0. A fragment without a
  // fully covered pixel is stored by stage 1 as code 128 at scale 1, i.e. 128 dB.
  EXPECT_EQ(flat_tile.scale, 1.0f);
  EXPECT_NEAR(flat_tile.offset, -128.0f, 1e-3);
  EXPECT_EQ(empty_tile.scale, 1.0f);
  // With nothing covered, scale 1 and offset 0 still let decode divide by the scale; the mask must
  // stay all zero.
  EXPECT_EQ(empty_tile.offset, 0.0f);
  EXPECT_EQ(cv::countNonZero(empty_tile.mask), 0);
}

// ---- Checks ----

TEST(Tile0Merger, AChangedFragmentStopsTheMergeWithTheForceCleanMessage) {
  // The tile whose chunk is damaged, and the exact message the merge must throw for it.
  struct Case {
    int64_t ti;  // the tile whose chunk gets a flipped byte
    const char* message;
  };
  const Case cases[] = {
      {1,
       ".tds data changed between stage 1 and stage 2 processing. You must re-process with "
       "Force Clean enabled to delete the current state."},
      {2,
       ".tds changed between stage 1 and stage 2 processing. You must re-process with Force "
       "Clean enabled to delete the current state."},
  };
  for (const auto& tc : cases) {
    ScratchDir dir;
    const std::string prep = dir.file("prep");
    auto m = testing::make_level_metadata(8, 4, false);
    write_level0(prep, m,
                 {fragment(1, 0, 8, 4, ramp, full), fragment(1, 0, 8, 4, ramp, full),
                  fragment(2, 0, 8, 4, ramp, full)});
    const auto input = chunks_of(prep, m->basename, true);
    // Tile 1 has two fragments and is merged, tile 2 has one and is copied, so the two cases
    // damage one chunk on each path. Their messages differ: ".tds data changed" for the merged
    // tile, ".tds changed" for the copied one.
    const auto& victim = tc.ti == 1 ? input[1].first : input[2].first;
    {
      std::fstream f(tds_path(prep, m->basename, victim.file, true),
                     std::ios::in | std::ios::out | std::ios::binary);
      // The byte in the middle of the chunk is read and written back with its lowest bit flipped.
      // The position is set again before the put because the get moved it. The index is left as it
      // is, so only a check of the chunk's content can catch the change.
      f.seekp(static_cast<std::streamoff>(victim.startByte + victim.sizeBytes / 2));
      char c = 0;
      f.seekg(f.tellp());
      f.get(c);
      f.seekp(static_cast<std::streamoff>(victim.startByte + victim.sizeBytes / 2));
      f.put(static_cast<char>(c ^ 0x01));
    }
    try {
      run_merge(prep, m);
      ADD_FAILURE() << "no error for tile " << tc.ti;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), tc.message);
    }
  }
}

TEST(Tile0Merger, AChangedFragmentedIndexAfterACheckpointIsRefused) {
  ScratchDir dir;
  const std::string prep = dir.file("prep");
  auto m = testing::make_level_metadata(8, 4, false);
  write_level0(prep, m, {fragment(1, 0, 8, 4, ramp, full)});
  // Killed after its first checkpoint; then the fragmented index changes.
  EXPECT_THROW(run_merge(prep, m,
                         [](const std::string& p) {
                           // Throws at the first save called "chk", leaving a checkpoint for a
                           // merge that has not finished.
                           if (p == "chk") throw testing::SimulatedKill{};
                         }),
               testing::SimulatedKill);
  // Appending one byte changes the fragmented index after the checkpoint was written; the resumed
  // run must compare the index with its digest and refuse.
  std::ofstream(tdm_path(prep, m->basename, true), std::ios::app | std::ios::binary) << "x";
  try {
    run_merge(prep, testing::reload_metadata(prep, m));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Fragmented tdm hash mismatch");
  }
}

// A checkpoint file that is there but cannot be used says nothing about which fragments it
// vouches for: the merge refuses it with the file's name and touches nothing.
TEST(Tile0Merger, AnUnusableCheckpointStopsTheMergeAndTouchesNothing) {
  struct Case {
    const char* what;
    // Damages the checkpoint file at `path`; `message` is a part the error must contain.
    std::function<void(const std::string& path, const TDCMetadata& m)> damage;
    const char* message;
  };
  const Case cases[] = {
      {"cut short",
       [](const std::string& path, const TDCMetadata&) {
         // Removing the last 3 bytes leaves a file that no longer decrypts.
         std::filesystem::resize_file(path, std::filesystem::file_size(path) - 3);
       },
       "Failed to decrypt checkpoint file "},
      {"no checkpoint inside",
       [](const std::string& path, const TDCMetadata& m) {
         // Sixty-four bytes encrypted with the collection's own key and IV: decryption succeeds,
         // but the plain bytes hold no checkpoint, so verification fails.
         std::vector<uint8_t> cipher;
         ASSERT_TRUE(crypto::aes256cbc_encrypt(std::vector<uint8_t>(64, 0xee), m.encryption_key,
                                               m.encryption_iv, cipher));
         std::ofstream(path, std::ios::binary)
             .write(reinterpret_cast<const char*>(cipher.data()),
                    static_cast<std::streamsize>(cipher.size()));
       },
       "Failed to verify checkpoint file "},
      {"empty", [](const std::string& path, const TDCMetadata&) { std::ofstream{path}; },
       "is empty"},
  };
  for (const auto& tc : cases) {
    ScratchDir dir;
    const std::string prep = dir.file("prep");
    auto m = testing::make_level_metadata(8, 4, false);
    write_level0(prep, m, {fragment(1, 0, 8, 4, ramp, full), fragment(2, 0, 8, 4, ramp, full)});
    const std::string path = checkpoint_path(prep, m->basename);
    tc.damage(path, *m);
    // Both folders are kept before the run so the test can show that a refused checkpoint leaves
    // every file, fragments included, as it was.
    const auto before = testing::read_folder(prep);
    const auto fragments = testing::read_folder(prep + "/" + kFragmentedDir);
    try {
      run_merge(prep, m);
      ADD_FAILURE() << tc.what << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(tc.message), std::string::npos)
          << tc.what << ": " << e.what();
      // The message must also contain the checkpoint's path, so the file in question is named.
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << tc.what << ": " << e.what();
    }
    EXPECT_EQ(testing::read_folder(prep), before) << tc.what;
    EXPECT_EQ(testing::read_folder(prep + "/" + kFragmentedDir), fragments) << tc.what;
  }
}

TEST(Tile0Merger, AFragmentThatIsNotAValidTileStopsTheMergeWithAClearError) {
  // Chunks and PNGs built by hand, without stage 1, so that invalid tiles can be written to the
  // fragmented files.
  const auto png = testing::png_bytes;
  const auto chunk_of = testing::tds_chunk_bytes;
  const cv::Mat good(4, 8, CV_8U, cv::Scalar(200));
  const struct {
    const char* what;
    std::vector<std::vector<uint8_t>> chunks;  // the fragments of tile 0, then tile 1 alone
    const char* message_part;
  } cases[] = {
      {"copied chunk not a flatbuffer",
       {chunk_of(0, png(good), png(good)), std::vector<uint8_t>(40, 0xee)},
       "is not a valid power tile"},
      {"merged chunk not a flatbuffer",
       {std::vector<uint8_t>(40, 0xee), chunk_of(0, png(good), png(good)),
        chunk_of(1, png(good), png(good))},
       "is not a valid power tile"},
      {"three-channel image",
       {chunk_of(0, png(cv::Mat(4, 8, CV_8UC3, cv::Scalar(1, 2, 3))), png(good)),
        chunk_of(0, png(good), png(good)), chunk_of(1, png(good), png(good))},
       "mean image of ti(0) fi(0) tz(0) fz(0) is not a single-channel 8-bit 8 x 4 PNG"},
      {"mask of another size",
       {chunk_of(0, png(good), png(good)),
        chunk_of(0, png(good), png(cv::Mat(8, 8, CV_8U, cv::Scalar(255)))),
        chunk_of(1, png(good), png(good))},
       "mask image of ti(0) fi(0) tz(0) fz(0) is not a single-channel 8-bit 8 x 4 PNG"},
  };
  for (const auto& tc : cases) {
    ScratchDir dir;
    const std::string prep = dir.file("prep");
    auto m = testing::make_level_metadata(8, 4, false);
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> chunks;
    for (size_t k = 0; k < tc.chunks.size(); ++k) {
      // Every chunk but the last goes to tile 0, the last to tile 1. In the first case tile 0 has
      // one chunk and both tiles are copied, so the bad bytes are a copied tile; in the others
      // tile 0 has two chunks and is merged.
      chunks.emplace_back(k + 1 == tc.chunks.size() ? 1 : 0, tc.chunks[k]);
    }
    // The hand-written index's digest replaces tdmHash, so the index check passes and the content
    // checks are what must refuse.
    m->tdmHash = testing::write_chunks_by_hand(prep, m->basename, true, chunks);
    try {
      run_merge(prep, m);
      ADD_FAILURE() << tc.what << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(tc.message_part), std::string::npos)
          << tc.what << ": " << e.what();
    }
  }
}

// Inputs whose index and digest agree but that cannot be right: a record naming gigabytes is
// refused before a buffer is sized, and a collection file without the fragments' digest is not
// taken as "nothing to check".
TEST(Tile0Merger, IndexesThatCannotBeCheckedOrFitNoFileAreRefused) {
  const cv::Mat good(4, 8, CV_8U, cv::Scalar(200));
  const auto chunk =
      testing::tds_chunk_bytes(0, testing::png_bytes(good), testing::png_bytes(good));
  struct Case {
    const char* what;
    bool iq;
    std::function<void(const std::string& prep, TDCMetadata& m)> damage;
    const char* message_part;
  };
  const Case cases[] = {
      {"record of 2^40 bytes", false,
       [](const std::string& prep, TDCMetadata& m) {
         const std::string index = tdm_path(prep, m.basename, true);
         std::fstream f(index, std::ios::in | std::ios::out | std::ios::binary);
         // 2^40 bytes is about 1.1e12, far more than the data file holds.
         const uint64_t size = uint64_t{1} << 40;
         f.seekp(40);  // sizeBytes of the first record
         f.write(reinterpret_cast<const char*>(&size), 8);
         f.close();
         // The digest is recomputed after the change, so the index and its digest agree and only
         // the size itself can be refused.
         m.tdmHash = crypto::blake3_file_hex(index).value();
       },
       "changed between stage 1 and stage 2"},
      {"no power index digest", false, [](const std::string&, TDCMetadata& m) { m.tdmHash = ""; },
       "No digest to check"},
      {"no IQ index digest", true, [](const std::string&, TDCMetadata& m) { m.iqmHash = ""; },
       "No digest to check"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    ScratchDir dir;
    const std::string prep = dir.file("prep");
    auto m = testing::make_level_metadata(8, 4, tc.iq);
    // Each case writes one power fragment and one IQ tile, so both kinds of index are written
    // whatever tc.iq is.
    write_level0(prep, m, {fragment(1, 0, 8, 4, ramp, full)}, {IQTileKey{}});
    // For power cases the fragmented index is replaced by one hand-built chunk with its digest.
    if (!tc.iq) m->tdmHash = testing::write_chunks_by_hand(prep, m->basename, true, {{0, chunk}});
    tc.damage(prep, *m);
    try {
      run_merge(prep, m);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(tc.message_part), std::string::npos) << e.what();
    }
    // Holds when the merged index is absent or empty, so no merged record was written before the
    // refusal.
    EXPECT_FALSE(std::filesystem::exists(tdm_path(prep, m->basename, false)) &&
                 std::filesystem::file_size(tdm_path(prep, m->basename, false)) > 0)
        << "merged records written";
  }
}

TEST(Tile0Merger, AMissingInputFolderFailsTheStageInsteadOfRunning) {
  ScratchDir dir;
  auto m = testing::make_level_metadata(8, 4, false);
  // The input folder is never created: process must throw and must not create the output folder.
  Tile0Merger merger(dir.file("nowhere"), dir.file("out"), m);
  EXPECT_THROW(merger.process(nullptr), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(dir.file("out")));
}

// ---- IQ ----

TEST(Tile0Merger, RepeatedIQTilesKeepOnlyTheFirstChunk) {
  ScratchDir dir;
  const std::string prep = dir.file("prep");
  auto m = testing::make_level_metadata(8, 4, true);
  // a and b differ only in their second field, which the test reads back as fi. They are written
  // a, b, a, and the merged index must hold two chunks.
  IQTileKey a{3, 4, 0, 1, PrecTime(100, 0.0), 1e6};
  IQTileKey b{3, 5, 0, 1, PrecTime(100, 0.0), 1e6};
  write_level0(prep, m, {fragment(1, 0, 8, 4, ramp, full)}, {a, b, a});
  std::vector<std::string> iq_in;
  {
    // IQ chunks are read in index order, so iq_in[0] is the bytes of the first a.
    std::ifstream in(iqm_path(prep, m->basename, true), std::ios::binary);
    MetadatumRecord r;
    while (in.read(reinterpret_cast<char*>(r.data()), r.size())) {
      const auto e = IQMetadatum::from_record(r);
      iq_in.push_back(
          read_range(iqs_path(prep, m->basename, e->file, true), e->startByte, e->sizeBytes));
    }
  }
  StageProgress progress;
  Tile0Merger merger(prep, prep, m);
  merger.process(&progress);
  // A finished merge reports 100 percent.
  EXPECT_DOUBLE_EQ(progress.progress.load(), 100.0);
  const auto iq = loadIQM(iqm_path(prep, m->basename, false), false, 0, m->iqmHash).value();
  ASSERT_EQ(iq->size(), 2u);
  const auto first = *iq->begin();
  EXPECT_EQ(first->fi, 4);
  // The chunk kept for a is the one written first.
  EXPECT_EQ(read_range(iqs_path(prep, m->basename, first->file, false), first->startByte,
                       first->sizeBytes),
            iq_in[0]);
}

// ---- Kill and resume ----

TEST(Tile0Merger, AMergeKilledAtAnySaveResumesToTheSameFiles) {
  ScratchDir dir;
  auto m = testing::make_level_metadata(8, 4, true);
  auto left = [](int c) { return c < 4 ? 255 : 0; };
  auto right = [](int c) { return c < 4 ? 0 : 255; };
  const std::string start = dir.file("start");
  write_level0(start, m,
               {fragment(1, 0, 8, 4, ramp, left), fragment(1, 0, 8, 4, ramp, right),
                fragment(2, 0, 8, 4, ramp, left)},
               {IQTileKey{1, 1, 0, 0, PrecTime(5, 0.0), 0.0}});
  const std::string reference = dir.file("reference");
  // The reference copy is merged without a kill; every killed-and-resumed run must end with the
  // same files.
  testing::copy_folder(start, reference);
  run_merge(reference, testing::reload_metadata(reference, m));

  // Saves: "not complete" (collection file, checkpoint), then "complete" (the same two).
  for (int kill_at = 0; kill_at < 4; ++kill_at) {
    const std::string prep = dir.file("run" + std::to_string(kill_at));
    testing::copy_folder(start, prep);
    int seen = 0;
    EXPECT_THROW(run_merge(prep, testing::reload_metadata(prep, m),
                           [&](const std::string&) {
                             // `seen` counts saves, so each kill_at from 0 to 3 throws at a
                             // different one of the four saves.
                             if (seen++ == kill_at) throw testing::SimulatedKill{};
                           }),
                 testing::SimulatedKill);
    // The resumed run reloads the metadata so that it starts from what the killed run saved.
    run_merge(prep, testing::reload_metadata(prep, m));
    EXPECT_EQ(testing::differing_files(prep, reference), std::vector<std::string>{})
        << "killed at save " << kill_at;
  }
}

// Tiles are merged on all cores and appended in index order: one thread writes the same files as
// several, over more tiles (merged and copied, mixed) than one parallel window holds.
TEST(Tile0Merger, OneThreadWritesTheFilesOfManyThreads) {
  ScratchDir dir;
  auto m = testing::make_level_metadata(8, 4, false);
  auto left = [](int c) { return c < 4 ? 255 : 0; };
  auto right = [](int c) { return c < 4 ? 0 : 255; };
  std::vector<Fragment> frags;
  // Forty tiles: the 14 with ti a multiple of 3 (0, 3, ..., 39) have one fragment and are copied,
  // and the other 26 have two and are merged.
  for (int64_t ti = 0; ti < 40; ++ti) {
    frags.push_back(fragment(
        ti, 0, 8, 4, [ti](int c) { return 10.0f + c * (ti % 5); }, left));
    if (ti % 3 != 0) {
      frags.push_back(fragment(
          ti, 0, 8, 4, [ti](int c) { return 30.0f - c - ti; }, right));
    }
  }
  const std::string start = dir.file("start");
  write_level0(start, m, frags);
  const int before = cv::getNumThreads();
  std::vector<std::string> runs;
  for (const int threads : {1, 4}) {
    cv::setNumThreads(threads);
    runs.push_back(dir.file("threads" + std::to_string(threads)));
    testing::copy_folder(start, runs.back());
    run_merge(runs.back(), testing::reload_metadata(runs.back(), m));
  }
  // The thread count is restored so later tests run with the count they started with.
  cv::setNumThreads(before);
  EXPECT_EQ(chunks_of(runs[0], m->basename, false).size(), 40u);
  EXPECT_EQ(testing::differing_files(runs[0], runs[1]), std::vector<std::string>{});
}

TEST(Tile0Merger, AStoppedMergeLeavesNoCompleteCheckpointAndRunsAgain) {
  ScratchDir dir;
  auto m = testing::make_level_metadata(8, 4, true);
  const std::string prep = dir.file("prep");
  write_level0(prep, m, {fragment(1, 0, 8, 4, ramp, full)},
               {IQTileKey{1, 1, 0, 0, PrecTime(5, 0.0), 0.0}});
  {
    Tile0Merger merger(prep, prep, m);
    // A stop requested before process: the merge must end without a merged IQ index and with its
    // checkpoint marked not complete.
    merger.request_stop();
    merger.process(nullptr);
  }
  EXPECT_FALSE(std::filesystem::exists(iqm_path(prep, m->basename, false)));
  std::vector<uint8_t> plain;
  // plain holds the decrypted checkpoint bytes that root is read from, so it is kept alongside
  // root.
  const fb::Checkpoint* root = readCheckpoint(prep, *m, plain, get_logger("Stage2")).value();
  EXPECT_EQ(root->stage(), 1);
  EXPECT_FALSE(root->merge()->mergeComplete());
  // A new run after the stop must finish and write the merged IQ index.
  run_merge(prep, testing::reload_metadata(prep, m));
  EXPECT_TRUE(std::filesystem::exists(iqm_path(prep, m->basename, false)));
}

}  // namespace
}  // namespace tolvane

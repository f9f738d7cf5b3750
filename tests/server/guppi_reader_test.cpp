#include <complex>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"
#include "synthetic_guppi.hpp"
#include "tolvane/server/level_0/guppi_read_ahead.hpp"
#include "tolvane/server/level_0/guppi_reader.hpp"

using tolvane::GuppiReader;
using tolvane::synth::GuppiOptions;

namespace {

// A block's samples as a plain vector, to compare with the generator's.
std::vector<std::complex<float>> samples_of(const tolvane::GuppiBlock& block) {
  std::vector<std::complex<float>> out;
  for (int64_t e = 0; e < block.sample_count(); ++e) out.push_back(block.sample(e));
  return out;
}

GuppiOptions small_options(int nbits) {
  GuppiOptions o;
  o.nchan = 5;
  o.samples_per_block = 64;
  o.blocks = 3;
  o.nbits = nbits;
  o.noise = nbits == 8 ? 20.0 : 1.5;
  o.tones = {{1, 0, 45776.3671875, 30.0, 0.0}, {3, 1, -91552.734375, 25.0, 0.5}};
  o.seed = 7;
  return o;
}

// Writes a file of one block whose header comes from `o` and whose data are `data`.
std::string write_raw(const tolvane::testing::ScratchDir& dir, const GuppiOptions& o,
                      const std::vector<uint8_t>& data, const std::string& name) {
  std::string bytes = tolvane::synth::block_header(o, 0);
  if (o.directio) bytes.resize((bytes.size() + 511) / 512 * 512, '\0');
  bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
  const std::string path = dir.file(name);
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// Counts the blocks a reader finds, with or without reading their data.
int64_t count_blocks(const std::vector<std::string>& files, bool read_data) {
  GuppiReader reader(files, false, false);
  int64_t n = 0;
  while (reader.advance_block(read_data, 0, 0, nullptr)) ++n;
  return n;
}

}  // namespace

// --- Round trip with the generator ---

TEST(GuppiReader, RoundTripOfEveryHeaderFieldAndSample) {
  tolvane::testing::ScratchDir dir;
  for (const int nbits : {8, 2}) {
    GuppiOptions o = small_options(nbits);
    o.npol_header = 4;
    o.directio = nbits == 8;
    o.first_pktidx = 6;
    const std::string path = dir.file(tolvane::synth::default_file_name(o, nbits));
    tolvane::synth::write_guppi_file(o, path);

    GuppiReader reader(path, false, false);
    auto block = reader.get_block_ptr();
    for (int64_t b = 0; b < o.blocks; ++b) {
      ASSERT_TRUE(reader.advance_block(true, 0, 0, nullptr)) << nbits << "-bit block " << b;
      const auto& h = block->header;
      EXPECT_EQ(reader.get_block_index(), b + 1);
      EXPECT_EQ(h.block_index, b);
      EXPECT_DOUBLE_EQ(h.OBSFREQ, o.obsfreq_mhz);
      EXPECT_DOUBLE_EQ(h.CHAN_BW, o.chan_bw_mhz);
      EXPECT_EQ(h.OBSNCHAN, o.nchan);
      EXPECT_EQ(h.NPOL, 2);
      EXPECT_EQ(h.NBITS, nbits);
      EXPECT_EQ(h.BLOCSIZE, tolvane::synth::blocsize(o));
      EXPECT_DOUBLE_EQ(h.TBIN, 1.0 / (o.chan_bw_mhz * 1e6));
      EXPECT_EQ(h.DIRECTIO, o.directio);
      EXPECT_EQ(h.STT_IMJD, o.stt_imjd);
      EXPECT_EQ(h.STT_SMJD, o.stt_smjd);
      EXPECT_EQ(h.PKTIDX, tolvane::synth::pktidx(o, b));
      EXPECT_EQ(h.PKTSIZE, tolvane::synth::pktsize(o));
      EXPECT_EQ(h.NPKT, tolvane::synth::blocsize(o) / tolvane::synth::pktsize(o));
      EXPECT_EQ(h.SRC_NAME, o.src_name);
      EXPECT_EQ(h.TELESCOP, o.telescop);
      EXPECT_EQ(h.OBSERVER, o.observer);
      EXPECT_EQ(h.OBS_MODE, o.obs_mode);
      EXPECT_EQ(h.PKTFMT, o.pktfmt);
      EXPECT_EQ(h.PROJID, o.projid);
      EXPECT_FLOAT_EQ(h.RA, static_cast<float>(o.ra));
      EXPECT_FLOAT_EQ(h.DEC, static_cast<float>(o.dec));
      EXPECT_FLOAT_EQ(h.AZ, static_cast<float>(o.az));
      EXPECT_FLOAT_EQ(h.ZA, static_cast<float>(o.za));
      EXPECT_FLOAT_EQ(h.BMAJ, static_cast<float>(o.bmaj));
      EXPECT_FLOAT_EQ(h.BMIN, static_cast<float>(o.bmin));
      EXPECT_EQ(h.SCANLEN, o.scanlen);
      EXPECT_EQ(h.SCAN, o.scan);
      EXPECT_EQ(h.SCANREM, o.scanrem);
      EXPECT_EQ(h.samples_per_block, o.samples_per_block);
      EXPECT_EQ(h.start_sample, tolvane::synth::start_sample(o, b));
      if (o.directio) {
        EXPECT_EQ(h.data_start % 512, 0);
      }
      EXPECT_EQ(h.header_length, h.data_start - h.header_start);
      EXPECT_EQ(block->shape, (std::array<int64_t, 3>{o.nchan, o.samples_per_block, 2}));
      EXPECT_EQ(samples_of(*block), tolvane::synth::block_samples(o, b))
          << nbits << "-bit block " << b;
    }
    EXPECT_FALSE(reader.advance_block(true, 0, 0, nullptr));
    EXPECT_TRUE(reader.at_end());
  }
}

TEST(GuppiReader, ChannelSliceReadsOnlyThoseChannels) {
  tolvane::testing::ScratchDir dir;
  const GuppiOptions o = small_options(8);
  const std::string path = dir.file("blc_guppi_slice.raw");
  tolvane::synth::write_guppi_file(o, path);
  const auto all = tolvane::synth::block_samples(o, 0);
  const size_t per_channel = static_cast<size_t>(o.samples_per_block * 2);

  struct Case {
    int64_t first, count, expect_first, expect_count;
  };
  for (const Case c : {Case{1, 2, 1, 2}, Case{3, 0, 3, 2}, Case{2, 3, 2, 3}, Case{2, 99, 2, 3},
                       Case{0, 0, 0, 5}}) {
    GuppiReader reader(path, false, false);
    ASSERT_TRUE(reader.advance_block(true, c.first, c.count, nullptr));
    auto block = reader.get_block_ptr();
    EXPECT_EQ(block->shape[0], c.expect_count);
    const std::vector<std::complex<float>> expected(
        all.begin() + static_cast<std::ptrdiff_t>(c.expect_first * per_channel),
        all.begin() + static_cast<std::ptrdiff_t>((c.expect_first + c.expect_count) * per_channel));
    EXPECT_EQ(samples_of(*block), expected) << c.first << "+" << c.count;
    // The next block is found where it should be.
    ASSERT_TRUE(reader.advance_block(true, c.first, c.count, nullptr));
    EXPECT_EQ(reader.get_block_index(), 2);
  }
  GuppiReader reader(path, false, false);
  EXPECT_THROW(reader.advance_block(true, 5, 0, nullptr), std::runtime_error);
  EXPECT_THROW(reader.advance_block(true, -1, 0, nullptr), std::runtime_error);
}

// --- Decoding by hand ---

TEST(GuppiReader, DecodesEightAndTwoBitSamplesWithAndWithoutSwap) {
  tolvane::testing::ScratchDir dir;
  GuppiOptions o;
  o.nchan = 1;
  o.blocks = 1;
  o.nbits = 8;
  o.samples_per_block = 2;
  // Channel 0: (t0 p0) (t0 p1) (t1 p0) (t1 p1)
  const std::string eight =
      write_raw(dir, o, {0x7F, 0x80, 0x01, 0xFF, 0x00, 0x10, 0xF0, 0x05}, "blc_guppi_8.raw");
  o.nbits = 2;
  o.samples_per_block = 4;
  const std::string two = write_raw(dir, o, {0x1B, 0xE4, 0x00, 0xFF}, "blc_guppi_2.raw");

  using C = std::complex<float>;
  const float a = 3.335875f;
  struct Case {
    std::string path;
    bool swap;
    std::vector<C> expected;
  };
  const std::vector<Case> cases = {
      {eight, false, {C(127, -128), C(1, -1), C(0, 16), C(-16, 5)}},
      {eight, true, {C(-128, 127), C(-1, 1), C(16, 0), C(5, -16)}},
      // 0x1B: codes 0 1 2 3; 0xE4: codes 3 2 1 0; 0x00: all 0; 0xFF: all 3.
      {two,
       false,
       {C(a, 1), C(-1, -a), C(-a, -1), C(1, a), C(a, a), C(a, a), C(-a, -a), C(-a, -a)}},
      {two, true, {C(1, a), C(-a, -1), C(-1, -a), C(a, 1), C(a, a), C(a, a), C(-a, -a), C(-a, -a)}},
  };
  for (const auto& c : cases) {
    GuppiReader reader(c.path, c.swap, false);
    ASSERT_TRUE(reader.advance_block(true, 0, 0, nullptr));
    EXPECT_EQ(samples_of(*reader.get_block_ptr()), c.expected) << c.path << " swap " << c.swap;
  }
}

TEST(GuppiReader, FourBitAndInvalidHeadersThrow) {
  tolvane::testing::ScratchDir dir;
  GuppiOptions o = small_options(4);
  const std::string four = dir.file("blc_guppi_4.raw");
  tolvane::synth::write_guppi_file(o, four);
  for (const bool read_data : {true, false}) {
    GuppiReader reader(four, false, false);
    EXPECT_THROW(reader.advance_block(read_data, 0, 0, nullptr), std::runtime_error);
  }
  // A header whose block size does not divide into its channels.
  o = small_options(8);
  std::string header = tolvane::synth::block_header(o, 0);
  const auto at = header.find("BLOCSIZE");
  header.replace(at, 80, fmt::format("{:<8}= {:<70}", "BLOCSIZE", 1001));
  const std::string bad = dir.file("blc_guppi_bad.raw");
  std::ofstream(bad, std::ios::binary) << header << std::string(4096, '\0');
  GuppiReader reader(bad, false, false);
  EXPECT_THROW(reader.advance_block(false, 0, 0, nullptr), std::runtime_error);
  // A file that is missing when it is opened.
  GuppiReader missing(dir.file("blc_guppi_missing.raw"), false, false);
  EXPECT_THROW(missing.advance_block(false, 0, 0, nullptr), std::runtime_error);
}

// --- Files and ends ---

TEST(GuppiReader, WalksAcrossFilesAndStopsAtTheEnd) {
  tolvane::testing::ScratchDir dir;
  GuppiOptions o = small_options(8);
  const std::string first = dir.file("blc_guppi_a.raw");
  tolvane::synth::write_guppi_file(o, first);
  o.first_pktidx = tolvane::synth::pktidx(o, o.blocks);
  const std::string second = dir.file("blc_guppi_b.raw");
  tolvane::synth::write_guppi_file(o, second);

  GuppiReader reader(std::vector<std::string>{first, second}, false, false);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(reader.advance_block(false, 0, 0, nullptr));
  EXPECT_EQ(reader.get_file_index(), 0);
  EXPECT_EQ(reader.get_block_index(), 3);
  bool ended = false;
  ASSERT_TRUE(reader.advance_block(true, 0, 0, &ended));
  EXPECT_TRUE(ended);
  EXPECT_EQ(reader.get_file_index(), 1);
  EXPECT_EQ(reader.get_block_index(), 1);
  EXPECT_EQ(reader.get_current_filename(), second);
  EXPECT_EQ(samples_of(*reader.get_block_ptr()), tolvane::synth::block_samples(o, 0));
  // Block times continue across the file boundary.
  EXPECT_EQ(reader.get_block_ptr()->header.start_sample, 3 * o.samples_per_block);
  ended = false;
  ASSERT_TRUE(reader.advance_block(false, 0, 0, &ended));
  EXPECT_FALSE(ended);
  ASSERT_TRUE(reader.advance_block(false, 0, 0, &ended));
  EXPECT_FALSE(reader.advance_block(false, 0, 0, &ended));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(reader.at_end());
  EXPECT_EQ(reader.get_current_filename(), "");
  EXPECT_FALSE(reader.advance_block(false, 0, 0, nullptr));

  reader.rewind();
  EXPECT_EQ(reader.get_file_index(), 0);
  ASSERT_TRUE(reader.advance_block(false, 0, 0, nullptr));
  EXPECT_EQ(reader.get_block_index(), 1);
  EXPECT_EQ(reader.tell(), reader.get_block_ptr()->header.data_start + tolvane::synth::blocsize(o));
}

TEST(GuppiReader, CutShortFilesEndWithAWarningAndReadingGoesOn) {
  tolvane::testing::ScratchDir dir;
  GuppiOptions o = small_options(8);
  const std::string whole = dir.file("blc_guppi_whole.raw");
  tolvane::synth::write_guppi_file(o, whole);
  const int64_t block = tolvane::synth::blocsize(o);
  const std::string header = tolvane::synth::block_header(o, 0);
  // DIRECTIO pads to absolute file offsets, so the last block's length is measured.
  GuppiOptions two_blocks = o;
  two_blocks.blocks = 2;
  const int64_t last_block =
      tolvane::synth::write_guppi_file(o, whole) -
      tolvane::synth::write_guppi_file(two_blocks, dir.file("blc_guppi_two.raw"));

  struct Case {
    std::string what;
    int64_t cut;
    int64_t blocks;  // complete blocks left in the cut file
  };
  const std::vector<Case> cases = {
      {"one byte of the last block", 1, 2},
      {"all data of the last block", block, 2},
      {"into the last header", block + 600, 2},
      {"the whole last block (a clean end)", last_block, 2},
      {"into the second block's data", last_block + 10, 1},
  };
  for (const auto& c : cases) {
    GuppiOptions cut = o;
    cut.cut_bytes = c.cut;
    const std::string path = dir.file("blc_guppi_cut.raw");
    tolvane::synth::write_guppi_file(cut, path);
    // Reading with and without data counts the same blocks, and the next file is still read.
    EXPECT_EQ(count_blocks({path, whole}, true), c.blocks + 3) << c.what;
    EXPECT_EQ(count_blocks({path, whole}, false), c.blocks + 3) << c.what;
  }
  // A block size far beyond the file is a block cut short, not a huge allocation.
  std::string huge = header;
  const auto at = huge.find("BLOCSIZE");
  huge.replace(at, 80, fmt::format("{:<8}= {:<70}", "BLOCSIZE", int64_t{5} << 38));
  const std::string path = dir.file("blc_guppi_huge.raw");
  std::ofstream(path, std::ios::binary) << huge << std::string(4096, '\0');
  EXPECT_EQ(count_blocks({path, whole}, true), 3);
}

TEST(GuppiReader, ChannelFrequencies) {
  tolvane::GuppiBlock block(false);
  block.header.OBSNCHAN = 64;
  block.header.OBSFREQ = 1500.0;
  block.header.CHAN_BW = 2.9296875;
  EXPECT_DOUBLE_EQ(block.channel_frequency(0), 1500.0 - 31.5 * 2.9296875);
  EXPECT_DOUBLE_EQ(block.channel_frequency(63), 1500.0 + 31.5 * 2.9296875);
  tolvane::GuppiBlock inverted(true);
  inverted.header = block.header;
  EXPECT_DOUBLE_EQ(inverted.channel_frequency(0), 1500.0 + 31.5 * 2.9296875);
  EXPECT_DOUBLE_EQ(inverted.channel_frequency(63), 1500.0 - 31.5 * 2.9296875);
  block.header.CHAN_BW = -2.9296875;
  EXPECT_DOUBLE_EQ(block.channel_frequency(0), 1500.0 + 31.5 * 2.9296875);
}

TEST(GuppiReader, SeekToBlockForAResume) {
  tolvane::testing::ScratchDir dir;
  GuppiOptions o = small_options(8);
  o.blocks = 4;
  const std::string first = dir.file("blc_guppi_a.raw");
  tolvane::synth::write_guppi_file(o, first);
  o.seed = 99;
  const std::string second = dir.file("blc_guppi_b.raw");
  tolvane::synth::write_guppi_file(o, second);

  GuppiReader reader(std::vector<std::string>{first, second}, false, false);
  ASSERT_TRUE(reader.advance_block(false, 0, 0, nullptr));
  ASSERT_TRUE(reader.seek_to_block(1, 3));
  EXPECT_EQ(reader.get_file_index(), 1);
  EXPECT_EQ(reader.get_block_index(), 3);
  EXPECT_EQ(samples_of(*reader.get_block_ptr()), tolvane::synth::block_samples(o, 2));
  ASSERT_TRUE(reader.advance_block(false, 0, 0, nullptr));
  EXPECT_EQ(reader.get_block_index(), 4);

  EXPECT_FALSE(reader.seek_to_block(0, 5));  // file 0 has 4 blocks
  EXPECT_FALSE(reader.seek_to_block(0, 0));
  EXPECT_TRUE(reader.seek_to_block(2, 1));  // past the list
  EXPECT_TRUE(reader.at_end());
  EXPECT_FALSE(reader.advance_block(false, 0, 0, nullptr));

  // A negative file index (a checkpoint's unsigned index read as signed) is refused and not kept:
  // the next read starts at the first file instead of indexing the list out of range.
  EXPECT_FALSE(reader.seek_to_block(-1, 1));
  EXPECT_EQ(reader.get_file_index(), 0);
  ASSERT_TRUE(reader.advance_block(false, 0, 0, nullptr));
  EXPECT_EQ(reader.get_current_filename(), first);
}

// The read-ahead hands out what the reader reads, block by block with the reader's place after
// each, across files and for a slice of channels; a file the reader refuses throws at the block
// where the reader throws, after every block before it, and the reader can be used again after
// finish.
TEST(GuppiReadAhead, GivesTheReadersBlocksAndPlacesAndFailsWhereTheReaderFails) {
  tolvane::testing::ScratchDir dir;
  GuppiOptions first = small_options(8);
  GuppiOptions second = small_options(2);
  second.blocks = 2;
  second.first_pktidx = 1000;
  GuppiOptions refused = small_options(8);
  refused.nbits = 4;
  const std::vector<std::string> files = {dir.file("a.raw"), dir.file("b.raw"), dir.file("c.raw")};
  tolvane::synth::write_guppi_file(first, files[0]);
  tolvane::synth::write_guppi_file(second, files[1]);
  tolvane::synth::write_guppi_file(refused, files[2]);

  struct Read {
    tolvane::GuppiReaderPlace place;
    std::vector<std::complex<float>> samples;
  };
  std::vector<Read> expected;
  GuppiReader plain(files, false, false);
  EXPECT_THROW(
      while (plain.advance_block(true, 1, 3, nullptr)) {
        expected.push_back(
            {tolvane::GuppiReaderPlace::of(plain), samples_of(*plain.get_block_ptr())});
      },
      std::runtime_error);
  ASSERT_EQ(expected.size(), 5u);

  auto reader = std::make_shared<GuppiReader>(files, false, false);
  tolvane::GuppiReadAhead ahead(reader, std::make_shared<tolvane::GuppiBlock>(false), 1, 3);
  for (const Read& e : expected) {
    ASSERT_TRUE(ahead.next());
    EXPECT_EQ(ahead.place().fileIndex, e.place.fileIndex);
    EXPECT_EQ(ahead.place().blockIndex, e.place.blockIndex);
    EXPECT_EQ(ahead.place().filePosition, e.place.filePosition);
    EXPECT_EQ(ahead.place().fileName, e.place.fileName);
    EXPECT_EQ(samples_of(*ahead.block()), e.samples);
  }
  EXPECT_THROW(ahead.next(), std::runtime_error);
  EXPECT_NE(ahead.finish(), nullptr);
  reader->rewind();
  ASSERT_TRUE(reader->advance_block(true, 1, 3, nullptr));
  EXPECT_EQ(samples_of(*reader->get_block_ptr()), expected.front().samples);
}

// A read-ahead finished before the end stops its thread; an empty list ends at once.
TEST(GuppiReadAhead, FinishesEarlyAndEndsOnAnEmptyList) {
  tolvane::testing::ScratchDir dir;
  const std::string path = dir.file("a.raw");
  tolvane::synth::write_guppi_file(small_options(8), path);
  {
    tolvane::GuppiReadAhead ahead(std::make_shared<GuppiReader>(path, false, false),
                                  std::make_shared<tolvane::GuppiBlock>(false), 0, 0);
    ASSERT_TRUE(ahead.next());
  }
  tolvane::GuppiReadAhead none(
      std::make_shared<GuppiReader>(std::vector<std::string>{}, false, false),
      std::make_shared<tolvane::GuppiBlock>(false), 0, 0);
  EXPECT_FALSE(none.next());
  EXPECT_FALSE(none.next());
  EXPECT_EQ(none.place().fileName, "");
}

// --- Keys left out of later headers ---

namespace {

// What a block's header says about where its data are and what they hold, and its samples.
struct ReadBlock {
  int64_t file = 0;
  int64_t block = 0;
  std::string header;
  std::vector<std::complex<float>> samples;
  bool operator==(const ReadBlock&) const = default;
};

ReadBlock read_block_of(int64_t file, int64_t block, const tolvane::GuppiBlock& b) {
  const auto& h = b.header;
  return {file, block,
          fmt::format("{} ch {} MHz {}-bit {} B at {} DIRECTIO {} from {}", h.OBSNCHAN, h.CHAN_BW,
                      h.NBITS, h.BLOCSIZE, h.data_start, h.DIRECTIO, h.start_time.to_string()),
          samples_of(b)};
}

ReadBlock read_block_of(const GuppiReader& reader, const tolvane::GuppiBlock& b) {
  return read_block_of(reader.get_file_index(), reader.get_block_index(), b);
}

}  // namespace

// A key left out of a later header keeps the value of the block before it in file order, however
// the blocks are read: by the plain reader, through the read-ahead (two block objects in turn,
// the spare one holding another recording's header), in a second pass after a rewind, and from a
// resume's seek_to_block. Every way gives the plain reader's headers and the generator's samples.
TEST(GuppiReader, KeysLeftOutOfLaterHeadersKeepTheValuesBeforeThem) {
  struct Case {
    const char* what;
    int64_t first_file_blocks;
    std::vector<std::pair<int64_t, std::string>> first_file, second_file;  // keys left out
  };
  const Case cases[] = {
      {"OBSNCHAN left out of block 2", 3, {{1, "OBSNCHAN"}}, {}},
      {"DIRECTIO and BLOCSIZE in the first header only",
       3,
       {{1, "DIRECTIO"}, {2, "DIRECTIO"}, {1, "BLOCSIZE"}, {2, "BLOCSIZE"}},
       {}},
      {"OBSNCHAN and NBITS left out of block 3", 3, {{2, "OBSNCHAN"}, {2, "NBITS"}}, {}},
      // A first file of one block: the second file's first block goes into the read-ahead's
      // other block object.
      {"DIRECTIO and OBSNCHAN left out of the first block of a second file",
       1,
       {},
       {{0, "DIRECTIO"}, {0, "OBSNCHAN"}, {1, "OBSNCHAN"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tolvane::testing::ScratchDir dir;
    GuppiOptions a = small_options(8);
    a.samples_per_block = 256;  // headers end at other places than the 512-byte alignment
    a.blocks = c.first_file_blocks;
    a.omitted_keys = c.first_file;
    GuppiOptions b = a;
    b.blocks = 3;
    b.first_pktidx = tolvane::synth::pktidx(a, a.blocks);
    b.omitted_keys = c.second_file;
    const std::vector<std::string> files = {dir.file("a.raw"), dir.file("b.raw")};
    tolvane::synth::write_guppi_file(a, files[0]);
    tolvane::synth::write_guppi_file(b, files[1]);

    // The plain reader, front to back: the generator's samples.
    std::vector<ReadBlock> plain;
    GuppiReader reader(files, false, false);
    while (reader.advance_block(true, 0, 0, nullptr)) {
      plain.push_back(read_block_of(reader, *reader.get_block_ptr()));
    }
    ASSERT_EQ(plain.size(), static_cast<size_t>(a.blocks + b.blocks));
    for (const auto& r : plain) {
      const GuppiOptions& o = r.file == 0 ? a : b;
      EXPECT_EQ(r.samples, tolvane::synth::block_samples(o, r.block - 1))
          << "file " << r.file << " block " << r.block;
    }

    // A second pass after a rewind.
    reader.rewind();
    std::vector<ReadBlock> again;
    while (reader.advance_block(true, 0, 0, nullptr)) {
      again.push_back(read_block_of(reader, *reader.get_block_ptr()));
    }
    EXPECT_EQ(again, plain) << "after a rewind";

    // The read-ahead, its spare block holding a header of another layout.
    GuppiOptions other = small_options(2);
    other.nchan = 9;
    other.directio = false;
    const std::string other_file = dir.file("other.raw");
    tolvane::synth::write_guppi_file(other, other_file);
    GuppiReader other_reader(other_file, false, false);
    ASSERT_TRUE(other_reader.advance_block(true, 0, 0, nullptr));
    auto ahead_reader = std::make_shared<GuppiReader>(files, false, false);
    std::vector<ReadBlock> ahead;
    {
      tolvane::GuppiReadAhead read_ahead(ahead_reader, other_reader.get_block_ptr(), 0, 0);
      // The reader is the read-ahead's thread's meanwhile: where it stood comes from place().
      while (read_ahead.next()) {
        ahead.push_back(read_block_of(read_ahead.place().fileIndex, read_ahead.place().blockIndex,
                                      *read_ahead.block()));
      }
    }
    EXPECT_EQ(ahead, plain) << "through the read-ahead";

    // Each block reached as a resume reaches it.
    for (const auto& r : plain) {
      GuppiReader resumed(files, false, false);
      ASSERT_TRUE(resumed.seek_to_block(r.file, r.block));
      EXPECT_EQ(read_block_of(resumed, *resumed.get_block_ptr()), r)
          << "seek_to_block(" << r.file << ", " << r.block << ")";
    }
  }
}

// A header cut short at the end of a file counts for nothing: the next file's first header, which
// leaves out OBSNCHAN, is parsed over the last whole header (5 channels), not over the 9 of the
// cut one, front to back, after a rewind and from a resume's seek_to_block.
TEST(GuppiReader, AHeaderCutShortAtTheEndOfAFileLeavesNoKeysBehind) {
  tolvane::testing::ScratchDir dir;
  GuppiOptions a = small_options(8);
  a.blocks = 2;
  GuppiOptions b = a;
  b.first_pktidx = tolvane::synth::pktidx(a, a.blocks);
  b.omitted_keys = {{0, "OBSNCHAN"}};
  const std::vector<std::string> files = {dir.file("a.raw"), dir.file("b.raw")};
  tolvane::synth::write_guppi_file(a, files[0]);
  tolvane::synth::write_guppi_file(b, files[1]);
  GuppiOptions wide = a;
  wide.nchan = 9;
  // Up to and with the OBSNCHAN card (the 16th).
  std::ofstream(files[0], std::ios::binary | std::ios::app)
      << tolvane::synth::block_header(wide, a.blocks).substr(0, 16 * 80);

  GuppiReader reader(files, false, false);
  std::vector<ReadBlock> plain;
  while (reader.advance_block(true, 0, 0, nullptr)) {
    plain.push_back(read_block_of(reader, *reader.get_block_ptr()));
    EXPECT_EQ(reader.get_block_ptr()->header.OBSNCHAN, 5);
  }
  ASSERT_EQ(plain.size(), 4u);
  for (const auto& r : plain) {
    EXPECT_EQ(r.samples, tolvane::synth::block_samples(r.file == 0 ? a : b, r.block - 1))
        << "file " << r.file << " block " << r.block;
  }
  reader.rewind();
  std::vector<ReadBlock> again;
  while (reader.advance_block(true, 0, 0, nullptr)) {
    again.push_back(read_block_of(reader, *reader.get_block_ptr()));
  }
  EXPECT_EQ(again, plain) << "after a rewind";
  GuppiReader resumed(files, false, false);
  ASSERT_TRUE(resumed.seek_to_block(1, 1));
  EXPECT_EQ(read_block_of(resumed, *resumed.get_block_ptr()), plain[2]);
}

// The archive file list: lists built by flatc from JSON are read field by field; a buffer the
// verifier refuses is never read; the order of record sets; the corner outline; and
// tools/make_oda_list, whose lists flatc decodes and this reader reads back.
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/scratch_dir.hpp"
#include "support/test_helpers.hpp"
#include "synthetic_guppi.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/server/job/oda_file_list.hpp"
#include "tolvane/server/level_0/guppi_reader.hpp"

namespace tolvane {
namespace {

using testing::ScratchDir;

// Path of the list's schema in the source tree; flatc uses it to build binary fixtures and, in the
// make_oda_list test, to decode a tool-written list back to JSON.
const std::string kSchema = std::string(TOLVANE_SOURCE_DIR) + "/schemas/oda_list.fbs";

// The binary list flatc makes of `json` with the list's schema, or with `schema_text` in its place
// (a fixture the real schema would refuse to build).
std::vector<uint8_t> flatc_list(const ScratchDir& dir, const std::string& json,
                                const std::string& schema_text = "") {
  // An empty `schema_text` means the real schema, so a fixture cannot replace it with an empty
  // one.
  std::string schema = kSchema;
  if (!schema_text.empty()) {
    // The relaxed schema goes into the same scratch folder as the input; each call overwrites it,
    // so cases built one after another in one folder do not mix schemas.
    schema = dir.file("relaxed.fbs");
    testing::write_bytes(schema, std::vector<uint8_t>(schema_text.begin(), schema_text.end()));
  }
  // flatc names its output after the input's stem, so writing `list.json` makes it write
  // `list.bin`, which is what the last line reads back.
  const std::string input = dir.file("list.json");
  testing::write_bytes(input, std::vector<uint8_t>(json.begin(), json.end()));
  int status = -1;
  // stderr is folded into the captured text so that a flatc refusal shows up in the failure
  // message below.
  const std::string out = testing::run_command(std::string(TOLVANE_FLATC) + " -b -o '" + dir.str() +
                                                   "' '" + schema + "' '" + input + "' 2>&1",
                                               &status);
  // Only EXPECT: the helper must return bytes. A failed build still yields whatever `list.bin`
  // holds, and the caller's own checks then fail.
  EXPECT_EQ(status, 0) << out;
  return testing::read_bytes(dir.file("list.bin"));
}

// The schema as text, so a test can cut a clause out of it (the relaxed schema below).
std::string schema_text() {
  const auto bytes = testing::read_bytes(kSchema);
  return std::string(bytes.begin(), bytes.end());
}

// flatc's JSON dialect, with unquoted keys. It sets every field, including the reserved
// placeholders. The numbers are mostly exact in binary, so the reads below can be compared with
// EXPECT_EQ.
const char* kFullEntry = R"({
  reserved0: 7, azimuth: 120.5, center_frequency: 1501.5, declination: 54.25,
  download_link: "https://data.example/x/blc00_guppi_0001.raw", file_type: "GUPPI RAW",
  md5_sum: "0123456789abcdef0123456789abcdef", mjd_time: 57000.25, object: "VOYAGER1",
  observer: "Someone", reserved10: 8, reserved11: 9, right_ascension: 17.125, scan: 12,
  scan_remaining: 3.5, scan_length: 300.0, size_bytes: 1234567890123, telescope: "GBT",
  utc_time: "2015-01-01 06:00:00 UTC", zenith_angle: 30.75, duration: 299.5,
  start_utc: 1420092000.0, bandwidth: 187.5, tbin: 3.41333e-07, header_errs: "none"
})";

TEST(ArchiveList, ReadsEveryFieldOfEachEntryInListOrder) {
  ScratchDir dir;
  const auto bytes =
      flatc_list(dir, std::string("{ files: [") + kFullEntry + R"(, { object: "SECOND" } ] })");
  const auto records = read_oda_file_list(bytes.data(), bytes.size());
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  const OpenDataArchiveFile& r = *(*records)[0];
  // `index` is the entry's position in the list: 0 here, 1 for the second entry.
  EXPECT_EQ(r.index, 0u);
  EXPECT_EQ(r.azimuth, 120.5);
  EXPECT_EQ(r.center_frequency, 1501.5);
  EXPECT_EQ(r.declination, 54.25);
  EXPECT_EQ(r.download_link, "https://data.example/x/blc00_guppi_0001.raw");
  EXPECT_EQ(r.file_type, "GUPPI RAW");
  EXPECT_EQ(r.md5_sum, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(r.mjd_time, 57000.25);
  EXPECT_EQ(r.object, "VOYAGER1");
  EXPECT_EQ(r.observer, "Someone");
  EXPECT_EQ(r.packet_index, 0u);  // ids 10 and 11 are never read
  EXPECT_EQ(r.packet_size, 0u);
  EXPECT_EQ(r.right_ascension, 17.125);
  EXPECT_EQ(r.scan, 12u);
  EXPECT_EQ(r.scan_remaining, 3.5);
  EXPECT_EQ(r.scan_length, 300.0);
  EXPECT_EQ(r.size_bytes, 1234567890123u);
  EXPECT_EQ(r.telescope, "GBT");
  EXPECT_EQ(r.utc_time, "2015-01-01 06:00:00 UTC");
  EXPECT_EQ(r.zenith_angle, 30.75);
  EXPECT_EQ(r.duration, 299.5);
  EXPECT_EQ(r.start_utc, 1420092000.0);
  EXPECT_EQ(r.bandwidth, 187.5);
  EXPECT_EQ(r.tbin, 3.41333e-07);
  EXPECT_EQ(r.header_errs, "none");
  // The reader fills the corners itself. The end time is 1420092000 + 299.5 = 1420092299.5, and
  // the top frequency is 1501.5 + 187.5 / 2 = 1595.25.
  EXPECT_EQ(r.time_corners[1], 1420092299.5);
  EXPECT_EQ(r.freq_corners[2], 1595.25);
  // Job flags are never taken from the list; each starts false.
  EXPECT_FALSE(r.in_next_collection || r.is_neighbor || r.in_previous_job || r.downloaded);
  // An entry with only its object: absent scalars read as 0, absent strings as empty.
  const OpenDataArchiveFile& second = *(*records)[1];
  EXPECT_EQ(second.index, 1u);
  EXPECT_EQ(second.object, "SECOND");
  EXPECT_EQ(second.download_link, "");
  EXPECT_EQ(second.md5_sum, "");
  EXPECT_EQ(second.tbin, 0.0);
  EXPECT_EQ(second.size_bytes, 0u);
}

TEST(ArchiveList, VerificationDecidesWhetherAnythingIsRead) {
  ScratchDir dir;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool verified;
    size_t records;
  };
  auto full = flatc_list(dir, std::string("{ files: [") + kFullEntry + "] }");
  // flatc builds the link first, at the end of the buffer; with 43 characters it needs no
  // padding, so the last byte is its terminator and cutting it cuts data.
  ASSERT_EQ(full[full.size() - 2], 'w');
  // The same buffer with its last byte, the link's terminator, cut off.
  auto truncated = full;
  truncated.pop_back();
  // The placeholders absent: the entry reads as before.
  std::string without_placeholders = kFullEntry;
  // Each placeholder is erased together with its trailing ", ", so the JSON stays well formed.
  for (const char* field : {"reserved0: 7, ", "reserved10: 8, ", "reserved11: 9, "}) {
    without_placeholders.erase(without_placeholders.find(field), std::string(field).size());
  }
  // flatc refuses to build an entry without its required object; a schema without the
  // requirement builds one.
  std::string relaxed = schema_text();
  // The first ", required" clause is dropped from the schema text. flatc can then build an entry
  // that lacks its object, and the real verifier must still refuse it.
  relaxed.erase(relaxed.find(", required"), std::string(", required").size());
  // Each case states whether verification passes and, if it does, how many records the reader
  // returns. An empty vector and an absent vector both verify and read as zero.
  const std::vector<Case> cases = {
      {"full entry", full, true, 1},
      {"no entries", flatc_list(dir, "{ files: [] }"), true, 0},
      {"root without the vector", flatc_list(dir, "{}"), true, 0},
      {"placeholders absent", flatc_list(dir, "{ files: [" + without_placeholders + "] }"), true,
       1},
      {"entry without object", flatc_list(dir, R"({ files: [ { download_link: "a" } ] })", relaxed),
       false, 0},
      {"truncated by one byte", truncated, false, 0},
      {"eleven bytes", std::vector<uint8_t>(full.begin(), full.begin() + 11), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The verifier and the reader must agree: the reader returns a list exactly when the buffer
    // verifies.
    EXPECT_EQ(verify_oda_file_list(c.bytes.data(), c.bytes.size()), c.verified);
    const auto records = read_oda_file_list(c.bytes.data(), c.bytes.size());
    ASSERT_EQ(records.has_value(), c.verified);
    if (records) {
      EXPECT_EQ(records->size(), c.records);
      // For one-record cases the md5 text is checked as well, showing the entry was read whole and
      // not just counted.
      if (c.records == 1) {
        EXPECT_EQ((*records)[0]->md5_sum, "0123456789abcdef0123456789abcdef");
      }
    }
  }
}

// A byte reader of outside input: no corruption of a list may make reading fault (the sanitizer
// build turns a stray read into a failure); each one is refused or read whole.
TEST(ArchiveList, EveryCorruptedByteIsRefusedOrReadSafely) {
  ScratchDir dir;
  const auto good = flatc_list(
      dir, std::string("{ files: [") + kFullEntry + R"(, { object: "B", tbin: 1.0 } ] })");
  size_t refused = 0;
  // Every byte is flipped with three masks (lowest bit, highest bit, all bits), giving three
  // corrupted buffers per byte.
  for (size_t i = 0; i < good.size(); ++i) {
    for (const uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xff}}) {
      auto bytes = good;
      bytes[i] ^= flip;
      const auto records = read_oda_file_list(bytes.data(), bytes.size());
      if (!records) {
        ++refused;
        continue;
      }
      // A string the reader accepts must fit inside the buffer; a length taken from a corrupted
      // field that points past the end would exceed its size.
      for (const auto& r : *records) EXPECT_LE(r->object.size(), bytes.size());
    }
  }
  // At least one corruption must be refused; otherwise the loop would prove nothing about the
  // verifier.
  EXPECT_GT(refused, 0u);
}

// Entries whose texts are not UTF-8, or whose link is absurdly long, would reach file names,
// request bodies and records that cannot take them: they are skipped when the list is read, one
// warning each, and the other entries keep their positions.
TEST(ArchiveList, EntriesWithUnusableTextsAreSkippedByName) {
  // A record that passes every check: an object, a 32-character md5, and a link that names a file.
  const auto good = [](const std::string& name) {
    OpenDataArchiveFile r;
    r.object = "OBJ";
    r.md5_sum = std::string(32, '0');
    r.download_link = "http://h/blc00_guppi_" + name + ".raw";
    return r;
  };
  std::vector<OpenDataArchiveFile> records = {good("a")};
  const std::string bad = "x\xff\xfe";
  // Through a member pointer, eight records (indexes 1 to 8) each carry the bytes 0xff 0xfe in one
  // string field. These two bytes never occur in UTF-8.
  for (std::string OpenDataArchiveFile::*field :
       {&OpenDataArchiveFile::download_link, &OpenDataArchiveFile::file_type,
        &OpenDataArchiveFile::md5_sum, &OpenDataArchiveFile::object, &OpenDataArchiveFile::observer,
        &OpenDataArchiveFile::telescope, &OpenDataArchiveFile::utc_time,
        &OpenDataArchiveFile::header_errs}) {
    records.push_back(good("b"));
    records.back().*field += bad;
  }
  records.push_back(good("c"));
  records.back().download_link = "http://" + std::string(kMaxLinkBytes, 'h') + "/x.raw";
  // Index 10: 21 bytes of prefix, kMaxLinkBytes − 30 characters and ".raw" make kMaxLinkBytes − 5
  // bytes, so it is kept.
  records.push_back(good(std::string(kMaxLinkBytes - 30, 'd')));  // long, but within the bound
  // The list is built in process, so the invalid bytes reach the buffer as they are.
  const auto fbb = build_oda_file_list(records);
  testing::CapturingLogger log;
  const auto read = read_oda_file_list(fbb.GetBufferPointer(), fbb.GetSize(), log.get());
  ASSERT_TRUE(read);
  // Eleven entries go in and two come out. The kept ones keep their original positions, 0 and 10,
  // so a skip does not renumber what follows.
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0]->index, 0u);
  EXPECT_EQ((*read)[1]->index, 10u);
  const std::vector<std::string> fields = {"download_link", "file_type", "md5_sum",  "object",
                                           "observer",      "telescope", "utc_time", "header_errs"};
  for (size_t i = 0; i < fields.size(); ++i) {
    // Warnings number entries from 1 in list order; the field loop above put `download_link` in
    // entry 1 and `header_errs` in entry 8.
    EXPECT_TRUE(
        log.contains(fmt::format("warning Skipping entry {} of the archive list: its {} is "
                                 "not valid UTF-8",
                                 i + 1, fields[i])))
        << fields[i];
  }
  // The warning gives the link's actual size, kMaxLinkBytes + 13, next to the bound.
  EXPECT_TRUE(
      log.contains("warning Skipping entry 9 of the archive list: its download_link holds " +
                   std::to_string(records[9].download_link.size()) + " bytes, more than " +
                   std::to_string(kMaxLinkBytes)));
}

TEST(ArchiveList, LoadsAFileAndNamesOneItCannotVerify) {
  ScratchDir dir;
  const auto bytes = flatc_list(dir, std::string("{ files: [") + kFullEntry + "] }");
  // `list.bin` is the file the flatc call above just wrote.
  const auto loaded = load_oda_file_list(dir.file("list.bin"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)[0]->object, "VOYAGER1");
  // The same one-byte truncation as in the verification test, now read from a file.
  testing::write_bytes(dir.file("bad.fb"), std::vector<uint8_t>(bytes.begin(), bytes.end() - 1));
  const auto bad = load_oda_file_list(dir.file("bad.fb"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, StoreErrorKind::INVALID);
  EXPECT_EQ(bad.error().message, "Could not verify " + dir.file("bad.fb"));
  // A path that was never written is reported as absent, a different kind from a file that fails
  // verification.
  EXPECT_EQ(load_oda_file_list(dir.file("none.fb")).error().kind, StoreErrorKind::ABSENT);
}

// --- Order and outline ---

std::shared_ptr<OpenDataArchiveFile> record(uint64_t index, const std::string& object,
                                            double frequency, double start) {
  auto r = std::make_shared<OpenDataArchiveFile>();
  r->index = index;
  r->object = object;
  r->center_frequency = frequency;
  r->start_utc = start;
  return r;
}

// Capital B (0x42) sorts before lower-case a (0x61); frequency and start ascend; NaN frequencies
// go after every number, in list position order.
TEST(ODAFileCompare, OrdersByObjectFrequencyStartThenListPosition) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<OpenDataArchiveFile>> in_list_order;
    std::vector<uint64_t> expected_indexes;
  };
  const std::vector<Case> cases = {
      {"object B listed before A", {record(0, "B", 900, 0), record(1, "A", 950, 0)}, {1, 0}},
      {"object text byte-wise", {record(0, "a", 1, 0), record(1, "B", 2, 0)}, {1, 0}},
      {"950 MHz listed before 900", {record(0, "A", 950, 0), record(1, "A", 900, 0)}, {1, 0}},
      {"later start listed first", {record(0, "A", 900, 20), record(1, "A", 900, 10)}, {1, 0}},
      {"full tie keeps both by position",
       {record(0, "A", 900, 10), record(1, "A", 900, 10), record(2, "A", 900, 10)},
       {0, 1, 2}},
      // A NaN from the list neither swallows another record nor breaks the order.
      {"NaN frequency after the numbers",
       {record(0, "A", nan, 0), record(1, "A", 900, 0), record(2, "A", nan, 0),
        record(3, "A", 950, 0)},
       {1, 3, 0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is built from the list order and read back in the set's order. The full tie keeps
    // all three records only because list position breaks the tie.
    const ODAFileSet set(c.in_list_order.begin(), c.in_list_order.end());
    std::vector<uint64_t> indexes;
    for (const auto& r : set) indexes.push_back(r->index);
    EXPECT_EQ(indexes, c.expected_indexes);
  }
}

// Time runs from start to start + duration (100 to 150). Frequency is center ± bandwidth / 2 (900
// ± 93.75). Five points trace the box and return to the first corner.
TEST(OpenDataArchiveFile, UpdateBoundsOutlinesTheFrequencyTimeBox) {
  OpenDataArchiveFile r;
  r.start_utc = 100;
  r.duration = 50;
  r.center_frequency = 900;
  r.bandwidth = 187.5;
  r.update_bounds();
  const std::vector<double> time(r.get_time_corners(), r.get_time_corners() + 5);
  const std::vector<double> freq(r.get_freq_corners(), r.get_freq_corners() + 5);
  EXPECT_EQ(time, (std::vector<double>{100, 150, 150, 100, 100}));
  EXPECT_EQ(freq, (std::vector<double>{806.25, 806.25, 993.75, 993.75, 806.25}));
}

// --- tools/make_oda_list ---

TEST(MakeOdaList, WritesWhatFlatcDecodesAndTheReaderReadsBack) {
  // Two synthetic GUPPI files. The second differs in frequency, channel width and sign, channel
  // count and source, so per-file values cannot be mixed up.
  ScratchDir dir;
  synth::GuppiOptions a;
  a.blocks = 2;
  synth::GuppiOptions b = a;
  b.obsfreq_mhz = 1420.0;
  b.chan_bw_mhz = -0.5;  // descending channels: the bandwidth is still positive
  b.nchan = 3;
  b.src_name = "OTHER";
  const std::string path_a = dir.file(synth::default_file_name(a, 0));
  const std::string path_b = dir.file(synth::default_file_name(b, 1));
  synth::write_guppi_file(a, path_a);
  synth::write_guppi_file(b, path_b);
  const std::string name_b = std::filesystem::path(path_b).filename().string();
  int status = -1;
  // Options of the form `name=value` override fields of the entry with that file name only; the
  // first file's entry is taken from its header alone.
  const std::string out = testing::run_command(
      std::string(TOLVANE_MAKE_ODA_LIST) + " -o '" + dir.file("list.fb") +
          "' --base-url https://data.example/raw '" + path_a + "' '" + path_b + "' --object " +
          name_b + "=RENAMED --md5 " + name_b + "=00000000000000000000000000000000 --size " +
          name_b + "=5 --tbin " + name_b + "=1e-3 2>&1",
      &status);
  ASSERT_EQ(status, 0) << out;

  // flatc decodes the tool's binary back to JSON (`--raw-binary` accepts a buffer without a file
  // identifier), showing the tool writes what the schema describes.
  testing::run_command(std::string(TOLVANE_FLATC) + " --json --strict-json --raw-binary -o '" +
                           dir.str() + "' '" + kSchema + "' -- '" + dir.file("list.fb") + "' 2>&1",
                       &status);
  ASSERT_EQ(status, 0);
  const auto text = testing::read_bytes(dir.file("list.json"));
  const auto json = nlohmann::json::parse(std::string(text.begin(), text.end()));
  ASSERT_EQ(json["files"].size(), 2u);
  const auto& ja = json["files"][0];
  EXPECT_EQ(ja["download_link"], "https://data.example/raw/" + synth::default_file_name(a, 0));
  // The md5 and size describe the file's bytes on disk.
  EXPECT_EQ(ja["md5_sum"], crypto::md5_file_hex(path_a).value());
  EXPECT_EQ(ja["size_bytes"], std::filesystem::file_size(path_a));
  EXPECT_EQ(ja["object"], "SYNTH");
  EXPECT_EQ(ja["center_frequency"], 1500.0);

  const auto records = load_oda_file_list(dir.file("list.fb")).value();
  ASSERT_EQ(records.size(), 2u);
  const OpenDataArchiveFile& ra = *records[0];
  // The first block's header supplies the start time and channel rate that the entry is checked
  // against.
  GuppiReader reader(path_a, false, false);
  const auto block = reader.get_block_ptr();
  ASSERT_TRUE(reader.advance_block(false, 0, 0, nullptr));
  const double start = block->header.start_time.to_double();
  // Four channels of 2.9296875 MHz make 11.71875 MHz.
  EXPECT_EQ(ra.bandwidth, 4 * 2.9296875);
  // tbin is the reciprocal of the channel rate.
  EXPECT_NEAR(1.0 / ra.tbin, block->header.channel_rate, 1e-7);
  EXPECT_EQ(ra.start_utc, start);
  // A difference of two times near 1.4e9 s: exact to the times' resolution.
  EXPECT_NEAR(ra.duration, 2.0 * 4096 / block->header.channel_rate, 1e-6);
  EXPECT_EQ(ra.utc_time, "2014-12-09 01:00:00 UTC");
  EXPECT_EQ(ra.header_errs, "");
  // The second entry as the options replaced it.
  const OpenDataArchiveFile& rb = *records[1];
  // The options replaced the object, md5, size and tbin. Frequency and bandwidth still come from
  // the header: 1420 MHz, and 3 × |−0.5| = 1.5 MHz.
  EXPECT_EQ(rb.object, "RENAMED");
  EXPECT_EQ(rb.md5_sum, "00000000000000000000000000000000");
  EXPECT_EQ(rb.size_bytes, 5u);
  EXPECT_EQ(rb.tbin, 1e-3);
  EXPECT_EQ(rb.center_frequency, 1420.0);
  EXPECT_EQ(rb.bandwidth, 1.5);
}

}  // namespace
}  // namespace tolvane

/*
 * Tests how TDCMetadata is written to and read from its FlatBuffers collection file, and how it
 * becomes a cloud item. sample_metadata builds one fully set record. Most tests write it with
 * to_flatbuffer and read it back through parse_tdc_metadata. Other tests build buffers by hand
 * with the generated fb:: API, or patch written bytes, to reach the reader's refusal paths. The
 * file form rewrites provider and version and leaves out the key and IV, while the cloud item
 * keeps members as held and writes reals as text.
 */
#include "tolvane/common/collection/tdc_metadata.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "schemas/tdc_metadata_generated.h"
#include "support/test_helpers.hpp"
#include "tolvane/common/collection/tol_collection.hpp"

namespace tolvane {
namespace {

using testing::ScratchDir;

const std::string kEmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";

// Every stored member differs from its default, so a round trip that drops or resets a member is
// caught. The frequency bounds run from 8.0e9 to 8.0025e9, and both front ends and all three
// channels lie inside them; the refusal tests rely on this when they push a single value outside.
std::shared_ptr<TDCMetadata> sample_metadata() {
  auto m = std::make_shared<TDCMetadata>(
      std::vector<IQFileEntry>{{"blc00_guppi_a.0000.raw", kEmptyMd5},
                               {"blc00_guppi_a.0001.raw", "0123456789abcdef0123456789abcdef"}},
      true, false, true, 10, 524288, 262144, TileSize{1024, 512}, 5722.0458984375, 91.626);
  m->provider = Provider::AWS;  // written as LOCAL whatever it holds
  m->description = "Voyager 1";
  m->timestamp = 1700000000;
  m->bounds =
      tolvane_plugins::PortalBounds(1700000000.5, 1700000100.0, 8.0e9, 8.0025e9, -12.5, 40.25);
  m->maxTimeZoom = 3;
  m->maxFreqZoom = 4;
  m->frontEndSettings.emplace_back(
      ValueRange{1700000000.5, 1700000050.0}, ValueRange{8.0e9, 8.0015e9},
      std::vector<ValueRange>{{8.0e9, 8.0005e9}, {8.0005e9, 8.001e9}, {8.001e9, 8.0015e9}});
  m->frontEndSettings.emplace_back(ValueRange{1700000050.0, 1700000100.0},
                                   ValueRange{8.0015e9, 8.0025e9}, std::vector<ValueRange>{});
  m->uiFreqSpanHz = {27.9, 2.5e6};
  m->uiTimeSpanSec = {0.87, 99.5};
  m->status = "ok";
  m->tdmHash = std::string(64, 'a');
  m->iqmHash = std::string(64, 'b');
  m->version = "1.0";  // written as 2.2.0 whatever it holds
  m->uuid = "123e4567-e89b-12d3-a456-426614174000";
  // Both are filled with non-zero bytes, so the round trip can show that the parsed record comes
  // back with default-constructed key and IV.
  m->encryption_key.fill(0x42);
  m->encryption_iv.fill(0x24);
  return m;
}

// Copies the builder's bytes into an owned vector, which the corruption tests patch in place and
// which outlives the builder.
std::vector<uint8_t> bytes_of(const flatbuffers::FlatBufferBuilder& fbb) {
  return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

// ---- Provider ----

TEST(Provider, TextForms) {
  EXPECT_EQ(provider_from_string("MOCK"), Provider::MOCK);
  EXPECT_EQ(provider_from_string("LOCAL"), Provider::LOCAL);
  EXPECT_EQ(provider_from_string("AWS"), Provider::AWS);
  EXPECT_EQ(provider_from_string("HTTP"), Provider::HTTP);
  // Matching is case-sensitive, so lower-case text falls to UNKNOWN.
  EXPECT_EQ(provider_from_string("local"), Provider::UNKNOWN);
  EXPECT_EQ(provider_to_string(Provider::HTTP), "HTTP");
  EXPECT_EQ(provider_to_string(Provider::UNKNOWN), "UNKNOWN");
  // A value outside the enum also prints as UNKNOWN.
  EXPECT_EQ(provider_to_string(static_cast<Provider>(17)), "UNKNOWN");
}

// ---- Collection file ----

TEST(TDCMetadataFile, RoundTripKeepsEveryStoredMember) {
  const auto m = sample_metadata();
  // hz_per_pixel divides gridHz by the tile width: 5722.0458984375 / 1024.
  EXPECT_DOUBLE_EQ(m->hz_per_pixel(), 5722.0458984375 / 1024);
  // value() unwraps the successful result into a pointer, and the next line still checks that
  // pointer for null.
  const auto r = parse_tdc_metadata(bytes_of(m->to_flatbuffer())).value();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->provider, Provider::LOCAL);
  EXPECT_EQ(r->version, "2.2.0");
  EXPECT_EQ(r->basename, m->basename);
  EXPECT_EQ(r->description, m->description);
  // The sample never sets a description image, so the reader hands back a default one.
  EXPECT_EQ(r->descriptionImage, DescriptionImage{});
  EXPECT_EQ(r->iqFiles, m->iqFiles);
  EXPECT_EQ(r->enableIQ, m->enableIQ);
  EXPECT_EQ(r->swapIQ, m->swapIQ);
  EXPECT_EQ(r->invChanOrder, m->invChanOrder);
  EXPECT_EQ(r->limitNumFFTs, m->limitNumFFTs);
  EXPECT_EQ(r->nfft, m->nfft);
  EXPECT_EQ(r->overlap, m->overlap);
  EXPECT_EQ(r->timestamp, m->timestamp);
  EXPECT_EQ(r->bounds.time_min, m->bounds.time_min);
  EXPECT_EQ(r->bounds.time_max, m->bounds.time_max);
  EXPECT_EQ(r->bounds.freq_min, m->bounds.freq_min);
  EXPECT_EQ(r->bounds.freq_max, m->bounds.freq_max);
  EXPECT_EQ(r->bounds.power_min, m->bounds.power_min);
  EXPECT_EQ(r->bounds.power_max, m->bounds.power_max);
  EXPECT_EQ(r->maxTimeZoom, 3);
  EXPECT_EQ(r->maxFreqZoom, 4);
  EXPECT_EQ(r->frontEndSettings, m->frontEndSettings);
  EXPECT_EQ(r->tileSize, m->tileSize);
  EXPECT_EQ(r->gridHz, m->gridHz);
  EXPECT_EQ(r->gridSec, m->gridSec);
  EXPECT_EQ(r->uiFreqSpanHz, m->uiFreqSpanHz);
  EXPECT_EQ(r->uiTimeSpanSec, m->uiTimeSpanSec);
  EXPECT_EQ(r->status, m->status);
  EXPECT_EQ(r->tdmHash, m->tdmHash);
  EXPECT_EQ(r->iqmHash, m->iqmHash);
  EXPECT_EQ(r->uuid, m->uuid);
  // Neither text is set in the sample, so the reader fills both: a span of 2.5e6 Hz prints as
  // 2.500 MHz, and the timestamp 1700000000 prints as the UTC time shown.
  EXPECT_EQ(r->freqSpanText, "2.500 MHz");
  EXPECT_EQ(r->utcText, "2023-11-14 22:13:20 UTC");
  EXPECT_EQ(r->encryption_key, crypto::Key{});  // never in the file
  EXPECT_EQ(r->encryption_iv, crypto::Iv{});
}

TEST(TDCMetadataFile, EmptyListsStayEmptyAndMissingUuidIsMadeFresh) {
  // Arguments in order: no files, three flags off, limit 0, nfft 1024, overlap 512, tile
  // 1024x1024, gridHz 1024, gridSec 1. Hz per pixel is 1024 / 1024 = 1.0.
  TDCMetadata m({}, false, false, false, 0, 1024, 512, TileSize{1024, 1024}, 1024.0, 1.0);
  EXPECT_DOUBLE_EQ(m.hz_per_pixel(), 1.0);
  const auto fbb = m.to_flatbuffer();
  const auto* root = fb::GetTDCMetadata(fbb.GetBufferPointer());
  // Empty lists are still written as zero-length vectors rather than left absent, while the unset
  // description image is left out.
  ASSERT_TRUE(root->iqFiles() && root->frontEndSettings());
  EXPECT_EQ(root->iqFiles()->size(), 0u);
  EXPECT_EQ(root->frontEndSettings()->size(), 0u);
  EXPECT_FALSE(root->descriptionImage());

  // A file without uuid gets a new one on every load.
  flatbuffers::FlatBufferBuilder b;
  // The buffer is built directly with the generated API so that uuid, description and version can
  // be left unwritten.
  const auto files = b.CreateVector(std::vector<flatbuffers::Offset<fb::IQFileEntry>>{});
  const fb::CollectionBounds bounds;
  const fb::TileSize tile(1024, 1024);
  const fb::ValueRange zero;
  // Positional arguments follow the schema's field order, and each 0 offset leaves its field
  // absent.
  b.Finish(fb::CreateTDCMetadata(b, fb::Provider_AWS, 0, 0, 0, files, false, false, false, 8, 4, 0,
                                 &bounds, 0, 0, 0, &tile, 10.0, 1.0, &zero, &zero));
  const auto bytes = bytes_of(b);
  // Parsing the same bytes twice gives two different 36-character uuids, so the uuid is made on
  // each parse rather than derived from the content.
  const auto a = parse_tdc_metadata(bytes).value();
  const auto c = parse_tdc_metadata(bytes).value();
  ASSERT_TRUE(a && c);
  EXPECT_EQ(a->uuid.size(), 36u);
  EXPECT_NE(a->uuid, c->uuid);
  // The reader keeps the stored provider, so AWS survives here, unlike on the write path.
  EXPECT_EQ(a->provider, Provider::AWS);
  EXPECT_TRUE(a->description.empty());  // absent strings read as empty
  EXPECT_TRUE(a->version.empty());
  EXPECT_TRUE(a->frontEndSettings.empty());
}

TEST(TDCMetadataFile, StoredBasenameAndProviderAreNotTrusted) {
  const auto m = sample_metadata();
  auto bytes = bytes_of(m->to_flatbuffer());
  // Overwrite the stored basename text in place and store a provider byte of 3.
  const auto* root = fb::GetTDCMetadata(bytes.data());
  // Turns a pointer into the parsed view into a byte offset, so the mutable vector can be patched
  // at that place.
  const auto at = [&](const void* p) {
    return static_cast<size_t>(static_cast<const uint8_t*>(p) - bytes.data());
  };
  const auto* name = root->basename();
  // The replacement has the same length, so no other offset in the buffer moves.
  std::memset(bytes.data() + at(name->c_str()), 'f', name->size());
  const auto* provider =
      reinterpret_cast<const flatbuffers::Table*>(root)->GetAddressOf(fb::TDCMetadata::VT_PROVIDER);
  ASSERT_TRUE(provider);  // LOCAL is not the default, so it is stored
  bytes[at(provider)] = 3;
  const auto r = parse_tdc_metadata(bytes).value();
  ASSERT_TRUE(r);
  // The overwritten basename text is not what comes back: the parsed record holds the sample's
  // basename.
  EXPECT_EQ(r->basename, m->basename);
  EXPECT_EQ(r->provider, Provider::UNKNOWN);
}

TEST(TDCMetadataFile, MalformedBuffersAreRefusedWithTheSameError) {
  const auto good = bytes_of(sample_metadata()->to_flatbuffer());
  // The first four bytes of a FlatBuffer hold the offset to the root table, and with_root replaces
  // only that word.
  auto with_root = [&](uint32_t offset) {
    auto b = good;
    std::memcpy(b.data(), &offset, 4);
    return b;
  };
  // An unterminated string: the description's zero terminator replaced by text.
  auto unterminated = good;
  {
    const auto* root = fb::GetTDCMetadata(unterminated.data());
    const auto* s = root->description();
    // This is the offset just past the string's characters, where FlatBuffers keeps the
    // terminating zero.
    const size_t end =
        static_cast<size_t>(reinterpret_cast<const uint8_t*>(s->c_str()) - unterminated.data()) +
        s->size();
    ASSERT_EQ(unterminated[end], 0);
    unterminated[end] = 'x';
  }
  // A vector whose length runs past the end of the buffer.
  auto overlong = good;
  {
    const auto* root = fb::GetTDCMetadata(overlong.data());
    const auto* v = root->iqFiles();
    const size_t at = static_cast<size_t>(reinterpret_cast<const uint8_t*>(v) - overlong.data());
    // A length of 0x01000000 entries, each a 4-byte offset, runs far beyond the buffer.
    const uint32_t huge = 0x01000000;
    std::memcpy(overlong.data() + at, &huge, 4);
  }
  // Every case must yield the same kind and message, so the error does not tell which structural
  // check failed.
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> cases = {
      {"empty", {}},
      {"11 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 11)},
      {"root offset 0", with_root(0)},
      {"root offset outside", with_root(static_cast<uint32_t>(good.size() + 8))},
      {"root offset negative", with_root(0x80000000u)},
      {"unterminated string", unterminated},
      {"overlong vector", overlong},
      {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 40)},
  };
  for (const auto& [name, bytes] : cases) {
    const auto r = parse_tdc_metadata(bytes);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, StoreErrorKind::INVALID) << name;
    EXPECT_EQ(r.error().message, "Could not verify TDCMetadata") << name;
  }
}

// Buffers that verify but lack what the writer always writes, or carry an unusable grid.
TEST(TDCMetadataFile, VerifiedButIncompleteFilesAreRefused) {
  // By default each field describes a complete buffer, and each case turns off or spoils exactly
  // one part.
  struct Case {
    std::string name;
    bool files = true, bounds = true, tile = true, ui = true, group_time = true;
    fb::TileSize tile_size{1024, 1024};
    double grid_hz = 10.0, grid_sec = 1.0;
  };
  std::vector<Case> cases(10);
  cases[0].name = "complete";
  cases[1].name = "no iqFiles";
  cases[1].files = false;
  cases[2].name = "no bounds";
  cases[2].bounds = false;
  cases[3].name = "no tileSize";
  cases[3].tile = false;
  cases[4].name = "no ui spans";
  cases[4].ui = false;
  cases[5].name = "front end without timeSec";
  cases[5].group_time = false;
  cases[6].name = "zero tile width";
  cases[6].tile_size = fb::TileSize(0, 1024);
  cases[7].name = "negative tile height";
  cases[7].tile_size = fb::TileSize(1024, -1);
  cases[8].name = "zero gridHz";
  cases[8].grid_hz = 0.0;
  cases[9].name = "infinite gridSec";
  cases[9].grid_sec = INFINITY;
  for (const auto& c : cases) {
    flatbuffers::FlatBufferBuilder b;
    const auto name = b.CreateString("blc00_guppi_x.raw");
    // No MD5 is written here, so the entry reads back with an empty digest string.
    const auto files = c.files ? b.CreateVector(std::vector<flatbuffers::Offset<fb::IQFileEntry>>{
                                     fb::CreateIQFileEntry(b, name)})  // no MD5: read as empty
                               : 0;
    const fb::ValueRange r(1, 2);
    const auto group = fb::CreateFrontEndSettings(b, c.group_time ? &r : nullptr, &r);
    const auto groups =
        b.CreateVector(std::vector<flatbuffers::Offset<fb::FrontEndSettings>>{group});
    const fb::CollectionBounds bounds(fb::ValueRange(), r, fb::ValueRange());
    b.Finish(fb::CreateTDCMetadata(b, fb::Provider_LOCAL, 0, 0, 0, files, false, false, false, 8, 4,
                                   0, c.bounds ? &bounds : nullptr, 0, 0, groups,
                                   c.tile ? &c.tile_size : nullptr, c.grid_hz, c.grid_sec,
                                   c.ui ? &r : nullptr, c.ui ? &r : nullptr));
    const auto parsed = parse_tdc_metadata(bytes_of(b));
    // The complete case also shows that a front end written without channelsHz reads back as an
    // empty channel list.
    if (c.name == "complete") {
      const auto& m = parsed.value();
      ASSERT_EQ(m->iqFiles.size(), 1u);
      EXPECT_EQ(m->iqFiles[0], (IQFileEntry{"blc00_guppi_x.raw", ""}));
      EXPECT_TRUE(m->frontEndSettings[0].channelsHz.empty());
    } else {
      ASSERT_FALSE(parsed) << c.name;
      // rfind(prefix, 0) == 0 checks that the message starts with the prefix, which leaves room
      // for detail after it.
      EXPECT_EQ(parsed.error().message.rfind("Could not verify TDCMetadata", 0), 0u) << c.name;
    }
  }
}

// Values no collection holds: a flipped byte in an encrypted collection file garbles a 16-byte
// block of the plain text, and a file from a server may hold anything.
TEST(TDCMetadataFile, ImpossibleValuesAreRefused) {
  const double nan = std::nan("");
  const double inf = INFINITY;
  struct Case {
    const char* name;
    std::function<void(TDCMetadata&)> change;
    bool accepted = false;
  };
  // Each case changes one member of the sample and writes it. The writer still produces bytes, and
  // the reader must refuse them. Only the cases marked true must parse.
  const std::vector<Case> cases = {
      {"the sample", [](TDCMetadata&) {}, true},
      {"power range still empty",
       [](TDCMetadata& m) {
         // DBL_MIN is the smallest positive double, not the lowest, so max < min here. Both forms
         // of the unset start pair are accepted.
         m.bounds.power_min = DBL_MAX;
         m.bounds.power_max = DBL_MIN;
       },
       true},
      {"power range still empty, lowest start",
       [](TDCMetadata& m) {
         m.bounds.power_min = DBL_MAX;
         m.bounds.power_max = -DBL_MAX;
       },
       true},
      {"not prepared: zero bounds, no front ends",
       [](TDCMetadata& m) {
         // A record with zeroed bounds and no front ends is accepted as a collection that has not
         // been prepared yet.
         m.bounds = tolvane_plugins::PortalBounds();
         m.frontEndSettings.clear();
       },
       true},
      {"time bounds inverted", [](TDCMetadata& m) { m.bounds.time_max = m.bounds.time_min - 1; }},
      {"time bound not a number", [nan](TDCMetadata& m) { m.bounds.time_min = nan; }},
      {"frequency bound infinite", [inf](TDCMetadata& m) { m.bounds.freq_max = inf; }},
      {"power bound not a number", [nan](TDCMetadata& m) { m.bounds.power_max = nan; }},
      {"power bounds inverted", [](TDCMetadata& m) { m.bounds.power_min = 50.0; }},
      {"power beyond any float", [](TDCMetadata& m) { m.bounds.power_max = 1e300; }},
      {"channel outside the bounds",
       [](TDCMetadata& m) { m.frontEndSettings[0].channelsHz[2].max = 8.003e9; }},
      {"channel inverted",
       [](TDCMetadata& m) {
         // The min is above the max, although both lie inside the front end's 8.0e9..8.0015e9.
         m.frontEndSettings[0].channelsHz[1] = {8.001e9, 8.0005e9};
       }},
      {"front end outside the bounds",
       [](TDCMetadata& m) { m.frontEndSettings[1].freqHz.min = 7.9e9; }},
      {"front end time not a number",
       [nan](TDCMetadata& m) { m.frontEndSettings[1].timeSec.max = nan; }},
      {"raw file name with a folder",
       [](TDCMetadata& m) { m.iqFiles[0].filename = "../blc00_guppi_a.raw"; }},
      {"raw file name not GUPPI", [](TDCMetadata& m) { m.iqFiles[0].filename = "notes.txt"; }},
      {"raw file name not UTF-8",
       [](TDCMetadata& m) { m.iqFiles[1].filename = "blc00_guppi_\xc3\x28.raw"; }},
      {"description not UTF-8", [](TDCMetadata& m) { m.description = "Voyager \xff"; }},
      {"nfft beyond 2^24",
       [](TDCMetadata& m) {
         // 2^25 is above the 2^24 limit, and overlap stays at half the FFT size so that only the
         // size is wrong.
         m.nfft = uint64_t{1} << 25;
         m.overlap = m.nfft / 2;
       }},
      {"nfft not a power of two", [](TDCMetadata& m) { m.nfft = 1000; }},
      {"overlap of a whole FFT", [](TDCMetadata& m) { m.overlap = m.nfft; }},
      {"tile of 8192 pixels", [](TDCMetadata& m) { m.tileSize.width = 8192; }},
      {"zoom beyond 62", [](TDCMetadata& m) { m.maxTimeZoom = 63; }},
      {"display span not a number", [nan](TDCMetadata& m) { m.uiTimeSpanSec.max = nan; }},
      // Finite values beyond what a view can hold: they reached the portal's sliders, whose
      // library aborts beyond +-DBL_MAX / 2.
      {"display duration of 1e308 s", [](TDCMetadata& m) { m.uiTimeSpanSec.max = 1e308; }},
      {"display duration of -1e308 s", [](TDCMetadata& m) { m.uiTimeSpanSec.min = -1e308; }},
      {"display duration beyond 1e12 s", [](TDCMetadata& m) { m.uiTimeSpanSec.max = 1.1e12; }},
      {"display bandwidth beyond DBL_MAX / 2",
       [](TDCMetadata& m) { m.uiFreqSpanHz.max = DBL_MAX; }},
      {"time bounds of +-1e308",
       [](TDCMetadata& m) {
         // 1e308 is above DBL_MAX / 2, which is about 9e307, so each bound on its own is refused
         // even though it is finite.
         m.bounds.time_min = -1e308;
         m.bounds.time_max = 1e308;
       }},
      {"time bounds up to 1e308", [](TDCMetadata& m) { m.bounds.time_max = 1e308; }},
      {"front end time beyond 1e12 s",
       [](TDCMetadata& m) { m.frontEndSettings[1].timeSec.max = 2e12; }},
      {"frequency bounds of +-DBL_MAX",
       [](TDCMetadata& m) {
         // The frequency bounds fail the same way, at the extreme ends of the double range.
         m.bounds.freq_min = -DBL_MAX;
         m.bounds.freq_max = DBL_MAX;
       }},
      {"power bounds at the largest double",
       [](TDCMetadata& m) {
         // A power_min of DBL_MAX is accepted only as part of the empty start pair; with a max of
         // DBL_MAX as well, the range is refused.
         m.bounds.power_min = DBL_MAX;
         m.bounds.power_max = DBL_MAX;
       }},
  };
  for (const auto& c : cases) {
    // A fresh sample for each case keeps one change from leaking into the next.
    auto m = sample_metadata();
    c.change(*m);
    const auto parsed = parse_tdc_metadata(bytes_of(m->to_flatbuffer()));
    if (c.accepted) {
      // gtest evaluates the streamed message only when the check fails, so error() is called only
      // when parsed holds an error.
      EXPECT_TRUE(parsed) << c.name << ": " << parsed.error().message;
      continue;
    }
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().kind, StoreErrorKind::INVALID) << c.name;
    // The word impossible marks these value checks and sets them apart from the structural message
    // used for malformed buffers.
    EXPECT_EQ(parsed.error().message.rfind("Could not verify TDCMetadata: impossible ", 0), 0u)
        << c.name << ": " << parsed.error().message;
  }
}

TEST(TDCMetadataFile, FlatcDecodesAWrittenFileWithTheSchema) {
  // The test is skipped, not failed, where flatc is absent.
  if (!testing::have_tool("flatc")) GTEST_SKIP() << "flatc not installed";
  ScratchDir dir("flatc");
  const auto m = sample_metadata();
  const auto path = dir.file("c.tdc");
  testing::write_bytes(path, bytes_of(m->to_flatbuffer()));
  int status = 0;
  // flatc decodes the raw bytes against the schema file and writes c.json into the scratch
  // directory, named after the input; a zero exit status shows that the bytes match the schema.
  testing::run_command("flatc --json --strict-json --raw-binary -o '" + dir.str() + "' '" +
                           std::string(TOLVANE_SOURCE_DIR) + "/schemas/tdc_metadata.fbs' -- '" +
                           path + "' 2>&1",
                       &status);
  ASSERT_EQ(status, 0);
  const auto text = testing::read_bytes(dir.file("c.json"));
  const auto j = nlohmann::json::parse(std::string(text.begin(), text.end()));
  EXPECT_EQ(j["provider"], "LOCAL");
  EXPECT_EQ(j["basename"], m->basename);
  EXPECT_EQ(j["version"], "2.2.0");
  EXPECT_EQ(j["nfft"], 524288);
  EXPECT_EQ(j["limitNumFFTs"], 10);
  EXPECT_EQ(j["tileSize"]["width"], 1024);
  EXPECT_EQ(j["tileSize"]["height"], 512);
  EXPECT_EQ(j["iqFiles"][1]["md5Sum"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(j["bounds"]["power"]["max"], 40.25);
  EXPECT_EQ(j["frontEndSettings"][0]["channelsHz"].size(), 3u);
  EXPECT_FALSE(j.contains("descriptionImage"));
  // Neither the unset description image nor reserved1 shows up in the decoded JSON.
  EXPECT_FALSE(j.contains("reserved1"));
}

// ---- Cloud item ----

TEST(TDCMetadataItem, NumbersTextsAndLists) {
  auto m = sample_metadata();
  m->timestamp = -5;
  m->nfft = 131072;
  m->encryption_key.fill(0);
  m->encryption_key[0] = 0x0a;
  m->encryption_iv.fill(0x0f);
  const auto item = m->to_dynamodb_item();
  // The item has 28 top-level attributes, including the key and IV that the file form leaves out.
  EXPECT_EQ(item.size(), 28u);
  EXPECT_EQ(item.at("provider").text(), "AWS");  // the member as it is
  EXPECT_EQ(item.at("version").text(), "1.0");
  // All digits are kept, because six decimals would round 5722.0458984375.
  EXPECT_EQ(item.at("gridHz").text(), "5722.0458984375");
  EXPECT_EQ(item.at("timestamp").text(), "-5");
  EXPECT_EQ(item.at("nfft").text(), "131072");
  EXPECT_EQ(item.at("swapIQ").type(), cloud::AttributeValue::Type::BOOL);
  EXPECT_TRUE(item.at("enableIQ").boolean());
  EXPECT_EQ(item.at("tileSize").map().at("width").text(), "1024");
  EXPECT_EQ(item.at("tileSize").map().at("height").text(), "512");
  // 0.87 gets six decimals because that already gives back the same double.
  EXPECT_EQ(item.at("uiTimeSpanSec").map().at("min").text(), "0.870000");
  EXPECT_EQ(item.at("bounds").map().at("power").map().at("min").text(), "-12.500000");
  // The 32 key bytes are written as 64 lowercase hex digits, the first byte 0x0a and the rest
  // zero.
  EXPECT_EQ(item.at("encryption_key").text(), "0a" + std::string(62, '0'));
  std::string iv_hex;
  // 16 IV bytes of 0x0f give 32 hex characters.
  for (int i = 0; i < 16; ++i) iv_hex += "0f";
  EXPECT_EQ(item.at("encryption_iv").text(), iv_hex);
  const auto& channels = item.at("frontEndSettings").list()[0].map().at("channelsHz").list();
  ASSERT_EQ(channels.size(), 3u);
  EXPECT_EQ(channels[2].map().at("max").text(), "8001500000.000000");
  // The description image is written even when unset, with the provider UNKNOWN.
  EXPECT_EQ(item.at("descriptionImage").map().at("provider").text(), "UNKNOWN");

  TDCMetadata empty({}, false, false, false, 0, 0, 0, TileSize{}, 2929.6875, 1e-7);
  const auto e = empty.to_dynamodb_item();
  EXPECT_EQ(e.at("iqFiles").type(), cloud::AttributeValue::Type::L);
  EXPECT_TRUE(e.at("iqFiles").list().empty());
  EXPECT_EQ(e.at("status").type(), cloud::AttributeValue::Type::S);
  EXPECT_EQ(e.at("status").text(), "");
  // 2929.6875 needs only four decimals but is padded to six.
  EXPECT_EQ(e.at("gridHz").text(), "2929.687500");
  // 1e-7 needs seven decimals, and it is written out without an exponent.
  EXPECT_EQ(e.at("gridSec").text(), "0.0000001");
}

TEST(TDCMetadataItem, RealNumbersKeepEveryDigitTheValueNeeds) {
  // Six decimals where they give the value back, more where they would not (a grid step of
  // 0.011185 s would move every tile of a real collection away from where it is looked for).
  const double grid_sec = 8192.0 * 16 / 11718750.0;
  TDCMetadata m({}, false, false, false, 0, 0, 0, TileSize{}, 5722.0458984375, grid_sec);
  m.bounds.time_min = 1418086800.0333333;
  const auto item = m.to_dynamodb_item();
  for (const auto& [text, value] : std::vector<std::pair<std::string, double>>{
           {item.at("gridSec").text(), grid_sec},
           {item.at("gridHz").text(), 5722.0458984375},
           {item.at("bounds").map().at("time").map().at("min").text(), 1418086800.0333333}}) {
    EXPECT_EQ(std::stod(text), value) << text;
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    // At least six digits follow the decimal point, even where fewer would give the value back.
    EXPECT_GE(text.size() - text.find('.') - 1, 6u) << text;
  }
}

TEST(TDCMetadataItem, UnsetPowerBoundsAreWrittenAsZero) {
  auto m = sample_metadata();
  // The sentinels a collection carries before its first tile: an empty range.
  m->bounds.power_min = DBL_MAX;
  m->bounds.power_max = -DBL_MAX;
  auto power = m->to_dynamodb_item().at("bounds").map().at("power").map();
  EXPECT_EQ(power.at("min").text(), "0.000000");
  EXPECT_EQ(power.at("max").text(), "0.000000");
  // Infinite and NaN power bounds are also written as zero.
  m->bounds.power_min = -INFINITY;
  m->bounds.power_max = NAN;
  power = m->to_dynamodb_item().at("bounds").map().at("power").map();
  EXPECT_EQ(power.at("min").text(), "0.000000");
  EXPECT_EQ(power.at("max").text(), "0.000000");
  // A NaN gridSec is also written as zero.
  m->gridSec = NAN;
  EXPECT_EQ(m->to_dynamodb_item().at("gridSec").text(), "0.000000");
  // Other ranges are written as they are, even when reversed.
  m->uiFreqSpanHz = {30.0, 20.0};
  const auto ui = m->to_dynamodb_item().at("uiFreqSpanHz").map();
  EXPECT_EQ(ui.at("min").text(), "30.000000");
  EXPECT_EQ(ui.at("max").text(), "20.000000");
}

// A collection without written tiles keeps the power range's start values, which a view cannot
// use: it shows a default range instead; any other range is shown as it is.
TEST(TDCMetadataView, AnUnsetPowerRangeIsShownWithTheDefaultRange) {
  const tolvane_plugins::PortalBounds set(1.0, 2.0, 3.0, 4.0, -20.0, 40.0);
  EXPECT_EQ(viewable_bounds(set), set);
  // With DBL_MAX as min, a max of -DBL_MAX or DBL_MIN both mark the unset range. Only the power
  // pair is replaced, by kUnsetPowerViewDb; time and frequency are kept.
  for (const double max : {-DBL_MAX, DBL_MIN}) {
    const auto shown =
        viewable_bounds(tolvane_plugins::PortalBounds(1.0, 2.0, 3.0, 4.0, DBL_MAX, max));
    EXPECT_EQ(shown, tolvane_plugins::PortalBounds(1.0, 2.0, 3.0, 4.0, kUnsetPowerViewDb.min,
                                                   kUnsetPowerViewDb.max));
  }
}

}  // namespace
}  // namespace tolvane

// The tag record and its file: round trips, power quantisation, refused bytes, paths and clock.
#include "tolvane/client/backends/tag.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "schemas/tag_generated.h"
#include "support/test_helpers.hpp"

using namespace tolvane;
using tolvane::testing::CapturingLogger;
using tolvane::testing::ScratchDir;
namespace fs = std::filesystem;
namespace tt = tolvane::testing;

namespace {

// Builds a comment whose fields all follow from its uuid and created_at_ms (updated is created +
// 1, deleted is created + 2, votes 3 up and 1 down), so the round-trip test can rebuild the
// expected comment from what it read back.
TagComment comment(std::string uuid, int64_t created_at_ms) {
  TagComment c;
  c.uuid = std::move(uuid);
  c.tag_uuid = "tag-1";
  c.primary_id = 2;
  c.secondary_id = 4;
  c.comment = "looks like a drifting carrier";
  c.username = "ana";
  c.created_at_ms = created_at_ms;
  c.updated_at_ms = created_at_ms + 1;
  c.deleted_at_ms = created_at_ms + 2;
  c.up_votes = 3;
  c.down_votes = 1;
  return c;
}

// The generator is reseeded with 7 on every call, so the same arguments always give the same
// pixels. The uniform fill draws from [lo, hi), so a CV_8U image with hi 256 covers 0..255 and one
// with hi 2 holds only 0 and 1.
cv::Mat random_image(int rows, int cols, int type, double lo, double hi) {
  cv::Mat m(rows, cols, type);
  cv::RNG rng(7);
  rng.fill(m, cv::RNG::UNIFORM, lo, hi);
  return m;
}

// A tag with every field set to something that is not its default.
Tag full_tag() {
  Tag tag(
      std::string("tag-1"), std::string("Tolvane Public"), std::string("abc123"),
      tolvane_plugins::PortalBounds(1700000000.25, 1700000010.5, 1.42e9, 1.4201e9, -130.0, -40.0),
      3, 1, std::string("ana"), std::string("narrow band, \xe2\x9c\x93 checked"), 1700000000123);
  // Differs from tag_bounds in every field, so a writer or reader that swaps the two bounds fails
  // the round trip.
  tag.view_bounds =
      tolvane_plugins::PortalBounds(1699999990.0, 1700000020.0, 1.419e9, 1.421e9, -140.0, -30.0);
  tag.time_direction = 5;
  tag.power_image = random_image(6, 9, CV_32F, 0.0, 60.0);
  tag.data_mask = random_image(6, 9, CV_8U, 0, 256);
  // Each pixel is 0 or 1 before scaling, so the mask holds only 0 and 255.
  tag.candidate_mask = random_image(6, 9, CV_8U, 0, 2) * 255;
  tag.thumbnail = random_image(4, 5, CV_8UC4, 0, 256);  // alpha varies too
  tag.thumbnail_texture = 17;                           // not stored
  tag.updated_at_ms = 1700000001000;
  tag.deleted_at_ms = 1700000002000;
  tag.version = 4;  // not stored: files are version 0
  tag.up_votes = 5;
  tag.down_votes = 7;
  // Out of created_at_ms order on purpose, and "c20a" precedes "c20b" at the same time 20, so a
  // stable sort must keep that pair in this order.
  tag.comments = {comment("c30", 30), comment("c10", 10), comment("c20a", 20), comment("c20b", 20)};
  return tag;
}

// Type and size are compared first because cv::norm needs matching operands. Two empty images of
// one type count as equal, and otherwise the L2 norm of the difference is 0 only when every pixel
// matches exactly.
bool same_image(const cv::Mat& a, const cv::Mat& b) {
  return a.type() == b.type() && a.size() == b.size() && (a.empty() || cv::norm(a, b) == 0.0);
}

// Exact equality, not a tolerance: bounds must come back bit for bit.
void expect_same_bounds(const tolvane_plugins::PortalBounds& a,
                        const tolvane_plugins::PortalBounds& b) {
  EXPECT_EQ(a.time_min, b.time_min);
  EXPECT_EQ(a.time_max, b.time_max);
  EXPECT_EQ(a.freq_min, b.freq_min);
  EXPECT_EQ(a.freq_max, b.freq_max);
  EXPECT_EQ(a.power_min, b.power_min);
  EXPECT_EQ(a.power_max, b.power_max);
}

// Skips the 4-byte size prefix and returns the root table without verifying it, so it is only used
// on bytes this test wrote itself.
const fb::Tag* root_of(const std::vector<uint8_t>& bytes) {
  return fb::GetSizePrefixedTag(bytes.data());
}

}  // namespace

// ---- Round trips ----

TEST(TagFile, RoundTripKeepsEveryFieldAndSortsCommentsStably) {
  const Tag tag = full_tag();
  const auto bytes = tag.to_flatbuffer();
  CapturingLogger log;
  // The second argument asks for the power image and masks to be decoded. The logger collects
  // warnings, and an empty log is checked at the end.
  const auto back = Tag::from_flatbuffer(bytes, true, log.get());
  ASSERT_TRUE(back) << log.text();

  EXPECT_EQ(back->uuid, tag.uuid);
  EXPECT_EQ(back->backend_name, tag.backend_name);
  EXPECT_EQ(back->collect_id, tag.collect_id);
  expect_same_bounds(back->tag_bounds, tag.tag_bounds);
  EXPECT_EQ(back->primary_id, 3);
  EXPECT_EQ(back->secondary_id, 1);
  EXPECT_EQ(back->username, tag.username);
  EXPECT_EQ(back->description, tag.description);
  expect_same_bounds(back->view_bounds, tag.view_bounds);
  EXPECT_EQ(back->time_direction, 5);
  EXPECT_TRUE(same_image(back->data_mask, tag.data_mask));
  EXPECT_TRUE(same_image(back->candidate_mask, tag.candidate_mask));
  EXPECT_TRUE(same_image(back->thumbnail, tag.thumbnail));
  // thumbnail_texture was 17 but is not stored, so it reads back as 0.
  EXPECT_EQ(back->thumbnail_texture, 0u);
  EXPECT_EQ(back->created_at_ms, tag.created_at_ms);
  EXPECT_EQ(back->updated_at_ms, tag.updated_at_ms);
  EXPECT_EQ(back->deleted_at_ms, tag.deleted_at_ms);
  // version was 4 but the file holds none, so it reads back as 0.
  EXPECT_EQ(back->version, 0);
  EXPECT_EQ(back->up_votes, 5);
  EXPECT_EQ(back->down_votes, 7);
  // net_votes is not stored: it is derived on read as up minus down, 5 - 7 = -2.
  EXPECT_EQ(back->net_votes, -2);

  // Sorted by created_at_ms; the two comments made at 20 keep their order.
  ASSERT_EQ(back->comments.size(), 4u);
  const std::vector<std::string> order = {"c10", "c20a", "c20b", "c30"};
  for (size_t i = 0; i < order.size(); ++i) {
    const TagComment& got = back->comments[i];
    // Built from the comment's own created_at_ms, so the checks on updated_at_ms and deleted_at_ms
    // test the +1 and +2 offsets that comment() applied.
    TagComment want = comment(order[i], got.created_at_ms);
    EXPECT_EQ(got.uuid, order[i]);
    // Characters 1 and 2 of each uuid give its creation time: "c20b" gives 20 and "c10" gives 10.
    EXPECT_EQ(got.created_at_ms, std::stoll(order[i].substr(1, 2)));
    EXPECT_EQ(got.tag_uuid, want.tag_uuid);
    EXPECT_EQ(got.primary_id, want.primary_id);
    EXPECT_EQ(got.secondary_id, want.secondary_id);
    EXPECT_EQ(got.comment, want.comment);
    EXPECT_EQ(got.username, want.username);
    EXPECT_EQ(got.updated_at_ms, want.updated_at_ms);
    EXPECT_EQ(got.deleted_at_ms, want.deleted_at_ms);
    // Comments take the tag's version, which is 0 after reading.
    EXPECT_EQ(got.version, back->version);
    EXPECT_EQ(got.up_votes, 3);
    EXPECT_EQ(got.down_votes, 1);
    // 3 up and 1 down give a net of 2.
    EXPECT_EQ(got.net_votes, 2);
  }
  EXPECT_EQ(log.text(), "");
}

// The quantisation spans the image's own range, whatever its sign: power in dB is mostly negative.
TEST(TagFile, PowerImageReadsBackWithinOneQuantisationStep) {
  // Each case sets the image's range. The two constant cases have zero range, so the read-back
  // values must match to within the 1e-4 slack alone.
  struct Case {
    const char* name;
    double lo;
    double hi;
  };
  for (const Case c : {Case{"non-negative", 0.0, 60.0}, Case{"all negative", -120.0, -60.0},
                       Case{"mixed sign", -30.0, 20.0}, Case{"constant", -75.0, -75.0},
                       Case{"constant zero", 0.0, 0.0}}) {
    Tag tag = full_tag();
    // A constant image is built directly rather than drawn from an empty interval.
    tag.power_image = c.lo == c.hi ? cv::Mat(5, 7, CV_32F, cv::Scalar(c.lo))
                                   : random_image(5, 7, CV_32F, c.lo, c.hi);
    double min = 0, max = 0;
    cv::minMaxLoc(tag.power_image, &min, &max);
    const auto back = Tag::from_flatbuffer(tag.to_flatbuffer(), true, nullptr);
    ASSERT_TRUE(back) << c.name;
    ASSERT_EQ(back->power_image.type(), CV_32F) << c.name;
    ASSERT_EQ(back->power_image.size(), tag.power_image.size()) << c.name;
    EXPECT_TRUE(cv::checkRange(back->power_image)) << c.name;  // no NaN (the norm skips them)
    const double error = cv::norm(back->power_image, tag.power_image, cv::NORM_INF);
    // The bound allows one 255th of the image's own range: for -120..-60 that is 60 / 255, about
    // 0.235, plus 1e-4 of slack for float rounding.
    EXPECT_LE(error, (max - min) / 255.0 + 1e-4) << c.name;
  }
}

// With decode_images false the power image and both masks stay empty, but the thumbnail is still
// decoded and the votes and comments are still read.
TEST(TagFile, WithoutDecodingOnlyTheThumbnailIsRead) {
  const Tag tag = full_tag();
  const auto back = Tag::from_flatbuffer(tag.to_flatbuffer(), false, nullptr);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->power_image.empty());
  EXPECT_TRUE(back->data_mask.empty());
  EXPECT_TRUE(back->candidate_mask.empty());
  EXPECT_TRUE(same_image(back->thumbnail, tag.thumbnail));
  EXPECT_EQ(back->net_votes, -2);
  EXPECT_EQ(back->comments.size(), 4u);
}

// A tag as the constructors leave it: no images, nothing but zeros beside its texts.
TEST(TagFile, EmptyImagesAndZeroScalarsAreLeftOut) {
  // Empty texts, default bounds and zero for every number: the smallest tag the writer has to
  // handle.
  const Tag tag("u1", "b", "abc", tolvane_plugins::PortalBounds(), 0, 0, "", "", 0);
  std::vector<uint8_t> bytes;
  ASSERT_NO_THROW(bytes = tag.to_flatbuffer());
  // Generated tables hide their field check; the table itself has it.
  const auto* root = reinterpret_cast<const flatbuffers::Table*>(root_of(bytes));
  for (const auto field :
       {fb::Tag::VT_VERSION, fb::Tag::VT_PRIMARY_ID, fb::Tag::VT_SECONDARY_ID,
        fb::Tag::VT_TIME_DIRECTION, fb::Tag::VT_POWER_SCALE, fb::Tag::VT_POWER_OFFSET,
        fb::Tag::VT_CREATED_AT_MS, fb::Tag::VT_UPDATED_AT_MS, fb::Tag::VT_DELETED_AT_MS,
        fb::Tag::VT_UP_VOTES, fb::Tag::VT_DOWN_VOTES}) {
    // Every zero scalar is absent, including power_scale and power_offset when there is no power
    // image.
    EXPECT_FALSE(root->CheckField(field)) << field;
  }
  // Strings, both bounds and the four (empty) image vectors are always written.
  for (const auto field :
       {fb::Tag::VT_UUID, fb::Tag::VT_BACKEND_NAME, fb::Tag::VT_COLLECT_ID, fb::Tag::VT_USERNAME,
        fb::Tag::VT_DESCRIPTION, fb::Tag::VT_TAG_BOUNDS, fb::Tag::VT_VIEW_BOUNDS,
        fb::Tag::VT_POWER_PNG, fb::Tag::VT_DATA_MASK_PNG, fb::Tag::VT_CANDIDATE_MASK_PNG,
        fb::Tag::VT_THUMBNAIL_PNG}) {
    EXPECT_TRUE(root->CheckField(field)) << field;
  }
  // The image vectors are present but hold zero bytes.
  EXPECT_EQ(root_of(bytes)->power_png()->size(), 0u);
  EXPECT_EQ(root_of(bytes)->thumbnail_png()->size(), 0u);

  // Reading back gives empty images rather than a failed decode of zero bytes.
  const auto back = Tag::from_flatbuffer(bytes, true, nullptr);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->power_image.empty());
  EXPECT_TRUE(back->data_mask.empty());
  EXPECT_TRUE(back->candidate_mask.empty());
  EXPECT_TRUE(back->thumbnail.empty());
  EXPECT_EQ(back->uuid, "u1");
  EXPECT_EQ(back->created_at_ms, 0);
  EXPECT_EQ(back->net_votes, 0);
}

// ---- Refused bytes ----

TEST(TagFile, UnverifiableBytesGiveNoTag) {
  // Nonzero ids and created_at_ms give the table real scalar fields and a real vtable for the
  // flipped-byte case.
  const auto good =
      Tag("u1", "b", "abc", tolvane_plugins::PortalBounds(), 1, 2, "", "", 5).to_flatbuffer();
  // A vtable's size is a 16-bit little-endian value, so xoring 0x80 into its second byte adds
  // 32768. With the buffer shorter than that, the vtable then reaches past the end.
  ASSERT_LT(good.size(), 32768u);  // so a vtable size with its top bit set lies past the end

  // A table without one of its bounds, built by hand.
  const auto without = [](bool tag_bounds, bool view_bounds) {
    flatbuffers::FlatBufferBuilder fbb;
    const fb::BoundsRecord b(1, 2, 3, 4, 5, 6);
    fbb.FinishSizePrefixed(fb::CreateTag(fbb, 0, fbb.CreateString("u"), 0, 0,
                                         tag_bounds ? &b : nullptr, 0, 0, 0, 0,
                                         view_bounds ? &b : nullptr));
    return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
  };

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"11 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 11)});
  auto longer = good;
  // The leading 4-byte size no longer equals the length of what follows, and that mismatch alone
  // must be refused.
  longer.push_back(0);  // the prefix no longer equals the rest
  cases.push_back({"one byte more", longer});
  auto prefix = good;
  // Flipping bit 2 of the prefix's low byte changes the declared size by 4.
  prefix[0] ^= 4;
  cases.push_back({"size prefix changed", prefix});
  auto vtable = good;
  {
    // The root offset at bytes 4..7 counts from just past the prefix, hence the added 4. The int32
    // stored at the table is subtracted to reach its vtable, whose byte vt + 1 is the high byte of
    // the vtable size.
    const size_t table = 4 + flatbuffers::ReadScalar<uint32_t>(good.data() + 4);
    const size_t vt = table - flatbuffers::ReadScalar<int32_t>(good.data() + table);
    vtable[vt + 1] ^= 0x80;
  }
  cases.push_back({"flipped vtable byte", vtable});
  // Both bounds are required: a table missing either one fails verification like the damaged
  // buffers.
  cases.push_back({"no tag_bounds", without(false, true)});
  cases.push_back({"no view_bounds", without(true, false)});

  for (const auto& c : cases) {
    CapturingLogger log;
    EXPECT_EQ(Tag::from_flatbuffer(c.bytes, true, log.get()), nullptr) << c.name;
    // Every refused case logs exactly this one line and nothing else.
    EXPECT_EQ(log.text(), "warning Could not verify Tag\n") << c.name;
  }

  // With both bounds and no strings it is a tag with empty texts.
  const auto bare = Tag::from_flatbuffer(without(true, true), true, nullptr);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->uuid, "u");
  EXPECT_EQ(bare->backend_name, "");
  EXPECT_EQ(bare->description, "");
  // The sixth BoundsRecord value, 6, lands in power_max.
  EXPECT_EQ(bare->tag_bounds.power_max, 6.0);
}

// up minus down would overflow here: max - (-1) for the tag and min - 1 for the comment. The
// reader is expected to saturate at the int64 limits instead.
TEST(TagRecord, VoteCountsFromAFileNeverOverflowTheirDifference) {
  Tag tag = full_tag();
  tag.up_votes = std::numeric_limits<int64_t>::max();
  tag.down_votes = -1;
  tag.comments.resize(1);
  tag.comments[0].up_votes = std::numeric_limits<int64_t>::min();
  tag.comments[0].down_votes = 1;
  // decode_images is false because only the counts matter here.
  const auto back = Tag::from_flatbuffer(tag.to_flatbuffer(), false, nullptr);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->net_votes, std::numeric_limits<int64_t>::max());
  ASSERT_EQ(back->comments.size(), 1u);
  EXPECT_EQ(back->comments[0].net_votes, std::numeric_limits<int64_t>::min());
}

// ---- Images larger than tags are made with ----

// The tag's bytes with the IHDR of its only PNG image declaring `width` x `height` pixels.
std::vector<uint8_t> declaring(std::vector<uint8_t> bytes, uint32_t width, uint32_t height) {
  // Raw bytes are searched as text for the chunk type "IHDR". Both expectations require exactly
  // one match, so the edit hits the only PNG. The tags passed in each keep a single image.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const size_t ihdr = text.find("IHDR");
  EXPECT_NE(ihdr, std::string_view::npos);
  EXPECT_EQ(text.find("IHDR", ihdr + 1), std::string_view::npos);
  // Width and height follow the chunk type as big-endian 32-bit values at offsets 4 and 8. i = 0
  // writes the most significant byte.
  for (int i = 0; i < 4; ++i) {
    bytes[ihdr + 4 + i] = static_cast<uint8_t>(width >> (24 - 8 * i));
    bytes[ihdr + 8 + i] = static_cast<uint8_t>(height >> (24 - 8 * i));
  }
  return bytes;
}

// The declared size is checked before decoding: at most 1024 x 1024 for a thumbnail and 8192 x
// 8192 for the power image, per the warnings below.
TEST(TagImages, PngsDeclaringHugeImagesAreRefusedBeforeDecoding) {
  // Only the thumbnail remains, so the sole IHDR in the bytes is the thumbnail's.
  Tag thumb_only = full_tag();
  thumb_only.power_image = cv::Mat();
  thumb_only.data_mask = cv::Mat();
  thumb_only.candidate_mask = cv::Mat();
  // Only the power image remains.
  Tag power_only = full_tag();
  power_only.data_mask = cv::Mat();
  power_only.candidate_mask = cv::Mat();
  power_only.thumbnail = cv::Mat();
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool decode_images;
    const char* warning;  // nullptr: read
  };
  // A thumbnail is read even without decode_images, so its limit applies in both modes. The power
  // image is checked only when it is decoded.
  const Case cases[] = {
      {"thumbnail of 16000 squared", declaring(thumb_only.to_flatbuffer(), 16000, 16000), false,
       "warning Tag tag-1 not read: its thumbnail is a PNG image of 16000 x 16000 pixels, more "
       "than the 1024 x 1024 allowed\n"},
      {"thumbnail of 32768 squared", declaring(thumb_only.to_flatbuffer(), 32768, 32768), true,
       "warning Tag tag-1 not read: its thumbnail is a PNG image of 32768 x 32768 pixels, more "
       "than the 1024 x 1024 allowed\n"},
      {"power image of 32768 squared", declaring(power_only.to_flatbuffer(), 32768, 32768), true,
       "warning Tag tag-1 not read: its power image is a PNG image of 32768 x 32768 pixels, more "
       "than the 8192 x 8192 allowed\n"},
      // Undecoded without decode_images: the tag reads.
      {"power image not decoded", declaring(power_only.to_flatbuffer(), 32768, 32768), false,
       nullptr},
  };
  for (const Case& c : cases) {
    CapturingLogger log;
    std::shared_ptr<Tag> tag;
    // Whatever the outcome, reading must not throw.
    EXPECT_NO_THROW(tag = Tag::from_flatbuffer(c.bytes, c.decode_images, log.get())) << c.name;
    if (c.warning) {
      EXPECT_EQ(tag, nullptr) << c.name;
      EXPECT_EQ(log.text(), c.warning) << c.name;
    } else {
      EXPECT_NE(tag, nullptr) << c.name << log.text();
    }
  }
  // A small declared size over pixels that do not match it: whatever the decoder makes of it
  // stays here.
  EXPECT_NO_THROW(
      Tag::from_flatbuffer(declaring(thumb_only.to_flatbuffer(), 2, 2), false, nullptr));
}

// The tag's bytes with one byte of the image data (the IDAT chunk) of its only PNG image inverted.
std::vector<uint8_t> damaged_pixels(std::vector<uint8_t> bytes) {
  // One IDAT must exist and be unique, so the damage hits the single image left in the tag.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const size_t idat = text.find("IDAT");
  EXPECT_NE(idat, std::string_view::npos);
  EXPECT_EQ(text.find("IDAT", idat + 1), std::string_view::npos);
  // The chunk data starts 4 bytes after "IDAT". Offset 6 is its third byte, past the two-byte zlib
  // header, so the header still parses and the compressed data is damaged.
  bytes[idat + 6] ^= 0xff;
  return bytes;
}

// A well-formed header over damaged image data: the decoder hands back no image, and the tag is
// refused as it is for a decoder's exception, not read on without its image.
TEST(TagImages, PngsTheDecoderCannotReadGiveNoTag) {
  Tag thumb_only = full_tag();
  thumb_only.power_image = cv::Mat();
  thumb_only.data_mask = cv::Mat();
  thumb_only.candidate_mask = cv::Mat();
  Tag mask_only = full_tag();
  mask_only.power_image = cv::Mat();
  mask_only.candidate_mask = cv::Mat();
  mask_only.thumbnail = cv::Mat();
  // The thumbnail is always decoded, so it is refused with or without decode_images.
  for (const bool decode_images : {false, true}) {
    CapturingLogger log;
    EXPECT_EQ(
        Tag::from_flatbuffer(damaged_pixels(thumb_only.to_flatbuffer()), decode_images, log.get()),
        nullptr);
    EXPECT_EQ(log.text(),
              "warning Tag tag-1 not read: its thumbnail is a PNG image that cannot be decoded\n");
  }
  CapturingLogger log;
  EXPECT_EQ(Tag::from_flatbuffer(damaged_pixels(mask_only.to_flatbuffer()), true, log.get()),
            nullptr);
  EXPECT_EQ(log.text(),
            "warning Tag tag-1 not read: its data mask is a PNG image that cannot be decoded\n");
  // Not decoded without decode_images: the tag reads.
  EXPECT_NE(Tag::from_flatbuffer(damaged_pixels(mask_only.to_flatbuffer()), false, nullptr),
            nullptr);
}

// A FIFO with no writer would block a plain open for reading, so this test hangs rather than fails
// if the loader opens it. The link points at a valid tag file and must still be refused.
TEST(TagFile, FifosAndLinksInATagFolderAreNotOpened) {
  ScratchDir dir;
  const Tag tag = full_tag();
  const auto good = dir.file("good.tdt");
  tt::write_bytes(good, tag.to_flatbuffer());
  const auto fifo = dir.file("fifo.tdt");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto link = dir.file("link.tdt");
  fs::create_symlink(good, link);
  for (const std::string& path : {fifo, link}) {
    CapturingLogger log;
    EXPECT_EQ(load_tag_file(path, true, nullptr, log.get()), nullptr) << path;
    // Only the start of the warning is fixed; the reason after the path may vary.
    EXPECT_NE(log.text().find("warning Failed to read tag file " + path), std::string::npos)
        << log.text();
  }
}

// ---- Files ----

TEST(TagFile, LoadReadsTheWholeFileIntoTheBuffer) {
  ScratchDir dir;
  const Tag tag = full_tag();
  const auto bytes = tag.to_flatbuffer();
  // make_tdt_path creates the collection folder that write_bytes then writes into.
  const auto path = make_tdt_path(dir.str(), tag.collect_id, tag);
  tt::write_bytes(path, bytes);

  CapturingLogger log;
  // Filled beforehand, so the equality below shows the buffer is replaced, not appended to.
  std::vector<uint8_t> buffer = {1, 2, 3};
  const auto back = load_tag_file(path, false, &buffer, log.get());
  ASSERT_TRUE(back) << log.text();
  EXPECT_EQ(buffer, bytes);
  EXPECT_EQ(back->uuid, tag.uuid);
  EXPECT_TRUE(back->power_image.empty());
  // Same file and same logger with decoding on: a full decode must also log nothing.
  ASSERT_TRUE(load_tag_file(path, true, nullptr, log.get()));
  EXPECT_EQ(log.text(), "");

  const auto missing = dir.file("missing.tdt");
  EXPECT_EQ(load_tag_file(missing, true, nullptr, log.get()), nullptr);
  // The open failure is nested inside the load warning, with the system's error text last.
  EXPECT_EQ(log.text(), "warning Failed to read tag file " + missing + ": Failed to open " +
                            missing + ": No such file or directory\n");
}

// Far beyond any tag: refused from its size, before anything is read or allocated.
TEST(TagFile, LoadRefusesFilesOfTwoGigabytesUnread) {
  ScratchDir dir;
  const auto path = dir.file("huge.tdt");
  { std::ofstream(path, std::ios::binary); }
  // 1 << 31 is 2147483648 bytes, well over the 67108864-byte (64 MiB) limit in the expected
  // warning.
  ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 31), 0);  // sparse: takes no disk space
  CapturingLogger log;
  std::vector<uint8_t> buffer;
  EXPECT_EQ(load_tag_file(path, true, &buffer, log.get()), nullptr);
  // Capacity 0 shows the size check came before any reservation for the file's contents.
  EXPECT_EQ(buffer.capacity(), 0u);
  EXPECT_EQ(log.text(), "warning Failed to read tag file " + path + ": " + path +
                            " holds 2147483648 bytes, more than the 67108864 it may hold\n");
}

// tdt_path only joins folder, collection and uuid plus ".tdt". make_tdt_path also creates the
// collection folder and returns the same string.
TEST(TagFile, PathsJoinFolderCollectionAndUuid) {
  ScratchDir dir;
  const Tag tag("u1", "b", "abc", tolvane_plugins::PortalBounds(), 0, 0, "", "", 0);
  const auto root = dir.path() / "root";
  const std::string want = (root / "abc" / "u1.tdt").string();
  EXPECT_EQ(tdt_path(root.string(), "abc", tag), want);
  // A relative root joins with forward slashes, giving the key form.
  EXPECT_EQ(tdt_path("tags", "abc", tag), "tags/abc/u1.tdt");  // the tag's cloud key
  EXPECT_FALSE(fs::exists(root));                              // tdt_path makes nothing

  EXPECT_EQ(make_tdt_path(root.string(), "abc", tag), want);
  EXPECT_TRUE(fs::is_directory(root / "abc"));
  // Calling it again with the folder already there is not an error.
  EXPECT_EQ(make_tdt_path(root.string(), "abc", tag), want);  // folder already there

  // A plain file named "file" stands where the collection folder would go, so creating the
  // directory must throw.
  tt::write_bytes((root / "file").string(), {});
  try {
    make_tdt_path(root.string(), "file", tag);
    ADD_FAILURE() << "no error";
  } catch (const fs::filesystem_error& e) {
    // The error comes from std::filesystem::create_directories, whose name appears in the message.
    EXPECT_NE(std::string(e.what()).find("create_directories"), std::string::npos) << e.what();
  }
}

TEST(TagFile, CurrentTimeIsTheSystemClockInTruncatedMilliseconds) {
  using namespace std::chrono;
  // Repeated to land at different points within a millisecond.
  for (int i = 0; i < 100; ++i) {
    const auto before = system_clock::now().time_since_epoch();
    const int64_t t = current_time_ms();
    const auto after = system_clock::now().time_since_epoch();
    // t must lie between the two clock readings, both truncated to whole milliseconds.
    EXPECT_GE(t, duration_cast<milliseconds>(before).count());
    EXPECT_LE(t, duration_cast<milliseconds>(after).count());
    // Rounding would give the next millisecond in the second half of one.
    EXPECT_LE(milliseconds(t), after);
  }
}

// The file format is the schema's: flatc decodes a written tag with it alone.
TEST(TagFile, FlatcDecodesAWrittenTagWithTheSchema) {
  // Depends on the flatc tool being on the path, so the test is skipped without it.
  if (!tt::have_tool("flatc")) GTEST_SKIP() << "flatc not installed";
  ScratchDir dir;
  Tag tag(std::string("tag-1"), std::string("Tolvane Public"), std::string("abc123"),
          tolvane_plugins::PortalBounds(1700000000.25, 1700000010.5, 1420000000.0, 1420100000.0,
                                        -120.0, -60.0),
          3, 1, std::string("ana"), std::string("narrow band"), 1700000000123);
  tag.view_bounds = tolvane_plugins::PortalBounds(1699999990.0, 1700000020.0, 1419000000.0,
                                                  1421000000.0, -140.0, -30.0);
  tag.time_direction = 5;
  // Four values spanning -120..-60, so the power fields are non-default.
  tag.power_image = (cv::Mat_<float>(2, 2) << -120.0f, -100.0f, -80.0f, -60.0f);
  tag.up_votes = 5;
  tag.down_votes = 7;
  TagComment later;
  later.uuid = "c1";
  later.tag_uuid = "tag-1";
  later.username = "bob";
  later.comment = "second";
  later.created_at_ms = 20;
  later.up_votes = 1;
  // Left with zeros and empty strings, so its defaulted fields are omitted in the JSON.
  TagComment first;  // everything zero or empty
  first.uuid = "c0";
  first.created_at_ms = 10;
  // Given out of created_at_ms order.
  tag.comments = {later, first};
  const auto path = dir.file("t.tdt");
  tt::write_bytes(path, tag.to_flatbuffer());

  int status = 0;
  // --size-prefixed matches the 4-byte prefix and --raw-binary accepts a buffer with no file
  // identifier. Output goes to t.json in the scratch folder, and stderr is merged so a failure
  // shows flatc's message.
  const auto out = tt::run_command("flatc --json --strict-json --size-prefixed --raw-binary -o '" +
                                       dir.str() + "' '" + std::string(TOLVANE_SOURCE_DIR) +
                                       "/schemas/tag.fbs' -- '" + path + "' 2>&1",
                                   &status);
  ASSERT_EQ(status, 0) << out;
  const auto text = tt::read_bytes(dir.file("t.json"));
  auto json = nlohmann::json::parse(std::string(text.begin(), text.end()));
  // PNG bytes depend on the encoder's version: check the signature, not the bytes.
  ASSERT_TRUE(json.contains("power_png"));
  // The fixed 8-byte signature every PNG file starts with.
  const std::vector<int> signature = {137, 80, 78, 71, 13, 10, 26, 10};
  EXPECT_EQ(std::vector<int>(json["power_png"].begin(), json["power_png"].begin() + 8), signature);
  // Removed so the golden comparison covers only fields independent of the PNG encoder.
  json.erase("power_png");

  const auto golden_bytes =
      tt::read_bytes(std::string(TOLVANE_SOURCE_DIR) + "/tests/client/backends/data/tag.json");
  const auto golden = nlohmann::json::parse(std::string(golden_bytes.begin(), golden_bytes.end()));
  // The whole remaining object must equal the golden file, and the pretty dump shows it on
  // failure.
  EXPECT_EQ(json, golden) << json.dump(2);
}

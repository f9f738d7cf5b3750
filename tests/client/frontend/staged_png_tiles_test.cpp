// The viewer decodes power tiles through the project's PNG reader (libdeflate and its own
// unfiltering) instead of OpenCV's decoder: every image of the run's real collection, and damaged
// copies of one, must come out as OpenCV's IMREAD_GRAYSCALE gives them, an unreadable image as
// nothing in both.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "client/frontend/png_bytes.hpp"
#include "client/frontend/staged_views.hpp"
#include "support/local_backend.hpp"
#include "support/staged_collection.hpp"
#include "tolvane/common/collection/png_reader.hpp"
#include "tolvane/common/collection/tile_chunks.hpp"

namespace tolvane {
namespace {

using testing::crc32_of;
using testing::get_u32;
using testing::put_u32;

cv::Mat opencv_grey(const std::vector<uint8_t>& png) {
  cv::Mat out;
  try {
    out = cv::imdecode(
        cv::Mat(1, static_cast<int>(png.size()), CV_8U, const_cast<uint8_t*>(png.data())),
        cv::IMREAD_GRAYSCALE);
  } catch (const cv::Exception&) {
    out.release();
  }
  return out;
}

// Both decoders agree on `png`: the same size, type and bytes, or both empty. `out` is decoded
// into as it comes (the previous image's memory), as the assembler does.
void expect_same_as_opencv(const std::vector<uint8_t>& png, cv::Mat& out) {
  decode_grey_png(png.data(), png.size(), out);
  const cv::Mat want = opencv_grey(png);
  ASSERT_EQ(out.empty(), want.empty());
  if (want.empty()) return;
  ASSERT_EQ(out.size(), want.size());
  ASSERT_EQ(out.type(), want.type());
  EXPECT_EQ(cv::norm(out, want, cv::NORM_INF), 0.0);
}

// The offset of the first chunk of `type` (its length field), or 0.
size_t find_chunk(const std::vector<uint8_t>& png, const char* type) {
  for (size_t at = 8; at + 12 <= png.size(); at += 12 + get_u32(png.data() + at)) {
    if (std::memcmp(png.data() + at + 4, type, 4) == 0) return at;
  }
  return 0;
}

void fix_crc(std::vector<uint8_t>& png, size_t chunk) {
  const uint32_t length = get_u32(png.data() + chunk);
  put_u32(png.data() + chunk + 8 + length, crc32_of(png.data() + chunk + 4, length + 4));
}

TEST(StagedPngTiles, EveryStoredImageAndDamagedCopiesDecodeAsOpenCvDoes) {
  const auto staged = testing::staged_collection();
  testing::RealLocalBackend local(staged.public_dir.parent_path(), false);
  ASSERT_EQ(local.query(), BackendStatus::FINISHED);
  local.load(staged.id);
  const auto index = local->get_tdm(staged.id);
  ASSERT_TRUE(index);
  std::vector<uint8_t> bytes, sample;
  cv::Mat out;
  int images = 0;
  for (const auto& entry : *index) {
    local->get_tds(staged.id, entry, bytes);
    ASSERT_FALSE(bytes.empty()) << entry->key_string();
    const auto chunk = verify_tds_chunk(bytes.data(), bytes.size());
    ASSERT_TRUE(chunk.ok()) << entry->key_string();
    for (const auto* image : {chunk.value()->peakImage(), chunk.value()->maskImage()}) {
      ASSERT_NE(image, nullptr);
      const std::vector<uint8_t> png(image->begin(), image->end());
      SCOPED_TRACE(entry->key_string());
      expect_same_as_opencv(png, out);
      ++images;
      // The largest peak image has the most varied rows: the damaged copies start from it.
      if (image == chunk.value()->peakImage() && png.size() > sample.size()) sample = png;
    }
  }
  EXPECT_GT(images, 10);

  // Damaged copies, each as a hostile collection could store it: the fast path must refuse
  // whatever OpenCV refuses, and give its pixels for what it reads.
  const size_t ihdr = find_chunk(sample, "IHDR");
  const size_t idat = find_chunk(sample, "IDAT");
  ASSERT_GT(idat, 0u);
  const uint32_t idat_length = get_u32(sample.data() + idat);
  struct Case {
    const char* name;
    std::vector<uint8_t> png;
  };
  std::vector<Case> cases;
  auto with = [&](const char* name, auto change) {
    std::vector<uint8_t> png = sample;
    change(png);
    cases.push_back({name, std::move(png)});
  };
  with("truncated in IDAT", [&](auto& p) { p.resize(idat + 8 + idat_length / 2); });
  with("no IEND", [&](auto& p) { p.resize(p.size() - 12); });
  with("IDAT CRC wrong", [&](auto& p) { p[idat + 8 + idat_length] ^= 0x55; });
  with("zlib checksum wrong", [&](auto& p) {
    p[idat + 8 + idat_length - 1] ^= 0x01;
    fix_crc(p, idat);
  });
  with("deflate data damaged", [&](auto& p) {
    p[idat + 8 + idat_length / 2] ^= 0xff;
    fix_crc(p, idat);
  });
  with("header declares interlace", [&](auto& p) {
    p[ihdr + 8 + 12] = 1;
    fix_crc(p, ihdr);
  });
  with("header declares more rows", [&](auto& p) {
    put_u32(p.data() + ihdr + 12, get_u32(p.data() + ihdr + 12) + 1);
    fix_crc(p, ihdr);
  });
  with("header declares fewer rows", [&](auto& p) {
    put_u32(p.data() + ihdr + 12, get_u32(p.data() + ihdr + 12) - 1);
    fix_crc(p, ihdr);
  });
  with("unknown critical chunk", [&](auto& p) {
    const uint8_t chunk[12] = {0, 0, 0, 0, 'Q', 'Q', 'Q', 'Q', 0, 0, 0, 0};
    p.insert(p.begin() + static_cast<std::ptrdiff_t>(idat), chunk, chunk + 12);
    fix_crc(p, idat);
  });
  with("ancillary chunk", [&](auto& p) {
    const uint8_t chunk[15] = {0, 0, 0, 3, 't', 'E', 'X', 't', 'a', 0, 'b', 0, 0, 0, 0};
    p.insert(p.begin() + static_cast<std::ptrdiff_t>(idat), chunk, chunk + 15);
    fix_crc(p, idat);
  });
  with("empty", [&](auto& p) { p.clear(); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same_as_opencv(c.png, out);
  }
}

}  // namespace
}  // namespace tolvane

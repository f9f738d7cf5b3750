#include "tolvane/common/collection/png_reader.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <libdeflate.h>
#include <opencv2/imgcodecs.hpp>

namespace tolvane {

namespace {

uint32_t get_u32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Rows `raw` (filter byte + `width` bytes each) unfiltered into `image`. False for an unknown
// filter.
bool unfilter(const uint8_t* raw, int width, int height, cv::Mat& image) {
  const size_t w = static_cast<size_t>(width);
  const uint8_t* prior = nullptr;
  for (int r = 0; r < height; ++r) {
    const uint8_t* in = raw + static_cast<size_t>(r) * (w + 1);
    const uint8_t filter = in[0];
    const uint8_t* f = in + 1;
    uint8_t* row = image.ptr<uint8_t>(r);
    switch (filter) {
      case 0:
        std::memcpy(row, f, w);
        break;
      case 1:
        row[0] = f[0];
        for (size_t i = 1; i < w; ++i) row[i] = static_cast<uint8_t>(f[i] + row[i - 1]);
        break;
      case 2:
        if (prior == nullptr) {
          std::memcpy(row, f, w);
        } else {
          for (size_t i = 0; i < w; ++i) row[i] = static_cast<uint8_t>(f[i] + prior[i]);
        }
        break;
      case 3:
        for (size_t i = 0; i < w; ++i) {
          const int left = i > 0 ? row[i - 1] : 0;
          const int up = prior ? prior[i] : 0;
          row[i] = static_cast<uint8_t>(f[i] + ((left + up) >> 1));
        }
        break;
      case 4:
        for (size_t i = 0; i < w; ++i) {
          const int left = i > 0 ? row[i - 1] : 0;
          const int up = prior ? prior[i] : 0;
          const int upper_left = i > 0 && prior ? prior[i - 1] : 0;
          row[i] = static_cast<uint8_t>(f[i] + paeth(left, up, upper_left));
        }
        break;
      default:
        return false;
    }
    prior = row;
  }
  return true;
}

// The fast path into `image` (reused when it fits); false, with `image` untouched or partly
// written, when the image is not one it takes (or not valid).
bool decode_grey8(const uint8_t* data, size_t size, cv::Mat& image) {
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (size < 8 + 25 || std::memcmp(data, kSignature, 8) != 0) return false;
  thread_local std::vector<uint8_t> stream, raw;
  stream.clear();
  int width = 0, height = 0;
  bool header = false, end = false;
  size_t at = 8;
  while (at + 12 <= size) {
    const uint32_t length = get_u32(data + at);
    if (length > size - at - 12) return false;
    const uint8_t* type = data + at + 4;
    const uint8_t* body = data + at + 8;
    if (libdeflate_crc32(0, type, length + 4) != get_u32(body + length)) return false;
    if (std::memcmp(type, "IHDR", 4) == 0) {
      // 8-bit grey, deflate, adaptive filtering, no interlace; anything else goes to OpenCV.
      if (header || length != 13 || body[8] != 8 || body[9] != 0 || body[10] != 0 ||
          body[11] != 0 || body[12] != 0) {
        return false;
      }
      const uint32_t w = get_u32(body), h = get_u32(body + 4);
      // Tiles are far smaller; a larger size (a damaged header, say) is left to OpenCV and its
      // own limits rather than sizing buffers here.
      if (w == 0 || h == 0 || w > (1u << 14) || h > (1u << 14)) return false;
      width = static_cast<int>(w);
      height = static_cast<int>(h);
      header = true;
    } else if (!header) {
      return false;
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      stream.insert(stream.end(), body, body + length);
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      end = true;
      break;
    } else if ((type[0] & 0x20) == 0) {
      return false;  // a critical chunk this path does not know (PLTE cannot come with grey)
    }
    at += 12 + length;
  }
  if (!header || !end || stream.empty()) return false;
  const size_t expected = static_cast<size_t>(width + 1) * static_cast<size_t>(height);
  raw.resize(expected);
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor(
      libdeflate_alloc_decompressor());
  if (!decompressor) return false;
  size_t produced = 0;
  if (libdeflate_zlib_decompress(decompressor.get(), stream.data(), stream.size(), raw.data(),
                                 expected, &produced) != LIBDEFLATE_SUCCESS ||
      produced != expected) {
    return false;
  }
  image.create(height, width, CV_8UC1);
  return unfilter(raw.data(), width, height, image);
}

}  // namespace

int PngHeader::channels() const {
  switch (colour_type) {
    case 0:
      return 1;
    case 4:
      return 2;
    case 2:
    case 3:
      return 3;
    case 6:
      return 4;
    default:
      return 0;
  }
}

std::optional<PngHeader> read_png_header(const uint8_t* data, size_t size) {
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Signature, then the IHDR chunk: length 13, type, width, height, depth, type, compression,
  // filter, interlace.
  if (data == nullptr || size < 8 + 8 + 13 || std::memcmp(data, kSignature, 8) != 0 ||
      get_u32(data + 8) != 13 || std::memcmp(data + 12, "IHDR", 4) != 0) {
    return std::nullopt;
  }
  const uint8_t* body = data + 16;
  PngHeader header;
  header.width = get_u32(body);
  header.height = get_u32(body + 4);
  header.bit_depth = body[8];
  header.colour_type = body[9];
  header.interlace = body[12];
  return header;
}

std::string png_tile_problem(const uint8_t* data, size_t size, uint32_t width, uint32_t height,
                             int channels, const char* what) {
  const PngHeader header = read_png_header(data, size).value_or(PngHeader{});
  if (header.height != height) {
    return fmt::format("Decoded {} has wrong height: {} != {}", what, header.height, height);
  }
  if (header.width != width) {
    return fmt::format("Decoded {} has wrong width: {} != {}", what, header.width, width);
  }
  // Grey or RGB + alpha without a palette: what the stages write, and what decodes to `channels`.
  const uint8_t wanted_type = channels == 1 ? 0 : 6;
  if (header.bit_depth != 8 || header.colour_type != wanted_type ||
      (channels != 1 && channels != 4)) {
    return fmt::format("Decoded {} has {} channels of {} bits, not {} 8-bit channels", what,
                       header.channels(), header.bit_depth, channels);
  }
  return {};
}

void decode_png(const uint8_t* data, size_t size, cv::Mat& out) {
  if (data == nullptr || size == 0) {
    out.release();
    return;
  }
  if (decode_grey8(data, size, out)) return;
  const cv::Mat bytes(1, static_cast<int>(size), CV_8U, const_cast<uint8_t*>(data));
  out = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
}

cv::Mat decode_png(const uint8_t* data, size_t size) {
  cv::Mat out;
  decode_png(data, size, out);
  return out;
}

void decode_grey_png(const uint8_t* data, size_t size, cv::Mat& out) {
  if (data == nullptr || size == 0) {
    out.release();
    return;
  }
  if (decode_grey8(data, size, out)) return;
  const cv::Mat bytes(1, static_cast<int>(size), CV_8U, const_cast<uint8_t*>(data));
  // Into a new image: a decoding that fails may leave a destination it was given as it was.
  try {
    out = cv::imdecode(bytes, cv::IMREAD_GRAYSCALE);
  } catch (const cv::Exception&) {
    out.release();
  }
}

}  // namespace tolvane

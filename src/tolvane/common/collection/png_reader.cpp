#include "tolvane/common/collection/png_reader.hpp"

#include <algorithm>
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

// Unfilters rows [first, last) of `raw` (a filter byte and the row's bytes each, `stride` apart),
// their first `n` bytes, into `dst` (rows `dst_step` apart; may be the raw rows themselves, one
// byte in, as every byte depends only on bytes before it). Row `first` is taken not to depend on
// the row before it (its filter None or Sub, or row 0). Each filter reads only bytes at or left
// of the one it makes, so the first `n` bytes need nothing further right. False for an unknown
// filter.
template <size_t kBpp>
bool unfilter(const uint8_t* raw, size_t stride, int first, int last, size_t n, uint8_t* dst,
              size_t dst_step) {
  const uint8_t* prior = nullptr;
  for (int r = first; r < last; ++r) {
    const uint8_t* in = raw + static_cast<size_t>(r) * stride;
    const uint8_t filter = in[0];
    const uint8_t* f = in + 1;
    uint8_t* row = dst + static_cast<size_t>(r) * dst_step;
    switch (filter) {
      case 0:
        if (row != f) std::memcpy(row, f, n);
        break;
      case 1:
        for (size_t i = 0; i < std::min(kBpp, n); ++i) row[i] = f[i];
        for (size_t i = kBpp; i < n; ++i) row[i] = static_cast<uint8_t>(f[i] + row[i - kBpp]);
        break;
      case 2:
        if (prior == nullptr) {
          if (row != f) std::memcpy(row, f, n);
        } else {
          for (size_t i = 0; i < n; ++i) row[i] = static_cast<uint8_t>(f[i] + prior[i]);
        }
        break;
      case 3:
        for (size_t i = 0; i < n; ++i) {
          const int left = i >= kBpp ? row[i - kBpp] : 0;
          const int up = prior ? prior[i] : 0;
          row[i] = static_cast<uint8_t>(f[i] + ((left + up) >> 1));
        }
        break;
      case 4:
        for (size_t i = 0; i < n; ++i) {
          const int left = i >= kBpp ? row[i - kBpp] : 0;
          const int up = prior ? prior[i] : 0;
          const int upper_left = i >= kBpp && prior ? prior[i - kBpp] : 0;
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

// The IDAT stream of a PNG this reader decodes itself, inflated into the calling thread's `raw`
// (height rows of a filter byte and width x bpp bytes): chunk CRCs checked, the header 8-bit of
// `colour_type`, deflate, adaptive filtering, no interlace, each side at most 2^14. False for
// anything else, which is left to OpenCV.
bool inflate_idat(const uint8_t* data, size_t size, uint8_t colour_type, size_t bpp, int& width,
                  int& height, std::vector<uint8_t>*& raw_out) {
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (size < 8 + 25 || std::memcmp(data, kSignature, 8) != 0) return false;
  thread_local std::vector<uint8_t> stream, raw;
  stream.clear();
  bool header = false, end = false;
  size_t at = 8;
  while (at + 12 <= size) {
    const uint32_t length = get_u32(data + at);
    if (length > size - at - 12) return false;
    const uint8_t* type = data + at + 4;
    const uint8_t* body = data + at + 8;
    if (libdeflate_crc32(0, type, length + 4) != get_u32(body + length)) return false;
    if (std::memcmp(type, "IHDR", 4) == 0) {
      if (header || length != 13 || body[8] != 8 || body[9] != colour_type || body[10] != 0 ||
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
      return false;  // a critical chunk this path does not know (a palette, say)
    } else if (colour_type == 2 && std::memcmp(type, "tRNS", 4) == 0) {
      return false;  // OpenCV gives such an image an alpha channel
    }
    at += 12 + length;
  }
  if (!header || !end || stream.empty()) return false;
  const size_t expected = (static_cast<size_t>(width) * bpp + 1) * static_cast<size_t>(height);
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
  raw_out = &raw;
  return true;
}

// The fast path into `image` (reused when it fits); false, with `image` untouched or partly
// written, when the image is not one it takes (or not valid).
bool decode_grey8(const uint8_t* data, size_t size, cv::Mat& image) {
  int width = 0, height = 0;
  std::vector<uint8_t>* raw = nullptr;
  if (!inflate_idat(data, size, 0, 1, width, height, raw)) return false;
  image.create(height, width, CV_8UC1);
  return unfilter<1>(raw->data(), static_cast<size_t>(width) + 1, 0, height,
                     static_cast<size_t>(width), image.data, image.step);
}

// The PNG colour type of an 8-bit image of `channels` channels that the band's fast path reads.
int colour_type_of(int channels) {
  switch (channels) {
    case 1:
      return 0;
    case 3:
      return 2;
    case 4:
      return 6;
    default:
      return -1;
  }
}

// The fast path of decode_png_band; false when it does not take the image.
bool decode_band_fast(const uint8_t* data, size_t size, const PngShape& shape, const PngBand& band,
                      cv::Mat& out) {
  const int colour_type = colour_type_of(shape.channels);
  if (colour_type < 0) return false;
  const auto bpp = static_cast<size_t>(shape.channels);
  int width = 0, height = 0;
  std::vector<uint8_t>* raw = nullptr;
  if (!inflate_idat(data, size, static_cast<uint8_t>(colour_type), bpp, width, height, raw) ||
      width != shape.width || height != shape.height) {
    return false;
  }
  const size_t stride = static_cast<size_t>(width) * bpp + 1;
  uint8_t* rows = raw->data();
  // An unknown filter anywhere makes the image invalid, as for a whole decode.
  for (int r = 0; r < height; ++r) {
    if (rows[static_cast<size_t>(r) * stride] > 4) return false;
  }
  // Up, Average and Paeth rows need the row above: start at the nearest row that does not.
  int first = band.row_begin;
  while (first > 0 && rows[static_cast<size_t>(first) * stride] > 1) --first;
  const size_t n = static_cast<size_t>(band.col_end) * bpp;
  bool ok = false;
  switch (bpp) {
    case 1:
      ok = unfilter<1>(rows, stride, first, band.row_end, n, rows + 1, stride);
      break;
    case 3:
      ok = unfilter<3>(rows, stride, first, band.row_end, n, rows + 1, stride);
      break;
    default:
      ok = unfilter<4>(rows, stride, first, band.row_end, n, rows + 1, stride);
      break;
  }
  if (!ok) return false;
  const int band_rows = band.row_end - band.row_begin;
  const int band_cols = band.col_end - band.col_begin;
  out.create(band_rows, band_cols, CV_MAKETYPE(CV_8U, shape.channels));
  for (int r = 0; r < band_rows; ++r) {
    const uint8_t* in = rows + static_cast<size_t>(band.row_begin + r) * stride + 1 +
                        static_cast<size_t>(band.col_begin) * bpp;
    uint8_t* o = out.ptr<uint8_t>(r);
    if (bpp == 1) {
      std::memcpy(o, in, static_cast<size_t>(band_cols));
      continue;
    }
    // The file holds R, G, B (, A); OpenCV gives B, G, R (, A).
    for (int c = 0; c < band_cols; ++c, in += bpp, o += bpp) {
      o[0] = in[2];
      o[1] = in[1];
      o[2] = in[0];
      if (bpp == 4) o[3] = in[3];
    }
  }
  return true;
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

bool decode_png_band(const uint8_t* data, size_t size, const PngShape& shape, const PngBand& band,
                     cv::Mat& out) {
  const auto header = read_png_header(data, size);
  if (!header || header->bit_depth != 8 || header->channels() != shape.channels ||
      shape.width <= 0 || shape.height <= 0 ||
      header->width != static_cast<uint32_t>(shape.width) ||
      header->height != static_cast<uint32_t>(shape.height)) {
    return false;
  }
  if (band.row_begin < 0 || band.col_begin < 0 || band.row_begin >= band.row_end ||
      band.col_begin >= band.col_end || band.row_end > shape.height || band.col_end > shape.width) {
    return false;
  }
  if (header->interlace == 0 && decode_band_fast(data, size, shape, band, out)) return true;
  // Anything else whole, through OpenCV where the fast path does not take it.
  thread_local cv::Mat whole;
  try {
    decode_png(data, size, whole);
  } catch (const cv::Exception&) {
    return false;  // OpenCV refuses some hostile PNGs by throwing
  }
  if (whole.type() != CV_MAKETYPE(CV_8U, shape.channels) || whole.cols != shape.width ||
      whole.rows != shape.height) {
    return false;
  }
  whole(cv::Range(band.row_begin, band.row_end), cv::Range(band.col_begin, band.col_end))
      .copyTo(out);
  return true;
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

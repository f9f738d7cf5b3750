#include "tolvane/server/level_0/png_writer.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <libdeflate.h>
#include <opencv2/imgcodecs.hpp>

#include "tolvane/server/levels/grey_png_encoder.hpp"

namespace tolvane {

namespace {

void put_u32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  out[at] = static_cast<uint8_t>(v >> 24);
  out[at + 1] = static_cast<uint8_t>(v >> 16);
  out[at + 2] = static_cast<uint8_t>(v >> 8);
  out[at + 3] = static_cast<uint8_t>(v);
}

// Appends a chunk whose `length` data bytes are already in `out` after room for the length and
// type: fills those in and appends the CRC of type and data.
void close_chunk(std::vector<uint8_t>& out, size_t start, const char type[4], size_t length) {
  put_u32(out, start, static_cast<uint32_t>(length));
  std::memcpy(out.data() + start + 4, type, 4);
  const uint32_t crc = libdeflate_crc32(0, out.data() + start + 4, length + 4);
  const size_t end = out.size();
  out.resize(end + 4);
  put_u32(out, end, crc);
}

uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

// One filtered row: the filter byte, then the row's bytes filtered against the previous row
// (`prior`, zeros above the first) with `bpp` bytes per pixel.
void filter_row(const uint8_t* row, const uint8_t* prior, size_t bytes, size_t bpp,
                PngFilter filter, uint8_t* out) {
  out[0] = static_cast<uint8_t>(filter);
  uint8_t* f = out + 1;
  switch (filter) {
    case PngFilter::NONE:
      std::memcpy(f, row, bytes);
      break;
    case PngFilter::SUB:
      for (size_t i = 0; i < bytes; ++i) f[i] = row[i] - (i >= bpp ? row[i - bpp] : 0);
      break;
    case PngFilter::UP:
      for (size_t i = 0; i < bytes; ++i) f[i] = row[i] - prior[i];
      break;
    case PngFilter::AVERAGE:
      for (size_t i = 0; i < bytes; ++i) {
        const int left = i >= bpp ? row[i - bpp] : 0;
        f[i] = static_cast<uint8_t>(row[i] - ((left + prior[i]) >> 1));
      }
      break;
    case PngFilter::PAETH:
      for (size_t i = 0; i < bytes; ++i) {
        const int left = i >= bpp ? row[i - bpp] : 0;
        const int upper_left = i >= bpp ? prior[i - bpp] : 0;
        f[i] = static_cast<uint8_t>(row[i] - paeth(left, prior[i], upper_left));
      }
      break;
  }
}

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// Both encoders take what the stages store: non-empty 8-bit grey or BGRA images.
void check_tile_image(const cv::Mat& image, const char* encoder) {
  if (image.empty() || image.depth() != CV_8U || (image.channels() != 1 && image.channels() != 4)) {
    throw std::invalid_argument(std::string(encoder) +
                                " takes a non-empty 8-bit image of 1 or 4 channels");
  }
}

}  // namespace

void encode_png(const cv::Mat& image, std::vector<uint8_t>& out, int level, PngFilter filter) {
  check_tile_image(image, "encode_png");
  const size_t width = static_cast<size_t>(image.cols);
  const size_t height = static_cast<size_t>(image.rows);
  const size_t bpp = static_cast<size_t>(image.channels());
  const size_t row_bytes = width * bpp;

  // The filtered rows, as the zlib stream's input, and the stream: buffers of this thread kept
  // from image to image, so that no page is faulted in and zeroed per image.
  thread_local std::vector<uint8_t> raw, rgba, prior, stream;
  raw.resize((row_bytes + 1) * height);
  if (bpp == 4) rgba.resize(row_bytes);
  const bool needs_prior =
      filter == PngFilter::UP || filter == PngFilter::AVERAGE || filter == PngFilter::PAETH;
  if (needs_prior) prior.assign(row_bytes, 0);
  for (size_t r = 0; r < height; ++r) {
    const uint8_t* row = image.ptr<uint8_t>(static_cast<int>(r));
    if (bpp == 4) {
      // BGRA to RGBA, as OpenCV stores a four-channel image.
      for (size_t x = 0; x < width; ++x) {
        rgba[4 * x] = row[4 * x + 2];
        rgba[4 * x + 1] = row[4 * x + 1];
        rgba[4 * x + 2] = row[4 * x];
        rgba[4 * x + 3] = row[4 * x + 3];
      }
      row = rgba.data();
    }
    filter_row(row, needs_prior ? prior.data() : nullptr, row_bytes, bpp, filter,
               raw.data() + r * (row_bytes + 1));
    if (needs_prior) std::memcpy(prior.data(), row, row_bytes);
  }

  // One compressor per thread, kept while the level stays the same: its tables are large.
  thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> compressor;
  thread_local int compressor_level = -1;
  if (!compressor || compressor_level != level) {
    compressor.reset(libdeflate_alloc_compressor(level));
    compressor_level = level;
  }
  if (!compressor) throw std::runtime_error("encode_png: no compressor for this level");
  const size_t bound = libdeflate_zlib_compress_bound(compressor.get(), raw.size());
  if (stream.size() < bound) stream.resize(bound);
  const size_t n =
      libdeflate_zlib_compress(compressor.get(), raw.data(), raw.size(), stream.data(), bound);
  if (n == 0) throw std::runtime_error("encode_png: compression failed");

  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  out.clear();
  out.reserve(8 + 25 + 12 + n + 12);
  out.insert(out.end(), kSignature, kSignature + 8);

  size_t start = out.size();
  out.resize(start + 8 + 13);
  uint8_t* ihdr = out.data() + start + 8;
  put_u32(out, start + 8, static_cast<uint32_t>(width));
  put_u32(out, start + 12, static_cast<uint32_t>(height));
  ihdr[8] = 8;                         // bit depth
  ihdr[9] = bpp == 4 ? 6 : 0;          // colour type: RGBA or grey
  ihdr[10] = ihdr[11] = ihdr[12] = 0;  // deflate, adaptive filtering, no interlace
  close_chunk(out, start, "IHDR", 13);

  start = out.size();
  out.resize(start + 8);
  out.insert(out.end(), stream.data(), stream.data() + n);
  close_chunk(out, start, "IDAT", n);

  start = out.size();
  out.resize(start + 8);
  close_chunk(out, start, "IEND", 0);
}

void encode_tile_png(const cv::Mat& image, std::vector<uint8_t>& out) {
  check_tile_image(image, "encode_tile_png");
  // Grey tiles through the encoder that keeps libpng's and zlib's memory on this thread: the same
  // bytes, without a quarter of a megabyte asked for, faulted in and freed per tile.
  if (image.type() == CV_8UC1) {
    encode_grey_tile_png(image, out);
    return;
  }
  if (!cv::imencode(".png", image, out)) {
    throw std::runtime_error("encode_tile_png: the image could not be encoded");
  }
}

}  // namespace tolvane

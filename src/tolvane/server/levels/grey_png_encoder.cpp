#include "tolvane/server/levels/grey_png_encoder.hpp"

#include <png.h>
#include <zlib.h>

#include <cstdlib>
#include <stdexcept>

namespace tolvane {

namespace {

// The memory libpng and zlib ask for, in blocks this thread keeps: an image of one size asks for
// the same blocks as the one before it, so after the first image nothing is faulted in.
class KeptBlocks {
 public:
  KeptBlocks() = default;
  KeptBlocks(const KeptBlocks&) = delete;
  KeptBlocks& operator=(const KeptBlocks&) = delete;
  ~KeptBlocks() {
    for (const Block& b : blocks_) std::free(b.data);
  }

  // The smallest free block that holds `size` bytes, or a new one; null when none can be had.
  void* take(size_t size) {
    Block* best = nullptr;
    for (Block& b : blocks_) {
      if (!b.used && b.size >= size && (best == nullptr || b.size < best->size)) best = &b;
    }
    if (best == nullptr) {
      void* p = std::malloc(size);
      if (p == nullptr) return nullptr;
      blocks_.push_back({p, size, false});
      best = &blocks_.back();
    }
    best->used = true;
    return best->data;
  }

  void give(void* p) {
    for (Block& b : blocks_) {
      if (b.data == p) {
        b.used = false;
        return;
      }
    }
  }

 private:
  struct Block {
    void* data;
    size_t size;
    bool used;
  };
  std::vector<Block> blocks_;
};

thread_local KeptBlocks kept_blocks;

png_voidp take_block(png_structp, png_alloc_size_t size) { return kept_blocks.take(size); }
void give_block(png_structp, png_voidp p) { kept_blocks.give(p); }

struct Output {
  std::vector<uint8_t>* bytes;
};

void append_bytes(png_structp png, png_bytep data, size_t size) {
  auto* out = static_cast<Output*>(png_get_io_ptr(png));
  bool failed = false;
  try {
    out->bytes->insert(out->bytes->end(), data, data + size);
  } catch (...) {
    failed = true;
  }
  if (failed) png_error(png, "no memory for the encoded PNG");
}

void flush_nothing(png_structp) {}

// libpng's calls as OpenCV's encoder makes them for an 8-bit grey image at its defaults. libpng
// reports a failure by a long jump back to the setjmp here, so nothing in this frame has a
// destructor.
bool write_grey(png_structp png, png_infop info, const cv::Mat& image, Output* out) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_set_write_fn(png, out, append_bytes, flush_nothing);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_compression_strategy(png, Z_RLE);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.cols),
               static_cast<png_uint_32>(image.rows), 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int r = 0; r < image.rows; ++r) png_write_row(png, image.ptr<uint8_t>(r));
  png_write_end(png, info);
  return true;
}

}  // namespace

void encode_grey_tile_png(const cv::Mat& image, std::vector<uint8_t>& out) {
  if (image.empty() || image.type() != CV_8UC1) {
    throw std::invalid_argument("encode_grey_tile_png takes a non-empty 8-bit grey image");
  }
  out.clear();
  png_structp png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr,
                                              nullptr, take_block, give_block);
  if (png == nullptr) throw std::runtime_error("encode_grey_tile_png: libpng could not start");
  png_infop info = png_create_info_struct(png);
  Output sink{&out};
  const bool written = info != nullptr && write_grey(png, info, image, &sink);
  png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
  if (!written) throw std::runtime_error("encode_grey_tile_png: libpng could not encode the image");
}

}  // namespace tolvane

// PNG encoders side by side on real tiles: a synthetic recording (the whole-collection
// benchmark's kind: 8-bit noise with two tones, 20 kHz bins, 1024 x 1024 tiles) goes through
// stage 1; its power and coverage images are read back and encoded again by OpenCV's imencode
// (what the stages write with), by libspng and by a libdeflate writer at several levels and row
// filters. Prints the encode throughput on one core (MB of image per second) and the mean bytes
// of one tile's power and coverage PNGs, and checks that every PNG decodes back to its image.
// Times are the thread's CPU time, so that other load on a shared machine distorts them less.
//
// Usage: png_bench [--smoke]. --smoke runs a tiny recording (what ctest runs).
#include <spng.h>

#include <cfloat>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include "synthetic_guppi.hpp"
#include "tolvane/common/collection/collection_geometry.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/data_files.hpp"
#include "tolvane/common/collection/tile_chunks.hpp"
#include "tolvane/common/collection/tol_metadatum.hpp"
#include "tolvane/server/level_0/png_writer.hpp"
#include "tolvane/server/level_0/tiler0.hpp"

namespace {

// CPU seconds of the calling thread.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  // Seconds plus nanoseconds scaled by 1e-9, so 2 s and 500000000 ns give 2.5; only differences of
  // two calls are used, as the CPU time the encoders took on this thread.
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}
constexpr double kRate = 2929687.5;  // the synthetic recordings' channel rate, Hz

// The power and coverage images of every level-0 tile stage 1 writes for the recording.
std::vector<cv::Mat> stage1_images(const std::string& dir, bool smoke) {
  namespace fs = std::filesystem;
  tolvane::synth::GuppiOptions o;
  // Smoke shrinks the recording to 2 channels and 16 blocks of 8192 samples, against 8 and 64 for
  // the full run.
  o.nchan = smoke ? 2 : 8;
  o.samples_per_block = 8192;
  o.blocks = smoke ? 16 : 64;
  o.noise = 3.0;
  o.tones.push_back({1, 0, 22888.18359375, 40.0, 0.0});
  // Under smoke the second tone's first field drops from 2 to 0, the recording then having only 2
  // channels.
  o.tones.push_back({smoke ? 0 : 2, 1, -45776.3671875, 30.0, 0.0});
  const std::string raw = dir + "/raw";
  fs::create_directories(raw);
  const std::string name = tolvane::synth::default_file_name(o, 0);
  tolvane::synth::write_guppi_file(o, raw + "/" + name);

  // The geometry from the channel rate and 20 kHz bins supplies the nfft, overlap and grid steps
  // passed to the metadata below.
  const tolvane::CollectionGeometry g = tolvane::make_collection_geometry(kRate, 20000.0);
  std::vector<tolvane::IQFileEntry> entries{{name, "00000000000000000000000000000000"}};
  auto m =
      std::make_shared<tolvane::TDCMetadata>(entries, false, false, false, 0, g.nfft, g.overlap,
                                             tolvane::TileSize{1024, 1024}, g.gridHz, g.gridSec);
  // The metadata needs a key and IV before tiling; a failure to make them ends the run through
  // main's catch.
  if (auto generated = tolvane::crypto::generate_key_iv(m->encryption_key, m->encryption_iv);
      !generated) {
    throw std::runtime_error(generated.error().message);
  }
  // With power_min at the largest double and power_max at the lowest, any min or max taken against
  // them yields the other operand.
  m->bounds.power_min = DBL_MAX;
  m->bounds.power_max = -DBL_MAX;
  const std::string out = dir + "/out";
  {
    tolvane::Tiler0 tiler(raw, out, m, false, 1.0f);
    tiler.process(nullptr);
  }

  std::vector<cv::Mat> images;
  std::vector<uint8_t> chunk;
  // Each index record gives a tile's file, start byte and size; the chunk is read at that offset,
  // verified, and its two PNGs decoded.
  auto read = tolvane::for_each_index_record(
      tolvane::tdm_path(out, m->basename, true), 0,
      [&](const tolvane::MetadatumRecord& record) -> tolvane::StoreResult<void> {
        const auto e = tolvane::TolMetadatum::from_record(record);
        const std::string path = tolvane::tds_path(out, m->basename, e->file, true);
        // The unique_ptr closes the file when the lambda returns or throws; a failed open leaves
        // it null, caught by the first test below.
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"),
                                                          &std::fclose);
        // One buffer is reused for every record, resized to each chunk.
        chunk.resize(e->sizeBytes);
        if (!f || std::fseek(f.get(), static_cast<long>(e->startByte), SEEK_SET) != 0 ||
            std::fread(chunk.data(), 1, chunk.size(), f.get()) != chunk.size()) {
          throw std::runtime_error("cannot read " + path);
        }
        const auto tds = tolvane::verify_tds_chunk(chunk.data(), chunk.size());
        if (!tds) throw std::runtime_error("not a tile chunk");
        // Mean then mask: even indices hold power images and odd ones coverage, which main's i % 2
        // test and its tiles = size / 2 rely on.
        for (const auto* png : {(*tds)->meanImage(), (*tds)->maskImage()}) {
          // The Mat only wraps the PNG bytes; the const_cast suits the constructor's signature,
          // and imdecode just reads them.
          const cv::Mat bytes(1, static_cast<int>(png->size()), CV_8U,
                              const_cast<uint8_t*>(png->data()));
          images.push_back(cv::imdecode(bytes, cv::IMREAD_UNCHANGED));
        }
        return {};
      });
  if (!read) throw std::runtime_error(read.error().message);
  return images;
}

// A level or filter of -1 leaves libspng's default; the header declares 8-bit grayscale, so the
// image must be single-channel 8-bit.
void spng_encode(const cv::Mat& image, std::vector<uint8_t>& out, int level, int filters) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  if (level >= 0) spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, level);
  if (filters >= 0) spng_set_option(ctx, SPNG_FILTER_CHOICE, filters);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(image.cols);
  ihdr.height = static_cast<uint32_t>(image.rows);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
  spng_set_ihdr(ctx, &ihdr);
  // libspng reads the rows as one block, so a non-continuous Mat is cloned; total() is then the
  // byte count for 8-bit pixels.
  const cv::Mat c = image.isContinuous() ? image : image.clone();
  int error = spng_encode_image(ctx, c.data, c.total(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  size_t size = 0;
  // The buffer is fetched only after a successful encode, and the context is freed before any
  // throw; the buffer is the caller's, freed below.
  void* png = error == 0 ? spng_get_png_buffer(ctx, &size, &error) : nullptr;
  spng_ctx_free(ctx);
  if (png == nullptr) throw std::runtime_error(fmt::format("spng: {}", spng_strerror(error)));
  out.assign(static_cast<uint8_t*>(png), static_cast<uint8_t*>(png) + size);
  std::free(png);
}

struct Encoder {
  std::string name;
  std::function<void(const cv::Mat&, std::vector<uint8_t>&)> encode;
};

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  spdlog::set_level(spdlog::level::err);
  // The process id keeps concurrent runs in separate scratch directories.
  const std::string dir =
      (std::filesystem::temp_directory_path() / fmt::format("png_bench-{}", ::getpid())).string();
  std::vector<cv::Mat> images;
  try {
    images = stage1_images(dir, smoke);
  } catch (const std::exception& e) {
    // The scratch directory is removed on both paths; the decoded images are all in memory.
    std::filesystem::remove_all(dir);
    std::cerr << "png_bench: " << e.what() << "\n";
    return 1;
  }
  std::filesystem::remove_all(dir);
  // Zero threads makes OpenCV run serially, so imencode uses one core like the other encoders; -1
  // at the end restores the default.
  cv::setNumThreads(0);
  double image_mb = 0.0;
  // One byte per 8-bit pixel: a 1024 x 1024 image adds 1.048576 MB.
  for (const auto& i : images) image_mb += static_cast<double>(i.total()) * 1e-6;
  const double tiles = static_cast<double>(images.size()) / 2.0;

  using tolvane::PngFilter;
  std::vector<Encoder> encoders{
      {"opencv imencode (libpng, zlib 1, RLE)",
       [](const cv::Mat& m, std::vector<uint8_t>& o) { cv::imencode(".png", m, o); }},
      {"libspng defaults",
       [](const cv::Mat& m, std::vector<uint8_t>& o) { spng_encode(m, o, -1, -1); }},
      {"libspng level 1, adaptive",
       [](const cv::Mat& m, std::vector<uint8_t>& o) { spng_encode(m, o, 1, -1); }},
      {"libspng level 1, up",
       [](const cv::Mat& m, std::vector<uint8_t>& o) {
         spng_encode(m, o, 1, SPNG_FILTER_CHOICE_UP);
       }},
  };
  // Four levels times four filters add 16 libdeflate encoders after the first four, 20 rows in
  // all.
  const std::pair<const char*, PngFilter> filters[] = {{"none", PngFilter::NONE},
                                                       {"sub", PngFilter::SUB},
                                                       {"up", PngFilter::UP},
                                                       {"paeth", PngFilter::PAETH}};
  for (int level : {1, 2, 4, 6}) {
    for (const auto& [fname, filter] : filters) {
      encoders.push_back({fmt::format("libdeflate level {}, {}", level, fname),
                          [level, filter](const cv::Mat& m, std::vector<uint8_t>& o) {
                            tolvane::encode_png(m, o, level, filter);
                          }});
    }
  }

  std::cout << fmt::format("{} tiles of 1024 x 1024 (power and coverage), {:.1f} MB of images\n",
                           tiles, image_mb);
  std::cout << fmt::format("{:<40} {:>9} {:>12} {:>12} {:>9}\n", "encoder (one core)", "MB/s",
                           "bytes/tile", "power B", "vs today");
  double today = 0.0;
  bool all_decode = true;
  std::vector<uint8_t> png;
  for (const Encoder& e : encoders) {
    // Sizes and a decode check once, then timed rounds.
    double bytes = 0.0, power_bytes = 0.0;
    for (size_t i = 0; i < images.size(); ++i) {
      e.encode(images[i], png);
      bytes += static_cast<double>(png.size());
      if (i % 2 == 0) power_bytes += static_cast<double>(png.size());
      const cv::Mat back = cv::imdecode(png, cv::IMREAD_UNCHANGED);
      // A zero largest absolute difference means pixel-identical; a mismatch only clears
      // all_decode so that the whole table still prints.
      if (back.empty() || cv::norm(back, images[i], cv::NORM_INF) != 0) all_decode = false;
    }
    const int rounds = smoke ? 1 : 5;
    const double t0 = thread_seconds();
    for (int r = 0; r < rounds; ++r) {
      for (const auto& i : images) e.encode(i, png);
    }
    const double s = (thread_seconds() - t0) / rounds;
    // The first encoder, OpenCV's imencode, sets the baseline: 900 bytes against its 1000 prints
    // -10.0%.
    if (today == 0.0) today = bytes;
    std::cout << fmt::format("{:<40} {:>9.1f} {:>12.0f} {:>12.0f} {:>8.1f}%\n", e.name,
                             image_mb / s, bytes / tiles, power_bytes / tiles,
                             100.0 * (bytes / today - 1.0));
  }
  cv::setNumThreads(-1);
  // The exit status reports a failed round trip only after every encoder's row is printed.
  if (!all_decode) {
    std::cerr << "png_bench: a PNG did not decode to its image\n";
    return 1;
  }
  return 0;
}

// Writes the level-0 mean images of a collection as one raw 8-bit mosaic (tile rows down, tile
// columns across, uncovered tiles black), for the pyramid benchmark's peer. Prints the mosaic's
// width and height and the number of level-0 tiles.
//
// Usage: level0_mosaic <folder with the .tdm and .tds files> <output raw file>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tolvane/common/collection/chunk_reader.hpp"
#include "tolvane/common/collection/data_files.hpp"
#include "tolvane/common/collection/tile_chunks.hpp"
#include "tolvane/common/collection/tol_metadatum.hpp"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace tolvane;
  if (argc != 3) {
    std::cerr << "Usage: level0_mosaic <collection folder> <output raw file>\n";
    return 2;
  }
  const std::string dir = argv[1];
  std::string basename;
  // If the folder holds several .tdm files, the last one the directory iteration yields is used,
  // and that order is unspecified.
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".tdm") basename = e.path().stem().string();
  }
  if (basename.empty()) {
    std::cerr << "level0_mosaic: no .tdm file in " << dir << "\n";
    return 1;
  }
  std::vector<std::shared_ptr<TolMetadatum>> tiles;
  // The bounds start at the opposite extremes, so the first kept record sets them; afterwards they
  // are the smallest and largest tile indices seen.
  int64_t t0 = std::numeric_limits<int64_t>::max(), t1 = std::numeric_limits<int64_t>::min();
  int64_t f0 = t0, f1 = t1;
  auto read = for_each_index_record(tdm_path(dir, basename, false), 0,
                                    [&](const MetadatumRecord& record) -> StoreResult<void> {
                                      auto e = TolMetadatum::from_record(record);
                                      // Only records with both zoom fields at 0 (level 0) are
                                      // kept; every other record is skipped but still counts as a
                                      // successful read.
                                      if (e->tz != 0 || e->fz != 0) return {};
                                      t0 = std::min(t0, e->ti);
                                      t1 = std::max(t1, e->ti);
                                      f0 = std::min(f0, e->fi);
                                      f1 = std::max(f1, e->fi);
                                      tiles.push_back(std::move(e));
                                      return {};
                                    });
  // Having no level-0 records is an error too, since the mosaic size comes from the first tile.
  if (!read || tiles.empty()) {
    std::cerr << "level0_mosaic: cannot read the index of " << dir << "\n";
    return 1;
  }
  cv::Mat mosaic;
  std::vector<uint8_t> chunk;
  int h = 0, w = 0;
  for (const auto& e : tiles) {
    const std::string path = tds_path(dir, basename, e->file, false);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    // The chunk is checked against the record's hash, and a failure on any one tile stops the
    // whole run.
    if (!f || !read_indexed_chunk(f.get(), path, e->startByte, e->sizeBytes, e->hash, chunk)) {
      std::cerr << "level0_mosaic: cannot read tile " << e->key_string() << "\n";
      return 1;
    }
    const auto tds = verify_tds_chunk(chunk.data(), chunk.size());
    if (!tds) return 1;
    const auto* png = (*tds)->meanImage();
    // The Mat wraps the PNG bytes in place without copying; imdecode only reads them.
    const cv::Mat bytes(1, static_cast<int>(png->size()), CV_8U, const_cast<uint8_t*>(png->data()));
    const cv::Mat image = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
    // The tile size comes from the first decoded tile. The grid is (t1-t0+1) tiles down by
    // (f1-f0+1) across: ti 3..5 and fi 10..13 with 256x256 tiles give 768 rows by 1024 columns.
    if (mosaic.empty()) {
      h = image.rows;
      w = image.cols;
      mosaic = cv::Mat::zeros(static_cast<int>((t1 - t0 + 1) * h),
                              static_cast<int>((f1 - f0 + 1) * w), CV_8U);
    }
    // Tile ti picks the row band and fi the column: with the bounds above, ti=4 and fi=12 land at
    // x=512, y=256.
    image.copyTo(mosaic(
        cv::Rect(static_cast<int>((e->fi - f0) * w), static_cast<int>((e->ti - t0) * h), w, h)));
  }
  std::ofstream out(argv[2], std::ios::binary);
  // The mosaic is single-channel 8-bit, so total() equals the byte count, and zeros() allocates
  // one contiguous block.
  out.write(reinterpret_cast<const char*>(mosaic.data),
            static_cast<std::streamsize>(mosaic.total()));
  if (!out) {
    std::cerr << "level0_mosaic: cannot write " << argv[2] << "\n";
    return 1;
  }
  std::cout << mosaic.cols << " " << mosaic.rows << " " << tiles.size() << "\n";
  return 0;
}

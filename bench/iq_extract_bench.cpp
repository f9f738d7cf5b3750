// iq_extract_bench: a region's raw IQ from request to samples through a real LocalBackendClient
// (hashes off), on all cores, the fast path beside the reference path (whole tiles decoded by
// OpenCV one after another, every row converted, rows transformed by cv::dft: the way before the
// fast path) in the same run, and the fast path's parts each beside its bare cost measured in the
// same run: get_iq of the same chunks, decode_png_band of the same rows and columns on all cores,
// FFTW of rows of the same shapes on all cores, PfbResampler (on all cores) on rows of the same
// lengths and rates.
//   iq_extract_bench <data_directory>... [--smoke] [--no-reference]
// Each data directory holds a stage-runner collection with IQ tiles in its "public" folder
// (iq_extract_bench.sh makes three of one recording). Full size: a 1 s x 10 kHz and a
// 10 s x 100 kHz region from the start of channel 1 of the first recording (which must be that
// long); --smoke: regions sized to the collection (a tenth and eight tenths of its first
// recording). "cold" is a new assembler's first request, "warm" the same assembler's third
// request (its two planes, used in turn, and its rows are kept), of the region moved back by 2 %
// of its length.
// Aims (figures, not tests): the 10 s x 100 kHz region within 2 s on 8 cores and within 1.5x the
// sum of its bare parts; the 1 s x 10 kHz region within 0.2 s.
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>
#include <opencv2/core.hpp>

#include "tolvane/client/backends/collection_roi.hpp"
#include "tolvane/client/backends/explorer_loggers.hpp"
#include "tolvane/client/backends/local_authenticator.hpp"
#include "tolvane/client/backends/local_backend_client.hpp"
#include "tolvane/client/frontend/inverse_dft.hpp"
#include "tolvane/client/frontend/iq/pfb_resampler.hpp"
#include "tolvane/client/frontend/iq_assembler.hpp"
#include "tolvane/common/collection/png_reader.hpp"
#include "tolvane/common/collection/tile_chunks.hpp"
#include "tolvane/common/collection/tol_collection.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/window_function.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tolvane;
using tolvane_plugins::PortalBounds;

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string find_collection(const fs::path& pub) {
  for (const auto& entry : fs::directory_iterator(pub)) {
    if (entry.path().extension() == ".tdc") return entry.path().stem().string();
  }
  throw std::runtime_error("no collection in " + pub.string());
}

struct Region {
  const char* name;
  PortalBounds bounds;
};

// One request through an assembler: its times and the samples.
struct Run {
  double total = 0, assembled = 0, extracted = 0;
  IQAssemblyStats assembly;
  IQExtractionStats extraction;
  ExtractedIQ out;
};

Run run_once(IQAssembler& a, const PortalBounds& b) {
  Run r;
  a.set_assembly_observer([&](const IQAssemblyStats& s) { r.assembly = s; });
  const auto start = Clock::now();
  a.request_assemble_bounds(b);
  a.wait_until_settled(std::chrono::minutes(10));
  r.assembled = since(start);
  const auto extract_start = Clock::now();
  a.extract(b, r.out, 600000);
  r.extracted = since(extract_start);
  r.total = since(start);
  r.extraction = a.last_extraction_stats();
  return r;
}

// A chunk of the region and the part of its tile that the plane keeps.
struct Part {
  std::shared_ptr<IQMetadatum> entry;
  IQTilePart part;
};

// The chunks the fast path reads, and the part of each it decodes, from its assembled plane.
std::vector<Part> parts_of(IQAssembler& a, const std::shared_ptr<const IQMetadatumSet>& index,
                           const TileSize& tile) {
  std::vector<Part> parts;
  auto plane = a.get_plane_buffer()->get_active_plane();
  if (!plane) return parts;
  const IQPlaneContent* c = plane->lock_and_get_immutable_content();
  if (c == nullptr) return parts;
  for (size_t k = 0; k < c->slices.size(); ++k) {
    const IQSlice& s = c->slices[k];
    const cv::Mat& mask = c->masks[k];
    if (mask.empty()) continue;
    const int64_t t0 = s.ti_min + c->first_rows[k] / tile.height;
    const int64_t t1 = s.ti_min + (c->first_rows[k] + mask.rows - 1) / tile.height;
    const int64_t f0 = s.fi_min + c->first_columns[k] / tile.width;
    const int64_t f1 = s.fi_min + (c->first_columns[k] + mask.cols - 1) / tile.width;
    for (int64_t ti = t0; ti <= t1; ++ti) {
      for (int64_t fi = f0; fi <= f1; ++fi) {
        const auto it = index->find(std::make_shared<IQMetadatum>(ti, fi, s.fes, s.channel));
        if (it != index->end()) parts.push_back({*it, c->kept_part(k, ti, fi)});
      }
    }
  }
  plane->unlock_content();
  return parts;
}

// Bare parts, measured on the same chunks and shapes.
struct Bare {
  double read = 0, decode = 0, dft = 0, resample = 0;
  double sum() const { return read + decode + dft + resample; }
};

Bare bare_parts(LocalBackendClient& client, const std::string& id, const std::vector<Part>& parts,
                const TileSize& tile, const IQExtractionStats& x) {
  Bare bare;
  // Reading into one buffer, as the assembler reads into its kept ones; then again, untimed, into
  // a buffer per chunk for the decode.
  std::vector<uint8_t> buffer;
  auto t = Clock::now();
  for (const Part& p : parts) client.get_iq(id, p.entry, buffer);
  bare.read = since(t);
  std::vector<std::vector<uint8_t>> chunks(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) client.get_iq(id, parts[i].entry, chunks[i]);
  // The needed rows and columns of both images of every chunk, on all cores.
  t = Clock::now();
  std::atomic<int> failed{0};
  cv::parallel_for_(
      cv::Range(0, static_cast<int>(parts.size())),
      [&](const cv::Range& range) {
        thread_local cv::Mat codes, mask;
        for (int i = range.start; i < range.end; ++i) {
          const auto& p = parts[static_cast<size_t>(i)].part;
          const auto chunk = verify_iqs_chunk(chunks[static_cast<size_t>(i)].data(),
                                              chunks[static_cast<size_t>(i)].size());
          if (!chunk.ok()) {
            ++failed;
            continue;
          }
          const PngBand band{.row_begin = p.row_begin,
                             .row_end = p.row_end,
                             .col_begin = p.col_begin,
                             .col_end = p.col_end};
          const auto* iq = chunk.value()->iqImage();
          const auto* m = chunk.value()->maskImage();
          if (!decode_png_band(iq->data(), iq->size(), {tile.width, tile.height, 4}, band, codes) ||
              !decode_png_band(m->data(), m->size(), {tile.width, tile.height, 1}, band, mask)) {
            ++failed;
          }
        }
      },
      static_cast<double>(parts.size()));
  bare.decode = since(t);
  if (failed.load() > 0) std::printf("  (%d chunks did not decode bare)\n", failed.load());

  cv::RNG rng(1);
  for (const auto& band : x.bands) {
    // FFTW of the band's rows, both polarisations, on all cores.
    cv::Mat rows(band.rows, band.cols, CV_32FC2);
    rng.fill(rows, cv::RNG::NORMAL, 0.0, 1.0);
    const auto dft = InverseDft::of_length(band.cols);
    t = Clock::now();
    for (int p = 0; p < 2; ++p) {
      cv::parallel_for_(cv::Range(0, band.rows), [&](const cv::Range& range) {
        const InverseDft::Rows scratch = InverseDft::scratch_rows(band.cols);
        for (int r = range.start; r < range.end; ++r) {
          const auto* in = rows.ptr<std::complex<float>>(r);
          std::copy(in, in + band.cols, scratch.in);
          dft->execute(scratch.in, scratch.out);
        }
      });
    }
    bare.dft += since(t);
    // The resampler on rows of the joined length (each call on all cores).
    cv::Mat row[2], resampled[2];
    for (auto& r : row) {
      r.create(1, band.rows * (band.cols / 2), CV_32FC2);
      rng.fill(r, cv::RNG::NORMAL, 0.0, 1.0);
    }
    t = Clock::now();
    const PfbResampler resampler(band.in_rate, band.out_rate, 0, 32, 0.5, hamming, 90.0, 0.05);
    for (int p = 0; p < 2; ++p) {
      resampler.resample(resampled[p], row[p], 0.0, std::nan(""), std::nan(""));
    }
    bare.resample += since(t);
  }
  return bare;
}

// The largest difference between two extractions' samples, relative to the largest magnitude.
double relative_difference(const ExtractedIQ& a, const ExtractedIQ& b) {
  double peak = 0, worst = 0;
  for (size_t p = 0; p < 2 && p < a.samples.size() && p < b.samples.size(); ++p) {
    if (a.samples[p].size() != b.samples[p].size()) return INFINITY;
    for (size_t i = 0; i < a.samples[p].size(); ++i) {
      peak = std::max(peak, static_cast<double>(std::abs(a.samples[p][i])));
      worst = std::max(worst, static_cast<double>(std::abs(a.samples[p][i] - b.samples[p][i])));
    }
  }
  return peak > 0 ? worst / peak : worst;
}

void run(LocalBackendClient& client, const std::string& id, const Region& r, bool reference) {
  auto backend = std::shared_ptr<BaseBackendClient>(&client, [](BaseBackendClient*) {});
  const auto index = client.get_iqm(id);
  const TileSize tile = client.get_collection(id)->metadata->tileSize;
  const double duration = r.bounds.time_max - r.bounds.time_min;
  // A first pass over the same chunks, not counted: every run then meets the page cache warm.
  Run fast;
  std::vector<Part> parts;
  {
    IQAssembler warmup(backend, id, "warmup");
    run_once(warmup, r.bounds);
  }
  IQAssembler a(backend, id, "bench");
  fast = run_once(a, r.bounds);
  if (!fast.out.valid) {
    std::printf("%s: extraction failed\n", r.name);
    return;
  }
  parts = parts_of(a, index, tile);
  Run warm;
  for (const double shift : {0.01, 0.02}) {
    PortalBounds next = r.bounds;
    next.time_min -= shift * duration;
    next.time_max -= shift * duration;
    warm = run_once(a, next);
  }
  if (!warm.out.valid) {
    std::printf("%s: the warm extraction failed\n", r.name);
    return;
  }
  const Bare bare = bare_parts(client, id, parts, tile, fast.extraction);

  Run before;
  if (reference) {
    IQAssembler b(backend, id, "reference");
    b.set_path(IQPath::REFERENCE);
    before = run_once(b, r.bounds);
    if (!before.out.valid) {
      std::printf("%s: the reference extraction failed\n", r.name);
      return;
    }
  }

  // The parts of the warm request: the steady state of a portal's extractions.
  const IQAssemblyStats& s = warm.assembly;
  const IQExtractionStats& x = warm.extraction;
  std::printf("%s: %.3g s x %.3g kHz, %zu slices, %d tiles placed, %zu samples per polarisation\n",
              r.name, duration, (r.bounds.freq_max - r.bounds.freq_min) / 1000.0, s.slices,
              s.tiles_placed, warm.out.samples[0].size());
  if (reference) {
    std::printf("  reference path %.4f s  ->  fast path %.4f s cold, %.4f s warm  (%.1fx warm)\n",
                before.total, fast.total, warm.total, before.total / warm.total);
    std::printf("  samples: largest difference %.2g of the largest magnitude\n",
                relative_difference(before.out, fast.out));
  } else {
    std::printf("  fast path %.4f s cold, %.4f s warm\n", fast.total, warm.total);
  }
  std::printf("  warm: %.4f s (assembly %.4f s, extraction %.4f s): %.1fx faster than it plays\n",
              warm.total, warm.assembled, warm.extracted, duration / warm.total);
  std::printf("  fetch %.4f s  bare get_iq %.4f s\n", s.fetch_s + s.verify_s, bare.read);
  std::printf("  decode %.4f s (clearing %.4f)  bare decode_png_band %.4f s\n", s.decode_s,
              s.place_s, bare.decode);
  std::printf("  inverse DFTs %.4f s  bare FFTW %.4f s\n", x.dft_s + x.copy_s + x.window_s,
              bare.dft);
  std::printf("  resampling %.4f s  bare PfbResampler %.4f s;  mixing and sum %.4f s\n",
              x.resample_s, bare.resample, x.mix_s);
  std::printf("  warm whole / bare parts (%.4f s): %.2fx (aim 1.5x)%s\n", bare.sum(),
              warm.total / bare.sum(),
              duration >= 10.0 ? (warm.total <= 2.0 ? "; within 2 s" : "; over 2 s")
                               : (warm.total <= 0.2 ? "; within 0.2 s" : "; over 0.2 s"));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> dirs;
  bool smoke = false, reference = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0) {
      smoke = true;
    } else if (std::strcmp(argv[i], "--no-reference") == 0) {
      reference = false;
    } else {
      dirs.emplace_back(argv[i]);
    }
  }
  if (dirs.empty()) {
    std::fprintf(stderr,
                 "usage: iq_extract_bench <data_directory>... [--smoke] [--no-reference]\n");
    return 2;
  }
  register_explorer_loggers();
  create_loggers();
  spdlog::set_level(spdlog::level::err);
  std::printf("threads: %d, hardware threads: %u\n", cv::getNumThreads(),
              std::thread::hardware_concurrency());
  try {
    for (const fs::path& data : dirs) {
      const std::string id = find_collection(data / "public");
      LocalBackendConfig config("iq_bench", data.string(), false);
      auto client = std::make_shared<LocalBackendClient>(
          std::make_shared<LocalAuthenticator>("iq_bench"), config);
      client->query_tdcs();
      client->join_query_worker();
      if (!client->load_collection(std::make_shared<CollectionROI>(id, PortalBounds()))) {
        throw std::runtime_error("cannot load " + id);
      }
      client->join_load_collection_worker();
      const auto m = client->get_collection(id)->metadata;
      std::printf("\n== %s: grid %.6g Hz x %.6g s, tiles %d x %d\n", data.c_str(), m->gridHz,
                  m->gridSec, m->tileSize.width, m->tileSize.height);
      const ValueRange& t = m->frontEndSettings.at(0).timeSec;
      const ValueRange& c = m->frontEndSettings.at(0).channelsHz.at(1);
      const double centre = (c.min + c.max) * 0.5;
      auto region = [&](double t0, double t1, double bw) {
        return PortalBounds(t0, t1, centre - bw / 2, centre + bw / 2, 0.0, 1.0);
      };
      std::vector<Region> regions;
      if (smoke) {
        const double d = t.max - t.min;
        regions = {{"short", region(t.min + 0.1 * d, t.min + 0.2 * d, 10000.0)},
                   {"long", region(t.min + 0.1 * d, t.min + 0.8 * d, 100000.0)}};
      } else {
        if (t.max - t.min < 10.5) throw std::runtime_error("the first recording is under 10.5 s");
        regions = {{"1 s x 10 kHz", region(t.min + 0.25, t.min + 1.25, 10000.0)},
                   {"10 s x 100 kHz", region(t.min + 0.25, t.min + 10.25, 100000.0)}};
      }
      for (const Region& r : regions) run(*client, id, r, reference);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "iq_extract_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}

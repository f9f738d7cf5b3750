// iq_extract_bench: a region's raw IQ from request to samples through a real LocalBackendClient
// (hashes off), split into fetch and decode, the rows' inverse DFTs, resampling and mixing, each
// beside its bare cost measured in the same run: reading the same chunks with get_iq and
// imdecode of their PNGs, cv::dft of rows of the same shapes, PfbResampler on rows of the same
// lengths and rates.
//   iq_extract_bench <data_directory> [--smoke]
// The data directory holds a stage-runner collection with IQ tiles in its "public" folder. Full
// size: a 1 s x 10 kHz and a 10 s x 100 kHz region from the start of channel 1 of the first
// recording (the collection must be that long); --smoke: regions sized to the collection (a tenth
// and eight tenths of its first recording). One core: OpenCV's thread pool is off.
// Aims (figures, not tests): the whole within 1.25x the sum of its bare parts; the 10 s x 100 kHz
// region within 2 s, five times faster than it plays.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tolvane/client/backends/collection_roi.hpp"
#include "tolvane/client/backends/explorer_loggers.hpp"
#include "tolvane/client/backends/local_authenticator.hpp"
#include "tolvane/client/backends/local_backend_client.hpp"
#include "tolvane/client/frontend/iq/pfb_resampler.hpp"
#include "tolvane/client/frontend/iq_assembler.hpp"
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

// Reading and imdecode of the chunks of `slices`, without the conversion to complex samples.
double bare_fetch_decode(LocalBackendClient& client, const std::string& id,
                         const std::vector<IQSlice>& slices, int& chunks) {
  const auto index = client.get_iqm(id);
  std::vector<uint8_t> bytes;
  cv::Mat image;
  chunks = 0;
  const auto start = Clock::now();
  for (const IQSlice& s : slices) {
    for (int64_t ti = s.ti_min; ti <= s.ti_max; ++ti) {
      for (int64_t fi = s.fi_min; fi <= s.fi_max; ++fi) {
        const auto it = index->find(std::make_shared<IQMetadatum>(ti, fi, s.fes, s.channel));
        if (it == index->end()) continue;
        client.get_iq(id, *it, bytes);
        auto chunk = verify_iqs_chunk(bytes.data(), bytes.size());
        if (!chunk.ok()) continue;
        for (const auto* png : {chunk.value()->iqImage(), chunk.value()->maskImage()}) {
          const cv::Mat raw(1, static_cast<int>(png->size()), CV_8UC1,
                            const_cast<uint8_t*>(png->data()));
          cv::imdecode(raw, cv::IMREAD_UNCHANGED, &image);
        }
        ++chunks;
      }
    }
  }
  return since(start);
}

void run(LocalBackendClient& client, const std::string& id, const Region& r) {
  // The slices, for the bare reads (a probe assembler: its origin reads stay out of the timing).
  std::vector<IQSlice> slices;
  {
    IQAssembler probe(std::shared_ptr<BaseBackendClient>(&client, [](BaseBackendClient*) {}), id,
                      "probe");
    slices = probe.compute_slices(r.bounds);
  }
  // A first read of the same chunks, not counted: both sides then meet the page cache warm.
  int chunks = 0;
  bare_fetch_decode(client, id, slices, chunks);
  auto backend = std::shared_ptr<BaseBackendClient>(&client, [](BaseBackendClient*) {});
  IQAssembler a(backend, id, "bench");
  IQAssemblyStats assembly;
  a.set_assembly_observer([&](const IQAssemblyStats& s) { assembly = s; });
  const auto start = Clock::now();
  a.request_assemble_bounds(r.bounds);
  a.wait_until_settled(std::chrono::minutes(10));
  const double assembled = since(start);
  const auto extract_start = Clock::now();
  ExtractedIQ out;
  a.extract(r.bounds, out, 60000);
  const double extracted = since(extract_start);
  const double total = since(start);
  if (!out.valid) {
    std::printf("%s: extraction failed\n", r.name);
    return;
  }
  const IQExtractionStats& x = a.last_extraction_stats();

  // Bare parts of the same shapes.
  const double bare_read = bare_fetch_decode(client, id, slices, chunks);
  double bare_dft = 0.0, bare_resample = 0.0;
  cv::RNG rng(1);
  for (const auto& band : x.bands) {
    cv::Mat rows(band.rows, band.cols, CV_32FC2), spectra;
    rng.fill(rows, cv::RNG::NORMAL, 0.0, 1.0);
    cv::Mat row(1, band.rows * (band.cols / 2), CV_32FC2), resampled;
    rng.fill(row, cv::RNG::NORMAL, 0.0, 1.0);
    for (int p = 0; p < 2; ++p) {
      auto t = Clock::now();
      cv::dft(rows, spectra, cv::DFT_INVERSE | cv::DFT_ROWS | cv::DFT_COMPLEX_OUTPUT);
      bare_dft += since(t);
      t = Clock::now();
      const PfbResampler resampler(band.in_rate, band.out_rate, 0, 32, 0.5, hamming, 90.0, 0.05);
      resampler.resample(resampled, row, 0.0, std::nan(""), std::nan(""));
      bare_resample += since(t);
    }
  }
  const double duration = r.bounds.time_max - r.bounds.time_min;
  const double bare_sum = bare_read + bare_dft + bare_resample;
  std::printf(
      "%s: %.3g s x %.3g kHz, %zu slices, %d tiles placed (%d chunks read bare), %zu "
      "samples per polarisation\n",
      r.name, duration, (r.bounds.freq_max - r.bounds.freq_min) / 1000.0, assembly.slices,
      assembly.tiles_placed, chunks, out.samples[0].size());
  std::printf("  total %.4f s (assembly %.4f s, extraction %.4f s): %.1fx faster than it plays\n",
              total, assembled, extracted, duration / total);
  std::printf(
      "  fetch+verify+decode+place %.4f s  (fetch %.4f verify %.4f decode %.4f place "
      "%.4f)  bare read+imdecode %.4f s\n",
      assembly.fetch_s + assembly.verify_s + assembly.decode_s + assembly.place_s, assembly.fetch_s,
      assembly.verify_s, assembly.decode_s, assembly.place_s, bare_read);
  std::printf("  inverse DFTs %.4f s  bare cv::dft %.4f s;  swap/window/join %.4f s\n", x.dft_s,
              bare_dft, x.copy_s + x.window_s);
  std::printf("  resampling %.4f s  bare PfbResampler %.4f s;  mixing and sum %.4f s\n",
              x.resample_s, bare_resample, x.mix_s);
  std::printf("  whole / bare parts: %.2fx (aim 1.25x)%s\n", total / bare_sum,
              duration >= 10.0 ? (total <= 2.0 ? "; within 2 s" : "; over 2 s") : "");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: iq_extract_bench <data_directory> [--smoke]\n");
    return 2;
  }
  const fs::path data(argv[1]);
  const bool smoke = argc > 2 && std::strcmp(argv[2], "--smoke") == 0;
  cv::setNumThreads(0);
  register_explorer_loggers();
  create_loggers();
  spdlog::set_level(spdlog::level::warn);
  try {
    const std::string id = find_collection(data / "public");
    LocalBackendConfig config("iq_bench", data.string(), false);
    auto client = std::make_shared<LocalBackendClient>(
        std::make_shared<LocalAuthenticator>("iq_bench"), config);
    client->query_tdcs();
    while (client->query_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (!client->load_collection(std::make_shared<CollectionROI>(id, PortalBounds()))) {
      throw std::runtime_error("cannot load " + id);
    }
    client->join_load_collection_worker();
    const auto m = client->get_collection(id)->metadata;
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
                 {"long", region(t.min + 0.1 * d, t.min + 0.9 * d, 100000.0)}};
    } else {
      if (t.max - t.min < 10.5) throw std::runtime_error("the first recording is under 10.5 s");
      regions = {{"1 s x 10 kHz", region(t.min + 0.25, t.min + 1.25, 10000.0)},
                 {"10 s x 100 kHz", region(t.min + 0.25, t.min + 10.25, 100000.0)}};
    }
    for (const Region& r : regions) run(*client, id, r);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "iq_extract_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}

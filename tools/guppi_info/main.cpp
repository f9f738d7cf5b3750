// guppi_info: reads GUPPI raw files with the Engine's reader and prints what it finds: the first
// header, the blocks of each file with their start times, and the strongest spectral line of each
// channel in the first block (computed with the Engine's spectra).
#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <cxxopts.hpp>

#include "tolvane/common/formatting.hpp"
#include "tolvane/server/level_0/guppi_reader.hpp"
#include "tolvane/server/level_0/guppi_to_spectrum.hpp"

namespace {

// Prints one line for the source and frequency plan, one for the sample layout, and the
// frequencies of the first and last channel as channel_frequency gives them.
void print_header(const tolvane::GuppiBlock& block) {
  const auto& h = block.header;
  std::cout << fmt::format("  source {}, telescope {}, {} channels of {} MHz around {} MHz\n",
                           h.SRC_NAME, h.TELESCOP, h.OBSNCHAN, h.CHAN_BW, h.OBSFREQ);
  std::cout << fmt::format(
      "  NPOL {}, NBITS {}, BLOCSIZE {}, DIRECTIO {}, {} samples per channel and block\n", h.NPOL,
      h.NBITS, h.BLOCSIZE, h.DIRECTIO ? 1 : 0, h.samples_per_block);
  std::cout << fmt::format("  channel {} at {:.6f} MHz ... channel {} at {:.6f} MHz\n", 0,
                           block.channel_frequency(0), h.OBSNCHAN - 1,
                           block.channel_frequency(h.OBSNCHAN - 1));
}

// Strongest bin of each channel, averaged over the rows of the first block.
void print_lines(const std::string& file, int64_t nfft, bool swap_iq) {
  // Uses a reader of its own over this one file, so the spectra come from the file's first block,
  // whatever block the main loop's reader has reached.
  tolvane::GuppiReader reader(file, swap_iq, false);
  if (!reader.advance_block(true, 0, 0, nullptr)) return;
  auto block = reader.get_block_ptr();
  const auto& h = block->header;
  // With fewer than nfft samples, the row count below would be zero or less; with other than two
  // polarisations, no spectrum is tried.
  if (h.NPOL != 2 || h.samples_per_block < nfft) {
    std::cout << "  (no spectrum: needs two polarisations and a block of at least nfft samples)\n";
    return;
  }
  const int64_t nchan = h.OBSNCHAN;
  const bool ascending = h.CHAN_BW > 0;
  // Rows step by nfft/2 samples, so each row overlaps the next by half: with 1024 samples per
  // block and nfft 256, rows = (1024 - 256) / 128 + 1 = 7.
  const double row_period = static_cast<double>(nfft / 2) / h.channel_rate;
  const int64_t rows = (h.samples_per_block - nfft) / (nfft / 2) + 1;
  tolvane::GuppiToSpectrum g2s(nfft, nfft / 2, nchan, rows, ascending, row_period, 0.0,
                               static_cast<double>(nchan) * h.channel_rate,
                               spdlog::default_logger());
  g2s.splitBlock(block);
  int64_t pos = 0;
  // Rows are computed until the next one would run past the end of the block or the spectrum
  // reports itself full.
  bool full = false;
  while (pos + g2s.fftSampNeeded <= h.samples_per_block && !full) g2s.computeRow(pos, full);
  std::cout << fmt::format("  strongest line per channel ({} rows of {}-point spectra):\n", rows,
                           nfft);
  for (int64_t k = 0; k < nchan; ++k) {
    // With a negative channel bandwidth, the columns run from the last channel down: with 4
    // channels, column group 0 is channel 3.
    const int64_t channel = ascending ? k : nchan - 1 - k;
    int64_t best = 0;
    // Starts below any mean, so the first bin is always taken.
    double best_db = -1e30;
    for (int64_t j = 0; j < nfft; ++j) {
      double sum = 0.0;
      for (int r = 0; r < g2s.specRow.rows; ++r)
        sum += g2s.specRow.at<float>(r, static_cast<int>(k * nfft + j));
      const double mean = sum / g2s.specRow.rows;
      if (mean > best_db) {
        best_db = mean;
        best = j;
      }
    }
    // Bin nfft/2 is taken as the channel's centre, and bins are channel_rate/nfft apart: with nfft
    // 256 and channel_rate 3e6, bin 160 lies (160 - 128) · 3e6 / 256 = 375000 Hz above it.
    const double offset_hz =
        static_cast<double>(best - nfft / 2) * h.channel_rate / static_cast<double>(nfft);
    std::cout << fmt::format("    channel {}: {:+.1f} Hz from its centre ({:.6f} MHz), {:.1f} dB\n",
                             channel, offset_hz,
                             block->channel_frequency(channel) + offset_hz * 1e-6, best_db);
  }
}

}  // namespace

int main(int argc, char** argv) {
  cxxopts::Options options("guppi_info", "Reads GUPPI raw files and prints what they hold");
  options.add_options()("h,help", "Print help")("nfft", "Points per spectrum",
                                                cxxopts::value<int64_t>()->default_value("256"))(
      "swap-iq", "Exchange I and Q")("files", "GUPPI raw files",
                                     cxxopts::value<std::vector<std::string>>());
  options.parse_positional({"files"});
  options.positional_help("FILE...");
  try {
    const auto r = options.parse(argc, argv);
    // Asking for help exits with 0; a run without files prints the same help and exits with 2.
    if (r.count("help") > 0 || r.count("files") == 0) {
      std::cout << options.help() << std::endl;
      return r.count("help") > 0 ? 0 : 2;
    }
    // Spectra take an even number of points, at least 2 (half of them is the step between rows).
    const int64_t nfft = r["nfft"].as<int64_t>();
    if (nfft < 2 || nfft % 2 != 0) {
      std::cerr << fmt::format("guppi_info: --nfft must be an even number of at least 2, not {}\n",
                               nfft)
                << options.help() << std::endl;
      return 2;
    }
    spdlog::set_level(spdlog::level::warn);
    const auto files = r["files"].as<std::vector<std::string>>();
    const bool swap_iq = r.count("swap-iq") > 0;
    // block is taken once, before the loop; after each advance its header is read as that of the
    // block just reached.
    tolvane::GuppiReader reader(files, swap_iq, false);
    auto block = reader.get_block_ptr();
    int64_t shown_file = -1;
    int64_t total = 0;
    bool ended = false;
    while (reader.advance_block(false, 0, 0, &ended)) {
      const int64_t f = reader.get_file_index();
      // A new file index closes the previous file: its strongest lines are printed after its block
      // list, and the last file's lines are printed after the loop.
      if (f != shown_file) {
        if (shown_file >= 0) print_lines(files[static_cast<size_t>(shown_file)], nfft, swap_iq);
        std::cout << fmt::format("{}:\n", reader.get_current_filename());
        print_header(*block);
        shown_file = f;
      }
      const auto& h = block->header;
      std::cout << fmt::format(
          "  block {}: PKTIDX {}, starts {} + {:.6f} s\n", reader.get_block_index(), h.PKTIDX,
          tolvane::format_utc_datetime(h.start_time.to_double()), h.start_time.fraction);
      ++total;
    }
    if (shown_file >= 0) print_lines(files[static_cast<size_t>(shown_file)], nfft, swap_iq);
    std::cout << fmt::format("{} blocks in {} files\n", total, files.size());
  } catch (const std::exception& e) {
    std::cerr << "guppi_info: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

/*
 * Works out the FFT length and the time and frequency spans of a level-0 tile from a sample rate
 * and either a bin size or a given FFT length. make_collection_geometry checks its inputs and
 * picks nfft, then hands the rate and nfft to collection_geometry_for_nfft, which checks them
 * again and fills in the overlap and tile spans.
 */
#include "tolvane/common/collection/collection_geometry.hpp"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "tolvane/common/power_of_two.hpp"

namespace tolvane {

// The nfft range is checked here as well, although collection_geometry_for_nfft checks it too, so
// that a bad bin size is reported in bin-size terms rather than as an FFT length.
CollectionGeometry make_collection_geometry(double sample_rate_hz, double bin_size_hz) {
  if (!std::isfinite(bin_size_hz) || bin_size_hz <= 0.0) {
    throw std::invalid_argument(
        fmt::format("Frequency bin size must be a positive number of Hz, got {}", bin_size_hz));
  }
  if (!std::isfinite(sample_rate_hz) || sample_rate_hz <= 0.0) {
    throw std::invalid_argument(
        fmt::format("Sample rate must be a positive number of Hz, got {}", sample_rate_hz));
  }
  CollectionGeometry g;
  g.nfft = next_power_of_two(bin_size_hz, sample_rate_hz);
  if (g.nfft < 2) {
    throw std::invalid_argument(
        fmt::format("Frequency bin size {} Hz is wider than the sample rate {} Hz allows",
                    bin_size_hz, sample_rate_hz));
  }
  if (g.nfft > kMaxNfft) {
    throw std::invalid_argument(
        fmt::format("Frequency bin size {} Hz is finer than {} Hz, which {}-point FFTs give",
                    bin_size_hz, sample_rate_hz / static_cast<double>(kMaxNfft), kMaxNfft));
  }
  return collection_geometry_for_nfft(sample_rate_hz, g.nfft);
}

CollectionGeometry collection_geometry_for_nfft(double sample_rate_hz, uint64_t nfft) {
  if (!std::isfinite(sample_rate_hz) || sample_rate_hz <= 0.0) {
    throw std::invalid_argument(
        fmt::format("Sample rate must be a positive number of Hz, got {}", sample_rate_hz));
  }
  // nfft & (nfft - 1) is zero only for powers of two: 4096 & 4095 = 0, but 4097 & 4096 is not
  // zero.
  if (nfft < 2 || nfft > kMaxNfft || (nfft & (nfft - 1)) != 0) {
    throw std::invalid_argument(
        fmt::format("FFT length {} is not a power of two from 2 to {}", nfft, kMaxNfft));
  }
  CollectionGeometry g;
  g.nfft = nfft;
  // With half overlap, the hop is also nfft / 2.
  g.overlap = g.nfft / 2;
  const double tile = CollectionGeometry::kTilePixels;
  // Worked example: at 2,048,000 Hz with nfft 4096, a bin is 500 Hz, so gridHz = 512,000 Hz. The
  // hop is 2048 samples, so gridSec = 2048 / 2,048,000 * 1024 = 1.024 s.
  g.gridHz = sample_rate_hz / static_cast<double>(g.nfft) * tile;
  g.gridSec = static_cast<double>(g.hop_samples()) / sample_rate_hz * tile;
  return g;
}

}  // namespace tolvane

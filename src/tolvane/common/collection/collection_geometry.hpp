#pragma once
// FFT and tile geometry of a collection, derived from the channel sample rate and the desired
// frequency bin size: one FFT bin per pixel column, one FFT row per pixel row of a 1024 x 1024
// tile. Pure; any thread.
#include <cstdint>

namespace tolvane {

// Longest FFT a collection may use: 2^24 points (a bin of 0.17 Hz in a 2.9 MHz channel). Longer
// ones would make rows and tiles of gigabytes; the collection file's check refuses them too.
inline constexpr uint64_t kMaxNfft = uint64_t{1} << 24;

struct CollectionGeometry {
  // Tiles are square and this many pixels on a side.
  static constexpr int32_t kTilePixels = 1024;

  uint64_t nfft = 0;     // FFT length in samples
  uint64_t overlap = 0;  // samples shared by consecutive FFTs (nfft / 2)
  double gridHz = 0.0;   // frequency span of one level-0 tile
  double gridSec = 0.0;  // time span of one level-0 tile

  // Input samples between consecutive FFT rows.
  uint64_t hop_samples() const { return nfft - overlap; }
};

// nfft is the smallest power of two strictly greater than floor(rate / bin). Throws
// std::invalid_argument for a bin size or rate that is not positive and finite, or when nfft
// would be below 2 or above kMaxNfft.
CollectionGeometry make_collection_geometry(double sample_rate_hz, double bin_size_hz);

// The geometry of `nfft`-point FFTs at `sample_rate_hz`: the tile spans of that rate with an FFT
// length chosen elsewhere (a job chooses it from the archive list's rate before any recording is
// read, and lays its tiles by the rate the recordings' headers give). Throws
// std::invalid_argument for a rate that is not positive and finite, or an nfft that is not a power
// of two from 2 to kMaxNfft.
CollectionGeometry collection_geometry_for_nfft(double sample_rate_hz, uint64_t nfft);

}  // namespace tolvane

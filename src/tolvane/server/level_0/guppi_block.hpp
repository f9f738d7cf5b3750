#pragma once
// One block of a GUPPI raw file as the reader hands it out: its header and its samples, for the
// range of channels that was asked for, one byte per scalar (8-bit samples as the file holds
// them; each 2-bit code spread to a byte of its own) with a table of what each byte stands for.
// Samples become floats only where they are used (the spectrum engine's FFT input), so a block
// is a quarter of its floats' size. The reader owns one block and refills it in place on every
// read, so a holder of the pointer sees each later read; it is used by the thread that drives the
// reader and by nothing else.
#include <array>
#include <complex>
#include <cstdint>
#include <vector>

#include "tolvane/server/level_0/guppi_header.hpp"
#include "tolvane/server/level_0/page_memory.hpp"

namespace tolvane {

// The value of each scalar byte of a block.
using ScalarLevels = std::array<float, 256>;

// 8-bit samples: the byte as a signed integer, unscaled.
inline const ScalarLevels& eight_bit_levels() {
  static const ScalarLevels levels = [] {
    ScalarLevels l{};
    for (int b = 0; b < 256; ++b)
      l[static_cast<size_t>(b)] = static_cast<float>(static_cast<int8_t>(b));
    return l;
  }();
  return levels;
}

// 2-bit samples: the level of each code 0..3 (other bytes do not occur).
inline const ScalarLevels& two_bit_levels() {
  static const ScalarLevels levels = [] {
    ScalarLevels l{};
    l[0] = 3.335875f;
    l[1] = 1.0f;
    l[2] = -1.0f;
    l[3] = -3.335875f;
    return l;
  }();
  return levels;
}

// Centre frequency in MHz of channel `i` of a band of `nchan` channels of `chan_bw` MHz around
// `obsfreq` MHz, with the channel order inverted when `freq_sign` is -1.
inline double band_channel_frequency(double obsfreq, double chan_bw, int64_t nchan, float freq_sign,
                                     int64_t i) {
  const double sign = static_cast<double>(freq_sign);
  const double half_band = sign * 0.5 * static_cast<double>(nchan - 1) * chan_bw;
  return static_cast<double>(i) * sign * chan_bw + (obsfreq - half_band);
}

struct GuppiBlock {
  GuppiHeader header;
  // Channels in `scalars`, time samples per channel, polarisations.
  std::array<int64_t, 3> shape{0, 0, 0};
  // Complex sample e = (channel × time samples + time) × polarisations + polarisation, in file
  // order, is the bytes 2e (I) and 2e + 1 (Q), each standing for levels[byte]; I and Q already
  // exchanged when the reader was asked to swap them. Growing it writes nothing (the reader
  // writes every byte it keeps); it only grows.
  std::vector<uint8_t, LargeArrayAllocator<uint8_t>> scalars;
  const ScalarLevels* levels = &eight_bit_levels();
  // +1, or -1 when the channel order is to be inverted.
  float freq_sign = 1.0f;

  explicit GuppiBlock(bool invChanOrder) : freq_sign(invChanOrder ? -1.0f : 1.0f) {}

  // Complex samples the block holds (shape's product).
  int64_t sample_count() const { return shape[0] * shape[1] * shape[2]; }
  // Complex sample `e` (see scalars) as floats.
  std::complex<float> sample(int64_t e) const {
    const ScalarLevels& l = *levels;
    return {l[scalars[static_cast<size_t>(2 * e)]], l[scalars[static_cast<size_t>(2 * e + 1)]]};
  }

  // Centre frequency in MHz of channel `i` of the whole band (not of the slice that was read).
  double channel_frequency(int64_t i) const {
    return band_channel_frequency(header.OBSFREQ, header.CHAN_BW, header.OBSNCHAN, freq_sign, i);
  }
};

}  // namespace tolvane

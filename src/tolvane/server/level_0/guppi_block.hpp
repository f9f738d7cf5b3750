#pragma once
// One block of a GUPPI raw file as the reader hands it out: its header and its samples, decoded to
// complex floats, for the range of channels that was asked for. The reader owns one block and
// refills it in place on every read, so a holder of the pointer sees each later read; it is used
// by the thread that drives the reader and by nothing else.
#include <array>
#include <complex>
#include <cstdint>
#include <vector>

#include "tolvane/server/level_0/guppi_header.hpp"
#include "tolvane/server/level_0/page_memory.hpp"

namespace tolvane {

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
  // Channels in `data`, time samples per channel, polarisations.
  std::array<int64_t, 3> shape{0, 0, 0};
  // Element (channel × time samples + time) × polarisations + polarisation, in file order; I and
  // Q already exchanged when the reader was asked to swap them. Growing it writes nothing (the
  // reader writes every element it keeps); it only grows.
  std::vector<std::complex<float>, LargeArrayAllocator<std::complex<float>>> data;
  // +1, or -1 when the channel order is to be inverted.
  float freq_sign = 1.0f;

  explicit GuppiBlock(bool invChanOrder) : freq_sign(invChanOrder ? -1.0f : 1.0f) {}

  // Centre frequency in MHz of channel `i` of the whole band (not of the slice that was read).
  double channel_frequency(int64_t i) const {
    return band_channel_frequency(header.OBSFREQ, header.CHAN_BW, header.OBSNCHAN, freq_sign, i);
  }
};

}  // namespace tolvane

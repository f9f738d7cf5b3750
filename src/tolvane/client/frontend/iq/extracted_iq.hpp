#pragma once
// The complex baseband IQ of one selected region: filled in place by the IQ assembler's
// extraction, read by the IQ processors and sinks. Both polarisations cover exactly the region's
// time range; the band is the region's frequency range centred on 0 Hz, sampled at `bandwidth`
// (times the extraction's scale). A plain record owned by its caller.
#include <complex>
#include <vector>

#include "tolvane/common/prec_time.hpp"

namespace tolvane {

// One vector of complex samples (real part first) per polarisation.
using IQChannels = std::vector<std::vector<std::complex<float>>>;

struct ExtractedIQ {
  double time_min = 0.0;  // seconds since 1970-01-01 UTC
  double time_max = 0.0;
  double freq_min = 0.0;  // Hz
  double freq_max = 0.0;
  IQChannels samples;        // [0] first polarisation, [1] second; each num_samples long
  double bandwidth = 0.0;    // freq_max - freq_min; the output rate at scale 1
  double center_freq = 0.0;  // (freq_min + freq_max) / 2
  PrecTime start_time;       // time_min as a precise time
  bool valid = false;        // true only after an extraction that completed
};

}  // namespace tolvane

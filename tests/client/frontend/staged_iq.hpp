#pragma once
// IQ extractions from real collections made by the stage runner (the stage_collection fixture and
// the two-recording fixture of the placement test), and the tone measurements the tests read
// them with. The fixtures' recordings hold tones at known offsets from their channels' centres.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "support/viewer_logs.hpp"
#include "tolvane/client/backends/base_backend_client.hpp"
#include "tolvane/client/frontend/iq_assembler.hpp"
#include "tolvane/common/collection/tdc_metadata.hpp"

namespace tolvane::testing {

// The tones of the stage_collection fixture: offsets from the channel centre (Hz).
constexpr double kToneChannel1Pol0 = 22888.18359375;
constexpr double kToneChannel2Pol1 = -45776.3671875;

inline double channel_centre(const TDCMetadata& m, size_t fes, size_t ci) {
  const ValueRange& c = m.frontEndSettings.at(fes).channelsHz.at(ci);
  return (c.min + c.max) * 0.5;
}

inline tolvane_plugins::PortalBounds iq_region(double t0, double t1, double f0, double f1) {
  return tolvane_plugins::PortalBounds(t0, t1, f0, f1, 0.0, 1.0);
}

// Assembles and extracts `bounds` with an assembler of its own, on `path`; `slices` gets the
// number of slices assembled.
inline ExtractedIQ extract_region(const std::shared_ptr<BaseBackendClient>& backend,
                                  const std::string& id, const tolvane_plugins::PortalBounds& b,
                                  size_t* slices = nullptr, IQPath path = IQPath::FAST) {
  viewer_logs();
  IQAssembler a(backend, id, unique_name("staged_iq"));
  a.set_path(path);
  size_t assembled = 0;
  a.set_assembly_observer([&](const IQAssemblyStats& s) { assembled = s.slices; });
  a.request_assemble_bounds(b);
  EXPECT_TRUE(a.wait_until_settled(std::chrono::seconds(60)));
  EXPECT_EQ(a.get_state(), IQAssemblyState::COMPLETE);
  ExtractedIQ out;
  a.extract(b, out, 10000);
  a.request_stop();
  a.join();
  if (slices != nullptr) *slices = assembled;
  return out;
}

// |sum x[n] e^{-2 pi i f n / rate}|^2 / count over samples [begin, end): the power of a tone at f.
inline double tone_power(const std::vector<std::complex<float>>& x, size_t begin, size_t end,
                         double f, double rate) {
  std::complex<double> sum = 0.0;
  for (size_t n = begin; n < end; ++n) {
    sum += std::complex<double>(x[n]) * std::polar(1.0, -2.0 * M_PI * f * (n - begin) / rate);
  }
  return std::norm(sum) / static_cast<double>(std::max<size_t>(end - begin, 1));
}

// The frequency of the strongest DFT bin of `x` (negative above half the rate) and the bin width.
struct Peak {
  double freq = 0.0;
  double bin = 0.0;
};
inline Peak peak_frequency(const std::vector<std::complex<float>>& x, double rate) {
  cv::Mat row(1, static_cast<int>(x.size()), CV_32FC2);
  for (size_t i = 0; i < x.size(); ++i)
    row.at<cv::Vec2f>(0, static_cast<int>(i)) = cv::Vec2f(x[i].real(), x[i].imag());
  cv::Mat spectrum;
  cv::dft(row, spectrum, cv::DFT_COMPLEX_OUTPUT);
  int best = 0;
  double best_power = -1.0;
  for (int k = 0; k < spectrum.cols; ++k) {
    const cv::Vec2f v = spectrum.at<cv::Vec2f>(0, k);
    const double power = static_cast<double>(v[0]) * v[0] + static_cast<double>(v[1]) * v[1];
    if (power > best_power) {
      best_power = power;
      best = k;
    }
  }
  const double n = static_cast<double>(x.size());
  const double k = best > spectrum.cols / 2 ? best - n : best;
  return {k * rate / n, rate / n};
}

}  // namespace tolvane::testing

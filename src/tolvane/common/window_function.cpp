/*
 * Builds a rows × length two-channel float matrix whose rows all hold the same window, each sample
 * written to both channels. The type is checked first, one row is computed, then copied into every
 * row. Symmetric windows divide by length - 1, periodic ones by length.
 */
#include "tolvane/common/window_function.hpp"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <stdexcept>

namespace tolvane {

cv::Mat make_window_matrix(int length, int rows, int type, bool symmetric) {
  // Rejects an out-of-range type before any allocation.
  if (type < rectangular || type > blackman_harris) {
    throw std::runtime_error("Unimplemented window");
  }
  cv::Mat window(rows, length, CV_32FC2);
  if (length <= 0) return window;
  if (type == rectangular) {
    window.setTo(cv::Scalar(1.0, 1.0));
    return window;
  }
  const double n_denominator =
      static_cast<double>(static_cast<uint64_t>(symmetric ? length - 1 : length));
  const double two_pi = 2.0 * std::numbers::pi;
  const double four_pi = 4.0 * std::numbers::pi;
  const double six_pi = 6.0 * std::numbers::pi;

  cv::Mat first_row(1, length, CV_32FC2);
  for (int i = 0; i < length; ++i) {
    float w = 1.0f;
    if (n_denominator != 0.0) {
      const double di = static_cast<double>(i);
      const float c1 = static_cast<float>(std::cos(di * two_pi / n_denominator));
      const float c2 = static_cast<float>(std::cos(di * four_pi / n_denominator));
      const float c3 = static_cast<float>(std::cos(di * six_pi / n_denominator));
      switch (type) {
        case triangular: {
          // q runs from 0.5 down through 0. With symmetric length 5, i=2 gives w=1 and i=0 gives
          // w=0.
          const float q = static_cast<float>((n_denominator * 0.5 - di) / n_denominator);
          w = 1.0f - 2.0f * std::fabs(q);
          break;
        }
        case hamming:
          w = 0.53836f - 0.46164f * c1;
          break;
        case hann:
          // The sample at i=0 is 0. Only a symmetric window also ends at 0.
          w = 0.5f - 0.5f * c1;
          break;
        case blackman:
          w = 0.42f - 0.5f * c1 + 0.08f * c2;
          break;
        case blackman_harris:
          w = 0.35875f - 0.48829f * c1 + 0.14128f * c2 - 0.01168f * c3;
          break;
        default:
          break;
      }
    }
    first_row.at<cv::Vec2f>(0, i) = cv::Vec2f(w, w);
  }
  for (int r = 0; r < rows; ++r) {
    // Copying into the row header writes into the storage of `window`.
    first_row.copyTo(window.row(r));
  }
  return window;
}

}  // namespace tolvane

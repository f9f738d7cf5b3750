#pragma once
// Changes the sample rate of one row of complex samples by an arbitrary real ratio with a
// polyphase filter bank: a windowed-sinc low-pass prototype designed at `num_phases` times the
// input rate, split into `num_phases` branches; each output sample is taken from the two branches
// nearest to its position between input samples and interpolated linearly between them. No gain
// of `num_phases` is applied, so a constant input c comes out as about c / `num_phases`.
//
// Keeps no signal state between calls (each call filters one whole input row), so one resampler
// serves any number of rows. Takes no locks: each user creates and uses its own on one thread. A
// call computes its output samples on OpenCV's threads (each sample on its own, so the result
// does not depend on their number).
#include <cstdint>
#include <memory>

#include <opencv2/core.hpp>

namespace spdlog {
class logger;
}

namespace tolvane {

class PfbResampler {
 public:
  // Designs the filter. `window` is a WindowType of make_window_matrix; `num_taps` 0 asks for
  // the automatic count ceil(num_phases * attenuation_db / (transition_width * 22)); the count is
  // then raised to the next multiple of `num_phases`. `cutoff` is a fraction of the input rate.
  PfbResampler(const double& in_rate, const double& out_rate, const uint64_t& num_taps,
               const uint64_t& num_phases, const double& cutoff, const int& window,
               const double& attenuation_db, const double& transition_width);
  ~PfbResampler();

  PfbResampler(const PfbResampler&) = delete;
  PfbResampler& operator=(const PfbResampler&) = delete;

  // Resamples the one-row CV_32FC2 image `in`, whose first sample stands for the time `in_start`
  // (seconds) and whose samples follow at the input rate, onto the output grid that starts at
  // `out_start` and runs to `out_end` at the output rate: out = 1 x trunc((out_end - out_start) *
  // out_rate) samples. A NaN `out_start` means `in_start`; a NaN `out_end` means the end of the
  // input. Outputs before the first input sample, or far enough past the last, are 0; near both
  // ends of the input the filter is clipped without renormalising. An `out` that already has that
  // size (and is not the input's memory) is written in place. Returns 0 on success, 1 when
  // there is no output (out_start >= out_end, or under one output sample; `out` untouched).
  // Throws std::length_error when the output would exceed an image's column count.
  int resample(cv::Mat& out, const cv::Mat& in, const double& in_start, double out_start,
               double out_end) const;

  // The windowed-sinc prototype of `num_taps` taps (1 x N, CV_32FC2, both channels equal) with
  // angular cutoff `w` (radians per sample at the bank's rate), its taps summing to 1.
  static cv::Mat design_filter(int window, uint64_t num_taps, double w);

  uint64_t num_taps() const { return static_cast<uint64_t>(prototype_.cols); }
  uint64_t num_phases() const { return num_phases_; }
  uint64_t taps_before() const { return taps_before_; }
  uint64_t taps_after() const { return taps_after_; }
  const cv::Mat& prototype() const { return prototype_; }
  // num_phases rows x (num_taps / num_phases) columns: row p holds h[p], h[p + P], ... in reverse.
  const cv::Mat& bank() const { return bank_; }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  double in_rate_;
  double out_rate_;
  uint64_t num_phases_;
  cv::Mat prototype_;
  cv::Mat bank_;
  uint64_t taps_before_ = 0;
  uint64_t taps_after_ = 0;
};

}  // namespace tolvane

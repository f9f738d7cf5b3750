/*
 * Turns the extracted IQ channels into the audio sink's spectrogram and works out the panel's
 * geometry, cursor, play-time text and time-to-frame mapping from passed values only.
 * stokes_spectrogram runs one DFT per block through row_dft over a view of each channel, reduces
 * the two-channel case to a Stokes parameter or the other cases to summed power, then passes the
 * result through to_signed_db and swap_halves. warp_nearest places such a spectrogram into an
 * image of a given size. None of the functions keeps state between calls.
 */
#include "tolvane/client/frontend/iq_proc_sinks/audio_vis.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "tolvane/client/frontend/time_direction.hpp"

namespace tolvane {

namespace {

// One channel's first rows x n samples as a rows x n complex image, without a copy (read only).
cv::Mat block_view(const std::vector<std::complex<float>>& samples, int rows, int n) {
  // NOLINTNEXTLINE: OpenCV takes a non-const pointer; the image is only read.
  auto* data = const_cast<std::complex<float>*>(samples.data());
  // The header shares the vector's memory, so the vector must outlive the image and hold at least
  // rows x n samples; stokes_spectrogram only asks for whole blocks, which keeps within that.
  return cv::Mat(rows, n, CV_32FC2, data);
}

// DFT_ROWS transforms each row on its own, so each row of the result is the spectrum of one block
// of n samples, still complex and the same size as the input.
cv::Mat row_dft(const std::vector<std::complex<float>>& samples, int rows, int n) {
  cv::Mat spectrum;
  cv::dft(block_view(samples, rows, n), spectrum, cv::DFT_ROWS | cv::DFT_COMPLEX_OUTPUT);
  return spectrum;
}

}  // namespace

cv::Mat stokes_spectrogram(const IQChannels& channels, uint32_t fft_order, uint64_t stokes) {
  // fft_order 7 gives n = 128, so a channel of 1000 samples makes 7 rows and its last 104 samples
  // are left out.
  const size_t n = size_t{1} << fft_order;
  // With no channels, shortest stays 0, whole is 0 and the result is empty; otherwise the minimum
  // over the channels sets the row count.
  size_t shortest = channels.empty() ? 0 : std::numeric_limits<size_t>::max();
  for (const auto& channel : channels) shortest = std::min(shortest, channel.size());
  const size_t whole = shortest / n;
  // cv::Mat counts its rows in int, so a block count beyond INT_MAX also gives an empty image.
  if (whole == 0 || whole > static_cast<size_t>(std::numeric_limits<int>::max())) return {};
  const int rows = static_cast<int>(whole), cols = static_cast<int>(n);

  cv::Mat power(rows, cols, CV_32FC1, cv::Scalar(0));
  // Only exactly two channels give a Stokes parameter; one channel, or three or more, fall to the
  // sum of power below, and `stokes` is then not read.
  if (channels.size() == 2) {
    const cv::Mat x = row_dft(channels[0], rows, cols);
    const cv::Mat y = row_dft(channels[1], rows, cols);
    for (int r = 0; r < rows; ++r) {
      const auto* xr = x.ptr<std::complex<float>>(r);
      const auto* yr = y.ptr<std::complex<float>>(r);
      auto* out = power.ptr<float>(r);
      for (int c = 0; c < cols; ++c) {
        const std::complex<float> a = xr[c], b = yr[c];
        switch (stokes) {
          case 1:
            out[c] = std::norm(a) - std::norm(b);
            break;
          case 2:
            out[c] = 2.0f * (a * std::conj(b)).real();
            break;
          case 3:
            out[c] = -2.0f * (a * std::conj(b)).imag();
            break;
          default:
            out[c] = std::norm(a) + std::norm(b);
            break;
        }
      }
    }
  } else {
    for (const auto& channel : channels) {
      const cv::Mat z = row_dft(channel, rows, cols);
      for (int r = 0; r < rows; ++r) {
        const auto* zr = z.ptr<std::complex<float>>(r);
        auto* out = power.ptr<float>(r);
        for (int c = 0; c < cols; ++c) out[c] += std::norm(zr[c]);
      }
    }
  }
  // The sign conversion comes before the column swap; neither step depends on the other's order,
  // since both work element by element or column by column.
  to_signed_db(power);
  swap_halves(power);
  return power;
}

void to_signed_db(cv::Mat& values) {
  // g x ln(x) equals 10 x log10(x); for v = 99 the result is 10 x log10(100) = 20, and for v = -99
  // it is -20.
  const float g = static_cast<float>(10.0 / std::log(10.0));
  for (int r = 0; r < values.rows; ++r) {
    auto* row = values.ptr<float>(r);
    for (int c = 0; c < values.cols; ++c) {
      const float v = row[c];
      const float db = g * std::log(std::fabs(v) + 1.0f);
      row[c] = v > 0.0f ? db : -db;
    }
  }
}

void swap_halves(cv::Mat& values) {
  // With 128 columns, half is 64 and columns 0..63 trade places with 64..127; with an odd count
  // the last column stays where it is.
  const int half = values.cols / 2;
  if (half == 0) return;
  // The clone is needed because the next copy overwrites the left half before it has been moved to
  // the right.
  cv::Mat left = values.colRange(0, half).clone();
  values.colRange(half, 2 * half).copyTo(values.colRange(0, half));
  left.copyTo(values.colRange(half, 2 * half));
}

std::pair<int, int> vis_image_size(float width, float height, float frame_height,
                                   int time_direction) {
  // Example: width 800, height 600, frame 40; vertical time gives (800, 280), each image taking
  // half of the 560 rows, while horizontal time gives (400, 560).
  if (is_time_vertical(time_direction)) {
    return {static_cast<int>(std::trunc(width)),
            static_cast<int>(std::trunc(height - frame_height)) / 2};
  }
  return {static_cast<int>(std::trunc(width * 0.5f)),
          static_cast<int>(std::trunc(height - frame_height))};
}

std::pair<cv::Point, cv::Point> cursor_line_ends(int rows, int cols, double fraction,
                                                 int time_direction) {
  const auto f = static_cast<float>(fraction);
  const bool unflipped = is_time_unflipped(time_direction);
  if (is_time_vertical(time_direction)) {
    const auto r = static_cast<float>(rows);
    // With 200 rows and fraction 0.25, the line lies at row 50, or at row 150 when time is
    // flipped.
    const int y = cvRound(unflipped ? r * f : r - r * f);
    return {cv::Point(0, y), cv::Point(cols, y)};
  }
  const auto c = static_cast<float>(cols);
  const int x = cvRound(unflipped ? c * f : c - c * f);
  return {cv::Point(x, 0), cv::Point(x, rows)};
}

cv::Mat warp_nearest(const cv::Mat& src, const cv::Mat& warp, cv::Size size) {
  CV_Assert(src.type() == CV_32FC1 && warp.rows == 2 && warp.cols == 3);
  cv::Mat inverse;
  // Each destination pixel is traced back to the source through the inverse map, so that every
  // output pixel is filled once and none is left as a gap.
  cv::invertAffineTransform(warp, inverse);
  cv::Mat_<double> m(inverse);
  cv::Mat dst(size, CV_32FC1, cv::Scalar(0));
  for (int y = 0; y < size.height; ++y) {
    auto* out = dst.ptr<float>(y);
    // Pixel centres round to the nearest source pixel, as OpenCV's nearest sampling does.
    const double bx = m(0, 1) * y + m(0, 2) + 0.5;
    // The parts that depend only on y are computed once per row; the +0.5 followed by floor rounds
    // to the nearest source pixel.
    const double by = m(1, 1) * y + m(1, 2) + 0.5;
    for (int x = 0; x < size.width; ++x) {
      const double sx = std::floor(m(0, 0) * x + bx);
      const double sy = std::floor(m(1, 0) * x + by);
      // Destination pixels whose source falls outside the image keep the 0 they were created with.
      if (sx >= 0 && sy >= 0 && sx < src.cols && sy < src.rows) {
        out[x] = src.at<float>(static_cast<int>(sy), static_cast<int>(sx));
      }
    }
  }
  return dst;
}

std::string play_time_text(uint64_t frames) {
  // Each part is taken from what is left after the larger ones, so that rounding cannot carry
  // over; 90000 frames is 1.875 s, giving "0:00:01.875".
  const double s = static_cast<double>(frames) / 48000.0;
  const double hours = std::trunc(s / 3600.0);
  const double minutes = std::trunc((s - 3600.0 * hours) / 60.0);
  const double seconds = std::trunc(s - 3600.0 * hours - 60.0 * minutes);
  const double millis = std::trunc((s - 3600.0 * hours - 60.0 * minutes - seconds) * 1000.0);
  return fmt::format("{}:{:02}:{:02}.{:03}", static_cast<uint64_t>(hours),
                     static_cast<uint64_t>(minutes), static_cast<uint64_t>(seconds),
                     static_cast<uint64_t>(millis));
}

std::optional<uint64_t> frame_at_time(double t, double data_min, double data_max, uint64_t length) {
  // Example: data 0..10 s over 480000 frames with t = 2.5 gives frame 120000; t = 10 gives 480000,
  // which is still accepted.
  const double frame = (t - data_min) / (data_max - data_min) * static_cast<double>(length);
  // An empty range gives 0/0, which is NaN, and a zero-width range with t elsewhere gives an
  // infinity; both are refused here along with times outside the buffer.
  if (!std::isfinite(frame) || frame < 0.0 || frame > static_cast<double>(length)) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(frame);
}

uint64_t end_frame_at_time(double t, double data_min, double data_max, uint64_t length) {
  // With a zero-width data range, t above it gives +infinity and is held to length, while t below
  // gives -infinity and becomes 0.
  const double frame = (t - data_min) / (data_max - data_min) * static_cast<double>(length);
  if (std::isnan(frame)) return length;  // no time range to cut: the whole buffer
  if (frame <= 0.0) return 0;
  if (frame >= static_cast<double>(length)) return length;
  return static_cast<uint64_t>(frame);
}

}  // namespace tolvane

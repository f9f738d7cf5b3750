#pragma once
// The arithmetic of the audio sink's picture and panel, as functions of passed values so that it
// can be checked against tables: the Stokes spectrogram of the extracted channels, the image
// sizes, the playback cursor line, the play-time text and the mapping between shown times and
// frames of the played buffer. Stateless; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "tolvane/client/frontend/iq/extracted_iq.hpp"

namespace tolvane {

// The spectrogram of `channels`: one row per whole block of 2^fft_order samples (time grows with
// the row), one column per DFT bin, in signed decibels, the halves exchanged so that column 0
// holds the lowest and column N/2 the zero frequency. Two channels give the Stokes parameter
// `stokes` (0 I, 1 Q, 2 U, 3 V; another index gives I) of the first and second channel; any
// other number gives the sum of abs(Z)^2 over the channels. The rows stop at the shortest
// channel. Empty (0 rows) when there is no whole block.
cv::Mat stokes_spectrogram(const IQChannels& channels, uint32_t fft_order, uint64_t stokes);

// sign(v) x 10 / ln 10 x ln(abs(v) + 1) element by element in single precision, where sign is
// +1 for v > 0 and -1 otherwise: 0 stays 0 and the sign of Q, U and V is kept.
void to_signed_db(cv::Mat& values);

// Exchanges the left and right halves of the columns (an even count).
void swap_halves(cv::Mat& values);

// The size (width, height) of each of the two images in a room of `width` x `height` pixels
// that also holds one row of widgets `frame_height` high: one above the other when time is
// vertical, side by side otherwise.
std::pair<int, int> vis_image_size(float width, float height, float frame_height,
                                   int time_direction);

// The ends of the cursor line on an image of `rows` x `cols` at `fraction` of the shown time
// range (0 at time_min): a row when time is vertical, a column otherwise, from the far side when
// time is flipped. Computed in single precision and rounded to the nearest pixel.
std::pair<cv::Point, cv::Point> cursor_line_ends(int rows, int cols, double fraction,
                                                 int time_direction);

// `src` warped into an image of `size` by the affine map `warp` (2 x 3, from source to
// destination pixels) with nearest-neighbour sampling and 0 outside the source. Unlike OpenCV's
// warpAffine it takes sources of any width: a spectrogram of 2^15 or 2^16 bins is wider than the
// 32767 pixels OpenCV's remapping allows.
cv::Mat warp_nearest(const cv::Mat& src, const cv::Mat& warp, cv::Size size);

// "h:mm:ss.mmm" of `frames` frames at 48 kHz, each part truncated: 178728000 gives
// "1:02:03.500".
std::string play_time_text(uint64_t frames);

// The frame of the buffer (`length` frames over data_min..data_max seconds) at time `t`; none
// when it lies before the start, beyond the end or is not finite (also for an empty or
// degenerate data range). The end itself is a frame.
std::optional<uint64_t> frame_at_time(double t, double data_min, double data_max, uint64_t length);

// The frame at which playback of a range ending at `t` stops, held to 0..length (length when the
// data range is degenerate).
uint64_t end_frame_at_time(double t, double data_min, double data_max, uint64_t length);

}  // namespace tolvane

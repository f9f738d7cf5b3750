#pragma once
// Window coefficients applied before FFTs, as a CV_32FC2 matrix whose rows are identical and
// whose two channels carry the same coefficient, so one element-wise product windows `rows`
// complex signals at once. Stateless; any thread.
#include <opencv2/core.hpp>

namespace tolvane {

enum WindowType : int {
  rectangular = 0,
  triangular = 1,
  hamming = 2,
  hann = 3,
  blackman = 4,
  blackman_harris = 5,
};

// Throws std::runtime_error("Unimplemented window") for a type outside 0..5. A symmetric window
// of length 1 is the single coefficient 1.
cv::Mat make_window_matrix(int length, int rows, int type, bool symmetric);

}  // namespace tolvane

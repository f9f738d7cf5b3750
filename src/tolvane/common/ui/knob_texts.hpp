#pragma once
// What a duration knob and a centre-time knob show and take, for every view that has them (the
// spectral portal's controls, the audio sink's bounds table), so that both read alike: a duration
// in s from a second up, in ms from a millisecond, else in µs (two decimals each); a centre time
// with decimals down to a hundredth of the duration, milliseconds at least, and no finer than the
// time's double holds (microseconds for today's dates). Their Ctrl+click fields take plain
// seconds: the duration with four significant digits, the centre time with the decimals shown.
//
// Threads: any; no state.
#include <string>

#include "tolvane/common/strings.hpp"

namespace tolvane {

struct KnobTexts {
  std::string duration;
  std::string duration_input;  // a printf format of the seconds
  std::string centre_time;
  std::string centre_time_input;  // a printf format of the seconds since 1970
};
KnobTexts knob_texts(double duration_s, double centre_time_s, const Strings& strings);

// A slider's text as its printf `format` (one double) shows `value`.
std::string slider_text(const std::string& format, double value);

}  // namespace tolvane

/*
 * Maps each AudioResult to a short text for log lines. A value outside the four enumerators, which
 * a cast can produce, leaves the switch and gives "unknown result".
 */
#include "tolvane/client/audio/audio_format.hpp"

namespace tolvane::audio {

const char* audio_result_text(AudioResult result) {
  switch (result) {
    case AudioResult::success:
      return "success";
    case AudioResult::error:
      return "generic error";
    case AudioResult::invalid_args:
      return "invalid argument";
    case AudioResult::invalid_operation:
      return "invalid operation";
  }
  return "unknown result";
}

}  // namespace tolvane::audio

/*
 * Wraps AudioDataSource::read for playback callbacks. A null source or output gives invalid_args,
 * a zero-frame request succeeds without calling the source, and the reported count is clamped to
 * the request.
 */
#include "tolvane/client/audio/audio_data_source.hpp"

#include <algorithm>

namespace tolvane::audio {

AudioResult data_source_read(AudioDataSource* source, void* output, uint64_t frame_count,
                             uint64_t* frames_read) {
  uint64_t delivered = 0;
  AudioResult result = AudioResult::invalid_args;
  if (source != nullptr && output != nullptr) {
    result =
        frame_count == 0 ? AudioResult::success : source->read(output, frame_count, &delivered);
  }
  if (frames_read != nullptr) *frames_read = std::min(delivered, frame_count);
  return result;
}

}  // namespace tolvane::audio

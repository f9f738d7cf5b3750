#pragma once
// A source of PCM frames that a playback callback reads from (the audio sink's buffer with its
// playback cursor). Implementations say which threads may call which operation; the usual split
// is read on the audio thread, the rest on the owner's thread.
#include <cstdint>

#include "tolvane/client/audio/audio_format.hpp"

namespace tolvane::audio {

class AudioDataSource {
 public:
  virtual ~AudioDataSource() = default;

  // Copies up to `frame_count` frames to `output` from the cursor on and advances the cursor by
  // as many. `frames_read`, when not null, receives how many; fewer than asked (0 at the end) is
  // still success.
  virtual AudioResult read(void* output, uint64_t frame_count, uint64_t* frames_read) = 0;
  // Moves the cursor to `frame`; invalid_args, cursor unchanged, beyond the end.
  virtual AudioResult seek(uint64_t frame) = 0;
  // The layout of the frames; each pointer may be null.
  virtual AudioResult get_data_format(SampleFormat* format, uint32_t* channels,
                                      uint32_t* sample_rate) = 0;
  virtual AudioResult get_cursor(uint64_t* cursor) = 0;
  // The number of frames.
  virtual AudioResult get_length(uint64_t* length) = 0;
};

// What a playback callback calls: reads up to `frame_count` frames from `source` into `output`.
// `frames_read` (may be null) receives the number delivered, never more than asked. A null
// source or output gives invalid_args and 0 frames.
AudioResult data_source_read(AudioDataSource* source, void* output, uint64_t frame_count,
                             uint64_t* frames_read);

}  // namespace tolvane::audio

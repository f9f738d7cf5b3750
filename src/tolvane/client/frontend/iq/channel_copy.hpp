#pragma once
// The check-and-copy that the built-in processors apply to extracted channels. A plain function;
// any thread.
#include <string>

#include "tolvane/client/frontend/iq/extracted_iq.hpp"

namespace tolvane {

// Copies `in` into `out` channel by channel and returns the empty text, or an error text:
// "No channels in input", "Too many channels in input" (more than two), "No samples in input"
// (the first channel is empty; `out` is left as it was) or "Channels have different number of
// samples" (returned at the first channel whose length differs from the first's; the channels
// before it are already copied and `out` keeps them). `out` gets as many channels as `in`.
std::string copy_channels(const IQChannels& in, IQChannels& out);

}  // namespace tolvane

/*
 * Validates the channel count and lengths while copying channel by channel, so a length mismatch
 * returns after earlier channels are already in `out`.
 */
#include "tolvane/client/frontend/iq/channel_copy.hpp"

#include <algorithm>

namespace tolvane {

std::string copy_channels(const IQChannels& in, IQChannels& out) {
  if (in.empty()) return "No channels in input";
  if (in.size() > 2) return "Too many channels in input";
  const size_t n = in.front().size();
  if (n == 0) return "No samples in input";
  out.resize(in.size());
  for (size_t c = 0; c < in.size(); ++c) {
    if (in[c].size() != n) return "Channels have different number of samples";
    out[c].resize(n);
    std::copy(in[c].begin(), in[c].end(), out[c].begin());
  }
  return {};
}

}  // namespace tolvane

#pragma once
// What an IQ assembly lost of its region, in the form its result carries on: the IQ assembler
// fills it (iq_assembler.hpp, iq_export_loss), the processing handler and the headless export
// hand it with the samples to the file sink, which records it in a SigMF recording's metadata.
// Plain records owned by their holder.
#include <cstdint>
#include <string>
#include <vector>

namespace tolvane {

// One lost part of a region's time-frequency plane, clipped to the region: the kept rows and
// columns of one IQ tile that could not be read (clipped to its channel's band), or the whole
// share of a channel (of a recording) that yields no slice because the first chunk of the channel,
// which places its tiles, could not be read.
struct IQLostPart {
  double time_min = 0.0;  // seconds since 1970 UTC
  double time_max = 0.0;
  double freq_min = 0.0;  // Hz
  double freq_max = 0.0;
  int64_t fes = 0;  // the recording (front-end setting)
  int64_t ci = 0;   // the channel
  bool whole_channel = false;
};

// An export's loss: `text` says it for the user (iq_loss_text), empty when nothing was lost;
// `parts` are where it lies.
struct IQLoss {
  std::string text;
  std::vector<IQLostPart> parts;
};

}  // namespace tolvane

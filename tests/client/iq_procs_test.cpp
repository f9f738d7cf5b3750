// The built-in processors: the channel copy with its four refusals, the overloads a processor
// does not produce, and what each tells the handler about itself.
#include <complex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ui/headless_imgui.hpp"
#include "explorer_test_support.hpp"
#include "tolvane/client/frontend/iq/natural_audio_proc.hpp"
#include "tolvane/client/frontend/iq/noop_file_proc.hpp"

namespace tolvane {
namespace {

class Processors : public test::ExplorerSettings {};

// Sample i is (offset + i, -i), so ramp(3, 10) gives (10,0), (11,-1), (12,-2); different offsets
// make channels unequal, so a swapped or shared copy fails the equality checks.
std::vector<std::complex<float>> ramp(size_t n, float offset) {
  std::vector<std::complex<float>> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = {offset + static_cast<float>(i), -static_cast<float>(i)};
  return out;
}

// Marks the input valid, so only the channel checks in the processors decide the outcome.
ExtractedIQ extracted(IQChannels channels) {
  ExtractedIQ in;
  in.samples = std::move(channels);
  in.valid = true;
  return in;
}

// Both processors copy the same way; each into its own output kind.
template <class Proc, class Output>
void expect_copy_rules() {
  Proc proc;
  Output out;
  // Two channels of 1000, then one channel: copied sample by sample.
  for (const size_t channels : {2u, 1u}) {
    IQChannels in;
    // Channel c starts at 10000 * c, so with two channels the second differs from the first in
    // every sample.
    for (size_t c = 0; c < channels; ++c) in.push_back(ramp(1000, 10000.0f * c));
    // An empty string is the success result; any other text is the refusal message.
    EXPECT_EQ(proc.process(extracted(in), out), "");
    EXPECT_EQ(out.channels, in);
  }
  // Three channels are refused.
  EXPECT_EQ(proc.process(extracted({ramp(4, 0), ramp(4, 0), ramp(4, 0)}), out),
            "Too many channels in input");
  // An empty channel list is refused before anything is copied.
  EXPECT_EQ(proc.process(extracted({}), out), "No channels in input");
  // An empty first channel leaves the earlier output as it was.
  const IQChannels before = out.channels;
  EXPECT_EQ(proc.process(extracted({{}, ramp(3, 0)}), out), "No samples in input");
  EXPECT_EQ(out.channels, before);
  // 1000 and 999: refused after the first channel was copied.
  out.channels = {ramp(5, 7), ramp(5, 7)};
  EXPECT_EQ(proc.process(extracted({ramp(1000, 1), ramp(999, 2)}), out),
            "Channels have different number of samples");
  // The output keeps two channels and the first is already the new copy; the second channel's
  // content is not checked.
  ASSERT_EQ(out.channels.size(), 2u);
  EXPECT_EQ(out.channels[0], ramp(1000, 1));
}

TEST_F(Processors, NaturalAudioCopiesChannelsIntoAudio) {
  expect_copy_rules<NaturalAudioProc, AudioOutput>();
}

TEST_F(Processors, NoopCopiesChannelsIntoFile) { expect_copy_rules<NoopFileProc, FileOutput>(); }

TEST_F(Processors, OtherOverloadsAreNotImplemented) {
  const ExtractedIQ in = extracted({ramp(8, 0)});
  NaturalAudioProc audio;
  NoopFileProc noop;
  FileOutput file_out;
  AudioOutput audio_out;
  Plot2DFloatOutput plot_f;
  Plot2DDoubleOutput plot_d;
  PlotMatOutput plot_m;
  // Both processors are called through the base interface pointer, so the overloads reached are
  // the ones the handler would reach.
  for (tolvane_plugins::IQProcIface* proc :
       std::vector<tolvane_plugins::IQProcIface*>{&audio, &noop}) {
    EXPECT_EQ(proc->process(in), "not implemented");
    EXPECT_EQ(proc->process(in, plot_f), "not implemented");
    EXPECT_EQ(proc->process(in, plot_d), "not implemented");
    EXPECT_EQ(proc->process(in, plot_m), "not implemented");
  }
  // Each processor also refuses the other one's output kind.
  EXPECT_EQ(audio.process(in, file_out), "not implemented");
  EXPECT_EQ(noop.process(in, audio_out), "not implemented");
  // The refusals leave both outputs empty.
  EXPECT_TRUE(file_out.channels.empty());
  EXPECT_TRUE(audio_out.channels.empty());
}

TEST_F(Processors, IdentityAndSettingsBlock) {
  NaturalAudioProc audio;
  NoopFileProc noop;
  EXPECT_STREQ(audio.get_id(), "com.tolvane.iq_proc.natural_audio");
  EXPECT_STREQ(noop.get_id(), "com.tolvane.iq_proc.noop_file");
  EXPECT_EQ(audio.get_sink_type(), 1);
  EXPECT_EQ(noop.get_sink_type(), 5);
  EXPECT_STREQ(audio.get_description(),
               "Natural Audio.\nEquivalent to Single Sideband Amplitude Modulation (SSB AM).");
  EXPECT_STREQ(noop.get_description(), "Send IQ directly to file");
  EXPECT_TRUE(audio.has_settings());
  EXPECT_FALSE(noop.has_settings());
  EXPECT_TRUE(audio.get_extra_fields().empty());
  EXPECT_TRUE(noop.get_extra_fields().empty());
  // A new processor starts with dirty unset.
  EXPECT_FALSE(audio.dirty);

  // Text drawn between begin and end is returned by end, so both settings blocks appear in one
  // text.
  HeadlessImGui gui;
  gui.begin();
  audio.show_settings();
  noop.show_settings();
  const std::string text = gui.end();
  EXPECT_NE(text.find("Natural Audio Settings"), std::string::npos) << text;
  EXPECT_NE(text.find("Noop (No-operation)"), std::string::npos) << text;
}

}  // namespace
}  // namespace tolvane

#pragma once
// The Natural Audio method: hands the extracted baseband channels unchanged to the audio sink,
// which moves them into the audible range and plays them (equivalent to single-sideband AM).
// Created by the IQ processing handler; process runs on its processing thread, the rest on the
// GUI thread. No settings file, no extra inputs, no state between runs; locks nothing.
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "tolvane/client/frontend/iq/built_in_proc.hpp"

namespace tolvane {

class NaturalAudioProc : public BuiltInProc {
 public:
  NaturalAudioProc();

  const char* get_id() override { return kNaturalAudioProcId; }
  int get_sink_type() override { return kSinkTypeAudio; }
  const char* get_description() override;
  bool has_settings() override { return true; }
  void show_settings() override;

  using BuiltInProc::process;
  std::string process(const ExtractedIQ& in, AudioOutput& out) override;

 private:
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace tolvane

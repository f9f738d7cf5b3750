#pragma once
// The Natural Audio method: hands the extracted baseband channels unchanged to the audio sink,
// which moves them into the audible range and plays them (equivalent to single-sideband AM).
// Created by the IQ processing handler; process runs on its processing thread, the rest on the
// GUI thread. No settings file, no extra inputs, no state between runs; locks nothing.
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "tolvane/client/frontend/iq/iq_proc_iface.hpp"

namespace tolvane {

class NaturalAudioProc : public tolvane_plugins::IQProcIface {
 public:
  NaturalAudioProc();

  const char* get_id() override { return kNaturalAudioProcId; }
  int get_sink_type() override { return kSinkTypeAudio; }
  const char* get_description() override;
  bool has_settings() override { return true; }
  std::vector<std::string> get_extra_fields() override { return {}; }
  void set_extra_field(const std::string& /*name*/, void* /*value*/) override {}
  void init() override {}
  void show_settings() override;
  void reload_config(const std::string& /*path*/) override {}
  void save_config(const std::string& /*path*/) override {}

  std::string process(const ExtractedIQ& in) override;
  std::string process(const ExtractedIQ& in, AudioOutput& out) override;
  std::string process(const ExtractedIQ& in, Plot2DFloatOutput& out) override;
  std::string process(const ExtractedIQ& in, Plot2DDoubleOutput& out) override;
  std::string process(const ExtractedIQ& in, PlotMatOutput& out) override;
  std::string process(const ExtractedIQ& in, FileOutput& out) override;

 private:
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace tolvane

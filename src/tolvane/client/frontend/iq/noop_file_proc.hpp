#pragma once
// The Noop method: hands the extracted channels unchanged to the file sink.
// Created by the IQ processing handler; process runs on its processing thread, the rest on the
// GUI thread. No settings file, no extra inputs, no state between runs; locks nothing.
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "tolvane/client/frontend/iq/built_in_proc.hpp"

namespace tolvane {

class NoopFileProc : public BuiltInProc {
 public:
  NoopFileProc();

  const char* get_id() override { return kNoopFileProcId; }
  int get_sink_type() override { return kSinkTypeFile; }
  const char* get_description() override;
  bool has_settings() override { return false; }
  void show_settings() override;

  using BuiltInProc::process;
  std::string process(const ExtractedIQ& in, FileOutput& out) override;

 private:
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace tolvane

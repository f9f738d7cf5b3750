#pragma once
// What the built-in processors share: no extra inputs, no settings file, no state between runs,
// and "not implemented" from every process overload but the one of their own sink's kind, which
// each overrides.
#include <string>
#include <vector>

#include "tolvane/client/frontend/iq/iq_proc_iface.hpp"

namespace tolvane {

class BuiltInProc : public tolvane_plugins::IQProcIface {
 public:
  std::vector<std::string> get_extra_fields() override { return {}; }
  void set_extra_field(const std::string& /*name*/, void* /*value*/) override {}
  void init() override {}
  void reload_config(const std::string& /*path*/) override {}
  void save_config(const std::string& /*path*/) override {}

  std::string process(const ExtractedIQ& /*in*/) override { return kNotImplemented; }
  std::string process(const ExtractedIQ& /*in*/, AudioOutput& /*out*/) override {
    return kNotImplemented;
  }
  std::string process(const ExtractedIQ& /*in*/, Plot2DFloatOutput& /*out*/) override {
    return kNotImplemented;
  }
  std::string process(const ExtractedIQ& /*in*/, Plot2DDoubleOutput& /*out*/) override {
    return kNotImplemented;
  }
  std::string process(const ExtractedIQ& /*in*/, PlotMatOutput& /*out*/) override {
    return kNotImplemented;
  }
  std::string process(const ExtractedIQ& /*in*/, FileOutput& /*out*/) override {
    return kNotImplemented;
  }
};

}  // namespace tolvane

#pragma once
// What an IQ sink is: it consumes the output of a processor of its kind (plays it, or writes it
// to files), draws its settings block in the method settings popup and its result in the progress
// popup, and keeps its settings in its own YAML file (ComponentKind::iq_sink).
//
// The IQ processing handler owns the sinks. `ingest` runs on the handler's processing thread, one
// run at a time; every other operation runs on the GUI thread, and show_output is never drawn
// while a run is in progress. A sink shows an ingest's outcome through its own state, drawn by
// show_output, and tells the handler why the last ingest failed (ingest_failure), which ends the
// run as failed. The interface locks nothing; `dirty` is atomic because the GUI thread sets it and
// the processing thread clears it.
#include <atomic>
#include <string>

#include "tolvane/client/frontend/iq/iq_proc_iface.hpp"
#include "tolvane/common/portal_bounds.hpp"

namespace tolvane {

class SinkBase {
 public:
  // Set (GUI thread, in show_settings) when a setting that changes the output changed; cleared by
  // the handler after ingest returns.
  std::atomic<bool> dirty{false};

  virtual ~SinkBase() = default;
  // The identifier (kAudioSinkId, kFileSinkId).
  virtual const char* get_id() = 0;
  // Loads the settings from the YAML file at `path`; remembers `path` for save_config after a
  // change in show_settings.
  virtual void reload_config(const std::string& path) = 0;
  // The sink's block in the settings popup, below the processor's (inside an open popup).
  virtual void show_settings() = 0;
  // The sink's result in the body of the progress popup.
  virtual void show_output() = 0;
  // Dear ImGui window flags of the progress popup while this sink is the active one.
  virtual int get_window_flags() = 0;

  // Consumes audio (sink type 1); `in` is the extraction the output came from.
  virtual void ingest(const AudioOutput& out, const ExtractedIQ& in) = 0;
  // Consumes data for files (sink type 5); `bounds` are the request's bounds and `proc_id` the
  // identifier of the processor that produced `out`.
  virtual void ingest(const FileOutput& out, const tolvane_plugins::PortalBounds& bounds,
                      const std::string& proc_id) = 0;
  // Why the last ingest failed, in words for the user; empty when it succeeded (or none ran).
  virtual std::string ingest_failure() const = 0;
  // The plot kinds: no sink consumes them and nothing calls these; each does nothing.
  virtual void ingest(const Plot2DFloatOutput& /*out*/, const ExtractedIQ& /*in*/) {}
  virtual void ingest(const Plot2DDoubleOutput& /*out*/, const ExtractedIQ& /*in*/) {}
  virtual void ingest(const PlotMatOutput& /*out*/, const ExtractedIQ& /*in*/) {}

  // Writes the settings to the YAML file at `path`.
  virtual void save_config(const std::string& path) = 0;
};

}  // namespace tolvane

#pragma once
// What an IQ processor is: it turns the extracted channels of a selected region into one kind of
// output (the sink type), which the matching sink then consumes (plays, or writes to files).
//
// The IQ processing handler owns one instance of each processor. `process` runs on the handler's
// processing thread, one run at a time; every other operation runs on the GUI thread. The
// interface locks nothing; `dirty` is atomic because the GUI thread sets it (a setting changed)
// while the processing thread clears it (after a run).
//
// Extra inputs follow hand_extra_fields (overlay_protocol.hpp); the handler knows one name,
// kExtraFieldCollectId. Settings files: component_settings_path with ComponentKind::iq_proc
// (processors) or ComponentKind::iq_sink (sinks), "{id}.yaml" in the kind's folder.
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "tolvane/client/frontend/iq/extracted_iq.hpp"
#include "tolvane/client/frontend/iq/iq_loss.hpp"

namespace tolvane {

// --- Sink types ---
// The kind of output a processor produces; it picks the process overload, the output record and
// the sink. Any other value is invalid.
inline constexpr int kSinkTypeNone = 0;
inline constexpr int kSinkTypeAudio = 1;         // AudioOutput -> AudioSink
inline constexpr int kSinkTypePlot2DFloat = 2;   // Plot2DFloatOutput, no sink
inline constexpr int kSinkTypePlot2DDouble = 3;  // Plot2DDoubleOutput, no sink
inline constexpr int kSinkTypePlotMat32FC1 = 4;  // PlotMatOutput, no sink
inline constexpr int kSinkTypeFile = 5;          // FileOutput -> FileSink

// The word of a sink type in log lines ("none", "audio", "plot_2D float", "plot_2D double",
// "plot_mat 32fc1", "file"); empty for an invalid value.
constexpr std::string_view sink_type_word(int sink_type) {
  switch (sink_type) {
    case kSinkTypeNone:
      return "none";
    case kSinkTypeAudio:
      return "audio";
    case kSinkTypePlot2DFloat:
      return "plot_2D float";
    case kSinkTypePlot2DDouble:
      return "plot_2D double";
    case kSinkTypePlotMat32FC1:
      return "plot_mat 32fc1";
    case kSinkTypeFile:
      return "file";
    default:
      return {};
  }
}

// --- Component identifiers ---
// get_id of each component: the handler's map key, the stem of its settings file and, for
// processors, the method name the user sees.
inline constexpr const char* kNaturalAudioProcId = "com.tolvane.iq_proc.natural_audio";
inline constexpr const char* kNoopFileProcId = "com.tolvane.iq_proc.noop_file";
inline constexpr const char* kAudioSinkId = "com.tolvane.iq_sink.audio_sink";
inline constexpr const char* kFileSinkId = "com.tolvane.iq_sink.file_sink";

// The one extra input the IQ processing handler hands out: a std::string holding the collection
// id, valid during the set_extra_field call only (a processor keeps a copy).
inline constexpr std::string_view kExtraFieldCollectId = "collect_id";

// The text a process overload returns when the processor does not produce that kind.
inline constexpr const char* kNotImplemented = "not implemented";

// --- Output records ---
// The handler owns one of each for its lifetime and reuses it from run to run: a processor
// overwrites what it writes and leaves the rest. AudioOutput and FileOutput hold the same thing
// and are distinct types only so that the audio and file overloads of process differ.

// Sink type 1: one vector of complex samples per channel, for the audio sink.
struct AudioOutput {
  IQChannels channels;
};

// Sink type 5: one vector of complex samples per channel, for the file sink. `loss` is what the
// assembly lost of the region: the processor leaves it, the handler sets it before the sink takes
// the output, so that the files say what they lack.
struct FileOutput {
  IQChannels channels;
  IQLoss loss;
};

// Sink type 2: a line plot of float values. Nothing in this system fills or reads it; the members
// are the least a plot needs: the x value of the first point, a title and two axis labels, the
// x step between points, and the points themselves (`x` may be empty: then x = x0 + i * dx).
struct Plot2DFloatOutput {
  float x0 = 0.0f;
  std::string title;
  std::string x_label;
  std::string y_label;
  float dx = 1.0f;
  std::vector<float> x;
  std::vector<float> y;
};

// Sink type 3: the same plot in doubles, with a y offset added to every point before drawing.
// Nothing in this system fills or reads it.
struct Plot2DDoubleOutput {
  double x0 = 0.0;
  double y0 = 0.0;
  std::string title;
  std::string x_label;
  std::string y_label;
  double dx = 1.0;
  std::vector<double> x;
  std::vector<double> y;
};

// Sink type 4: a plot with a picture, the matrix one channel of 32-bit floats (CV_32FC1).
// Nothing in this system fills or reads it.
struct PlotMatOutput {
  float x0 = 0.0f;
  std::string title;
  std::string x_label;
  std::string y_label;
  float dx = 1.0f;
  std::vector<float> x;
  std::vector<float> y;
  cv::Mat mat;
};

}  // namespace tolvane

namespace tolvane_plugins {

using tolvane::AudioOutput;
using tolvane::ExtractedIQ;
using tolvane::FileOutput;
using tolvane::Plot2DDoubleOutput;
using tolvane::Plot2DFloatOutput;
using tolvane::PlotMatOutput;

// An IQ processor. Calling order in the handler: construction; get_extra_fields; set_extra_field
// per known name; init; reload_config (GUI thread, at every configuration reload); show_settings
// while the settings popup is open; process (processing thread) of the processor's own sink type.
class IQProcIface {
 public:
  // Set (GUI thread) when a setting that changes the output changed; cleared by the handler on
  // its processing thread after process returns. The handler repeats an identical request only
  // while it is set.
  std::atomic<bool> dirty{false};

  // The identifier (static text).
  virtual const char* get_id() = 0;
  // The sink type (kSinkType*).
  virtual int get_sink_type() = 0;
  // Tooltip of the method in the method chooser (static text, may hold line breaks).
  virtual const char* get_description() = 0;
  // Whether the processor has settings of its own (informative; the handler does not ask).
  virtual bool has_settings() = 0;
  // Names of the extra inputs wanted from the owner.
  virtual std::vector<std::string> get_extra_fields() = 0;
  // One extra input; `value` is valid as documented for its name.
  virtual void set_extra_field(const std::string& name, void* value) = 0;
  virtual ~IQProcIface() = default;
  // Called once, after the extra inputs were handed over.
  virtual void init() = 0;
  // The processor's block at the top of the settings popup (inside an open popup, every frame).
  virtual void show_settings() = 0;
  // Loads the settings from the YAML file at `path`.
  virtual void reload_config(const std::string& path) = 0;
  // Writes them there (the handler never calls it; a processor that saves does so itself).
  virtual void save_config(const std::string& path) = 0;

  // One overload per sink type; each returns the empty text on success, an error text otherwise.
  // Every implementation overrides all six and returns kNotImplemented from those it does not
  // produce; only the overload of its own sink type is called.
  virtual std::string process(const ExtractedIQ& in) = 0;
  virtual std::string process(const ExtractedIQ& in, AudioOutput& out) = 0;
  virtual std::string process(const ExtractedIQ& in, Plot2DFloatOutput& out) = 0;
  virtual std::string process(const ExtractedIQ& in, Plot2DDoubleOutput& out) = 0;
  virtual std::string process(const ExtractedIQ& in, PlotMatOutput& out) = 0;
  virtual std::string process(const ExtractedIQ& in, FileOutput& out) = 0;
};

}  // namespace tolvane_plugins

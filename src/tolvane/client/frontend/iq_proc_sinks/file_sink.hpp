#pragma once
// The file sink: writes the output of a file-kind processor (NoopFileProc) to disk, as one raw
// file of interleaved 32-bit complex floats ("cf32") or as a SigMF recording (".sigmf-data" with
// the same samples and ".sigmf-meta" describing them). It also draws its settings block in the
// method settings popup and its result in the progress popup, and keeps its settings in its own
// YAML file.
//
// Threads: ingest runs on the IQ processing handler's processing thread, everything else on the
// GUI thread. `settings_mutex_` guards the settings (choices, directory, stem, byte order, config
// path): show_settings holds it while its widgets edit them, ingest holds it only to take one copy
// at its start and to write the stem back, show_output to copy what it shows. `ingest_status_` is
// atomic. No file is written under the lock.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "tolvane/client/frontend/iq/iq_loss.hpp"
#include "tolvane/client/frontend/iq/sink_base.hpp"
#include "tolvane/common/ui/directory_picker.hpp"

namespace tolvane {

class TolCollection;
class TDCMetadata;
struct ConfigStruct;

// --- The arithmetic of a write, as plain functions of passed values ---

// The machine's own byte order: 1 little-endian, 0 big-endian (the first byte in memory of the
// 32-bit integer 1).
int machine_byte_order();

// Reverses the 4 bytes of every element of a matrix of 32-bit float depth (a cv::Exception from
// CV_Assert for any other depth).
void change_endianness(cv::Mat& mat);

// The channels interleaved sample by sample as one 1 x N matrix of 2n float channels (sample s of
// channel c at floats 2(s·n + c) and 2(s·n + c) + 1), in byte order `byte_order` (0 big, 1
// little). Every channel must hold N samples and 1 <= n <= 255 (OpenCV's channel limit).
cv::Mat interleave_channels(const IQChannels& channels, int byte_order);

// `t` (seconds since 1970 UTC) as RFC 3339 in UTC with milliseconds, truncated:
// "2024-01-31T23:59:59.250Z".
std::string rfc3339_utc_millis(double t);

// The description as a safe file-name part: every byte outside [A-Za-z0-9_.-] becomes "_", so a
// description from a backend ("../x", "/abs") cannot lead a file out of the output directory.
std::string sanitise_stem_part(const std::string& text);

// The longest stem a write can use: with its longest suffix (".255chan.cf32_le", 16 bytes) and the
// ".tmp.XXXXXX" of the temporary file it is written through, a name still fits in NAME_MAX (255)
// bytes; a longer one fails every write with ENAMETOOLONG.
inline constexpr size_t kMaxOutputStemBytes = 255 - 16 - 11;

// The automatic stem "{description}_{when}": the description made safe (sanitise_stem_part) and
// cut so that the stem fits in kMaxOutputStemBytes with the date and time `when` whole.
std::string automatic_stem(const std::string& description, const std::string& when);

// "Valid", or why `stem` cannot be a custom stem in `output_dir`: "Can't be empty", "Only a-z A-Z
// 0-9 _ - . allowed", "Can't be longer than 228 characters", "Unable to construct filename".
std::string validate_output_stem(const std::string& output_dir, const std::string& stem);

// The most sample data one export writes: 256 MiB, 2^24 samples of each of two polarisations
// (167 s of a 100 kHz band, 17 s of 1 MHz). The samples are held three times while they are
// written (the extraction, the processor's output and the interleaved copy), and a region of this
// size keeps its IQ plane (about 2 x duration x bandwidth pixels) under the assembler's limit of
// 2^26 pixels. Audio has a rule of its own (the region's length once stretched to the audible
// band); this one bounds the files.
inline constexpr uint64_t kFileSinkMaxBytes = uint64_t{256} << 20;
// What the user reads when an export would exceed kFileSinkMaxBytes.
inline constexpr const char* kFileSinkTooLargeText =
    "Too much data for a file export: the file sink writes at most 256 MiB of samples "
    "(16,777,216 samples of each polarisation).";
static_assert(kFileSinkMaxBytes == uint64_t{16777216} * 2 * 8);

// The bytes of samples an export of `bounds` writes: bandwidth x duration samples of two
// polarisations, 8 bytes each (not finite for bounds that are not).
double file_export_bytes(const tolvane_plugins::PortalBounds& bounds);

// What the SigMF metadata says about one recording.
struct SigmfFacts {
  double time_min = 0.0;  // request bounds, seconds since 1970 UTC
  double freq_min = 0.0;  // request bounds, Hz
  double freq_max = 0.0;
  size_t num_channels = 0;
  int byte_order = 1;  // 0 big, 1 little
  std::string proc_id;
  // What the export lost of its region (null or an empty text: nothing), with the request's end
  // time and the samples per channel, which place the loss among the samples.
  const IQLoss* loss = nullptr;
  double time_max = 0.0;
  uint64_t num_samples = 0;
};

// The annotations of a loss: one per stretch of samples whose times carry lost parts (the parts'
// times over the request's [time_min, time_max) mapped onto `num_samples` samples, widened to
// whole samples; overlapping or touching stretches are one), in sample order, each with the band
// its parts span and a comment naming what is missing there, channel by channel. Parts without a
// band are left out.
nlohmann::json sigmf_loss_annotations(const IQLoss& loss, double time_min, double time_max,
                                      uint64_t num_samples);

// The metadata object (nlohmann's default object keeps keys sorted). `metadata` may be null: the
// collection's entries are then empty. A loss adds "tolvane:loss" (its text) to the global object
// and its annotations; without one the metadata is as it always was.
nlohmann::json sigmf_metadata(const SigmfFacts& facts, const TDCMetadata* metadata);

// --- The sink ---

// The sink's settings as texts, for the headless export and tests (the GUI edits them through
// show_settings). `output_stem` is the custom stem; after an automatic write it holds the stem
// that write used.
struct FileSinkOptions {
  std::string filetype = "sigmf";  // file_sink_filetype_options
  std::string pattern = "auto";    // file_sink_stem_options
  std::string layout = "interleaved";
  std::string endian = "system";  // file_sink_endian_options
  std::string output_dir;
  std::string output_stem;
};

class FileSink : public SinkBase {
 public:
  // Defaults: "sigmf", "auto", "interleaved", the machine's byte order (shown as its own word,
  // "little" here), the share directory as the output directory, no stem.
  explicit FileSink(std::shared_ptr<TolCollection> collection);

  const char* get_id() override { return kFileSinkId; }
  int get_window_flags() override { return 64; }  // always auto-resize
  void reload_config(const std::string& path) override;
  void save_config(const std::string& path) override;
  void show_settings() override;
  void show_output() override;

  using SinkBase::ingest;
  void ingest(const AudioOutput& /*out*/, const ExtractedIQ& /*in*/) override {}
  // Writes the files; the outcome is ingest_status (2 complete, 3 error; the reason is logged and
  // kept as ingest_failure). Refuses data beyond kFileSinkMaxBytes and an output folder that does
  // not exist. Never throws.
  void ingest(const FileOutput& out, const tolvane_plugins::PortalBounds& bounds,
              const std::string& proc_id) override;
  std::string ingest_failure() const override;

  // 0 idle, 1 in progress, 2 complete, 3 error.
  int ingest_status() const { return ingest_status_.load(); }

  // A copy of the settings (any thread).
  FileSinkOptions options() const;
  // Sets every setting from texts (any thread); a text not in its list leaves all unchanged and
  // returns which one ("Invalid filetype", ...). Empty on success. Does not save or set dirty.
  std::string set_options(const FileSinkOptions& options);

 private:
  // One copy of what a write uses, taken at the start of ingest.
  struct WriteJob {
    std::string output_dir;
    std::string output_stem;
    size_t filetype_index = 0;
    size_t pattern_index = 0;
    int byte_order = 1;
  };

  WriteJob take_job();
  // The files a write of `job` with `channels` channels makes: the cf32 file, or the SigMF data
  // and metadata files.
  static std::vector<std::filesystem::path> output_files(const WriteJob& job, size_t channels);
  // The write's checks and the writers; false with the reason in `why`.
  bool write(const WriteJob& job, const FileOutput& out,
             const tolvane_plugins::PortalBounds& bounds, const std::string& proc_id,
             std::string& why);
  bool write_cf32(const WriteJob& job, const IQChannels& channels, std::string& why);
  bool write_sigmf(const WriteJob& job, const FileOutput& out,
                   const tolvane_plugins::PortalBounds& bounds, const std::string& proc_id,
                   std::string& why);
  std::string serialise_metadata(const nlohmann::json& meta);

  // With settings_mutex_ held.
  void set_endian_locked(size_t index);
  void set_defaults_after_failure_locked();
  void save_config_locked(const std::string& path);

  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<ConfigStruct> settings_;
  std::shared_ptr<TolCollection> collection_;
  std::atomic<int> ingest_status_{0};

  mutable std::mutex settings_mutex_;
  size_t filetype_index_ = 0;
  DirectoryPicker file_browser_;
  std::array<char, 3840> output_dir_{};
  size_t pattern_index_ = 0;
  size_t layout_index_ = 0;
  size_t endian_index_ = 0;
  int byte_order_ = 1;
  std::array<char, 255> output_stem_{};
  std::string config_path_;
  std::string failure_;  // why the last ingest failed
};

}  // namespace tolvane

// The file sink: raw cf32 and SigMF recordings into a scratch folder (byte orders, names, the
// automatic stem of a hostile description, targets that refuse the write), its settings file and
// its blocks; and SigMF metadata that a reader's schema accepts.
#include <sys/resource.h>

#include <algorithm>
#include <complex>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "common/ui/headless_imgui.hpp"
#include "explorer_test_support.hpp"
#include "tolvane/client/frontend/iq_proc_sinks/file_sink.hpp"
#include "tolvane/common/collection/tol_collection.hpp"
#include "tolvane/common/formatting.hpp"
#include "tolvane/common/settings/config_struct.hpp"

namespace tolvane::file_sink_test {

using Sink = ::tolvane::FileSink;

namespace fs = std::filesystem;
using tolvane_plugins::PortalBounds;

// Start time used throughout: its quarter second shows up as ".250" in the SigMF capture datetime,
// and the tests that build stems from a timestamp depend on it.
constexpr double kTimeMin = 1706745599.25;  // 2024-01-31 23:59:59.250 UTC
const PortalBounds kBounds(kTimeMin, kTimeMin + 2.0, 1.42e9, 1.42e9 + 2.5e6, -10, 10);

// Reads the whole file as bytes, so a missing file gives an empty string rather than an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns the bare file names directly inside `dir`, without recursing. The set is sorted, so
// tests can compare it against a literal set.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// Runs Debian's own interpreter on `script` with `args`; returns its exit code and its output.
struct PyRun {
  // Stays -1 when the pipe could not be opened or the interpreter did not exit normally.
  int code = -1;
  std::string output;
};
// Writes `script` to check.py in `at` and runs it with each argument wrapped in single quotes.
// stderr is merged into the captured output, so a traceback shows up in the assertion message.
PyRun run_python(const std::string& script, const std::vector<std::string>& args,
                 const fs::path& at) {
  const fs::path file = at / "check.py";
  std::ofstream(file) << script;
  std::string command = "/usr/bin/python3 " + file.string();
  for (const auto& arg : args) command += " '" + arg + "'";
  command += " 2>&1";
  PyRun run;
  // Reads until end of file, so the call blocks until the script has finished writing.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  const int status = pclose(pipe);
  // A signal death is reported as -1, the same as a failed popen.
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Deletes the script afterwards so that later checks on the folder's names do not see check.py.
  fs::remove(file);
  return run;
}

// A tool a test needs and scripts/setup installs: fails naming the package when it is missing.
void require_jsonschema(const fs::path& at) {
  // Running a bare import is enough: a non-zero exit means the module could not be loaded.
  const PyRun run = run_python("import jsonschema\n", {}, at);
  ASSERT_EQ(run.code, 0) << "python3-jsonschema (Debian) is not installed: run scripts/setup\n"
                         << run.output;
}

// A file output of `channels` with nothing lost.
FileOutput file_output(IQChannels channels) {
  // The loss is left at its default, which is what the SigMF test reads as "no loss" (no
  // annotations).
  FileOutput out;
  out.channels = std::move(channels);
  return out;
}

// Every value differs by channel and by sample: sample s of channel c is (s + 0.25c + 1, -1.5s -
// c). For example, s=2, c=1 gives (3.25, -4), so any swapped channel or reordered sample fails the
// comparison. Sample 0 of channel 0 is (1, 0).
IQChannels channels_of(size_t n, size_t samples) {
  IQChannels out(n);
  for (size_t c = 0; c < n; ++c) {
    for (size_t s = 0; s < samples; ++s) {
      out[c].emplace_back(static_cast<float>(s) + 0.25f * static_cast<float>(c) + 1.0f,
                          -static_cast<float>(s) * 1.5f - static_cast<float>(c));
    }
  }
  return out;
}

// Fixture writing into root_/out, so that root_ itself can be checked for stray files and the
// settings file.
class FileSink : public test::ExplorerSettings {
 protected:
  void SetUp() override {
    ExplorerSettings::SetUp();
    // out_dir_ sits next to the share folder, so a name that escaped it would appear in root_.
    out_dir_ = root_ / "out";
    fs::create_directories(out_dir_);
  }

  // Builds a collection with one default raw file, a 256-wide tile and a 2.5e6 sample rate. The
  // SigMF test derives freq_res_hz = 2.5e6 / 256 from these values and expects swap_iq true and
  // invert_channel_order false.
  std::shared_ptr<TolCollection> collection(const std::string& description,
                                            std::vector<IQFileEntry> files = {
                                                {"blc00_guppi_58000_0001.raw", "ab"}}) {
    auto metadata = std::make_shared<TDCMetadata>(std::move(files), true, true, false, 0, 1024, 0,
                                                  TileSize{256, 128}, 2.5e6, 0.5);
    metadata->description = description;
    return std::make_shared<TolCollection>(metadata);
  }

  // A sink writing into out_dir_ with these texts.
  std::unique_ptr<Sink> sink(const std::string& filetype, const std::string& pattern,
                             const std::string& endian, const std::string& stem,
                             const std::string& description = "OBJ") {
    // A fresh collection for each sink lets each case choose its own description, which the
    // automatic stem is built from.
    auto made = std::make_unique<Sink>(collection(description));
    // An empty string from set_options means the options were accepted. A non-empty string is the
    // refusal text.
    EXPECT_EQ(made->set_options({.filetype = filetype,
                                 .pattern = pattern,
                                 .endian = endian,
                                 .output_dir = out_dir_.string(),
                                 .output_stem = stem}),
              "");
    return made;
  }

  std::string config_file() const {
    // Same name as the sink's id plus ".yaml", and placed in root_, where reload_config is pointed
    // by these tests.
    return (root_ / "com.tolvane.iq_sink.file_sink.yaml").string();
  }

  // Created fresh in SetUp, and removed or recreated by tests that loop over cases.
  fs::path out_dir_;
};

// --- Raw files ---

TEST_F(FileSink, Cf32InterleavesInEitherByteOrder) {
  // The imported module is not needed here: this only confirms that python3 runs before the struct
  // read-back further down.
  require_jsonschema(root_);  // the interpreter is needed below as well
  constexpr size_t kSamples = 300;
  // Two channels at 8 bytes per complex sample gives 16 bytes per sample time, so 300 samples make
  // a 4800-byte file.
  const IQChannels channels = channels_of(2, kSamples);
  struct Case {
    const char* endian;
    const char* name;
    const char* unpack;
  };
  // Each case lists the byte order, the file name the sink must choose, and the struct format
  // character Python uses to read that order back.
  for (const Case& c :
       {Case{"little", "obs.2chan.cf32_le", "<f"}, Case{"big", "obs.2chan.cf32_be", ">f"}}) {
    SCOPED_TRACE(c.endian);
    auto file_sink = sink("cf32", "custom", c.endian, "obs");
    // Status 2 is the finished state (the output block shows "Complete"). Status 3, used below, is
    // the error state.
    file_sink->ingest(file_output(channels), kBounds, "com.tolvane.iq_proc.noop_file");
    EXPECT_EQ(file_sink->ingest_status(), 2);
    const fs::path path = out_dir_ / c.name;
    const std::string bytes = read_file(path);
    ASSERT_EQ(bytes.size(), 16 * kSamples);
    // The raw memcpy check only matches the input when the test runs on a little-endian machine.
    // The Python read-back covers both orders.
    if (std::string(c.endian) == "little") {
      // The first 16 bytes are channel 0 then channel 1 of sample 0, each as a real then an
      // imaginary float.
      float first[4];
      std::memcpy(first, bytes.data(), 16);
      EXPECT_EQ(first[0], channels[0][0].real());
      EXPECT_EQ(first[1], channels[0][0].imag());
      EXPECT_EQ(first[2], channels[1][0].real());
      EXPECT_EQ(first[3], channels[1][0].imag());
    }
    // Read back by Python's struct in the file's order: the input, interleaved.
    const PyRun run = run_python(
        "import struct, sys\n"
        "d = open(sys.argv[1], 'rb').read()\n"
        "print(' '.join(repr(v) for v in struct.unpack(sys.argv[2][0] + 'f' * (len(d) // 4), "
        "d)))\n",
        {path.string(), c.unpack}, root_);
    ASSERT_EQ(run.code, 0) << run.output;
    // Python prints the values in file order, so reading pairs channel by channel inside each
    // sample checks the interleaving: sample-major, channel-minor.
    std::istringstream values(run.output);
    for (size_t s = 0; s < kSamples; ++s) {
      for (size_t ch = 0; ch < 2; ++ch) {
        float re = 0, im = 0;
        values >> re >> im;
        ASSERT_EQ(std::complex<float>(re, im), channels[ch][s]) << "sample " << s << " of " << ch;
      }
    }
  }
  // Both byte orders wrote into the same folder, and the order is encoded in the name suffix, so
  // exactly two files must remain.
  EXPECT_EQ(names_in(out_dir_), (std::set<std::string>{"obs.2chan.cf32_be", "obs.2chan.cf32_le"}));
}

// Each case makes ingest fail before anything is written and logs its own reason.
TEST_F(FileSink, ChannelChecksRefuseTheWrite) {
  struct Case {
    IQChannels channels;
    const char* log;
  };
  // Channel 1 is one sample shorter than channel 0, which triggers the consistency check.
  IQChannels uneven = channels_of(2, 10);
  uneven[1].pop_back();
  // 256 channels of one sample each is one more than the 255 channels the long-stem test writes
  // successfully.
  for (const Case& c :
       {Case{{}, "No channels"}, Case{IQChannels(256, {{1, 2}}), "Too many channels for OpenCV"},
        Case{uneven, "nsamps is not consistent"}}) {
    // The capture is rebuilt on every case, so each log check sees only that case's lines.
    test::LoggerCapture log("FileSink");
    auto file_sink = sink("cf32", "custom", "little", "obs");
    file_sink->ingest(file_output(c.channels), kBounds, "p");
    EXPECT_EQ(file_sink->ingest_status(), 3);
    EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
  }
  // None of the refusals leaves a file, a temporary included.
  EXPECT_TRUE(names_in(out_dir_).empty());
}

// --- Names ---

TEST_F(FileSink, AutomaticStemStaysInTheOutputFolder) {
  struct Case {
    const char* description;
    const char* prefix;
  };
  // The prefixes are regular expressions: slashes in the description become underscores and dots
  // stay as they are, so "../evil/OBJ" turns into a stem that begins "\.\._evil_OBJ_".
  for (const Case& c : {Case{"OBJ", "OBJ_"}, Case{"../evil/OBJ", R"(\.\._evil_OBJ_)"},
                        Case{"/abs/OBJ", "_abs_OBJ_"}}) {
    SCOPED_TRACE(c.description);
    // The folder is emptied so that exactly the two files of this case are counted.
    fs::remove_all(out_dir_);
    fs::create_directories(out_dir_);
    // An empty stem with the "auto" pattern makes the sink build the stem from the description and
    // a timestamp.
    auto file_sink = sink("sigmf", "auto", "little", "", c.description);
    file_sink->ingest(file_output(channels_of(2, 16)), kBounds, "p");
    EXPECT_EQ(file_sink->ingest_status(), 2);
    const std::set<std::string> names = names_in(out_dir_);
    ASSERT_EQ(names.size(), 2u);
    // Every name must be the prefix, eight digits, an underscore and six digits, followed by one
    // of the two SigMF suffixes.
    const std::regex form(std::string("^") + c.prefix + R"(\d{8}_\d{6}\.sigmf-(data|meta)$)");
    for (const auto& name : names) EXPECT_TRUE(std::regex_match(name, form)) << name;
    // The stem used is shown back.
    const std::string stem = file_sink->options().output_stem;
    EXPECT_TRUE(names.count(stem + ".sigmf-data")) << stem;
  }
  // Only out and share exist in root_, so no description moved a file outside the output folder.
  EXPECT_EQ(names_in(root_), (std::set<std::string>{"out", "share"}));
}

// The automatic stem with its longest suffix and the temporary file's ".tmp.XXXXXX" must fit in
// a file name: a long description failed every automatic write with ENAMETOOLONG.
TEST_F(FileSink, AutomaticStemOfALongDescriptionFitsAFileName) {
  // At 300 bytes, the description is longer than the stem limit, so the stem has to be cut.
  const std::string description(300, 'D');
  for (const char* filetype : {"sigmf", "cf32"}) {
    SCOPED_TRACE(filetype);
    fs::remove_all(out_dir_);
    fs::create_directories(out_dir_);
    auto file_sink = sink(filetype, "auto", "little", "", description);
    // 255 channels gives a three-digit channel count in the cf32 name, the longest suffix that
    // kind can have.
    file_sink->ingest(file_output(channels_of(255, 4)), kBounds, "p");
    EXPECT_EQ(file_sink->ingest_status(), 2);
    const std::string stem = file_sink->options().output_stem;
    // The result is exactly the limit, so it is the description part that was shortened and the
    // timestamp was kept.
    EXPECT_EQ(stem.size(), kMaxOutputStemBytes);
    EXPECT_TRUE(std::regex_match(stem, std::regex(R"(D+_\d{8}_\d{6})"))) << stem;
    // SigMF writes a data file and a meta file, while cf32 writes a single file.
    EXPECT_EQ(names_in(out_dir_).size(), std::string(filetype) == "sigmf" ? 2u : 1u);
  }
  // A short description is kept whole and joined to the timestamp with an underscore.
  EXPECT_EQ(automatic_stem("OBJ", "20240131_235959"), "OBJ_20240131_235959");
  // 228 x's are cut to 212 so that 212 + 1 underscore + 15 timestamp characters = 228, which is
  // the limit.
  EXPECT_EQ(automatic_stem(std::string(228, 'x'), "20240131_235959"),
            std::string(212, 'x') + "_20240131_235959");
}

TEST_F(FileSink, CustomStemIsValidated) {
  // The limit is inclusive: kMaxOutputStemBytes characters pass, and one more is refused with the
  // 228 message.
  EXPECT_EQ(validate_output_stem(out_dir_, std::string(kMaxOutputStemBytes, 'a')), "Valid");
  EXPECT_EQ(validate_output_stem(out_dir_, std::string(kMaxOutputStemBytes + 1, 'a')),
            "Can't be longer than 228 characters");
  EXPECT_EQ(validate_output_stem(out_dir_, ""), "Can't be empty");
  EXPECT_EQ(validate_output_stem(out_dir_, "o bs"), "Only a-z A-Z 0-9 _ - . allowed");
  // A path separator fails the same character rule as a space, so a custom stem cannot leave the
  // folder.
  EXPECT_EQ(validate_output_stem(out_dir_, "../x"), "Only a-z A-Z 0-9 _ - . allowed");
  EXPECT_EQ(validate_output_stem(out_dir_, "obs-1.a_b"), "Valid");
  // The same two rejected stems are also refused at ingest time, with status 3 and a log line.
  for (const char* stem : {"o bs", ""}) {
    test::LoggerCapture log("FileSink");
    auto file_sink = sink("sigmf", "custom", "little", stem);
    file_sink->ingest(file_output(channels_of(1, 8)), kBounds, "p");
    EXPECT_EQ(file_sink->ingest_status(), 3);
    EXPECT_NE(log.text().find("Invalid custom output_stem"), std::string::npos);
  }
  // Neither refused ingest wrote anything.
  EXPECT_TRUE(names_in(out_dir_).empty());
}

// --- Targets that refuse the write ---

TEST_F(FileSink, FailedWriteKeepsThePreviousRecording) {
  // A previous recording "obs" of 4 samples.
  const std::string meta_before = [&] {
    // The first sink and its recording are finished before the limit below is lowered.
    auto first = sink("sigmf", "custom", "little", "obs");
    first->ingest(file_output(channels_of(1, 4)), kBounds, "p");
    EXPECT_EQ(first->ingest_status(), 2);
    return read_file(out_dir_ / "obs.sigmf-meta");
  }();
  const std::string data_before = read_file(out_dir_ / "obs.sigmf-data");
  // One channel × 4 samples × 8 bytes = 32 bytes.
  ASSERT_EQ(data_before.size(), 32u);

  // A data file that cannot be written whole (a file-size limit below it): status 3, both files
  // keep their bytes, no temporary left.
  rlimit old_limit{};
  // The current limit is saved so that it can be restored straight after the failing ingest.
  getrlimit(RLIMIT_FSIZE, &old_limit);
  // SIGXFSZ is ignored so that writing past the limit fails the write call instead of killing the
  // test process.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  // 4096 bytes is below the 2 × 1000 × 8 = 16000 bytes the second recording needs, but above the
  // 32 bytes already on disk.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto second = sink("sigmf", "custom", "little", "obs");
  // The capture is attached only after the second sink is built, so it hears that sink's ingest
  // alone.
  test::LoggerCapture log("FileSink");
  second->ingest(file_output(channels_of(2, 1000)), kBounds, "p");
  // The limit and the handler are restored before the expectations, so a failing EXPECT cannot
  // leave them in place.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(second->ingest_status(), 3);
  EXPECT_NE(log.text().find("error Error occurred during generate"), std::string::npos)
      << log.text();
  // Both files still hold the earlier bytes, so the new data was never renamed over them.
  EXPECT_EQ(read_file(out_dir_ / "obs.sigmf-data"), data_before);
  EXPECT_EQ(read_file(out_dir_ / "obs.sigmf-meta"), meta_before);
  // Only the two original names remain: a failed write must not leave its temporary file behind.
  EXPECT_EQ(names_in(out_dir_), (std::set<std::string>{"obs.sigmf-data", "obs.sigmf-meta"}));
}

// Each refusal is an error with its reason in words, for the progress popup.
TEST_F(FileSink, HostileTargetsGiveAnError) {
  struct Case {
    const char* what;
    const char* filetype;
    // prepare runs inside the loop, so each case builds its own target just before its sink is
    // made.
    std::function<fs::path()> prepare;  // returns the output folder
    std::string reason;                 // as ingest_failure gives it, the folder for {}
  };
  // The cases are: the folder is missing, the folder path is a plain file, or the final file name
  // is taken by a directory (once each for SigMF and cf32).
  const std::vector<Case> cases = {
      {"missing output folder", "cf32", [&] { return out_dir_ / "missing"; },
       "The output folder '{}' does not exist."},
      {"output folder is a file", "sigmf",
       [&] {
         std::ofstream(out_dir_ / "plain") << "x";
         return out_dir_ / "plain";
       },
       "The output folder '{}' is not a folder."},
      {"data path is a directory", "sigmf",
       [&] {
         fs::create_directories(out_dir_ / "d" / "obs.sigmf-data");
         // A meta file that must keep its content even though the data file beside it cannot be
         // replaced.
         std::ofstream(out_dir_ / "d" / "obs.sigmf-meta") << "before";
         return out_dir_ / "d";
       },
       "The files could not be written: cannot replace {}/obs.sigmf-data: Is a directory"},
      {"cf32 path is a directory", "cf32",
       [&] {
         fs::create_directories(out_dir_ / "c" / "obs.1chan.cf32_le");
         return out_dir_ / "c";
       },
       "The files could not be written: cannot replace {}/obs.1chan.cf32_le: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = c.prepare();
    // A missing folder or a plain-file path has no listing, so "before" stays empty for those
    // cases.
    const auto before =
        fs::exists(dir) && fs::is_directory(dir) ? names_in(dir) : std::set<std::string>{};
    auto file_sink = std::make_unique<Sink>(collection("OBJ"));
    // set_options accepts the folder, so the refusal only appears when ingest runs.
    ASSERT_EQ(file_sink->set_options({.filetype = c.filetype,
                                      .pattern = "custom",
                                      .endian = "little",
                                      .output_dir = dir.string(),
                                      .output_stem = "obs"}),
              "");
    file_sink->ingest(file_output(channels_of(1, 8)), kBounds, "p");
    EXPECT_EQ(file_sink->ingest_status(), 3);
    // fmt::runtime is needed because the pattern string is only known at run time.
    const std::string reason = fmt::format(fmt::runtime(c.reason), dir.string());
    EXPECT_EQ(file_sink->ingest_failure(), reason);
    // show_output draws the same reason text, so the user sees it in the progress popup and not
    // only in the log.
    HeadlessImGui gui;
    gui.begin();
    file_sink->show_output();
    const std::string shown = gui.end();
    EXPECT_NE(shown.find("Error occurred"), std::string::npos);
    EXPECT_NE(shown.find(reason), std::string::npos) << shown;
    // Only real folders can be listed to check that no temporary file was left.
    if (fs::is_directory(dir)) {
      EXPECT_EQ(names_in(dir), before);  // no temporary left
    }
  }
  // The SigMF data failure did not touch the meta file that was already there.
  EXPECT_EQ(read_file(out_dir_ / "d" / "obs.sigmf-meta"), "before");
}

TEST_F(FileSink, InvalidUtf8IsReplacedInTheMetadata) {
  test::LoggerCapture log("FileSink");
  // Both the description and one file name contain bytes that are not valid UTF-8. The second file
  // name is plain ASCII and must pass through unchanged.
  auto file_sink = std::make_unique<Sink>(
      collection("OBJ\xff\xfe", {{"raw\xc3\x28.raw", "ab"}, {"ok.raw", "cd"}}));
  // No filetype is given, so the default SigMF kind is used, which is why a .sigmf-meta file is
  // read below.
  ASSERT_EQ(file_sink->set_options({.pattern = "custom",
                                    .endian = "little",
                                    .output_dir = out_dir_.string(),
                                    .output_stem = "u8"}),
            "");
  file_sink->ingest(file_output(channels_of(1, 8)), kBounds, "p");
  EXPECT_EQ(file_sink->ingest_status(), 2);
  const std::string meta_text = read_file(out_dir_ / "u8.sigmf-meta");
  EXPECT_TRUE(is_valid_utf8(meta_text));
  const auto meta = nlohmann::json::parse(meta_text);
  // Each of the two bad bytes becomes one U+FFFD, written as its three UTF-8 bytes.
  EXPECT_EQ(meta["global"]["tolvane:object"], "OBJ\xEF\xBF\xBD\xEF\xBF\xBD");
  // The broken two-byte sequence becomes a single U+FFFD, and the byte after it survives, as the
  // "(" shown in the expected name.
  EXPECT_EQ(meta["global"]["tolvane:collection_params"]["files"][0], "raw\xEF\xBF\xBD(.raw");
  // The replacement is logged as a warning while the write still succeeds.
  EXPECT_NE(log.text().find("warning"), std::string::npos) << log.text();
}

// --- Settings file and blocks ---

TEST_F(FileSink, ConstructionDefaults) {
  Sink file_sink(collection("OBJ"));
  const FileSinkOptions o = file_sink.options();
  EXPECT_EQ(o.filetype, "sigmf");
  EXPECT_EQ(o.pattern, "auto");
  EXPECT_EQ(o.layout, "interleaved");
  // At construction the endian field is the machine's own order, resolved to a word;
  // machine_byte_order() returning 1 maps to "little".
  EXPECT_EQ(o.endian, machine_byte_order() == 1 ? "little" : "big");
  // The default output folder is the live settings' share path.
  EXPECT_EQ(o.output_dir, config_->share_path);
  EXPECT_EQ(o.output_stem, "");
  // Status 0 is the state before any ingest.
  EXPECT_EQ(file_sink.ingest_status(), 0);
  EXPECT_STREQ(file_sink.get_id(), "com.tolvane.iq_sink.file_sink");
  // The window flags value is compared as a plain number.
  EXPECT_EQ(file_sink.get_window_flags(), 64);
}

TEST_F(FileSink, SettingsFileBigEndianMakesTheNextWriteBig) {
  // The YAML file gives the filetype, pattern, layout, byte order and folder, but no stem. The
  // stem is set afterwards through set_options.
  std::ofstream(config_file()) << "filetype: cf32\npattern: custom\nsigmf_opts:\n  layout: "
                                  "interleaved\nendian: big\noutput_dir: "
                               << out_dir_.string() << "\n";
  Sink file_sink(collection("OBJ"));
  file_sink.reload_config(config_file());
  FileSinkOptions o = file_sink.options();
  EXPECT_EQ(o.endian, "big");
  EXPECT_EQ(o.output_dir, out_dir_.string());
  o.output_stem = "obs";
  ASSERT_EQ(file_sink.set_options(o), "");
  file_sink.ingest(file_output(channels_of(1, 4)), kBounds, "p");
  EXPECT_EQ(file_sink.ingest_status(), 2);
  // One channel × 4 samples × 8 bytes = 32 bytes, and the _be suffix comes from the file's "big".
  const std::string bytes = read_file(out_dir_ / "obs.1chan.cf32_be");
  ASSERT_EQ(bytes.size(), 32u);
  const char big_one[4] = {0x3f, static_cast<char>(0x80), 0, 0};  // 1.0f, big-endian
  // The first float is the real part of sample 0 of channel 0, which is 1.0f.
  EXPECT_EQ(bytes.substr(0, 4), std::string(big_one, 4));

  // The combo under the (opened) advanced options shows "big".
  HeadlessImGui gui;
  gui.begin();
  // Marks the "Advanced Options" node as open in ImGui's state storage, so its contents are drawn
  // on the first frame without a click.
  ImGui::GetStateStorage()->SetInt(ImGui::GetID("Advanced Options"), 1);
  file_sink.show_settings();
  const std::string text = gui.end();
  EXPECT_NE(text.find("big"), std::string::npos) << text;
}

TEST_F(FileSink, InvalidPatternKeepsThePrevious) {
  Sink file_sink(collection("OBJ"));
  // Stores "custom" as the pattern that a bad value in the file must not replace.
  ASSERT_EQ(file_sink.set_options({.pattern = "custom", .output_dir = "/x", .output_stem = ""}),
            "");
  std::ofstream(config_file()) << "filetype: cf32\npattern: fancy\nsigmf_opts:\n  layout: "
                                  "interleaved\nendian: little\noutput_dir: /y\n";
  test::LoggerCapture log("FileSink");
  // The bad pattern is refused on its own: every other key in the file is still applied.
  file_sink.reload_config(config_file());
  EXPECT_NE(log.text().find("warning Invalid pattern"), std::string::npos) << log.text();
  const FileSinkOptions o = file_sink.options();
  EXPECT_EQ(o.pattern, "custom");
  EXPECT_EQ(o.filetype, "cf32");
  EXPECT_EQ(o.endian, "little");
  EXPECT_EQ(o.output_dir, "/y");
}

TEST_F(FileSink, UnreadableSettingsFileGivesDefaults) {
  const std::string whole =
      "filetype: cf32\npattern: custom\nsigmf_opts:\n  layout: interleaved\nendian: big\n"
      "output_dir: /y\n";
  // 512 bytes from a fixed-seed linear congruential step, taking the top byte of each state, so
  // every run writes the same bytes.
  std::string random(512, '\0');
  uint32_t state = 12345;
  for (char& ch : random) {
    state = state * 1103515245u + 12345u;
    ch = static_cast<char>(state >> 24);
  }
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no file
  };
  // The cases cover a file that is absent, one cut off inside a key after 35 characters, random
  // bytes, and a filetype that is a list rather than a word.
  for (const Case& c : {Case{"missing", std::nullopt}, Case{"cut", whole.substr(0, 35)},
                        Case{"random bytes", random}, Case{"not text", "filetype: [1, 2]\n"}}) {
    SCOPED_TRACE(c.what);
    // Removing the file first makes the "missing" case real and gives the other cases a fresh
    // file.
    fs::remove(config_file());
    if (c.content) std::ofstream(config_file(), std::ios::binary) << *c.content;
    Sink file_sink(collection("OBJ"));
    // Sets non-default values first, so the check below shows that reload replaced them rather
    // than leaving them alone.
    ASSERT_EQ(file_sink.set_options({.filetype = "cf32",
                                     .pattern = "custom",
                                     .endian = "big",
                                     .output_dir = "/elsewhere",
                                     .output_stem = ""}),
              "");
    test::LoggerCapture log("FileSink");
    file_sink.reload_config(config_file());
    // A file that is not there (a fresh share directory) is no failure worth a warning.
    EXPECT_EQ(log.text().find("warning Failed to reload config: ") != std::string::npos,
              c.content.has_value())
        << log.text();
    const FileSinkOptions o = file_sink.options();
    EXPECT_EQ(o.filetype, "sigmf");
    EXPECT_EQ(o.pattern, "auto");
    // After a failed reload the byte order is "system", unlike the resolved word a freshly built
    // sink reports.
    EXPECT_EQ(o.endian, "system");
    EXPECT_EQ(o.output_dir, config_->share_path);
  }
}

TEST_F(FileSink, PopupChoiceRewritesTheFile) {
  Sink file_sink(collection("OBJ"));
  // Reloading a missing file gives defaults, and the sink keeps this path for later saves.
  file_sink.reload_config(config_file());  // missing: defaults, the path is kept
  // Nothing is there to remove yet. The call just makes sure that any file found later was written
  // by the click.
  fs::remove(config_file());
  HeadlessImGui gui;
  ImGuiIO& io = ImGui::GetIO();
  // Frame 1 finds the combo, a click opens it, a click on its second entry chooses "cf32".
  gui.begin();
  file_sink.show_settings();
  gui.end();
  EXPECT_FALSE(fs::exists(config_file()));  // drawing alone writes nothing
  const ImGuiStyle& style = ImGui::GetStyle();
  // About the position of the first widget, the File Type combo: just inside the window padding.
  const ImVec2 combo(style.WindowPadding.x + 20, style.WindowPadding.y + 5);
  // Runs two frames, the first with the left button down and the second with it up, which ImGui
  // needs to register a click.
  auto frame_with_click = [&](ImVec2 at) {
    io.MousePos = at;
    for (const bool down : {true, false}) {
      io.MouseDown[0] = down;
      gui.begin();
      file_sink.show_settings();
      gui.end();
    }
  };
  frame_with_click(combo);
  // A newly opened combo popup is only laid out on its first frame, so its items cannot be clicked
  // until the next one.
  gui.begin();  // the popup's first frame only measures it
  file_sink.show_settings();
  gui.end();
  // The name ImGui gives the first combo popup window.
  ImGuiWindow* popup = ImGui::FindWindowByName("##Combo_00");
  ASSERT_NE(popup, nullptr);
  ASSERT_TRUE(popup->Active || popup->WasActive);
  const float line = ImGui::GetTextLineHeight() + style.ItemSpacing.y;
  // The point is 1.5 lines below the popup's first row, which puts it in the middle of the second
  // entry.
  frame_with_click(ImVec2(popup->Pos.x + 10, popup->DC.CursorStartPos.y + line * 1.5f));
  EXPECT_EQ(file_sink.options().filetype, "cf32");
  // A choice made in the popup marks the sink dirty and saves the settings file straight away.
  EXPECT_TRUE(file_sink.dirty);
  ASSERT_TRUE(fs::exists(config_file()));
  const YAML::Node saved = YAML::LoadFile(config_file());
  EXPECT_EQ(saved["filetype"].as<std::string>(), "cf32");
  EXPECT_EQ(saved["pattern"].as<std::string>(), "auto");
  EXPECT_EQ(saved["sigmf_opts"]["layout"].as<std::string>(), "interleaved");
  // The saved file holds the whole option set, including the folder kept from the defaults.
  EXPECT_EQ(saved["output_dir"].as<std::string>(), config_->share_path);
  // The settings file is the only new name in root_, and out is still empty.
  EXPECT_EQ(names_in(root_),
            (std::set<std::string>{"com.tolvane.iq_sink.file_sink.yaml", "out", "share"}));
}

TEST_F(FileSink, SettingsBlockAndOutputBlock) {
  // The stem "a b" contains a space, so the settings block shows the character-rule message.
  auto file_sink = sink("sigmf", "custom", "little", "a b");
  HeadlessImGui gui;
  gui.begin();
  file_sink->show_settings();
  std::string text = gui.end();
  for (const char* expected :
       {"File Type", "sigmf", "Data Layout", "interleaved", "Output Directory", "Browse",
        "Filename Pattern", "custom", "Custom Filename", "Only a-z A-Z 0-9 _ - . allowed",
        "Advanced Options"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  ASSERT_EQ(file_sink->set_options({.filetype = "cf32",
                                    .pattern = "custom",
                                    .output_dir = out_dir_.string(),
                                    .output_stem = "obs"}),
            "");
  gui.begin();
  file_sink->show_settings();
  text = gui.end();
  // The data layout only applies to SigMF, so it is hidden for cf32.
  EXPECT_EQ(text.find("Data Layout"), std::string::npos) << text;
  EXPECT_NE(text.find("Valid"), std::string::npos) << text;

  auto output = [&] {
    gui.begin();
    file_sink->show_output();
    return gui.end();
  };
  // Before any ingest the output block shows the folder and stem but no result.
  text = output();  // state 0
  EXPECT_NE(text.find("Saving to directory: " + out_dir_.string()), std::string::npos) << text;
  EXPECT_NE(text.find("File name: obs"), std::string::npos) << text;
  EXPECT_EQ(text.find("Complete"), std::string::npos);
  EXPECT_EQ(text.find("Error occurred"), std::string::npos);
  file_sink->ingest(file_output(channels_of(1, 4)), kBounds, "p");
  text = output();  // state 2
  EXPECT_NE(text.find("Complete"), std::string::npos) << text;
  // An output with no channels fails, which moves the state from 2 to 3.
  file_sink->ingest(FileOutput{}, kBounds, "p");
  text = output();  // state 3
  EXPECT_NE(text.find("Error occurred"), std::string::npos) << text;
  // The error state replaces the earlier "Complete" instead of being shown beside it.
  EXPECT_EQ(text.find("Complete"), std::string::npos) << text;
}

// --- SigMF metadata ---

TEST(SigMFTime, Rfc3339WithTruncatedMilliseconds) {
  EXPECT_EQ(rfc3339_utc_millis(kTimeMin), "2024-01-31T23:59:59.250Z");
  // Milliseconds are truncated: 0.9999 s gives .999 and does not roll over to the next second.
  EXPECT_EQ(rfc3339_utc_millis(1706745599.9999), "2024-01-31T23:59:59.999Z");
  EXPECT_EQ(rfc3339_utc_millis(0.0), "1970-01-01T00:00:00.000Z");
}

// Same fixture as FileSink, under a separate suite name for the metadata tests.
class SigMF : public FileSink {};

TEST_F(SigMF, MetadataHoldsTheKeysAndValidates) {
  require_jsonschema(root_);
  std::vector<std::string> metas;
  // All four combinations of one or two channels and each byte order are validated against the
  // schema further down.
  for (const size_t channels : {1u, 2u}) {
    for (const char* endian : {"little", "big"}) {
      SCOPED_TRACE(std::to_string(channels) + endian);
      const std::string stem = "rec" + std::to_string(channels) + endian;
      auto file_sink = sink("sigmf", "custom", endian, stem);
      file_sink->ingest(file_output(channels_of(channels, 64)), kBounds,
                        "com.tolvane.iq_proc.noop_file");
      ASSERT_EQ(file_sink->ingest_status(), 2);
      // One complex cf32 sample is 8 bytes, multiplied by the channel count and 64 samples.
      EXPECT_EQ(fs::file_size(out_dir_ / (stem + ".sigmf-data")), 8 * channels * 64);
      const fs::path meta_path = out_dir_ / (stem + ".sigmf-meta");
      const std::string text = read_file(meta_path);
      const auto meta = nlohmann::json::parse(text);
      // The file must be exactly the library's two-space dump. nlohmann's default object sorts its
      // keys, so the key order is fixed as well.
      EXPECT_EQ(text, meta.dump(2));  // sorted keys, indent 2
      std::set<std::string> top, global, capture, params;
      for (const auto& [k, v] : meta.items()) top.insert(k);
      for (const auto& [k, v] : meta["global"].items()) global.insert(k);
      ASSERT_EQ(meta["captures"].size(), 1u);
      for (const auto& [k, v] : meta["captures"][0].items()) capture.insert(k);
      for (const auto& [k, v] : meta["global"]["tolvane:collection_params"].items()) {
        params.insert(k);
      }
      EXPECT_EQ(top, (std::set<std::string>{"annotations", "captures", "global"}));
      EXPECT_EQ(global, (std::set<std::string>{"core:author", "core:datatype", "core:num_channels",
                                               "core:sample_rate", "core:version",
                                               "tolvane:collection_params", "tolvane:iq_proc_name",
                                               "tolvane:object"}));
      EXPECT_EQ(capture, (std::set<std::string>{"core:datetime", "core:frequency",
                                                "core:global_index", "core:sample_start"}));
      EXPECT_EQ(params,
                (std::set<std::string>{"files", "freq_res_hz", "invert_channel_order", "swap_iq"}));
      EXPECT_TRUE(meta["annotations"].empty());
      const auto& g = meta["global"];
      EXPECT_EQ(g["core:author"], "Tolvane");
      EXPECT_EQ(g["core:datatype"], std::string(endian) == "big" ? "cf32_be" : "cf32_le");
      EXPECT_EQ(g["core:num_channels"], channels);
      EXPECT_DOUBLE_EQ(g["core:sample_rate"].get<double>(), 2.5e6);
      EXPECT_EQ(g["core:version"], "1.0.0");
      EXPECT_EQ(g["tolvane:iq_proc_name"], "com.tolvane.iq_proc.noop_file");
      EXPECT_EQ(g["tolvane:object"], "OBJ");
      const auto& p = g["tolvane:collection_params"];
      EXPECT_EQ(p["files"], nlohmann::json::array({"blc00_guppi_58000_0001.raw"}));
      // The frequency resolution is the sample rate divided by the tile's first size: 2.5e6 / 256
      // = 9765.625 Hz.
      EXPECT_DOUBLE_EQ(p["freq_res_hz"].get<double>(), 2.5e6 / 256);
      EXPECT_EQ(p["invert_channel_order"], false);
      EXPECT_EQ(p["swap_iq"], true);
      const auto& cap = meta["captures"][0];
      EXPECT_EQ(cap["core:datetime"], "2024-01-31T23:59:59.250Z");
      // The capture frequency is the region's centre: 1.42e9 plus half of the 2.5e6 band.
      EXPECT_DOUBLE_EQ(cap["core:frequency"].get<double>(), 1.42e9 + 1.25e6);
      EXPECT_EQ(cap["core:global_index"], 0);
      EXPECT_EQ(cap["core:sample_start"], 0);
      metas.push_back(meta_path.string());
    }
  }

  // A partial export: the loss in the global object and over the samples that carry it, channel
  // by channel (its metadata was the whole export's).
  {
    // 200 samples over the 2 s region is 100 samples per second. Each of the two channels covers
    // 1.25 MHz, so channel 0 is f0 to f0 + 1.25e6.
    const double f0 = kBounds.freq_min;
    FileOutput partial = file_output(channels_of(2, 200));
    partial.loss.text = "1 of 2 channels and 2 of 6 IQ tiles of the region could not be read";
    // Parts two and three are adjacent bands of channel 0 from 0 to 0.1 s and from 0.05 to 0.2 s,
    // which gives samples 0 to 20 in one annotation. Part one, channel 1 from 1 to 2 s, gives
    // samples 100 to 200.
    partial.loss.parts = {
        // time_min, time_max, freq_min, freq_max, fes, ci, whole_channel
        {kTimeMin + 1.0, kTimeMin + 2.0, f0 + 1.25e6, f0 + 2.5e6, 0, 1, true},
        {kTimeMin, kTimeMin + 0.1, f0, f0 + 5e5, 0, 0, false},
        {kTimeMin + 0.05, kTimeMin + 0.2, f0 + 5e5, f0 + 1e6, 0, 0, false},
        // Its kept columns outside its channel's band: nothing of the band, no annotation.
        {kTimeMin + 0.5, kTimeMin + 0.6, f0, f0, 0, 0, false},
    };
    auto file_sink = sink("sigmf", "custom", "little", "partial");
    file_sink->ingest(partial, kBounds, "p");
    ASSERT_EQ(file_sink->ingest_status(), 2);
    const fs::path meta_path = out_dir_ / "partial.sigmf-meta";
    const auto meta = nlohmann::json::parse(read_file(meta_path));
    EXPECT_EQ(meta["global"]["tolvane:loss"], partial.loss.text);
    // The expected list runs in sample order: channel 0's combined 1 MHz gap of 20 samples, then
    // channel 1's whole band of 100 samples.
    const nlohmann::json want = nlohmann::json::parse(R"json([
      {"core:comment": "IQ missing from these samples: 1420000000 to 1421000000 Hz of channel 0 of recording 0 (2 IQ tiles could not be read)",
       "core:freq_lower_edge": 1420000000.0, "core:freq_upper_edge": 1421000000.0,
       "core:sample_count": 20, "core:sample_start": 0},
      {"core:comment": "IQ missing from these samples: 1421250000 to 1422500000 Hz of channel 1 of recording 0 (the channel could not be read)",
       "core:freq_lower_edge": 1421250000.0, "core:freq_upper_edge": 1422500000.0,
       "core:sample_count": 100, "core:sample_start": 100}])json");
    EXPECT_EQ(meta["annotations"], want) << meta["annotations"].dump(2);
    metas.push_back(meta_path.string());
  }

  // The first form without the three added fields, and with its own datetime form: both refused.
  const nlohmann::json good = sigmf_metadata({.time_min = kTimeMin,
                                              .freq_min = 1e9,
                                              .freq_max = 1.001e9,
                                              .num_channels = 2,
                                              .byte_order = 1,
                                              .proc_id = "p"},
                                             nullptr);
  // Removes the three fields the schema requires: annotations, core:version and core:sample_start.
  nlohmann::json bare = good;
  bare.erase("annotations");
  bare["global"].erase("core:version");
  bare["captures"][0].erase("core:sample_start");
  nlohmann::json old_time = good;
  // A datetime that is not in RFC 3339 form, so the schema's format check must refuse it.
  old_time["captures"][0]["core:datetime"] = "2024-01-31 23:59:59 UTC";
  std::ofstream(root_ / "bare.json") << bare.dump(2);
  std::ofstream(root_ / "old_time.json") << old_time.dump(2);
  std::ofstream(root_ / "good.json") << good.dump(2);

  // The script checks the schema itself first, then prints one line per file: its base name, then
  // "ok" or the joined error messages.
  const std::string script =
      "import json, sys, jsonschema\n"
      "schema = json.load(open(sys.argv[1]))\n"
      "jsonschema.Draft202012Validator.check_schema(schema)\n"
      "v = jsonschema.Draft202012Validator(schema)\n"
      "for path in sys.argv[2:]:\n"
      "    errors = list(v.iter_errors(json.load(open(path))))\n"
      "    print(path.rsplit('/', 1)[-1], 'ok' if not errors else 'invalid: ' + '; '.join(\n"
      "        e.message for e in errors))\n";
  // The schema file is read from the source tree, so the test does not need network access.
  std::vector<std::string> args = {std::string(TOLVANE_SOURCE_DIR) +
                                   "/tests/client/data/sigmf_core.schema.json"};
  args.insert(args.end(), metas.begin(), metas.end());
  for (const char* extra : {"good.json", "bare.json", "old_time.json"}) {
    args.push_back((root_ / extra).string());
  }
  const PyRun run = run_python(script, args, root_);
  ASSERT_EQ(run.code, 0) << run.output;
  std::istringstream lines(run.output);
  std::string line;
  size_t checked = 0;
  while (std::getline(lines, line)) {
    const std::string name = line.substr(0, line.find(' '));
    // Everything after the first space must be exactly "ok" for the file to count as accepted.
    const bool ok = line.substr(name.size() + 1) == "ok";
    // Only the two altered copies may be refused. Every sink-written file and "good" must pass.
    const bool refused_form = name == "bare.json" || name == "old_time.json";
    EXPECT_EQ(ok, !refused_form) << line;
    ++checked;
  }
  // 4 channel and byte-order files + 1 partial export + 3 hand-built files = 8 lines, so a file
  // the script skipped would show up here.
  EXPECT_EQ(checked, metas.size() + 3) << run.output;
  // The refusals name what is missing.
  EXPECT_NE(run.output.find("'annotations' is a required property"), std::string::npos)
      << run.output;
  // Each removed field has its own message, so one refusal cannot hide another.
  EXPECT_NE(run.output.find("'core:version' is a required property"), std::string::npos);
  EXPECT_NE(run.output.find("'core:sample_start' is a required property"), std::string::npos);
}

}  // namespace tolvane::file_sink_test

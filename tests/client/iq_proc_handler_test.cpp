// The IQ processing handler: requests taken, skipped and dropped by its request thread, the runs
// of its processing thread with their failures (processors that throw, refuse, name a bad sink
// type or block), Cancel and teardown during a slowed assembly, and the two popups it draws. The
// Staged suites run the real assembler, extraction, processors and sinks over a copy of the run's
// staged collection through a real local backend.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "common/ui/headless_imgui.hpp"
#include "explorer_test_support.hpp"
#include "staged_local_collection.hpp"
#include "support/fake_backend.hpp"
#include "support/local_backend.hpp"
#include "support/scratch_dir.hpp"
#include "support/staged_collection.hpp"
#include "support/test_helpers.hpp"
#include "tolvane/client/frontend/iq/iq_proc_handler.hpp"
#include "tolvane/client/frontend/overlay_protocol.hpp"
#include "tolvane/common/collection/tol_collection.hpp"
#include "tolvane/common/loggers.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvane_plugins::PortalBounds;
using Progress = IQProcHandler::Progress;

constexpr auto kGuard = 120s;  // only against a hang

// --- Log capture that threads write while the test waits for a line ---

class LogLines : public spdlog::sinks::base_sink<std::mutex> {
 public:
  bool contains(const std::string& text) {
    std::lock_guard lock(mutex_);
    return text_.find(text) != std::string::npos;
  }
  size_t count(const std::string& text) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (size_t at = text_.find(text); at != std::string::npos; at = text_.find(text, at + 1)) ++n;
    return n;
  }
  bool wait_for(const std::string& text) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kGuard, [&] { return text_.find(text) != std::string::npos; });
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    text_.append(msg.payload.data(), msg.payload.size());
    text_ += '\n';
    cv_.notify_all();
  }
  void flush_() override {}

 private:
  std::string text_;
  std::condition_variable_any cv_;
};

// Adds a capture to the handler's logger for `collect_id` for the object's lifetime.
class HandlerLog {
 public:
  explicit HandlerLog(const std::string& collect_id)
      : logger_(create_child_logger("IQProcHandler", collect_id)),
        lines_(std::make_shared<LogLines>()) {
    logger_->set_level(spdlog::level::trace);
    logger_->sinks().push_back(lines_);
  }
  ~HandlerLog() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), lines_), sinks.end());
  }
  LogLines& lines() { return *lines_; }
  LogLines* operator->() { return lines_.get(); }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<LogLines> lines_;
};

// --- A processor whose behaviour the test picks ---

class TestProc : public tolvane_plugins::IQProcIface {
 public:
  enum class Act { succeed, refuse, throw_runtime, throw_bad_alloc, throw_other, block };

  TestProc(std::string id, int sink_type, Act act)
      : id_(std::move(id)), sink_type_(sink_type), act_(act) {}

  const char* get_id() override { return id_.c_str(); }
  int get_sink_type() override { return sink_type_; }
  const char* get_description() override { return "test processor"; }
  bool has_settings() override { return false; }
  std::vector<std::string> get_extra_fields() override { return extra_fields; }
  void set_extra_field(const std::string& name, void* value) override {
    if (name == "collect_id") collect_id = *static_cast<std::string*>(value);
  }
  void init() override { ++inits; }
  void show_settings() override {}
  void reload_config(const std::string& path) override { config_path = path; }
  void save_config(const std::string&) override {}

  std::string process(const ExtractedIQ& in) override { return act(in); }
  std::string process(const ExtractedIQ& in, AudioOutput& out) override {
    out.channels = in.samples;
    return act(in);
  }
  std::string process(const ExtractedIQ& in, Plot2DFloatOutput&) override { return act(in); }
  std::string process(const ExtractedIQ& in, Plot2DDoubleOutput&) override { return act(in); }
  std::string process(const ExtractedIQ& in, PlotMatOutput&) override { return act(in); }
  std::string process(const ExtractedIQ& in, FileOutput& out) override {
    out.channels = in.samples;
    return act(in);
  }

  // Blocking processors: true once a run is inside process.
  bool wait_reached() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kGuard, [this] { return reached_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::vector<std::string> extra_fields;
  std::string collect_id;
  std::string config_path;
  int inits = 0;

 private:
  std::string act(const ExtractedIQ& in) {
    {
      std::unique_lock lock(mutex_);
      ++calls_;
      valid_input_ = in.valid;
      if (act_ == Act::block) {
        reached_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, kGuard, [this] { return released_; });
      }
    }
    switch (act_) {
      case Act::refuse:
        return kNotImplemented;
      case Act::throw_runtime:
        throw std::runtime_error("boom");
      case Act::throw_bad_alloc:
        throw std::bad_alloc();
      case Act::throw_other:
        throw 42;
      default:
        return valid_input_ ? "" : "invalid input";
    }
  }

  std::string id_;
  int sink_type_;
  Act act_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool released_ = false;
  bool valid_input_ = false;
  int calls_ = 0;
};

std::shared_ptr<TestProc> make_proc(const std::string& name, int sink_type, TestProc::Act act) {
  return std::make_shared<TestProc>("test." + name, sink_type, act);
}

constexpr std::string_view kSchemaCheck =
    "import json, sys, jsonschema\n"
    "v = jsonschema.Draft202012Validator(json.load(open(sys.argv[1])))\n"
    "errors = list(v.iter_errors(json.load(open(sys.argv[2]))))\n"
    "print('ok' if not errors else '; '.join(e.message for e in errors))\n";

// kSchemaCheck's verdict on the SigMF metadata file `meta` ("ok" when it passes), or what went
// wrong.
std::string schema_check(const std::string& meta) {
  const fs::path script = fs::path(meta).parent_path() / "check_sigmf.py";
  testing::write_bytes(script.string(),
                       std::vector<uint8_t>(kSchemaCheck.begin(), kSchemaCheck.end()));
  int status = -1;
  const std::string out =
      testing::run_command("/usr/bin/python3 " + script.string() + " " + TOLVANE_SOURCE_DIR +
                               "/tests/client/data/sigmf_core.schema.json " + meta + " 2>&1",
                           &status);
  return status == 0 ? out : fmt::format("status {}: {}", status, out);
}

bool ended(const IQProcHandler& h, uint64_t runs) {
  return h.wait_for([&](const Progress& p) { return p.runs_ended >= runs; }, kGuard);
}
bool taken(const IQProcHandler& h, uint64_t requests) {
  return h.wait_for([&](const Progress& p) { return p.requests_taken >= requests; }, kGuard);
}

// Files below `dir` (recursively).
std::vector<fs::path> files_below(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The SigMF metadata files in the share directory that are not among `before`.
std::vector<std::string> metadata_written(const std::vector<fs::path>& before) {
  std::vector<std::string> metas;
  for (const auto& f : files_below(Config::share_path())) {
    if (f.string().ends_with(".sigmf-meta") &&
        std::find(before.begin(), before.end(), f) == before.end()) {
      metas.push_back(f.string());
    }
  }
  return metas;
}

// --- Without IQ data: construction, the method list, unknown methods, teardown ---

class IqProcHandler : public test::ExplorerSettings {
 protected:
  void SetUp() override {
    ExplorerSettings::SetUp();
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    backend_ = testing::FakeBackend::create();
    backend_->set_listing({testing::make_collection(kId, true)});
    backend_->query_tdcs();
    backend_->wait_for_query();
    ASSERT_TRUE(backend_->load_collection(
        std::make_shared<CollectionROI>(kId, tolvane_plugins::PortalBounds())));
    backend_->wait_for_load();
    collection_ = backend_->get_collection(kId);
  }
  static constexpr const char* kId = "c0ffee";
  std::shared_ptr<testing::FakeBackend> backend_;
  std::shared_ptr<TolCollection> collection_;
};

TEST_F(IqProcHandler, BuildsBothMethodsInIdOrderAndHandsExtraFieldsToAddedOnes) {
  HandlerLog log(kId);
  auto asking = make_proc("asking", kSinkTypeNone, TestProc::Act::succeed);
  asking->extra_fields = {"collect_id", "bogus"};
  IQProcHandler h(backend_, collection_, {asking});

  ASSERT_EQ(h.get_num_procs(), 3u);
  EXPECT_STREQ(h.get_proc_id(0), kNaturalAudioProcId);
  EXPECT_STREQ(h.get_proc_id(1), kNoopFileProcId);
  EXPECT_STREQ(h.get_proc_id(2), "test.asking");
  EXPECT_STREQ(h.get_proc_description(2), "test processor");
  EXPECT_EQ(asking->collect_id, kId);
  EXPECT_EQ(asking->inits, 1);
  EXPECT_EQ(log->count("Unknown extra field: bogus"), 1u);
  // Noop with the file sink is active before any run.
  EXPECT_EQ(h.get_output_window_flags(), h.sink_of_type(kSinkTypeFile)->get_window_flags());
  EXPECT_EQ(h.progress().state, IQProcHandler::kIdle);

  h.reload_config();
  const fs::path procs = Config::share_path() / "plugins" / "explorer" / "iq_procs" / "config";
  EXPECT_TRUE(fs::is_directory(Config::share_path() / "plugins/explorer/iq_sinks/config"));
  EXPECT_EQ(asking->config_path, (procs / "test.asking.yaml").string());
}

TEST_F(IqProcHandler, UnknownMethodFailsAndJoinTwiceFindsNoThreads) {
  HandlerLog log(kId);
  IQProcHandler h(backend_, collection_);
  h.request_proc(PortalBounds(0, 1, 0, 1, 0, 1), "no.such.proc");
  ASSERT_TRUE(taken(h, 1));
  const auto p = h.progress();
  EXPECT_EQ(p.state, IQProcHandler::kFailed);
  EXPECT_EQ(p.status_text, "Failed to find proc no.such.proc");
  EXPECT_EQ(p.runs_started, 0u);
  EXPECT_TRUE(log->contains("request_handler: Failed to find proc no.such.proc"));
  h.join();
  h.join();
  EXPECT_TRUE(log->contains("request_handler: Exit requested"));
}

// --- Over the staged collection ---

class StagedIqProcHandler : public test::StagedLocalCollection {
 protected:
  void SetUp() override {
    StagedLocalCollection::SetUp();
    if (HasFatalFailure()) return;
    log_ = std::make_unique<HandlerLog>(staged_.id);
  }
  void TearDown() override {
    log_.reset();
    StagedLocalCollection::TearDown();
  }

  // A region of `seconds` (at most half the recording) x `hz` around the first tone (channel 1
  // of the first setting, 22.9 kHz above its centre: the band is centred on the channel), from
  // 15 % into the recording.
  PortalBounds region(double seconds = 0.05, double hz = 100e3) const {
    const auto& fes = collection_->metadata->frontEndSettings.at(0);
    const auto& channel = fes.channelsHz.at(1);
    const double centre = (channel.min + channel.max) * 0.5;
    const double span = fes.timeSec.max - fes.timeSec.min;
    const double t0 = fes.timeSec.min + 0.15 * span;
    return PortalBounds(t0, t0 + std::min(seconds, 0.5 * span), centre - hz / 2, centre + hz / 2,
                        collection_->metadata->bounds.power_min,
                        collection_->metadata->bounds.power_max);
  }
  PortalBounds shifted(double by_seconds) const {
    PortalBounds b = region();
    b.time_min += by_seconds;
    b.time_max += by_seconds;
    return b;
  }

  // Requests and waits for the run that the request starts.
  Progress run(IQProcHandler& h, const PortalBounds& b, const std::string& proc) {
    const uint64_t runs = h.progress().runs_started;
    h.request_proc(b, proc);
    EXPECT_TRUE(ended(h, runs + 1)) << log().text();
    return h.progress();
  }

  LogLines& log() { return log_->lines(); }

  std::unique_ptr<HandlerLog> log_;
};

TEST_F(StagedIqProcHandler, IdenticalRequestRunsOnlyAfterSuccessWithADirtySetting) {
  auto plain = make_proc("plain", kSinkTypeNone, TestProc::Act::succeed);
  IQProcHandler h(local_->client, collection_, {plain});
  h.reload_config();
  auto p = run(h, region(), plain->get_id());
  ASSERT_EQ(p.state, IQProcHandler::kSucceeded) << p.status_text;

  h.request_proc(region(), plain->get_id());
  ASSERT_TRUE(log().wait_for(
      "Request bounds, proc name are the same, and nothing is dirty. Don't re-rerun"));
  ASSERT_TRUE(taken(h, 2));
  EXPECT_EQ(h.progress().runs_started, 1u);
  EXPECT_EQ(h.progress().state, IQProcHandler::kSucceeded);
  EXPECT_EQ(plain->calls(), 1);

  // A changed setting of the method (its settings popup sets the flag) runs it again.
  plain->dirty = true;
  p = run(h, region(), plain->get_id());
  EXPECT_EQ(p.state, IQProcHandler::kSucceeded) << p.status_text;
  EXPECT_EQ(p.runs_started, 2u);
  EXPECT_FALSE(plain->dirty);
}

// Every Start of a file export writes: a repeat with nothing changed makes a new recording under
// a fresh automatic name (within the same second too), never "Complete" for files that may be gone.
TEST_F(StagedIqProcHandler, IdenticalFileExportWritesANewRecordingEachTime) {
  IQProcHandler h(local_->client, collection_);
  h.reload_config();
  const fs::path out = Config::share_path();
  auto* sink = dynamic_cast<FileSink*>(h.sink_of_type(kSinkTypeFile));
  ASSERT_NE(sink, nullptr);
  std::vector<fs::path> written;
  for (int i = 0; i < 3; ++i) {
    const auto before = files_below(out);
    const auto p = run(h, region(), kNoopFileProcId);
    ASSERT_EQ(p.state, IQProcHandler::kSucceeded) << p.status_text;
    EXPECT_EQ(p.runs_started, static_cast<uint64_t>(i + 1));
    const auto after = files_below(out);
    ASSERT_EQ(after.size(), before.size() + 2) << "run " << i << ": a data and a metadata file";
    const fs::path data = out / (sink->options().output_stem + ".sigmf-data");
    EXPECT_TRUE(fs::exists(data)) << data;
    written.push_back(data);
    if (i == 0) fs::remove(data);  // deleted by the user: the next Start writes all the same
  }
  EXPECT_NE(written[1], written[2]);
}

// The file sink writes into the share directory by default; its SigMF metadata passes the
// core-rules schema (Debian's python3-jsonschema).
TEST_F(StagedIqProcHandler, NoopWritesASigmfRecordingThatTheSchemaAccepts) {
  IQProcHandler h(local_->client, collection_);
  h.reload_config();
  const auto before = files_below(Config::share_path());
  const auto p = run(h, region(), kNoopFileProcId);
  ASSERT_EQ(p.state, IQProcHandler::kSucceeded) << p.status_text;
  const std::vector<std::string> metas = metadata_written(before);
  ASSERT_EQ(metas.size(), 1u);
  EXPECT_EQ(schema_check(metas[0]), "ok");
}

TEST_F(StagedIqProcHandler, NaturalAudioEndsInTheAudioSink) {
  IQProcHandler h(local_->client, collection_);
  h.reload_config();
  const PortalBounds b = region();
  const auto p = run(h, b, kNaturalAudioProcId);
  EXPECT_EQ(p.state, IQProcHandler::kSucceeded) << p.status_text;
  EXPECT_EQ(h.get_output_window_flags(), h.sink_of_type(kSinkTypeAudio)->get_window_flags());
  // The region's samples stretched from the audible band to the playback rate.
  auto* sink = dynamic_cast<AudioSink*>(h.sink_of_type(kSinkTypeAudio));
  ASSERT_NE(sink, nullptr);
  const double samples = std::floor((b.freq_max - b.freq_min) * (b.time_max - b.time_min));
  EXPECT_NEAR(static_cast<double>(sink->audio_length.load()),
              samples * 48000 / (sink->audible_max - sink->audible_min), 2);
}

struct FailureCase {
  const char* name;
  int sink_type;
  TestProc::Act act;
  const char* status;
};

// Each case also shows that the process goes on, that the sink of the previous (audio) run stays
// active, and that the same request runs again after the failure.
TEST_F(StagedIqProcHandler, FailuresEndTheRunAndTheSameRequestRunsAgain) {
  const FailureCase cases[] = {
      {"throws", kSinkTypeFile, TestProc::Act::throw_runtime, "boom"},
      {"bad_alloc", kSinkTypeFile, TestProc::Act::throw_bad_alloc, "std::bad_alloc"},
      {"throws_other", kSinkTypeFile, TestProc::Act::throw_other, "Unknown error"},
      {"refuses", kSinkTypeAudio, TestProc::Act::refuse, "not implemented"},
      {"bad_type", 7, TestProc::Act::succeed, IQProcHandler::kBadSinkTypeText},
  };
  std::vector<std::shared_ptr<tolvane_plugins::IQProcIface>> procs;
  std::vector<std::shared_ptr<TestProc>> tests;
  for (const auto& c : cases) {
    tests.push_back(make_proc(c.name, c.sink_type, c.act));
    procs.push_back(tests.back());
  }
  IQProcHandler h(local_->client, collection_, procs);
  h.reload_config();
  ASSERT_EQ(run(h, region(), kNaturalAudioProcId).state, IQProcHandler::kSucceeded);
  const int audio_flags = h.sink_of_type(kSinkTypeAudio)->get_window_flags();

  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    for (int attempt = 1; attempt <= 2; ++attempt) {
      const auto p = run(h, region(), tests[i]->get_id());
      EXPECT_EQ(p.state, IQProcHandler::kFailed);
      EXPECT_EQ(p.status_text, cases[i].status);
      EXPECT_EQ(h.get_output_window_flags(), audio_flags);
      EXPECT_EQ(tests[i]->calls(), cases[i].sink_type == 7 ? 0 : attempt);
    }
  }
  EXPECT_TRUE(log().contains("proc_worker: boom"));
}

TEST_F(StagedIqProcHandler, ExtractionAndAssemblyFailures) {
  IQProcHandler h(local_->client, collection_);
  h.reload_config();
  const fs::path out = Config::share_path();
  const auto before = files_below(out);

  // Shorter than one output sample: a 10 Hz band (rows and columns to extract, but under one
  // sample at a rate of 10 Hz).
  auto p = run(h, region(0.05, 10.0), kNoopFileProcId);
  EXPECT_EQ(p.state, IQProcHandler::kFailed);
  EXPECT_EQ(p.status_text, IQProcHandler::kExtractFailedText);

  // Outside every IQ tile: long before the recording.
  PortalBounds nowhere = region();
  nowhere.time_min -= 1e6;
  nowhere.time_max -= 1e6;
  p = run(h, nowhere, kNoopFileProcId);
  EXPECT_EQ(p.state, IQProcHandler::kFailed);
  EXPECT_EQ(p.status_text, std::string(IQProcHandler::kAssembleFailedText) +
                               ": no readable IQ tile covers the region");
  EXPECT_EQ(files_below(out), before);

  // The handler goes on: an intact region succeeds.
  p = run(h, region(), kNoopFileProcId);
  EXPECT_EQ(p.state, IQProcHandler::kSucceeded) << p.status_text;
}

TEST_F(StagedIqProcHandler, ZeroedChunksFailTheAssemblyAndAnIntactCopyThenSucceeds) {
  // A second copy whose IQ chunk files are all zeros (hash checks are off, so the verifier meets
  // them).
  testing::ScratchDir broken_dir("broken");
  const auto broken = testing::copy_staged_collection(broken_dir.path() / "public");
  for (const auto& f : files_below(broken_dir.path())) {
    if (f.extension() == ".iqs") {
      const auto size = fs::file_size(f);
      testing::write_bytes(f.string(), std::vector<uint8_t>(size, 0));
    }
  }
  testing::RealLocalBackend broken_backend(broken_dir.path(), false);
  ASSERT_EQ(broken_backend.query(), BackendStatus::FINISHED);
  broken_backend.load(broken.id);
  const fs::path out = Config::share_path();
  const auto before = files_below(out);
  {
    IQProcHandler h(broken_backend.client, broken_backend.client->get_collection(broken.id));
    h.reload_config();
    const auto p = run(h, region(), kNoopFileProcId);
    EXPECT_EQ(p.state, IQProcHandler::kFailed);
    // The channel under the region cannot place its tiles (its first chunk is zeros too).
    EXPECT_EQ(p.status_text,
              std::string(IQProcHandler::kAssembleFailedText) +
                  ": none of the region's IQ could be read (1 of 1 channels could not be read)");
  }
  EXPECT_EQ(files_below(out), before);

  IQProcHandler h(local_->client, collection_);
  h.reload_config();
  EXPECT_EQ(run(h, region(), kNoopFileProcId).state, IQProcHandler::kSucceeded);
}

// A channel whose first IQ chunk (which places its tiles) cannot be read is lost whole: the run
// succeeds with the other channel, the popup's notice names the loss, and the SigMF recording
// records it (global field and an annotation over its samples) and still passes the schema.
TEST_F(StagedIqProcHandler, AChannelLostWholeIsNamedInTheNoticeAndTheRecording) {
  testing::ScratchDir broken_dir("first_chunk");
  const auto broken = testing::copy_staged_collection(broken_dir.path() / "public");
  std::shared_ptr<IQMetadatum> first;
  for (const auto& entry : *local_->client->get_iqm(staged_.id)) {
    if (entry->fes == 0 && entry->ci == 2) {
      first = entry;
      break;
    }
  }
  ASSERT_TRUE(first);
  {
    const fs::path data = broken.public_dir / fmt::format("{}-{}.iqs", broken.id, first->file);
    std::fstream f(data, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(first->startByte));
    const std::string zeros(first->sizeBytes, '\0');
    f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    ASSERT_TRUE(f.good());
  }
  testing::RealLocalBackend broken_backend(broken_dir.path(), false);
  ASSERT_EQ(broken_backend.query(), BackendStatus::FINISHED);
  broken_backend.load(broken.id);
  IQProcHandler h(broken_backend.client, broken_backend.client->get_collection(broken.id));
  h.reload_config();
  // Channel 1's upper half and channel 2's lower half.
  const auto& channels = collection_->metadata->frontEndSettings.at(0).channelsHz;
  PortalBounds b = region();
  b.freq_min = (channels.at(1).min + channels.at(1).max) * 0.5;
  b.freq_max = (channels.at(2).min + channels.at(2).max) * 0.5;
  const auto before = files_below(Config::share_path());
  const auto p = run(h, b, kNoopFileProcId);
  ASSERT_EQ(p.state, IQProcHandler::kSucceeded) << p.status_text;
  const std::string loss =
      "1 of 2 channels of the region could not be read: 50 % of its time-frequency plane is "
      "missing, and every sample carries the loss";
  EXPECT_EQ(p.notice, loss);
  const std::vector<std::string> metas = metadata_written(before);
  ASSERT_EQ(metas.size(), 1u);
  std::ifstream in(metas[0]);
  const auto meta = nlohmann::json::parse(in);
  EXPECT_EQ(meta["global"]["tolvane:loss"], loss);
  ASSERT_EQ(meta["annotations"].size(), 1u) << meta.dump(2);
  const auto& a = meta["annotations"][0];
  const auto samples = static_cast<uint64_t>((b.freq_max - b.freq_min) * (b.time_max - b.time_min));
  EXPECT_EQ(a["core:sample_start"], 0);
  EXPECT_EQ(a["core:sample_count"], samples);
  EXPECT_DOUBLE_EQ(a["core:freq_lower_edge"].get<double>(), channels.at(2).min);
  EXPECT_DOUBLE_EQ(a["core:freq_upper_edge"].get<double>(), b.freq_max);
  EXPECT_TRUE(a["core:comment"].get<std::string>().ends_with(
      "of channel 2 of recording 0 (the channel could not be read)"))
      << a["core:comment"];
  EXPECT_EQ(schema_check(metas[0]), "ok");
}

TEST_F(StagedIqProcHandler, RequestDuringARunIsDroppedAndNothingRunsAfterIt) {
  auto blocking = make_proc("blocking", kSinkTypeNone, TestProc::Act::block);
  IQProcHandler h(local_->client, collection_, {blocking});
  h.reload_config();
  h.request_proc(region(), blocking->get_id());
  ASSERT_TRUE(blocking->wait_reached());
  h.request_proc(shifted(0.01), kNoopFileProcId);
  ASSERT_TRUE(taken(h, 2));
  EXPECT_TRUE(log().contains("request_handler: Process already in progress, cannot interrupt"));
  blocking->release();
  ASSERT_TRUE(ended(h, 1));
  EXPECT_EQ(h.progress().state, IQProcHandler::kSucceeded);

  // Had the dropped request been kept, the last run would be the Noop one; the blocking run's own
  // request is still the last run's.
  h.request_proc(region(), blocking->get_id());
  ASSERT_TRUE(taken(h, 3));
  EXPECT_TRUE(log().contains("nothing is dirty. Don't re-rerun"));
  EXPECT_EQ(h.progress().runs_started, 1u);
  EXPECT_EQ(blocking->calls(), 1);
}

// A Cancel while a run is inside its processor: the run never reaches the sink and does not end
// as a success, and the next run waits for it.
TEST_F(StagedIqProcHandler, CancelDuringProcessingNeverEndsAsSuccess) {
  auto blocking = make_proc("blocking", kSinkTypeFile, TestProc::Act::block);
  IQProcHandler h(local_->client, collection_, {blocking});
  h.reload_config();
  const fs::path out = Config::share_path();
  const auto before = files_below(out);
  h.request_proc(region(), blocking->get_id());
  ASSERT_TRUE(blocking->wait_reached());
  h.request_stop();
  ASSERT_TRUE(
      h.wait_for([](const Progress& p) { return p.state == IQProcHandler::kFailed; }, kGuard));
  // A new request is taken while the cancelled run is still inside its processor: it waits.
  h.request_proc(shifted(0.01), kNoopFileProcId);
  ASSERT_TRUE(taken(h, 2));
  EXPECT_EQ(h.progress().runs_started, 1u);
  blocking->release();
  ASSERT_TRUE(ended(h, 2));
  const auto p = h.progress();
  EXPECT_EQ(p.state, IQProcHandler::kSucceeded) << p.status_text;
  EXPECT_EQ(p.runs_started, 2u);
  EXPECT_TRUE(log().contains("proc_worker: Stop requested"));
}

// --- A slowed assembly: IQ chunk fetches that wait at a gate ---

// Each fetch counts its arrival and waits until the gate opens, at most `limit` (200 ms: a slowed
// assembly; the guard: held until the test opens it).
class FetchGate {
 public:
  explicit FetchGate(std::chrono::milliseconds limit) : limit_(limit) {}
  void pass() {
    std::unique_lock lock(mutex_);
    ++reached_;
    cv_.notify_all();
    cv_.wait_for(lock, limit_, [this] { return open_; });
  }
  bool wait_reached() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kGuard, [this] { return reached_ > 0; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int reached_ = 0;
  bool open_ = false;
};

class StagedIqProcHandlerSlow : public StagedIqProcHandler {
 protected:
  // A fake backend forwarding to the local one, its IQ fetches passing `gate`.
  std::shared_ptr<testing::FakeBackend> slowed(std::shared_ptr<FetchGate> gate) {
    gate_ = gate;
    auto fake = testing::FakeBackend::create_forwarding(local_->client);
    fake->set_call_hook([gate](testing::FakeBackend::Call call, const std::string&) {
      if (call == testing::FakeBackend::Call::GET_IQ) gate->pass();
    });
    fake->query_tdcs();
    fake->wait_for_query();
    EXPECT_TRUE(fake->load_collection(
        std::make_shared<CollectionROI>(staged_.id, collection_->metadata->bounds)));
    fake->wait_for_load();
    return fake;
  }
  void TearDown() override {
    if (gate_) gate_->open();
    StagedIqProcHandler::TearDown();
  }
  std::shared_ptr<FetchGate> gate_;
};

TEST_F(StagedIqProcHandlerSlow, CancelDuringAssemblyStopsWithoutOutputAndTheNextRunCompletes) {
  auto gate = std::make_shared<FetchGate>(kGuard);
  auto fake = slowed(gate);
  IQProcHandler h(fake, fake->get_collection(staged_.id));
  h.reload_config();
  const fs::path out = Config::share_path();
  const auto before = files_below(out);
  h.request_proc(region(), kNoopFileProcId);
  ASSERT_TRUE(gate->wait_reached());
  h.request_stop();
  ASSERT_TRUE(ended(h, 1));
  auto p = h.progress();
  EXPECT_EQ(p.state, IQProcHandler::kFailed);
  EXPECT_EQ(p.status_text, IQProcHandler::kStoppingText);
  EXPECT_EQ(files_below(out), before);

  // The assembler's double buffer is not left stuck by the abandoned assembly.
  gate->open();
  p = run(h, shifted(0.02), kNoopFileProcId);
  EXPECT_EQ(p.state, IQProcHandler::kSucceeded) << p.status_text;
}

TEST_F(StagedIqProcHandlerSlow, DestroyingDuringAssemblyEndsBothThreads) {
  auto gate = std::make_shared<FetchGate>(200ms);
  auto fake = slowed(gate);
  auto h = std::make_unique<IQProcHandler>(fake, fake->get_collection(staged_.id));
  h->request_proc(region(), kNoopFileProcId);
  ASSERT_TRUE(gate->wait_reached());
  h->join();
  h->join();
  h.reset();
  EXPECT_TRUE(log().contains("~IQProcHandler"));
}

// The audio's length rule is for methods that play; a file export is bounded by the file sink's
// own limit. A region too long to play is written to files.
TEST_F(StagedIqProcHandler, AFileExportLongerThanTheAudioRuleRuns) {
  {
    // An audible band of 1 kHz: 60 s of audio are 60,000 samples of the region.
    auto lock = Config::edit_lock();
    config_->audible_min = 20.0f;
    config_->audible_max = 1020.0f;
  }
  IQProcHandler h(local_->client, collection_);
  h.reload_config();
  const PortalBounds b = region(0.03, 2.5e6);  // 75,000 samples
  ASSERT_GT((b.time_max - b.time_min) * (b.freq_max - b.freq_min), 60000.0);
  EXPECT_FALSE(h.short_enough(b));
  // (Natural Audio is refused too, by its memory estimate or by its length.)
  EXPECT_NE(h.admit(b, kNaturalAudioProcId), IQProcHandler::Admission::kAdmitted);
  EXPECT_EQ(h.admit(b, kNoopFileProcId), IQProcHandler::Admission::kAdmitted);
  // Beyond the file sink's limit (2^24 samples of each polarisation): 10 s x 2 MHz.
  PortalBounds huge = b;
  huge.time_max = huge.time_min + 10.0;
  huge.freq_max = huge.freq_min + 2e6;
  EXPECT_EQ(h.admit(huge, kNoopFileProcId), IQProcHandler::Admission::kTooLargeForFile);

  const fs::path out = data_->path() / "long";
  fs::create_directories(out);
  auto* sink = dynamic_cast<FileSink*>(h.sink_of_type(kSinkTypeFile));
  ASSERT_NE(sink, nullptr);
  auto options = sink->options();
  options.output_dir = out.string();
  ASSERT_EQ(sink->set_options(options), "");
  const auto p = run(h, b, kNoopFileProcId);
  ASSERT_EQ(p.state, IQProcHandler::kSucceeded) << p.status_text;
  const auto files = files_below(out);
  ASSERT_EQ(files.size(), 2u);
  const double samples = std::floor((b.freq_max - b.freq_min) * (b.time_max - b.time_min));
  EXPECT_EQ(fs::file_size(files[0]), static_cast<uintmax_t>(samples) * 2 * 8);  // .sigmf-data
}

// The text of the progress popup's body in one frame.
std::string progress_body(HeadlessImGui& gui, IQProcHandler& h) {
  gui.begin_through_popup();
  ImGui::OpenPopup("Processing Raw Data");
  if (ImGui::BeginPopupModal("Processing Raw Data", nullptr, h.get_output_window_flags())) {
    h.show_progress();
    ImGui::EndPopup();
  }
  return gui.end_through_popup();
}

// Types `text` into the file sink's "Output Directory" field of the Noop method's settings popup
// as a user does: a click into the field, Ctrl+A, the characters, Enter.
void type_output_dir(HeadlessImGui& gui, IQProcHandler& h, const std::string& text) {
  ImGuiIO& io = ImGui::GetIO();
  io.KeyMap[ImGuiKey_A] = 'A';
  io.KeyMap[ImGuiKey_Enter] = 13;
  io.MousePos = ImVec2(-1, -1);
  const size_t noop = 1;
  const auto frame = [&](bool open = false) {
    gui.begin();
    if (open) ImGui::OpenPopup("Settings##iq_proc_popup");
    h.show_proc_settings(noop);
    gui.end();
  };
  frame(true);
  frame();  // the popup's first frame only measures it
  ImGuiWindow* popup = ImGui::FindWindowByName("Settings##iq_proc_popup");
  ASSERT_NE(popup, nullptr);
  const ImGuiID field = popup->GetID("Output Directory");
  // Down the popup's left side until the mouse is over the field.
  bool found = false;
  for (float y = popup->Pos.y; y < popup->Pos.y + popup->Size.y && !found; y += 3.0f) {
    io.MousePos = ImVec2(popup->Pos.x + popup->WindowPadding.x + 8.0f, y);
    frame();
    found = GImGui->HoveredId == field;
  }
  ASSERT_TRUE(found) << "no Output Directory field in the popup";
  const auto press = [&](bool& down) {
    down = true;
    frame();
    down = false;
    frame();
  };
  press(io.MouseDown[0]);
  ASSERT_EQ(GImGui->ActiveId, field);
  io.KeyCtrl = true;
  press(io.KeysDown['A']);
  io.KeyCtrl = false;
  io.AddInputCharactersUTF8(text.c_str());
  frame();
  press(io.KeysDown[13]);
  frame();
  EXPECT_NE(GImGui->ActiveId, field);
}

// A write that fails (its folder does not exist) fails the run, and the popup says why; the same
// Start runs again once a folder is typed in the settings popup - after the failure, and after a
// success too (a typed folder is a changed setting).
TEST_F(StagedIqProcHandler, AFailedWriteSaysWhyAndTheSameStartRunsAgainAfterAFolderIsTyped) {
  IQProcHandler h(local_->client, collection_);
  h.reload_config();
  auto* sink = dynamic_cast<FileSink*>(h.sink_of_type(kSinkTypeFile));
  ASSERT_NE(sink, nullptr);
  const fs::path missing = data_->path() / "no_such_folder";
  auto options = sink->options();
  options.output_dir = missing.string();
  ASSERT_EQ(sink->set_options(options), "");
  HeadlessImGui gui;
  const auto body = [&] { return progress_body(gui, h); };

  auto p = run(h, region(), kNoopFileProcId);
  EXPECT_EQ(p.state, IQProcHandler::kFailed);
  const std::string reason = "The output folder '" + missing.string() + "' does not exist.";
  EXPECT_EQ(p.status_text, reason);
  std::string text = body();
  EXPECT_NE(text.find("Raw data processing failed."), std::string::npos) << text;
  EXPECT_NE(text.find(reason), std::string::npos) << text;
  EXPECT_EQ(text.find("successfully"), std::string::npos) << text;

  const fs::path exports = data_->path() / "exports";
  fs::create_directories(exports);
  type_output_dir(gui, h, exports.string());
  EXPECT_EQ(sink->options().output_dir, exports.string());
  EXPECT_TRUE(sink->dirty);
  p = run(h, region(), kNoopFileProcId);
  EXPECT_EQ(p.state, IQProcHandler::kSucceeded) << p.status_text;
  EXPECT_EQ(files_below(exports).size(), 2u);
  text = body();
  EXPECT_NE(text.find("Raw data processed successfully."), std::string::npos) << text;
  // The typed folder was saved when its edit ended.
  const auto saved = YAML::LoadFile(
      component_settings_path(Config::share_path(), ComponentKind::iq_sink, kFileSinkId));
  EXPECT_EQ(saved["output_dir"].as<std::string>(), exports.string());

  const fs::path second = data_->path() / "second";
  fs::create_directories(second);
  type_output_dir(gui, h, second.string());
  p = run(h, region(), kNoopFileProcId);
  EXPECT_EQ(p.state, IQProcHandler::kSucceeded) << p.status_text;
  EXPECT_EQ(p.runs_started, 3u);
  EXPECT_EQ(files_below(second).size(), 2u);
}

// --- The popups, drawn headless ---

TEST_F(StagedIqProcHandler, ProgressBodyInEveryStateAndSettingsOfBothMethods) {
  auto blocking = make_proc("blocking", kSinkTypeFile, TestProc::Act::block);
  auto throwing = make_proc("throws", kSinkTypeFile, TestProc::Act::throw_runtime);
  IQProcHandler h(local_->client, collection_, {blocking, throwing});
  h.reload_config();
  HeadlessImGui gui;
  const auto body = [&] { return progress_body(gui, h); };
  // Before any run: the file sink's output.
  gui.begin_through_popup();
  h.sink_of_type(kSinkTypeFile)->show_output();
  const std::string file_output = gui.end_through_popup();
  ASSERT_FALSE(file_output.empty());
  std::string text = body();
  EXPECT_NE(text.find(file_output), std::string::npos) << text;
  EXPECT_EQ(text.find("Raw data"), std::string::npos) << text;

  h.request_proc(region(), blocking->get_id());
  ASSERT_TRUE(blocking->wait_reached());
  text = body();
  EXPECT_NE(text.find("preparing raw data"), std::string::npos) << text;
  EXPECT_NE(text.find("Cancel"), std::string::npos) << text;
  blocking->release();
  ASSERT_TRUE(ended(h, 1));
  text = body();
  EXPECT_NE(text.find("Raw data processed successfully."), std::string::npos) << text;

  run(h, region(), throwing->get_id());
  text = body();
  EXPECT_NE(text.find("Raw data processing failed."), std::string::npos) << text;
  // The popup's one way to close is the renderer's "Close" under the body: no "OK" beside it.
  EXPECT_EQ(text.find("OK"), std::string::npos) << text;

  for (size_t i = 0; i < 2; ++i) {
    gui.begin_through_popup();
    ImGui::OpenPopup("Settings##iq_proc_popup");
    h.show_proc_settings(i);
    gui.end_through_popup();
  }
  EXPECT_FALSE(log().contains("DEVELOPER ERROR"));
}

}  // namespace
}  // namespace tolvane

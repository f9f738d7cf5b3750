// A job's identity and the preparation of its collection metadata: the geometry and basename from
// the first recording's rate, the inputs refused before anything starts, the metadata prepared
// from every block header of synthetic recordings, the faults found in those headers, and the
// power bounds of a resumed preparation.
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/settings/config_test_support.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_helpers.hpp"
#include "synthetic_guppi.hpp"
#include "tolvane/common/collection/collection_geometry.hpp"
#include "tolvane/common/collection/tol_collection.hpp"
#include "tolvane/server/job/collection_preparation.hpp"
#include "tolvane/server/job/job_state.hpp"
#include "tolvane/server/job/oda_file_list.hpp"

namespace tolvane {
namespace {

using testing::CapturingLogger;
using testing::ScratchDir;

constexpr double kRate = 2929687.5;  // the synthetic recordings' channel rate, Hz
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

std::shared_ptr<OpenDataArchiveFile> record(uint64_t index, const std::string& name, double tbin,
                                            const std::string& md5 = "00") {
  auto r = std::make_shared<OpenDataArchiveFile>();
  r->index = index;
  r->object = "OBJ";
  r->download_link = "https://data.example/raw/" + name;
  r->md5_sum = md5 + std::to_string(index);
  r->tbin = tbin;
  r->center_frequency = 1500.0;
  r->start_utc = 1000.0 + static_cast<double>(index);
  return r;
}

JobParams two_recordings(double second_rate = kRate) {
  JobParams p(false);
  p.files.insert(record(0, "blc00_guppi_a_0000.raw", 1.0 / kRate));
  p.files.insert(record(1, "blc00_guppi_a_0001.raw", 1.0 / second_rate));
  return p;
}

// --- The job's identity ---

TEST(JobIdentity, GeometryAndBasenameComeFromTheFirstRecordingsRate) {
  JobParams p = two_recordings();
  ASSERT_EQ(p.desired_bin_size, 10.0f);
  init_job_params(p);
  const CollectionGeometry g = make_collection_geometry(kRate, 10.0);
  ASSERT_EQ(g.nfft, 524288u);
  EXPECT_EQ(p.basename, compute_collection_basename(
                            {{"blc00_guppi_a_0000.raw", "000"}, {"blc00_guppi_a_0001.raw", "001"}},
                            false, false, false, 0, g.nfft, g.overlap, TileSize{1024, 1024}));
  EXPECT_EQ(p.uuid.size(), 36u);

  const auto m = make_tdc_metadata(p);
  ASSERT_EQ(p.tdc_metadata, m);
  EXPECT_EQ(make_tdc_metadata(p), m);  // made on first use only
  EXPECT_EQ(m->basename, p.basename);
  EXPECT_EQ(m->nfft, g.nfft);
  EXPECT_EQ(m->overlap, g.overlap);
  EXPECT_EQ(m->gridHz, g.gridHz);
  EXPECT_EQ(m->gridSec, g.gridSec);
  EXPECT_EQ(m->tileSize, (TileSize{1024, 1024}));
  EXPECT_EQ(m->version, "2.2.0");
  EXPECT_EQ(m->provider, Provider::UNKNOWN);
  EXPECT_EQ(m->uuid.size(), 36u);
  EXPECT_NE(m->uuid, p.uuid);
  EXPECT_EQ(m->description, "");
  EXPECT_EQ(m->bounds.time_max, 0.0);
  EXPECT_TRUE(m->frontEndSettings.empty());
}

TEST(JobIdentity, TheSameStartTwiceNamesTheSameCollectionWithNewJobUuids) {
  JobParams first = two_recordings();
  JobParams second = two_recordings();
  init_job_params(first);
  init_job_params(second);
  EXPECT_EQ(first.basename, second.basename);
  EXPECT_NE(first.uuid, second.uuid);
  second.enable_iq = true;
  init_job_params(second);
  EXPECT_NE(first.basename, second.basename);
}

struct RefusalCase {
  const char* name;
  std::function<void(JobParams&)> change;
  const char* message;  // a part of the error's text; null: accepted
};

class JobRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(JobRefusal, IsRefusedBeforeAnythingIsSet) {
  const RefusalCase& c = GetParam();
  JobParams p = two_recordings();
  c.change(p);
  if (c.message == nullptr) {
    EXPECT_NO_THROW(init_job_params(p));
    EXPECT_NO_THROW(make_tdc_metadata(p));
    return;
  }
  try {
    init_job_params(p);
    FAIL() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
  }
  EXPECT_EQ(p.uuid, "");
  EXPECT_EQ(p.basename, "");
  EXPECT_THROW(make_tdc_metadata(p), std::runtime_error);
  EXPECT_EQ(p.tdc_metadata, nullptr);
}

void set_link(JobParams& p, const std::string& link) { (*p.files.begin())->download_link = link; }

INSTANTIATE_TEST_SUITE_P(
    Inputs, JobRefusal,
    ::testing::Values(
        RefusalCase{"rates_2e5_apart", [](JobParams& p) { p = two_recordings(kRate + 2e-5); },
                    "Sample rate is inconsistent!"},
        RefusalCase{"rates_5e6_apart", [](JobParams& p) { p = two_recordings(kRate + 5e-6); },
                    nullptr},
        RefusalCase{"tbin_0", [](JobParams& p) { (*p.files.rbegin())->tbin = 0.0; },
                    "is not a positive number of seconds"},
        RefusalCase{"tbin_negative", [](JobParams& p) { (*p.files.begin())->tbin = -1.0; },
                    "is not a positive number of seconds"},
        // NaN would pass a plain "differs by more than 1e-5" test.
        RefusalCase{"tbin_nan", [](JobParams& p) { (*p.files.rbegin())->tbin = kNaN; },
                    "is not a positive number of seconds"},
        RefusalCase{"tbin_inf", [](JobParams& p) { (*p.files.begin())->tbin = kInf; },
                    "is not a positive number of seconds"},
        RefusalCase{"no_recordings", [](JobParams& p) { p.files.clear(); },
                    "No recordings chosen for the job"},
        RefusalCase{"bin_size_0", [](JobParams& p) { p.desired_bin_size = 0.0f; },
                    "Frequency bin size must be a positive number of Hz"},
        RefusalCase{
            "bin_size_nan",
            [](JobParams& p) { p.desired_bin_size = std::numeric_limits<float>::quiet_NaN(); },
            "Frequency bin size must be a positive number of Hz"},
        RefusalCase{"link_empty", [](JobParams& p) { set_link(p, ""); },
                    "Download link \"\" does not name a GUPPI raw file"},
        RefusalCase{"link_dot_dot", [](JobParams& p) { set_link(p, ".."); },
                    "Download link \"..\" does not name a GUPPI raw file"},
        RefusalCase{"link_ends_in_slash", [](JobParams& p) { set_link(p, "x/"); },
                    "Download link \"x/\" does not name a GUPPI raw file"},
        RefusalCase{"link_with_query",
                    [](JobParams& p) { set_link(p, "https://h/blc1_guppi_a.raw?sig=1"); },
                    "\"https://h/blc1_guppi_a.raw?sig=1\" does not name"},
        RefusalCase{"link_not_guppi", [](JobParams& p) { set_link(p, "https://h/a.raw"); },
                    "does not name a GUPPI raw file"},
        RefusalCase{"link_backslash_dot_dot", [](JobParams& p) { set_link(p, "https://h/x\\.."); },
                    "does not name a GUPPI raw file"},
        // The error escapes control characters, so a link cannot forge a log line.
        RefusalCase{"name_with_newline",
                    [](JobParams& p) { set_link(p, "https://h/blc1_guppi_a\nb.raw"); },
                    "\"https://h/blc1_guppi_a\\nb.raw\" does not name"},
        RefusalCase{"name_with_tab",
                    [](JobParams& p) { set_link(p, "https://h/blc1_guppi_a\tb.raw"); },
                    "\"https://h/blc1_guppi_a\\tb.raw\" does not name"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JobParams, DefaultsWithRawDataProcessingFromTheSettings) {
  const JobParams plain(true);
  EXPECT_FALSE(plain.swap_iq || plain.inv_chan_order || plain.download_only || plain.force_clean);
  EXPECT_TRUE(plain.enable_iq);
  EXPECT_EQ(plain.desired_bin_size, 10.0f);
  EXPECT_EQ(plain.limit_num_ffts, 0u);
  EXPECT_TRUE(plain.files.empty() && plain.uuid.empty() && plain.basename.empty());
  EXPECT_EQ(plain.tdc_metadata, nullptr);

  testing::ScratchDir share("share");
  tolvane_test::ScopedEnv env("TOLVANE_SHARE", share.str());
  Config::create_instance();
  for (const bool iq_default : {true, false}) {
    Config::config_struct()->iq_default = iq_default;
    EXPECT_EQ(JobParams().enable_iq, iq_default);
  }
  Config::destroy_instance();
}

TEST(JobState, NamesAndTheirUnknownForms) {
  EXPECT_EQ(job_state_name(JobState::NOT_STARTED), "NOT_STARTED");
  EXPECT_EQ(job_state_name(JobState::LOW_DISK_SPACE), "LOW_DISK_SPACE");
  EXPECT_EQ(job_state_name(static_cast<JobState>(9)), "UNKNOWN-9");
  EXPECT_EQ(job_state_name(static_cast<JobState>(-1)), "UNKNOWN--1");
  EXPECT_EQ(stage_name(EngineStage::VERIFY_MD5), "VERIFY_MD5");
  EXPECT_EQ(stage_name(EngineStage::FINALIZE), "FINALIZE");
  EXPECT_EQ(stage_name(static_cast<EngineStage>(7)), "UNKNOWN-7");
  EXPECT_EQ(stop_reason_name(StopReason::THROTTLE_SWITCH), "THROTTLE_SWITCH");
  EXPECT_EQ(stop_reason_name(static_cast<StopReason>(6)), "UNKNOWN");
}

// --- Preparation from the block headers ---

// Seconds since 1970 of the synthetic scan start.
double scan_start(const synth::GuppiOptions& o) {
  return static_cast<double>((o.stt_imjd - 40587) * 86400 + o.stt_smjd);
}
double block_start(const synth::GuppiOptions& o, int64_t b) {
  return scan_start(o) + static_cast<double>(synth::start_sample(o, b)) / kRate;
}
double block_end(const synth::GuppiOptions& o, int64_t b) {
  return block_start(o, b) + static_cast<double>(o.samples_per_block) / kRate;
}

int open_descriptors() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

synth::GuppiOptions options() {
  synth::GuppiOptions o;
  o.nchan = 4;
  o.samples_per_block = 8192;
  o.blocks = 3;
  return o;
}

// Recordings in a downloads folder and the job over them.
struct JobOnDisk {
  std::string downloads() const { return scratch.file("downloads"); }

  // Writes a recording whose block b has the header of options[b] (and, unless `sparse`, its
  // data; a sparse file leaves the data as a hole) and adds it to the job as the archive would
  // list it, after `listed` has changed that listing.
  void add(const std::vector<synth::GuppiOptions>& blocks, int index, bool sparse = false,
           const std::function<void(OpenDataArchiveFile&)>& listed = {}) {
    const std::string path = write(blocks, index, sparse);
    const std::string name = std::filesystem::path(path).filename().string();
    auto r = std::make_shared<OpenDataArchiveFile>(
        oda_record_from_guppi(path, "https://data.example/raw/" + name));
    r->index = static_cast<uint64_t>(params.files.size());
    if (listed) listed(*r);
    params.files.insert(r);
  }
  void add(const synth::GuppiOptions& o, int index,
           const std::function<void(OpenDataArchiveFile&)>& listed = {}) {
    add(std::vector<synth::GuppiOptions>(static_cast<size_t>(o.blocks), o), index, false, listed);
  }

  // Writes the recording of add (without listing it) and returns its path.
  std::string write(const std::vector<synth::GuppiOptions>& blocks, int index,
                    bool sparse = false) const {
    std::filesystem::create_directories(downloads());
    const std::string name = synth::default_file_name(blocks.front(), index);
    const std::string path = downloads() + "/" + name;
    {
      std::ofstream out(path, std::ios::binary);
      for (size_t b = 0; b < blocks.size(); ++b) {
        std::string header = synth::block_header(blocks[b], static_cast<int64_t>(b));
        if (blocks[b].directio) header.resize((header.size() + 511) / 512 * 512, '\0');
        out.write(header.data(), static_cast<std::streamsize>(header.size()));
        if (sparse) {
          out.seekp(synth::blocsize(blocks[b]), std::ios::cur);
        } else {
          const auto data = synth::block_data(blocks[b], static_cast<int64_t>(b));
          out.write(reinterpret_cast<const char*>(data.data()),
                    static_cast<std::streamsize>(data.size()));
        }
      }
      if (sparse) out.seekp(-1, std::ios::cur).put('\0');
    }
    return path;
  }

  std::shared_ptr<TDCMetadata> prepare(MetadataOrigin origin = MetadataOrigin::FRESH) {
    init_job_params(params);
    auto m = make_tdc_metadata(params);
    initialize_tdc_metadata(params, downloads(), prep, *m, log.get(), origin);
    return m;
  }

  ScratchDir scratch;
  JobParams params{false};
  PrepProgress prep;
  CapturingLogger log;
};

TEST(Preparation, OneFrontEndSettingsPerRecordingAndTheCollectionsRanges) {
  JobOnDisk job;
  job.params.desired_bin_size = 60000.0f;  // 64-point FFTs
  const synth::GuppiOptions a0 = options();
  synth::GuppiOptions a1 = a0;  // goes on with a0's scan at the same frequency
  a1.first_pktidx = synth::pktidx(a0, a0.blocks);
  synth::GuppiOptions b = a0;
  b.obsfreq_mhz = 1511.71875;
  b.stt_smjd += 10;
  // Listed out of order: the file set puts them in order of frequency, then start.
  job.add(b, 2);
  job.add(a1, 1);
  job.add(a0, 0);
  const auto m = job.prepare();

  const std::vector<const synth::GuppiOptions*> in_order = {&a0, &a1, &b};
  ASSERT_EQ(m->frontEndSettings.size(), 3u);
  double total = 0.0;
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const synth::GuppiOptions& o = *in_order[i];
    const FrontEndSettings& fes = m->frontEndSettings[i];
    EXPECT_EQ(m->iqFiles[i].filename, synth::default_file_name(o, static_cast<int>(i)));
    EXPECT_DOUBLE_EQ(fes.timeSec.min, block_start(o, 0));
    EXPECT_DOUBLE_EQ(fes.timeSec.max, block_end(o, o.blocks - 1));
    EXPECT_DOUBLE_EQ(fes.freqHz.min, o.obsfreq_mhz * 1e6 - 2 * kRate);
    EXPECT_DOUBLE_EQ(fes.freqHz.max, o.obsfreq_mhz * 1e6 + 2 * kRate);
    ASSERT_EQ(fes.channelsHz.size(), 4u);
    for (int c = 0; c < 4; ++c) {
      const double centre = (o.obsfreq_mhz + (c - 1.5) * o.chan_bw_mhz) * 1e6;
      EXPECT_DOUBLE_EQ(fes.channelsHz[c].min, centre - kRate / 2);
      EXPECT_DOUBLE_EQ(fes.channelsHz[c].max, centre + kRate / 2);
    }
    total += (fes.timeSec.max - fes.timeSec.min) * (fes.freqHz.max - fes.freqHz.min);
  }
  EXPECT_DOUBLE_EQ(job.prep.total.load(), total);
  EXPECT_EQ(job.prep.files_done.load(), 2u);

  EXPECT_EQ(m->provider, Provider::LOCAL);
  EXPECT_EQ(m->description, "SYNTH");
  EXPECT_EQ(m->timestamp, static_cast<int64_t>(scan_start(a0)));
  EXPECT_DOUBLE_EQ(m->bounds.time_min, block_start(a0, 0));
  EXPECT_DOUBLE_EQ(m->bounds.time_max, block_end(b, b.blocks - 1));
  EXPECT_DOUBLE_EQ(m->bounds.freq_min, 1500e6 - 2 * kRate);
  EXPECT_DOUBLE_EQ(m->bounds.freq_max, 1511.71875e6 + 2 * kRate);
  EXPECT_EQ(m->bounds.power_min, DBL_MAX);
  EXPECT_EQ(m->bounds.power_max, std::numeric_limits<double>::lowest());
  const double hz_per_pixel = kRate / 64.0;
  EXPECT_EQ(m->uiFreqSpanHz,
            (ValueRange{5 * hz_per_pixel, m->bounds.freq_max - m->bounds.freq_min}));
  EXPECT_EQ(m->uiTimeSpanSec,
            (ValueRange{5 / hz_per_pixel, m->bounds.time_max - m->bounds.time_min}));

  log_collection_information(*m, job.log.get());
  for (const std::string& line : std::vector<std::string>{
           "debug Engine::initialize_tdc_metadata()\n",
           "debug File 0=" + synth::default_file_name(a1, 1) + " block 2 has 8192 samples from ",
           "info Collection ID: " + m->basename + "\n",
           "debug 1 raw FFT freq bins are averaged into each tile freq pixel\n",
           "debug and 1 raw FFT time bins are averaged into each tile time pixel\n",
           "debug Engine::initialize_tdc_metadata() complete\n", "info Collection Information:\n",
           "info ======================\n", "info Nfft: 64\n", "info Overlap: 32\n",
           "debug The tile pixels are 45776.3671875 Hz x "}) {
    EXPECT_TRUE(job.log.contains(line)) << line << "\nin\n" << job.log.text();
  }
  EXPECT_FALSE(job.log.contains("======================="));  // 22 signs, not more
}

TEST(Preparation, AnFftLimitEndsTheTimeBoundUnlessItLiesBeyondTheData) {
  JobOnDisk job;
  // One channel, 3 blocks of 2^20 samples: 1.07 s of data (sparse files: headers only).
  synth::GuppiOptions o;
  o.nchan = 1;
  o.samples_per_block = int64_t{1} << 20;
  o.blocks = 3;
  job.add(std::vector<synth::GuppiOptions>(3, o), 0, true);
  const double start = block_start(o, 0);
  const double end = block_end(o, 2);

  job.params.limit_num_ffts = 10;  // 10 hops of 262144 samples
  auto m = job.prepare();
  EXPECT_NEAR(m->bounds.time_max - start, 0.894785, 1e-6);
  EXPECT_DOUBLE_EQ(m->bounds.time_max, start + 10.0 * 262144 / kRate);
  EXPECT_DOUBLE_EQ(m->uiTimeSpanSec.max, end - start);  // the display span keeps the whole data
  EXPECT_FALSE(job.log.contains("exceeds"));

  job.params.limit_num_ffts = 13;  // 13 x 0.0895 s > 1.07 s
  job.params.tdc_metadata = nullptr;
  m = job.prepare();
  EXPECT_DOUBLE_EQ(m->bounds.time_max, end);
  EXPECT_TRUE(
      job.log.contains("warning Limiting number of FFTs to 13 exceeds the available data\n"))
      << job.log.text();
}

TEST(Preparation, FaultsInTheHeadersFailTheJobAndLeaveTheMetadataAsItWas) {
  struct Case {
    const char* name;
    std::function<void(JobOnDisk&)> make;
    std::string message;
  };
  const synth::GuppiOptions o = options();
  synth::GuppiOptions later = o;  // goes on with o's scan
  later.first_pktidx = synth::pktidx(o, o.blocks);
  synth::GuppiOptions one_pol = later;
  one_pol.npol_header = 1;
  synth::GuppiOptions other_bw = o;
  other_bw.chan_bw_mhz = 2.9296875 * 2;
  const std::vector<Case> cases = {
      {"NPOL 1 in a later block",
       [&](JobOnDisk& t) {
         t.add(o, 0);
         t.add({later, later, one_pol}, 1);
       },
       "NPOLS != 2"},
      {"one block at another channel width",
       [&](JobOnDisk& t) {
         t.add({o, other_bw, o}, 0);
       },
       "Sample rate is inconsistent! 2929687.5 vs 5859375"},
      {"a recording without a block",
       [&](JobOnDisk& t) {
         t.add(o, 0);
         auto empty = std::make_shared<OpenDataArchiveFile>(**t.params.files.begin());
         empty->index = 1;
         empty->start_utc += 100;
         empty->download_link = "https://h/blc00_guppi_empty.raw";
         std::ofstream(t.downloads() + "/blc00_guppi_empty.raw");
         t.params.files.insert(empty);
       },
       "Failed to read block during initialize_tdc_metadata()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobOnDisk t;
    c.make(t);
    init_job_params(t.params);
    auto m = make_tdc_metadata(t.params);
    const int descriptors = open_descriptors();
    try {
      initialize_tdc_metadata(t.params, t.downloads(), t.prep, *m, t.log.get(),
                              MetadataOrigin::FRESH);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(open_descriptors(), descriptors) << "a reader was left open";
    EXPECT_EQ(m->provider, Provider::UNKNOWN);
    EXPECT_TRUE(m->frontEndSettings.empty());
  }
}

// A recording is read as stage 1 reads it: a key that its first header leaves out keeps the value
// of the last header of the recording before it in its frequency group (a header cut short at the
// end of that recording gives it nothing), so the preparation gives what it gives with every key
// present. A recording that starts a group is read alone: a key its first header leaves out has no
// value, and the error names the block that cannot be read and the key.
TEST(Preparation, ARecordingIsReadOverTheLastWholeHeaderOfTheOneBeforeItInItsGroup) {
  struct Case {
    const char* what;
    std::vector<std::pair<int64_t, std::string>> omitted;  // of the second recording
    bool cut_header;  // the first recording ends inside a header of 8 channels
    bool other_band;  // the second recording starts a group of its own
    const char* error;
  };
  const Case cases[] = {
      {"DIRECTIO and OBSNCHAN left out", {{0, "DIRECTIO"}, {0, "OBSNCHAN"}}, false, false, ""},
      {"OBSNCHAN left out after a header cut short", {{0, "OBSNCHAN"}}, true, false, ""},
      {"OBSNCHAN left out of a group's first recording",
       {{0, "OBSNCHAN"}},
       false,
       true,
       "(no header read so far gives OBSNCHAN)"},
  };
  const auto prepare = [](const Case& c, bool omit) {
    auto job = std::make_unique<JobOnDisk>();
    const synth::GuppiOptions a = options();
    synth::GuppiOptions b = a;
    b.first_pktidx = synth::pktidx(a, a.blocks);
    if (c.other_band) b.obsfreq_mhz = 1511.71875;
    job->add(a, 0);
    job->add(b, 1);
    if (omit) {
      // The listing stays the archive's; the recordings on disk change.
      b.omitted_keys = c.omitted;
      job->write(std::vector<synth::GuppiOptions>(static_cast<size_t>(b.blocks), b), 1);
      if (c.cut_header) {
        synth::GuppiOptions wide = a;
        wide.nchan = 8;
        // Up to and with the OBSNCHAN card (the 16th).
        const std::string cut = synth::block_header(wide, a.blocks).substr(0, 16 * 80);
        std::ofstream(job->downloads() + "/" + synth::default_file_name(a, 0),
                      std::ios::binary | std::ios::app)
            << cut;
      }
    }
    job->prepare();
    return job;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (*c.error == '\0') {
      const auto all_keys = prepare(c, false);
      const auto omitted = prepare(c, true);
      const TDCMetadata& want = *all_keys->params.tdc_metadata;
      const TDCMetadata& got = *omitted->params.tdc_metadata;
      EXPECT_EQ(got.frontEndSettings, want.frontEndSettings);
      EXPECT_EQ(std::make_pair(got.bounds.time_min, got.bounds.time_max),
                std::make_pair(want.bounds.time_min, want.bounds.time_max));
      continue;
    }
    try {
      prepare(c, true);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find("Invalid GUPPI header of block 1 in file"), std::string::npos) << text;
      EXPECT_NE(text.find(c.error), std::string::npos) << text;
    }
  }
}

TEST(Preparation, RefusesTheMetadataOfAnotherCollection) {
  JobOnDisk job;
  job.add(options(), 0);
  init_job_params(job.params);
  auto m = make_tdc_metadata(job.params);
  const std::string job_basename = job.params.basename;
  m->basename = "0123456789abcdef0123456789abcdef";
  try {
    initialize_tdc_metadata(job.params, job.downloads(), job.prep, *m, job.log.get(),
                            MetadataOrigin::FRESH);
    FAIL() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Collection ID mismatch: 0123456789abcdef0123456789abcdef vs " + job_basename);
  }
}

// Stage 1 reads the recordings of one OBSFREQ as one stream in the job's order and drops each
// block that starts before the end of the data before it. A list whose start times or centre
// frequencies are not the headers' orders the recordings otherwise (the file set sorts by the
// listed values): the job is refused before stage 1 would drop whole recordings.
TEST(Preparation, RefusesRecordingsThatStageOneWouldDropAsOutOfOrder) {
  const synth::GuppiOptions a0 = options();
  synth::GuppiOptions a1 = a0;  // goes on with a0's scan at the same frequency
  a1.first_pktidx = synth::pktidx(a0, a0.blocks);
  synth::GuppiOptions early = a1;  // starts one block before a0 ends
  early.first_pktidx = synth::pktidx(a0, a0.blocks - 1);
  // The end of a recording as its last header gives it (sample_time of the sample after it).
  const auto end_of = [](const synth::GuppiOptions& o) {
    return scan_start(o) +
           static_cast<double>(synth::start_sample(o, o.blocks - 1) + o.samples_per_block) / kRate;
  };
  const std::string n0 = synth::default_file_name(a0, 0);
  const std::string n1 = synth::default_file_name(a1, 1);
  const std::string after_a1 = fmt::format(
      "Recording {} starts at {} s, before the end ({} s) of "
      "recording {}, which comes before it at 1500 MHz",
      n0, block_start(a0, 0), end_of(a1), n1);
  const std::string overlap = fmt::format(
      "Recording {} starts at {} s, before the end ({} s) of "
      "recording {}, which comes before it at 1500 MHz",
      n1, block_start(early, 0), end_of(a0), n0);
  const std::string tail =
      ": the archive list's order of the recordings does not match their headers (or they "
      "overlap), and stage 1 would drop the overlapping blocks";
  const std::string off = fmt::format(
      "Recording {} is listed at {} MHz, but its header says OBSFREQ 1500 MHz: the archive list "
      "does not match the recording",
      n1, 1500.0 - 5e-9);
  const auto start_at = [](double t) { return [t](OpenDataArchiveFile& r) { r.start_utc = t; }; };
  const struct {
    const char* name;
    std::function<void(JobOnDisk&)> make;
    std::string message;  // empty: accepted
  } cases[] = {
      {"the first listed 0.5 s late",
       [&](JobOnDisk& t) {
         t.add(a0, 0, start_at(block_start(a0, 0) + 0.5));
         t.add(a1, 1);
       },
       after_a1 + tail},
      {"start times swapped",
       [&](JobOnDisk& t) {
         t.add(a0, 0, start_at(block_start(a1, 0)));
         t.add(a1, 1, start_at(block_start(a0, 0)));
       },
       after_a1 + tail},
      {"a start time NaN (sorted last)",
       [&](JobOnDisk& t) {
         t.add(a0, 0, start_at(kNaN));
         t.add(a1, 1);
       },
       after_a1 + tail},
      {"a centre frequency 5 mHz low",
       [&](JobOnDisk& t) {
         t.add(a0, 0);
         t.add(a1, 1, [](OpenDataArchiveFile& r) { r.center_frequency -= 5e-9; });
       },
       off},
      {"recordings that overlap in their headers",
       [&](JobOnDisk& t) {
         t.add(a0, 0);
         t.add(early, 1);
       },
       overlap + tail},
      // Another frequency is another stream: at the same time, in any order, it is accepted.
      {"the same times at another frequency",
       [&](JobOnDisk& t) {
         synth::GuppiOptions b = a0;
         b.obsfreq_mhz = 1511.71875;
         t.add(b, 1);
         t.add(a0, 0);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobOnDisk t;
    t.params.desired_bin_size = 60000.0f;
    c.make(t);
    init_job_params(t.params);
    auto m = make_tdc_metadata(t.params);
    try {
      initialize_tdc_metadata(t.params, t.downloads(), t.prep, *m, t.log.get(),
                              MetadataOrigin::FRESH);
      EXPECT_EQ(c.message, "") << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(m->provider, Provider::UNKNOWN);
      EXPECT_TRUE(m->frontEndSettings.empty());
    }
  }
}

// A block that goes back in time within a recording is dropped by stage 1 (its data is lost):
// the preparation counts those blocks and names the recording.
TEST(Preparation, CountsTheBlocksStageOneWillDropWithinARecording) {
  JobOnDisk job;
  synth::GuppiOptions o = options();
  o.blocks = 5;
  o.gap_before_block = 2;  // block 2 repeats block 1's time; the later blocks follow it
  o.gap_packets = -(synth::pktidx(o, 1) - synth::pktidx(o, 0));
  job.add(o, 0);
  init_job_params(job.params);
  auto m = make_tdc_metadata(job.params);
  EXPECT_EQ(initialize_tdc_metadata(job.params, job.downloads(), job.prep, *m, job.log.get(),
                                    MetadataOrigin::FRESH),
            1u);
  EXPECT_TRUE(job.log.contains("warning 1 blocks of recording " + synth::default_file_name(o, 0) +
                               " start before the end of the data before them: stage 1 will drop "
                               "them\n"))
      << job.log.text();

  JobOnDisk clean;
  clean.add(options(), 0);
  init_job_params(clean.params);
  m = make_tdc_metadata(clean.params);
  EXPECT_EQ(initialize_tdc_metadata(clean.params, clean.downloads(), clean.prep, *m,
                                    clean.log.get(), MetadataOrigin::FRESH),
            0u);
}

// The list's sample time chooses the FFT length (and so the collection ID) before any recording is
// read; the tiles are laid on the grid of the headers' rate, at which stage 1 reads the samples.
// A list value off in its last digits passes the rate check but would move every tile edge.
TEST(Preparation, TheTileGridComesFromTheHeadersRateOnceTheyAreRead) {
  JobOnDisk job;
  job.params.desired_bin_size = 60000.0f;
  job.add(options(), 0, [](OpenDataArchiveFile& r) { r.tbin = r.tbin * (1.0 + 1e-14); });
  const double list_rate = 1.0 / (*job.params.files.begin())->tbin;
  ASSERT_NE(list_rate, kRate);
  const CollectionGeometry header_grid = collection_geometry_for_nfft(kRate, 64);
  const CollectionGeometry list_grid = make_collection_geometry(list_rate, 60000.0);
  ASSERT_EQ(list_grid.nfft, 64u);
  ASSERT_NE(list_grid.gridHz, header_grid.gridHz);

  init_job_params(job.params);
  auto m = make_tdc_metadata(job.params);
  EXPECT_EQ(m->gridHz, list_grid.gridHz);  // before the headers are read: the list's
  const TDCMetadata before = *m;
  initialize_tdc_metadata(job.params, job.downloads(), job.prep, *m, job.log.get(),
                          MetadataOrigin::FRESH);
  EXPECT_EQ(m->nfft, 64u);
  EXPECT_EQ(m->gridHz, header_grid.gridHz);
  EXPECT_EQ(m->gridSec, header_grid.gridSec);
  EXPECT_EQ(m->hz_per_pixel(), kRate / 64.0);
  EXPECT_EQ(m->basename, before.basename);

  // Resumed metadata whose tiles lie on another grid cannot be continued on this one.
  TDCMetadata stored = before;
  stored.bounds.power_min = -3.0;
  try {
    initialize_tdc_metadata(job.params, job.downloads(), job.prep, stored, job.log.get(),
                            MetadataOrigin::STAGE_CHECKPOINT);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("The collection's tile grid"), std::string::npos)
        << e.what();
  }
  // The resume check holds a collection file to the headers' grid, not the list's.
  EXPECT_NO_THROW(
      check_stored_metadata(job.params, job.downloads(), before, *m, "c.tdc", job.log.get()));
  try {
    check_stored_metadata(job.params, job.downloads(), before, before, "c.tdc", job.log.get());
    ADD_FAILURE() << "accepted the list's grid";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("tile spans"), std::string::npos) << e.what();
  }
}

// Metadata read back with a stage checkpoint holds the power range that stage 1 found before it;
// a resumed or skipped stage 1 would never find it again.
TEST(Preparation, StoredPowerBoundsSurviveOnlyAPreparationFromAStageCheckpoint) {
  JobOnDisk job;
  job.add(options(), 0);
  for (const auto origin : {MetadataOrigin::STAGE_CHECKPOINT, MetadataOrigin::FRESH}) {
    init_job_params(job.params);
    auto m = make_tdc_metadata(job.params);
    m->bounds.power_min = -3.0;
    m->bounds.power_max = 40.0;
    initialize_tdc_metadata(job.params, job.downloads(), job.prep, *m, job.log.get(), origin);
    if (origin == MetadataOrigin::STAGE_CHECKPOINT) {
      EXPECT_EQ(m->bounds.power_min, -3.0);
      EXPECT_EQ(m->bounds.power_max, 40.0);
    } else {
      EXPECT_EQ(m->bounds.power_min, DBL_MAX);
      EXPECT_EQ(m->bounds.power_max, std::numeric_limits<double>::lowest());
    }
    EXPECT_EQ(m->frontEndSettings.size(), 1u);
    EXPECT_NE(m->bounds.time_max, 0.0);
  }
}

// A collection file read back on resume is held against the job and the recordings' headers: a
// damaged one (a flipped byte in an encrypted block garbles 16 bytes, unnoticed) stops the run.
TEST(Preparation, AResumedCollectionFileMustMatchTheJobAndTheHeaders) {
  JobOnDisk job;
  job.add(options(), 0);
  const auto prepared = job.prepare();
  const TDCMetadata from_job = *prepared;
  TDCMetadata stage_made = *prepared;  // what the stages add is the collection's own
  stage_made.bounds.power_min = -3.0;
  stage_made.bounds.power_max = 40.0;
  stage_made.maxTimeZoom = 2;
  stage_made.tdmHash = "ab";
  EXPECT_NO_THROW(check_stored_metadata(job.params, job.downloads(), from_job, stage_made, "c.tdc",
                                        job.log.get()));

  const std::vector<std::pair<std::function<void(TDCMetadata&)>, std::string>> damages = {
      {[](TDCMetadata& m) { m.bounds.time_max += 1e-3; }, "time bounds"},
      {[](TDCMetadata& m) { m.bounds.freq_min = 0.0; }, "frequency bounds"},
      {[](TDCMetadata& m) { m.timestamp += 1; }, "start time"},
      {[](TDCMetadata& m) { m.frontEndSettings[0].channelsHz[1].max += 1.0; },
       "front-end settings"},
      {[](TDCMetadata& m) { m.frontEndSettings.clear(); }, "front-end settings"},
      {[](TDCMetadata& m) { m.uiTimeSpanSec.max *= 2.0; }, "display spans"},
      {[](TDCMetadata& m) { m.description = "another object"; }, "description"},
      {[](TDCMetadata& m) { m.nfft *= 2; }, "FFT length"},
      {[](TDCMetadata& m) { m.tileSize.width = 512; }, "tile size"},
      {[](TDCMetadata& m) { m.gridHz *= 2.0; }, "tile spans"},
      {[](TDCMetadata& m) { m.iqFiles[0].md5Sum = "0"; }, "recordings"},
      {[](TDCMetadata& m) { m.enableIQ = !m.enableIQ; }, "processing options"},
  };
  for (const auto& [damage, named] : damages) {
    TDCMetadata stored = stage_made;
    damage(stored);
    try {
      check_stored_metadata(job.params, job.downloads(), from_job, stored, "c.tdc", job.log.get());
      ADD_FAILURE() << "accepted a collection file without matching " << named;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("Collection file c.tdc does not match"),
                std::string::npos)
          << e.what();
      EXPECT_NE(std::string(e.what()).find(named), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace tolvane

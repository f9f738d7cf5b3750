// Stage 1's stored bytes against digests recorded from an earlier build: the fragmented index and
// data files, and the collection's power bounds and index digests, of two small fixtures, on one
// thread and on several. Any change to what stage 1 writes (placement, 8-bit mapping, PNG or chunk
// layout, chunk order, a recycled tile or buffer that leaks into a later tile) fails here, naming
// the file that differs.
//
// The floating-point steps (FFTW's codelets, OpenCV's vectorised logarithm and conversion) choose
// their instructions by the processor: the digests hold for x86-64 with AVX2 and FMA, where they
// were recorded, with Debian 12's FFTW 3.3.10 and OpenCV 4.6.
#include <cfloat>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>

#include "support/scratch_dir.hpp"
#include "synthetic_guppi.hpp"
#include "tolvane/common/collection/collection_geometry.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/server/level_0/tiler0.hpp"

namespace tolvane {
namespace {

using testing::ScratchDir;

constexpr double kOutputChannelRate = 2929687.5;  // the synthetic recordings' channel rate, Hz

// A recording: make_guppi's options, and its index in the collection's file names.
struct Recording {
  synth::GuppiOptions options;
  int index = 0;
};

synth::GuppiOptions recording(int64_t nchan, int64_t blocks) {
  synth::GuppiOptions o;
  o.nchan = nchan;
  o.samples_per_block = 8192;
  o.blocks = blocks;
  o.noise = 3.0;
  o.pktsize = 128;  // 8 samples of 4 channels per packet: gaps of any length
  return o;
}

struct OutputCase {
  const char* name;
  bool iq;
  float memoryGb;
  double binSize;  // Hz
  std::vector<Recording> recordings;
  // Expected: each fragmented file (the basename written "B") and "bounds" (power range and the
  // index digests of the collection) to their digests and values.
  std::map<std::string, std::string> expected;
};

std::vector<OutputCase> cases() {
  // IQ tiles, two frequency passes (the 0.03 GB budget holds one tile column), two groups (two
  // files at one centre frequency, a third at another) and a time gap inside each file of the
  // first group: one packet (shorter than a row), and 4101 packets (more than a tile row).
  synth::GuppiOptions a = recording(4, 6);
  a.gap_before_block = 4;
  a.gap_packets = 1;
  a.tones = {{1, 0, 22888.18359375, 40.0, 0.0}, {2, 1, -45776.3671875, 30.0, 0.0}};
  synth::GuppiOptions b = recording(4, 6);
  b.first_pktidx = 6145;
  b.gap_before_block = 2;
  b.gap_packets = 4101;
  b.tones = {{2, 0, 91552.734375, 25.0, 0.0}};
  synth::GuppiOptions c = recording(4, 6);
  c.obsfreq_mhz = 1511.71875;
  c.stt_smjd = 3610;
  c.tones = {{0, 1, 4577.63671875, 30.0, 0.0}};
  // Power tiles only, 24 channels of 32-point rows in one pass: the tile row starts and ends
  // part of the way through, so tiles of the first row come back from the pool for the second
  // with other rows in use.
  synth::GuppiOptions wide = recording(24, 7);
  wide.obsfreq_mhz = 1480.0;
  wide.tones = {{5, 0, 45776.3671875, 35.0, 0.0}, {17, 1, -91552.734375, 30.0, 0.0}};
  return {
      {"iq_gaps_groups",
       true,
       0.03f,
       60000.0,
       {{a, 0}, {b, 1}, {c, 2}},
       {{"B-0.iqs", "48eeafce16165fb83d38142dc2d7222ebf749a947368ea6420d44f189724e55f"},
        {"B-0.tds", "5644a63453b635a3a4e80d28afc09852e8920074cf1fca8a7d13ab1e06b8dc86"},
        {"B.iqm", "d57695774f257f984713b062ff34148d6ccb0a1f8ea62b0c0efcf08608d3766f"},
        {"B.tdm", "9f1d738b9aff300a65baa6363552c89fa1e5c14381690d3d2872927be61d0042"},
        {"bounds",
         "4.1818561553955078 61.063762664794922 "
         "9f1d738b9aff300a65baa6363552c89fa1e5c14381690d3d2872927be61d0042 "
         "d57695774f257f984713b062ff34148d6ccb0a1f8ea62b0c0efcf08608d3766f"}}},
      {"power_partial_rows",
       false,
       0.2f,
       120000.0,
       {{wide, 0}},
       {{"B-0.tds", "14c06fd790a4385bf0c52e62d81cc326811eec3413763e9fcad69863727723a3"},
        {"B.tdm", "bcf4adc67de15a7fa27d4b0d1da44f066a07344bda0f870e06d378aeb7a07bad"},
        {"bounds",
         "10.607034683227539 53.998245239257812 "
         "bcf4adc67de15a7fa27d4b0d1da44f066a07344bda0f870e06d378aeb7a07bad "}}},
  };
}

// Runs stage 1 over a case's recordings on `threads` threads; returns the digests of what it
// wrote, keyed as OutputCase::expected.
std::map<std::string, std::string> run_case(const OutputCase& c, int threads,
                                            const std::filesystem::path& dir) {
  const std::string raw = (dir / "raw").string();
  const std::string prep = (dir / "prep").string();
  std::filesystem::create_directories(raw);
  std::vector<IQFileEntry> entries;
  for (const Recording& r : c.recordings) {
    const std::string name = synth::default_file_name(r.options, r.index);
    synth::write_guppi_file(r.options, raw + "/" + name);
    entries.push_back({name, crypto::md5_file_hex(raw + "/" + name).value()});
  }
  const CollectionGeometry g = make_collection_geometry(kOutputChannelRate, c.binSize);
  auto m = std::make_shared<TDCMetadata>(entries, c.iq, false, false, 0, g.nfft, g.overlap,
                                         TileSize{1024, 1024}, g.gridHz, g.gridSec);
  EXPECT_TRUE(crypto::generate_key_iv(m->encryption_key, m->encryption_iv));
  m->bounds.power_min = DBL_MAX;
  m->bounds.power_max = -DBL_MAX;

  const int before = cv::getNumThreads();
  cv::setNumThreads(threads == 1 ? 0 : threads);
  {
    Tiler0 tiler(raw, prep, m, false, c.memoryGb);
    StageProgress progress;
    tiler.process(&progress);
  }
  cv::setNumThreads(before);

  std::map<std::string, std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(prep + "/fragmented")) {
    std::string name = entry.path().filename().string();
    name.replace(0, m->basename.size(), "B");
    found[name] = crypto::blake3_file_hex(entry.path().string()).value_or("unreadable");
  }
  found["bounds"] = fmt::format("{:.17g} {:.17g} {} {}", m->bounds.power_min, m->bounds.power_max,
                                m->tdmHash, m->iqmHash);
  return found;
}

TEST(Stage1Output, SameBytesAsRecordedWhateverTheThreads) {
  for (const OutputCase& c : cases()) {
    for (const int threads : {1, 4}) {
      ScratchDir dir;
      const auto found = run_case(c, threads, dir.path());
      std::string listing;
      for (const auto& [name, digest] : found)
        listing += fmt::format("{{\"{}\", \"{}\"}},\n", name, digest);
      EXPECT_EQ(found, c.expected) << c.name << " on " << threads << " thread(s) wrote:\n"
                                   << listing;
    }
  }
}

}  // namespace
}  // namespace tolvane

#pragma once
// Synthetic GUPPI raw recordings for tests, benchmarks and the demo: chosen tones per channel and
// polarisation plus seeded Gaussian noise, quantised to 8 or 2 bits, in blocks with complete
// headers. The samples a file holds can be recomputed exactly (block_samples), so a reader can be
// checked value by value. Stateless functions; any thread.
#include <complex>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::synth {

// A complex exponential A·exp(i(2π f s / rate + φ)) in one channel and polarisation, f measured
// from the channel's centre (negative below it). A bin of an nfft-point spectrum is rate / nfft.
struct Tone {
  int64_t channel = 0;
  int pol = 0;
  double offset_hz = 0.0;
  double amplitude = 0.0;
  double phase = 0.0;
};

struct GuppiOptions {
  double obsfreq_mhz = 1500.0;
  double chan_bw_mhz = 2.9296875;  // negative: channels run downwards
  int64_t nchan = 4;
  int npol_header = 2;  // the NPOL card: 2, or 4 for writers that count I and Q
  int nbits = 8;        // 8 or 2; 4 writes a header readers must refuse, with zero data
  int64_t samples_per_block = 4096;  // time samples of one channel in a block
  int64_t blocks = 3;
  int64_t stt_imjd = 57000;
  int64_t stt_smjd = 3600;
  int64_t first_pktidx = 0;       // PKTIDX of the first block
  int64_t pktsize = 0;            // 0: 8192 when it divides the block, else the whole block
  int64_t gap_before_block = -1;  // block (in this file) preceded by a time gap; -1: none
  int64_t gap_packets = 0;        // packets missing before that block (negative: overlap)
  bool directio = true;
  std::string src_name = "SYNTH";
  std::vector<Tone> tones;
  double noise = 1.0;  // standard deviation of I and of Q
  uint64_t seed = 1;
  int64_t cut_bytes = 0;  // bytes cut from the end of the file (a block or header cut short)
  // Cards left out of a block's header, as (block in this file, key): a reader keeps the value of
  // the block before. The data stay where the options put them (DIRECTIO as set here).
  std::vector<std::pair<int64_t, std::string>> omitted_keys;
  // Fields the reader parses but nothing here varies.
  double ra = 52.5, dec = 54.5, az = 120.25, za = 30.75, bmaj = 0.1, bmin = 0.05;
  int64_t scanlen = 300, scan = 7, scanrem = 12;
  std::string observer = "Synth Observer", obs_mode = "RAW", pktfmt = "1SFA", projid = "SYNTH_PROJ",
              telescop = "GBT";
};

// Bytes of data in one block.
int64_t blocsize(const GuppiOptions& o);
// PKTSIZE as written.
int64_t pktsize(const GuppiOptions& o);
// PKTIDX of block `block` of the file.
int64_t pktidx(const GuppiOptions& o, int64_t block);
// Time samples of one channel from the scan start to the first sample of block `block`.
int64_t start_sample(const GuppiOptions& o, int64_t block);

// The header of block `block`: its cards (but those of omitted_keys), the END card and, with
// DIRECTIO, the padding to 512.
std::string block_header(const GuppiOptions& o, int64_t block);

// The samples of block `block` as a reader decodes them (I first, unswapped), in reader order:
// element (channel × samples_per_block + time) × 2 + polarisation.
std::vector<std::complex<float>> block_samples(const GuppiOptions& o, int64_t block);

// The encoded data of block `block` (blocsize bytes).
std::vector<uint8_t> block_data(const GuppiOptions& o, int64_t block);

// A name the downloads folder accepts: "blc00_guppi_{imjd}_{smjd:05}_{src}_{index:04}.raw".
std::string default_file_name(const GuppiOptions& o, int index);

// Checks the options; throws std::invalid_argument naming the first problem.
void check(const GuppiOptions& o);

// Writes the whole recording to `path` (through "{path}.tmp" and a rename) and returns its size.
// Throws std::runtime_error when the file cannot be written.
int64_t write_guppi_file(const GuppiOptions& o, const std::string& path);

}  // namespace tolvane::synth

/*
 * Builds a GUPPI raw recording block by block from a GuppiOptions value alone. The geometry
 * functions derive the block size, packet size, PKTIDX and first time sample of each block.
 * block_header formats the 80-character cards, block_samples computes tones plus noise at
 * quantised values, and block_data packs those into blocsize bytes. write_guppi_file runs check
 * first, then writes each block's header, zero padding to a 512-byte file offset when DIRECTIO is
 * set, and data into a temporary file that is optionally truncated and then renamed. Nothing is
 * kept between calls, so a test can recompute any block's header, samples or bytes on its own.
 */
#include "synthetic_guppi.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

namespace tolvane::synth {

namespace {

// Samples are always stored for two polarisations; npol_header only changes the NPOL card.
constexpr int kPolarisations = 2;
constexpr int64_t kDirectIoAlignment = 512;
// Indexed by the 2-bit code: codes 0 and 1 are the positive levels, 2 and 3 the negative ones.
constexpr float kTwoBitLevels[4] = {3.335875f, 1.0f, -1.0f, -3.335875f};
// Half way between the 2-bit levels 1 and 3.335875.
constexpr float kTwoBitThreshold = (3.335875f + 1.0f) / 2.0f;

int two_bit_code(float v) {
  if (v >= kTwoBitThreshold) return 0;
  if (v >= 0.0f) return 1;
  if (v > -kTwoBitThreshold) return 2;
  return 3;
}

// Returns the value a reader decodes: for 2 bits the level of the code (2.2 becomes 3.335875);
// otherwise the nearest integer clamped to the int8 range, so 200.4 becomes 127, -3.6 becomes -4
// and, under the default rounding mode, 2.5 becomes 2.
float quantise(double v, int nbits) {
  if (nbits == 2) return kTwoBitLevels[two_bit_code(static_cast<float>(v))];
  const double r = std::nearbyint(v);
  return static_cast<float>(std::clamp(r, -128.0, 127.0));
}

// One 80-byte card: the key left-justified in 8 characters, "= ", then the value padded to 70; a
// longer key or value throws rather than spill into the next card.
std::string header_card(const std::string& key, const std::string& value) {
  if (key.size() > 8 || value.size() > 70) {
    throw std::invalid_argument(fmt::format("header card {} = {} too long", key, value));
  }
  return fmt::format("{:<8}= {:<70}", key, value);
}

// Pads the text inside the quotes to at least 8 characters, e.g. 'GUPPI   '; check limits src_name
// to 60, so its quoted form stays within 70.
std::string quoted(const std::string& s) { return fmt::format("'{:<8}'", s); }
// 17 significant digits, so a double is written without loss.
std::string number(double v) { return fmt::format("{:.17g}", v); }
std::string number(int64_t v) { return fmt::format("{}", v); }

// Complex samples per second in one channel; the sign of CHAN_BW only sets the channel order, so
// -2.9296875 MHz gives 2929687.5.
double channel_rate(const GuppiOptions& o) { return std::fabs(o.chan_bw_mhz) * 1e6; }

}  // namespace

// --- Geometry ---

int64_t blocsize(const GuppiOptions& o) {
  // With the defaults, 4 channels x 4096 samples x 2 polarisations x 2 values (I, Q) x 8 bits / 8
  // = 65536 bytes; at 2 bits it is a quarter of that.
  return o.nchan * o.samples_per_block * kPolarisations * 2 * o.nbits / 8;
}

int64_t pktsize(const GuppiOptions& o) {
  if (o.pktsize > 0) return o.pktsize;
  const int64_t b = blocsize(o);
  // 65536 bytes gives 8192, so 8 packets per block; one channel of 1000 samples at 8 bits is 4000
  // bytes, not a multiple of 8192, so it becomes a single 4000-byte packet.
  return b % 8192 == 0 ? 8192 : b;
}

int64_t pktidx(const GuppiOptions& o, int64_t block) {
  const int64_t per_block = blocsize(o) / pktsize(o);
  // Blocks advance by whole packets, and every block from gap_before_block on is shifted by
  // gap_packets: with the defaults and a 3-packet gap before block 2, blocks get 0, 8 and 16 + 3 =
  // 19.
  int64_t idx = o.first_pktidx + block * per_block;
  if (o.gap_before_block >= 0 && block >= o.gap_before_block) idx += o.gap_packets;
  return idx;
}

int64_t start_sample(const GuppiOptions& o, int64_t block) {
  const int64_t bits_per_sample = int64_t{kPolarisations} * o.nbits * o.nchan * 2;
  // Converts packets to bits and then to samples of one channel: with the defaults a sample is 128
  // bits, so PKTIDX 19 gives 19 x 8192 x 8 / 128 = 9728, where block 2 without the gap would start
  // at 8192.
  return pktidx(o, block) * pktsize(o) * 8 / bits_per_sample;
}

void check(const GuppiOptions& o) {
  auto fail = [](const std::string& what) { throw std::invalid_argument(what); };
  // A negated comparison, so NaN fails too.
  if (!(o.obsfreq_mhz > 0.0)) fail("OBSFREQ must be positive");
  if (o.chan_bw_mhz == 0.0) fail("CHAN_BW must not be 0");
  if (o.nchan < 1) fail("at least one channel");
  if (o.npol_header != 2 && o.npol_header != 4) fail("NPOL must be 2 or 4");
  // 4 is accepted; block_samples and block_data then produce only zeros.
  if (o.nbits != 8 && o.nbits != 2 && o.nbits != 4) fail("NBITS must be 8, 2 or 4");
  if (o.samples_per_block < 1) fail("at least one sample per block");
  if (o.blocks < 0) fail("a negative number of blocks");
  if (o.first_pktidx < 0 || o.pktsize < 0) fail("PKTIDX and PKTSIZE must not be negative");
  // The checks above make blocsize at least 1 byte, so pktsize is never 0 here.
  if (blocsize(o) % pktsize(o) != 0) fail("PKTSIZE must divide the block size");
  const int64_t bits_per_sample = int64_t{kPolarisations} * o.nbits * o.nchan * 2;
  for (int64_t b = 0; b < o.blocks; ++b) {
    if (pktidx(o, b) < 0) fail("a time gap moves PKTIDX below 0");
    // With 3 channels at 8 bits a sample is 96 bits: block 1 at PKTIDX 6 starts at 6 x 65536 bits,
    // 4096 samples, but after a 1-packet gap it starts at PKTIDX 7, 458752 bits, not a multiple of
    // 96, and is refused.
    if (pktidx(o, b) * pktsize(o) * 8 % bits_per_sample != 0) {
      fail("PKTIDX x PKTSIZE is not a whole number of time samples");
    }
  }
  for (const auto& t : o.tones) {
    // Only polarisations 0 and 1 exist in the data, whatever NPOL says.
    if (t.channel < 0 || t.channel >= o.nchan || t.pol < 0 || t.pol > 1) {
      fail(fmt::format("tone in channel {} polarisation {} is outside the recording", t.channel,
                       t.pol));
    }
  }
  if (o.cut_bytes < 0) fail("a negative cut");
  if (o.src_name.size() > 60) fail("source name too long");
}

// --- Header ---

std::string block_header(const GuppiOptions& o, int64_t block) {
  // Cards come in a fixed order and each is 80 bytes; a card listed in omitted_keys for this block
  // becomes an empty string, so each omission shortens the header by 80. With none omitted, 32
  // cards plus END make 2640 bytes.
  const int64_t bs = blocsize(o);
  const int64_t ps = pktsize(o);
  std::string h;
  const auto card = [&](const std::string& key, const std::string& value) {
    for (const auto& [b, omitted] : o.omitted_keys) {
      if (b == block && omitted == key) return std::string();
    }
    return header_card(key, value);
  };
  h += card("BACKEND", quoted("GUPPI"));
  h += card("TELESCOP", quoted(o.telescop));
  h += card("OBSERVER", quoted(o.observer));
  h += card("PROJID", quoted(o.projid));
  h += card("OBS_MODE", quoted(o.obs_mode));
  h += card("SRC_NAME", quoted(o.src_name));
  h += card("RA", number(o.ra));
  h += card("DEC", number(o.dec));
  h += card("AZ", number(o.az));
  h += card("ZA", number(o.za));
  h += card("BMAJ", number(o.bmaj));
  h += card("BMIN", number(o.bmin));
  h += card("OBSFREQ", number(o.obsfreq_mhz));
  // OBSBW keeps the sign of CHAN_BW, e.g. 4 x -2.9296875 = -11.71875.
  h += card("OBSBW", number(o.chan_bw_mhz * static_cast<double>(o.nchan)));
  h += card("CHAN_BW", number(o.chan_bw_mhz));
  h += card("OBSNCHAN", number(o.nchan));
  h += card("NPOL", number(int64_t{o.npol_header}));
  h += card("NBITS", number(int64_t{o.nbits}));
  h += card("TBIN", number(1.0 / channel_rate(o)));
  h += card("BLOCSIZE", number(bs));
  h += card("DIRECTIO", number(int64_t{o.directio ? 1 : 0}));
  h += card("STT_IMJD", number(o.stt_imjd));
  h += card("STT_SMJD", number(o.stt_smjd));
  h += card("STT_OFFS", number(int64_t{0}));
  h += card("PKTFMT", quoted(o.pktfmt));
  // Apart from omissions, PKTIDX is the only card that differs from block to block.
  h += card("PKTIDX", number(pktidx(o, block)));
  h += card("PKTSIZE", number(ps));
  h += card("NPKT", number(bs / ps));
  h += card("SCANLEN", number(o.scanlen));
  h += card("SCAN", number(o.scan));
  h += card("SCANREM", number(o.scanrem));
  h += card("DAQCTRL", quoted("start"));
  h += fmt::format("{:<80}", "END");
  return h;
}

// --- Samples ---

std::vector<std::complex<float>> block_samples(const GuppiOptions& o, int64_t block) {
  const int64_t t_count = o.samples_per_block;
  // One element per channel, time and polarisation; for 4 bits it is returned all zero without
  // drawing any noise.
  std::vector<std::complex<float>> out(static_cast<size_t>(o.nchan * t_count * kPolarisations));
  if (o.nbits == 4) return out;
  // One generator per block, so a block's noise does not depend on how many blocks came before.
  std::mt19937_64 rng(o.seed * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(block));
  std::normal_distribution<double> gauss(0.0, 1.0);
  const double rate = channel_rate(o);
  // Tone phases follow the sample's position since the scan start, so they run on across blocks
  // and across files continued with --pktidx, and jump across a gap by the samples the gap
  // removes.
  const int64_t s0 = start_sample(o, block);
  for (int64_t c = 0; c < o.nchan; ++c) {
    for (int64_t t = 0; t < t_count; ++t) {
      for (int p = 0; p < kPolarisations; ++p) {
        std::complex<double> v = 0.0;
        if (o.noise > 0.0) v = {gauss(rng) * o.noise, gauss(rng) * o.noise};
        for (const auto& tone : o.tones) {
          if (tone.channel != c || tone.pol != p) continue;
          // E.g. 1000 Hz at a rate of 2929687.5 advances the phase by 2π x 1000 / 2929687.5 per
          // sample.
          const double arg =
              2.0 * std::numbers::pi * tone.offset_hz * static_cast<double>(s0 + t) / rate +
              tone.phase;
          v += std::polar(tone.amplitude, arg);
        }
        // Tones and noise are summed before quantisation, so loud 8-bit sums saturate at -128 and
        // 127.
        out[static_cast<size_t>((c * t_count + t) * kPolarisations + p)] = {
            quantise(v.real(), o.nbits), quantise(v.imag(), o.nbits)};
      }
    }
  }
  return out;
}

std::vector<uint8_t> block_data(const GuppiOptions& o, int64_t block) {
  // Zero-filled, so 4-bit data are all zero bytes.
  std::vector<uint8_t> data(static_cast<size_t>(blocsize(o)), 0);
  if (o.nbits == 4) return data;
  const auto samples = block_samples(o, block);
  if (o.nbits == 8) {
    for (size_t i = 0; i < samples.size(); ++i) {
      data[2 * i] = static_cast<uint8_t>(static_cast<int8_t>(samples[i].real()));
      data[2 * i + 1] = static_cast<uint8_t>(static_cast<int8_t>(samples[i].imag()));
    }
    return data;
  }
  // 2 bits: two complex samples per byte, I then Q, the first in the high bits.
  for (size_t i = 0; i < samples.size(); i += 2) {
    const int i0 = two_bit_code(samples[i].real());
    const int q0 = two_bit_code(samples[i].imag());
    const int i1 = two_bit_code(samples[i + 1].real());
    const int q1 = two_bit_code(samples[i + 1].imag());
    // E.g. I0 = 3.335875, Q0 = -1, I1 = 1, Q1 = -3.335875 give codes 0, 2, 1, 3 and the byte 0x27.
    data[i / 2] = static_cast<uint8_t>((i0 << 6) | (q0 << 4) | (i1 << 2) | q1);
  }
  return data;
}

// --- Files ---

std::string default_file_name(const GuppiOptions& o, int index) {
  std::string src;
  // Characters other than letters and digits become '_', so J0534+22 is written J0534_22; with the
  // defaults the name is blc00_guppi_57000_03600_SYNTH_0000.raw.
  for (const char c : o.src_name) src += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return fmt::format("blc00_guppi_{}_{:05}_{}_{:04}.raw", o.stt_imjd, o.stt_smjd, src, index);
}

int64_t write_guppi_file(const GuppiOptions& o, const std::string& path) {
  // Validates before the temporary file exists, so invalid options leave nothing on disk.
  check(o);
  const std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error(fmt::format("Cannot create {}", tmp));
  int64_t written = 0;
  bool ok = true;
  // Once a write fails, ok stays false and later writes are skipped; written still counts every
  // requested byte.
  auto put = [&](const void* bytes, size_t n) {
    ok = ok && std::fwrite(bytes, 1, n, f) == n;
    written += static_cast<int64_t>(n);
  };
  for (int64_t b = 0; b < o.blocks && ok; ++b) {
    const std::string header = block_header(o, b);
    put(header.data(), header.size());
    // Alignment is to the file offset, not the header length: with the defaults the 2640-byte
    // header gets 432 zero bytes, the data start at 3072, and block 1's header starts at 3072 +
    // 65536.
    if (o.directio && written % kDirectIoAlignment != 0) {
      const std::vector<char> pad(
          static_cast<size_t>(kDirectIoAlignment - written % kDirectIoAlignment), 0);
      put(pad.data(), pad.size());
    }
    const auto data = block_data(o, b);
    put(data.data(), data.size());
  }
  // fclose runs even after a failed write, so the handle is released; a failing close counts as a
  // failed write.
  ok = std::fclose(f) == 0 && ok;
  // The returned size is the size after the cut, never below 0; a cut longer than the file leaves
  // it empty.
  const int64_t size = std::max<int64_t>(0, written - o.cut_bytes);
  std::error_code ec;
  // Truncating the finished temporary file can end it inside a header or a data block.
  if (ok && o.cut_bytes > 0) std::filesystem::resize_file(tmp, static_cast<uintmax_t>(size), ec);
  // The file only appears under its name once complete and cut as asked; a failed write,
  // truncation or rename removes the temporary file and throws.
  if (ok && !ec) std::filesystem::rename(tmp, path, ec);
  if (!ok || ec) {
    std::filesystem::remove(tmp, ec);
    throw std::runtime_error(fmt::format("Cannot write {}", path));
  }
  return size;
}

}  // namespace tolvane::synth

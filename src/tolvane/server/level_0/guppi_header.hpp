#pragma once
// The header in front of every data block of a GUPPI raw file: 80-byte ASCII cards
// ("KEY = value", strings in single quotes) ended by a card that begins with "END", with the data
// at the next multiple of 512 bytes when DIRECTIO is set. GuppiHeader parses and checks one such
// header and derives what the readers of a block need (data position, samples per block, channel
// rate, absolute sample times).
//
// A plain value type: copyable, no locks, used by one thread at a time. The reader refills one
// object block after block, so a key missing from a later header keeps the earlier value; a
// header cut short by the end of its file leaves the object as it was before it.
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "tolvane/common/prec_time.hpp"

namespace tolvane {

class GuppiHeader {
 public:
  // What one attempt to read a header found. The reader turns these into "next block",
  // "next file", a warning or an exception; none of them is silently the same as another.
  enum class ReadResult {
    header,       // a valid header; the file stands at the end of its END card
    end_of_file,  // the file ended exactly where a header would begin (clean end)
    cut_short,    // the file ended inside the header or its DIRECTIO padding
    invalid,      // a card that cannot be split or a value that fails validation
    read_error,   // the operating system refused the read
  };

  // --- Parsed and derived fields, in the order of the stored record ---
  float AZ = 0.0f;
  float BMAJ = 0.0f;
  float BMIN = 0.0f;
  int64_t NBITS = 0;
  int64_t BLOCSIZE = 0;
  int64_t header_start = 0;
  int64_t data_start = 0;
  int64_t header_length = 0;
  double OBSFREQ = 0.0;  // MHz, centre of the band
  double CHAN_BW = 0.0;  // MHz, negative when the channels run downwards
  float DEC = 0.0f;
  bool DIRECTIO = false;
  int64_t STT_IMJD = 0;
  int64_t STT_SMJD = 0;
  int64_t start_second = 0;  // Unix seconds of the scan start
  int64_t OBSNCHAN = 0;
  int64_t NPKT = 0;
  int32_t NPOL = 0;  // limited to 2: a header counting I and Q of two polarisations says 4
  int64_t samples_per_block = 0;  // time samples of one channel in the block
  std::string OBSERVER;
  std::string OBS_MODE;
  int64_t PKTIDX = 0;
  std::string PKTFMT;
  int64_t PKTSIZE = 0;
  std::string PROJID;
  float RA = 0.0f;
  int64_t start_sample = 0;  // first time sample of the block, counted from the scan start
  double TBIN = 0.0;
  double sample_period = 0.0;  // seconds per time sample
  PrecTime start_time;         // absolute time of the block's first sample
  double channel_rate = 0.0;   // time samples per second in one channel (Hz)
  int64_t SCANLEN = 0;
  int64_t SCAN = 0;
  int64_t SCANREM = 0;
  std::string SRC_NAME;
  std::string TELESCOP;
  float ZA = 0.0f;
  int64_t block_index = 0;  // 0-based index of the block within its file, given by the caller

  GuppiHeader();

  // Physical limits of a header the readers accept. Beyond them a value is damage, not a recording,
  // and the derived arithmetic (products, sample times) could overflow.
  static constexpr int64_t kMaxChannels = 65536;
  static constexpr double kMaxFrequencyMhz = 1e6;          // 1 THz
  static constexpr double kMinChannelBandwidthMhz = 1e-6;  // 1 Hz
  static constexpr double kMaxChannelBandwidthMhz = 1e4;
  static constexpr double kMaxTimeBinSeconds = 1.0;
  static constexpr int64_t kMinMjd = 40587;   // 1970-01-01, the Unix epoch
  static constexpr int64_t kMaxMjd = 100000;  // 2132-09-01
  static constexpr int64_t kSecondsPerDay = 86400;
  // A block starts at most this long after its scan's start.
  static constexpr double kMaxScanOffsetSeconds = 1e9;

  // Reads one header from the current position of `fp` and validates it. On `header` the block
  // index is stored and `fp` stands at the end of the END card (the caller skips any DIRECTIO
  // padding). On `invalid`, problem() says why: a number card that does not parse whole (naming
  // the key and the value), or a value outside what validate accepts.
  ReadResult read_header(FILE* fp, int64_t block_index);

  // Why the last read_header or validate refused the header (empty after a success).
  const std::string& problem() const { return problem_; }
  // For an error text: " (no header read so far gives KEY, ...)" naming the keys that place a
  // block and its samples which no header parsed into this object gave; empty when all were.
  std::string keys_never_given_note() const;

  // Splits one card into its trimmed key and value; single quotes around the value are removed.
  // False for a card with a second "=". A card without "=" gives the whole trimmed card as key and
  // an empty value.
  static bool parse_card(const std::string& card, std::string& key, std::string& value);

  // The text without leading and trailing blanks, tabs, line feeds, carriage returns, form feeds
  // and vertical tabs.
  static std::string trim_whitespace(const std::string& text);

  // Computes positions and derived values from the parsed fields and checks them; called by
  // read_header after the END card, with `fp` standing just after it.
  bool validate(FILE* fp);

  // Absolute time of time sample `n` of the block (n counted from the block's first sample; it
  // may be negative while start_sample + n is not).
  PrecTime sample_time(int64_t n) const;

  // Bits of one time sample of all channels: I and Q of every polarisation; 0 when the product
  // does not fit in 64 bits (validate refuses such a header).
  int64_t bits_per_channel_sample() const;
  // Bytes of one channel's slice of the block's data.
  int64_t bytes_per_channel() const { return OBSNCHAN > 0 ? BLOCSIZE / OBSNCHAN : 0; }
  // Channel bandwidth in Hz (always positive).
  double channel_bandwidth_hz() const { return channel_rate; }

 private:
  // Converts and stores a recognised key's value; false (with problem_ set) when a number card
  // does not parse whole.
  bool apply_card(const std::string& key, const std::string& value);
  // Logs `text` as an error, keeps it as problem_ and returns false.
  bool refuse(std::string text);

  std::shared_ptr<spdlog::logger> logger_;
  std::array<char, 81> card_{};  // one card and a terminating zero byte
  std::string problem_;
  uint32_t given_ = 0;  // bit i: the i-th layout key was given (see keys_never_given_note)
};

}  // namespace tolvane

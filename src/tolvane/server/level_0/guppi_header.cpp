#include "tolvane/server/level_0/guppi_header.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "tolvane/common/loggers.hpp"

namespace tolvane {

namespace {

// Keys that real recordings carry and that nothing here needs. A key counts as ignored when it
// occurs anywhere in this text, so families such as "BANK" or "SCALE" are covered as well.
const std::string& ignored_keys() {
  static const std::string keys =
      "BACKEND|FD_POLN|TRK_MODE|DACPULSE|DACSTATE|BANKNAME|TFOLD|DS_FREQ|DS_TIME|FFTLEN|NBIN|"
      "SCALE0|SCALE1|SCALE2|SCALE3|DATAHOST|POL_TYPE|BANKNUM|ONLY_I|CAL_DCYC|ACC_LEN|CAL_MODE|"
      "OVERLAP|CAL_FREQ|DATADIR|PFB_OVER|PARFILE|OBSBW|BINDHOST|BASE_BW|CHAN_DM|BANDNUM|PKTSTOP|"
      "SCANNUM|NETSTAT|DISKSTAT|DROPAVG|DROPTOT|DROPBLK|STTVALID|NETBUFST|STT_OFFS|NDROP|DATAPORT|"
      "OFFSET0|OFFSET1|OFFSET2|OFFSET3|DAQPULSE|DAQSTATE|DAQCTRL|LST|DEC_STR|RA_STR|FRONTEND|"
      "NRCVR|";
  return keys;
}

// The keys that place a block and its samples; an error names those that no header gave.
constexpr const char* kLayoutKeys[] = {"OBSFREQ",  "CHAN_BW", "OBSNCHAN", "NPOL",
                                       "NBITS",    "TBIN",    "BLOCSIZE", "STT_IMJD",
                                       "STT_SMJD", "PKTIDX",  "PKTSIZE",  "DIRECTIO"};

constexpr int64_t kDirectIoAlignment = 512;
constexpr size_t kCardBytes = 80;

// A number card must parse whole: "1e3" is no channel count and "12abc" no 12. A leading '+' is
// accepted, as printf-style writers may put one. Returns the reason when it does not parse.
template <class T>
std::optional<std::string> parse_whole(const std::string& key, const std::string& value, T& out) {
  const char* first = value.data();
  const char* last = value.data() + value.size();
  if (first != last && *first == '+' && last - first > 1 && first[1] != '-') ++first;
  T parsed{};
  const auto [end, ec] = std::from_chars(first, last, parsed);
  if (ec == std::errc::result_out_of_range) {
    return fmt::format("GUPPI header key {}: value \"{}\" is out of range", key, value);
  }
  if (ec != std::errc() || end != last || first == last) {
    return fmt::format("GUPPI header key {}: value \"{}\" is not {}", key, value,
                       std::is_integral_v<T> ? "a whole number" : "a number");
  }
  out = parsed;
  return std::nullopt;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Headers are plain ASCII; a byte outside it means we are not looking at a header at all (a
// damaged file, or data where a header should be) and reading on would only wander through data.
bool is_card_text(const std::string& card) {
  for (const char c : card) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u >= 0x20 && u < 0x7F) && !is_blank(c)) return false;
  }
  return true;
}

}  // namespace

GuppiHeader::GuppiHeader() : logger_(get_logger("GupHead")) {
  logger_->debug("constructor");
  card_.fill(0);
}

// --- Card parsing ---

std::string GuppiHeader::trim_whitespace(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_blank(text[begin])) ++begin;
  while (end > begin && is_blank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

bool GuppiHeader::parse_card(const std::string& card, std::string& key, std::string& value) {
  const size_t eq = card.find('=');
  if (eq == std::string::npos) {
    key = trim_whitespace(card);
    value.clear();
    return true;
  }
  if (card.find('=', eq + 1) != std::string::npos) return false;
  key = trim_whitespace(card.substr(0, eq));
  value = trim_whitespace(card.substr(eq + 1));
  if (value.size() > 1 && value.front() == '\'' && value.back() == '\'') {
    value = trim_whitespace(value.substr(1, value.size() - 2));
  }
  return true;
}

bool GuppiHeader::apply_card(const std::string& key, const std::string& value) {
  std::optional<std::string> failed;
  const auto number = [&](auto& field) { failed = parse_whole(key, value, field); };
  const auto narrow32 = [&](int64_t& field) {
    int32_t v = 0;
    failed = parse_whole(key, value, v);
    if (!failed) field = v;
  };
  if (key == "AZ") number(AZ);
  else if (key == "BMAJ") number(BMAJ);
  else if (key == "BMIN") number(BMIN);
  else if (key == "DEC") number(DEC);
  else if (key == "RA") number(RA);
  else if (key == "ZA") number(ZA);
  else if (key == "OBSFREQ") number(OBSFREQ);
  else if (key == "CHAN_BW") number(CHAN_BW);
  else if (key == "TBIN") number(TBIN);
  else if (key == "NBITS") number(NBITS);
  else if (key == "BLOCSIZE") number(BLOCSIZE);
  else if (key == "STT_IMJD") number(STT_IMJD);
  else if (key == "STT_SMJD") number(STT_SMJD);
  else if (key == "OBSNCHAN") number(OBSNCHAN);
  else if (key == "NPKT") number(NPKT);
  else if (key == "PKTIDX") number(PKTIDX);
  else if (key == "PKTSIZE") number(PKTSIZE);
  else if (key == "NPOL") {
    // Some writers count I and Q of two polarisations as 4; anything above 2 means two.
    int64_t n = 0;
    failed = parse_whole(key, value, n);
    if (!failed) {
      NPOL = n > 2
                 ? 2
                 : static_cast<int32_t>(std::max<int64_t>(n, std::numeric_limits<int32_t>::min()));
    }
  } else if (key == "DIRECTIO") {
    int32_t v = 0;
    failed = parse_whole(key, value, v);
    if (!failed) DIRECTIO = v != 0;
  } else if (key == "SCANLEN") narrow32(SCANLEN);
  else if (key == "SCAN") narrow32(SCAN);
  else if (key == "SCANREM") narrow32(SCANREM);
  else if (key == "OBSERVER") OBSERVER = value;
  else if (key == "OBS_MODE") OBS_MODE = value;
  else if (key == "PKTFMT") PKTFMT = value;
  else if (key == "PROJID") PROJID = value;
  else if (key == "SRC_NAME") SRC_NAME = value;
  else if (key == "TELESCOP") TELESCOP = value;
  else if (ignored_keys().find(key) != std::string::npos) logger_->trace("Ignoring key {}", key);
  else logger_->warn("Unknown key {}", key);
  if (failed) return refuse(std::move(*failed));
  for (size_t i = 0; i < std::size(kLayoutKeys); ++i) {
    if (key == kLayoutKeys[i]) given_ |= uint32_t{1} << i;
  }
  return true;
}

std::string GuppiHeader::keys_never_given_note() const {
  std::string keys;
  for (size_t i = 0; i < std::size(kLayoutKeys); ++i) {
    if ((given_ & (uint32_t{1} << i)) == 0)
      keys += (keys.empty() ? "" : ", ") + std::string(kLayoutKeys[i]);
  }
  return keys.empty() ? keys : fmt::format(" (no header read so far gives {})", keys);
}

bool GuppiHeader::refuse(std::string text) {
  logger_->error("{}", text);
  problem_ = std::move(text);
  return false;
}

int64_t GuppiHeader::bits_per_channel_sample() const {
  int64_t bits = 0;
  if (__builtin_mul_overflow(int64_t{NPOL}, NBITS, &bits) ||
      __builtin_mul_overflow(bits, OBSNCHAN, &bits) ||
      __builtin_mul_overflow(bits, int64_t{2}, &bits)) {
    return 0;
  }
  return bits;
}

// --- Reading ---

GuppiHeader::ReadResult GuppiHeader::read_header(FILE* fp, int64_t index) {
  problem_.clear();
  if (fp == nullptr) {
    logger_->error("input file not open!");
    problem_ = "input file not open";
    return ReadResult::read_error;
  }
  // A header cut short counts for nothing: its cards must not reach the next file's header.
  const GuppiHeader before = *this;
  header_start = ftello(fp);
  bool first_card = true;
  std::string key;
  std::string value;
  std::vector<std::string> seen;  // keys with a value in this header
  while (true) {
    const size_t got = std::fread(card_.data(), 1, kCardBytes, fp);
    card_[kCardBytes] = 0;
    if (got < kCardBytes) {
      if (std::ferror(fp)) {
        problem_ = fmt::format("Failed to read 80 bytes of header: {}", std::strerror(errno));
        logger_->error("{}", problem_);
        return ReadResult::read_error;
      }
      if (first_card && got == 0) {
        logger_->debug("EOF");
        return ReadResult::end_of_file;
      }
      logger_->debug("Header at byte {} cut short by the end of the file", header_start);
      const int64_t start = header_start;
      *this = before;
      header_start = start;
      return ReadResult::cut_short;
    }
    first_card = false;
    const std::string card(card_.data());  // up to the first zero byte, at most 80 characters
    logger_->trace("Read 80 bytes of header: {}", card);
    if (card.compare(0, 3, "END") == 0) {
      logger_->trace("Found END");
      if (!validate(fp)) return ReadResult::invalid;
      block_index = index;
      return ReadResult::header;
    }
    if (!is_card_text(card)) {
      refuse(fmt::format("Unexpected line format: a header card at byte {} is not text",
                         ftello(fp) - static_cast<int64_t>(kCardBytes)));
      return ReadResult::invalid;
    }
    if (!parse_card(card, key, value)) {
      logger_->warn("Unexpected line format");
      problem_ = fmt::format("Unexpected line format: a header card holds a second \"=\": {}",
                             trim_whitespace(card));
      return ReadResult::invalid;
    }
    if (card.find('=') == std::string::npos) {
      // Padding or a comment; no value to apply.
      if (!key.empty()) logger_->warn("Skipping card without a value: {}", key);
      continue;
    }
    logger_->trace("key: {}, value: {}", key, value);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
      logger_->warn("Duplicate key {} in the header at byte {}; its last value counts", key,
                    header_start);
    } else {
      seen.push_back(key);
    }
    if (!apply_card(key, value)) return ReadResult::invalid;
  }
}

// --- Validation and derived values ---

bool GuppiHeader::validate(FILE* fp) {
  problem_.clear();
  data_start = ftello(fp);
  if (DIRECTIO && data_start % kDirectIoAlignment != 0) {
    data_start += kDirectIoAlignment - data_start % kDirectIoAlignment;
  }
  header_length = data_start - header_start;

  // Every value is checked against what a recording can hold before it takes part in any
  // arithmetic: a wrapped product or a band at 1e308 MHz would otherwise reach a division, an
  // allocation or the tile grid.
  if (!(OBSFREQ > 0.0 && OBSFREQ <= kMaxFrequencyMhz)) {
    return refuse(fmt::format("Invalid center frequency {}", OBSFREQ));
  }
  const double bandwidth = std::fabs(CHAN_BW);
  if (!(bandwidth >= kMinChannelBandwidthMhz && bandwidth <= kMaxChannelBandwidthMhz)) {
    return refuse(fmt::format("Invalid channel bandwidth {}", CHAN_BW));
  }
  if (OBSNCHAN <= 0 || OBSNCHAN > kMaxChannels) {
    return refuse(fmt::format("Invalid number of channels {}", OBSNCHAN));
  }
  // The band lies between 0 Hz and the frequency limit (all three factors are bounded above).
  const double half_band = 0.5 * static_cast<double>(OBSNCHAN) * bandwidth;
  if (!(OBSFREQ - half_band >= 0.0 && OBSFREQ + half_band <= kMaxFrequencyMhz)) {
    return refuse(fmt::format("Band of {} channels of {} MHz around {} MHz leaves 0 to {} MHz",
                              OBSNCHAN, CHAN_BW, OBSFREQ, kMaxFrequencyMhz));
  }
  if (NPOL != 1 && NPOL != 2) {
    return refuse(fmt::format("Invalid number of polarizations {}", NPOL));
  }
  if (NBITS != 2 && NBITS != 4 && NBITS != 8) {
    return refuse(fmt::format("Invalid number of bits per sample {}", NBITS));
  }
  if (!(TBIN > 0.0 && TBIN <= kMaxTimeBinSeconds)) {
    return refuse(fmt::format("Invalid time bin {}", TBIN));
  }
  if (STT_IMJD < kMinMjd || STT_IMJD > kMaxMjd) {
    return refuse(fmt::format("Invalid scan start day STT_IMJD {} (MJD {} to {})", STT_IMJD,
                              kMinMjd, kMaxMjd));
  }
  if (STT_SMJD < 0 || STT_SMJD > kSecondsPerDay) {
    return refuse(
        fmt::format("Invalid scan start second STT_SMJD {} (0 to {})", STT_SMJD, kSecondsPerDay));
  }
  // The block layout must be whole: channels of equal size, each a whole number of time samples.
  // Without these checks a bad header leads to huge reads, endless seeks or a division by zero.
  int64_t block_bits = 0;
  if (BLOCSIZE <= 0 || __builtin_mul_overflow(BLOCSIZE, int64_t{8}, &block_bits)) {
    return refuse(fmt::format("Invalid block size {}", BLOCSIZE));
  }
  if (BLOCSIZE % OBSNCHAN != 0) {
    return refuse(fmt::format("Block size {} is not a multiple of the number of channels {}",
                              BLOCSIZE, OBSNCHAN));
  }
  const int64_t sample_bits = bits_per_channel_sample();
  if (sample_bits <= 0 || block_bits % sample_bits != 0) {
    return refuse(
        fmt::format("Block size {} does not hold a whole number of time samples of {} bits",
                    BLOCSIZE, sample_bits));
  }
  if (PKTIDX < 0 || PKTSIZE < 0) {
    return refuse(fmt::format("Invalid packet index {} or packet size {}", PKTIDX, PKTSIZE));
  }

  const double rate = bandwidth * 1000000.0;
  const int64_t block_samples = block_bits / sample_bits;

  // STT_IMJD and STT_SMJD are bounded above, so these cannot overflow; checked all the same.
  int64_t days = 0;
  int64_t day_seconds = 0;
  int64_t scan_second = 0;
  if (__builtin_sub_overflow(STT_IMJD, kMinMjd, &days) ||
      __builtin_mul_overflow(days, kSecondsPerDay, &day_seconds) ||
      __builtin_add_overflow(day_seconds, STT_SMJD, &scan_second)) {
    return refuse(
        fmt::format("Scan start out of range: STT_IMJD {} STT_SMJD {}", STT_IMJD, STT_SMJD));
  }
  int64_t start_bit = 0;
  if (__builtin_mul_overflow(PKTIDX, PKTSIZE, &start_bit) ||
      __builtin_mul_overflow(start_bit, int64_t{8}, &start_bit)) {
    return refuse(fmt::format("Block offset out of range: PKTIDX {} PKTSIZE {}", PKTIDX, PKTSIZE));
  }
  if (start_bit % sample_bits != 0) {
    return refuse(fmt::format("start_bit not divisible by bits_per_channel_sample: {} vs {}",
                              start_bit, sample_bits));
  }
  const int64_t first_sample = start_bit / sample_bits;
  int64_t end_sample = 0;
  if (__builtin_add_overflow(first_sample, block_samples, &end_sample) ||
      !(static_cast<double>(end_sample) / rate <= kMaxScanOffsetSeconds)) {
    return refuse(fmt::format("Block at PKTIDX {} lies more than {} s after its scan start", PKTIDX,
                              kMaxScanOffsetSeconds));
  }
  logger_->trace("Valid header");

  channel_rate = rate;
  sample_period = 1.0 / channel_rate;
  samples_per_block = block_samples;
  start_second = scan_second;
  start_sample = first_sample;
  start_time = PrecTime(start_second, static_cast<double>(start_sample) / channel_rate);
  return true;
}

PrecTime GuppiHeader::sample_time(int64_t n) const {
  return PrecTime(start_second, static_cast<double>(start_sample + n) / channel_rate);
}

}  // namespace tolvane

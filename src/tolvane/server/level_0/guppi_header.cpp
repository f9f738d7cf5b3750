#include "tolvane/server/level_0/guppi_header.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>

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

constexpr int64_t kUnixEpochMjd = 40587;
constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kDirectIoAlignment = 512;
constexpr size_t kCardBytes = 80;

// The standard conversions skip leading blanks and take the longest numeric prefix; their own
// messages ("stoll") say nothing about the header, so the key and the value are added.
template <class Convert>
auto convert(const std::string& key, const std::string& value, Convert convert_fn) {
  try {
    return convert_fn(value);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument(
        fmt::format("GUPPI header key {}: value \"{}\" is not a number", key, value));
  } catch (const std::out_of_range&) {
    throw std::out_of_range(
        fmt::format("GUPPI header key {}: value \"{}\" is out of range", key, value));
  }
}

float to_float(const std::string& k, const std::string& v) {
  return convert(k, v, [](const std::string& s) { return std::stof(s); });
}
double to_double(const std::string& k, const std::string& v) {
  return convert(k, v, [](const std::string& s) { return std::stod(s); });
}
int64_t to_int64(const std::string& k, const std::string& v) {
  return convert(k, v, [](const std::string& s) { return static_cast<int64_t>(std::stoll(s)); });
}
int32_t to_int32(const std::string& k, const std::string& v) {
  return convert(k, v, [](const std::string& s) { return static_cast<int32_t>(std::stoi(s)); });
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

void GuppiHeader::apply_card(const std::string& key, const std::string& value) {
  if (key == "AZ") AZ = to_float(key, value);
  else if (key == "BMAJ") BMAJ = to_float(key, value);
  else if (key == "BMIN") BMIN = to_float(key, value);
  else if (key == "DEC") DEC = to_float(key, value);
  else if (key == "RA") RA = to_float(key, value);
  else if (key == "ZA") ZA = to_float(key, value);
  else if (key == "OBSFREQ") OBSFREQ = to_double(key, value);
  else if (key == "CHAN_BW") CHAN_BW = to_double(key, value);
  else if (key == "TBIN") TBIN = to_double(key, value);
  else if (key == "NBITS") NBITS = to_int64(key, value);
  else if (key == "BLOCSIZE") BLOCSIZE = to_int64(key, value);
  else if (key == "STT_IMJD") STT_IMJD = to_int64(key, value);
  else if (key == "STT_SMJD") STT_SMJD = to_int64(key, value);
  else if (key == "OBSNCHAN") OBSNCHAN = to_int64(key, value);
  else if (key == "NPKT") NPKT = to_int64(key, value);
  else if (key == "PKTIDX") PKTIDX = to_int64(key, value);
  else if (key == "PKTSIZE") PKTSIZE = to_int64(key, value);
  else if (key == "NPOL") {
    // Some writers count I and Q of two polarisations as 4; anything above 2 means two.
    const int64_t n = to_int64(key, value);
    NPOL =
        n > 2 ? 2 : static_cast<int32_t>(std::max<int64_t>(n, std::numeric_limits<int32_t>::min()));
  } else if (key == "DIRECTIO") DIRECTIO = to_int32(key, value) != 0;
  else if (key == "SCANLEN") SCANLEN = to_int32(key, value);
  else if (key == "SCAN") SCAN = to_int32(key, value);
  else if (key == "SCANREM") SCANREM = to_int32(key, value);
  else if (key == "OBSERVER") OBSERVER = value;
  else if (key == "OBS_MODE") OBS_MODE = value;
  else if (key == "PKTFMT") PKTFMT = value;
  else if (key == "PROJID") PROJID = value;
  else if (key == "SRC_NAME") SRC_NAME = value;
  else if (key == "TELESCOP") TELESCOP = value;
  else if (ignored_keys().find(key) != std::string::npos) logger_->trace("Ignoring key {}", key);
  else logger_->warn("Unknown key {}", key);
}

// --- Reading ---

GuppiHeader::ReadResult GuppiHeader::read_header(FILE* fp, int64_t index) {
  if (fp == nullptr) {
    logger_->error("input file not open!");
    return ReadResult::read_error;
  }
  header_start = ftello(fp);
  bool first_card = true;
  std::string key;
  std::string value;
  while (true) {
    const size_t got = std::fread(card_.data(), 1, kCardBytes, fp);
    card_[kCardBytes] = 0;
    if (got < kCardBytes) {
      if (std::ferror(fp)) {
        logger_->error("Failed to read 80 bytes of header: {}", std::strerror(errno));
        return ReadResult::read_error;
      }
      if (first_card && got == 0) {
        logger_->debug("EOF");
        return ReadResult::end_of_file;
      }
      logger_->debug("Header at byte {} cut short by the end of the file", header_start);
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
      logger_->error("Unexpected line format: a header card at byte {} is not text",
                     ftello(fp) - static_cast<int64_t>(kCardBytes));
      return ReadResult::invalid;
    }
    if (!parse_card(card, key, value)) {
      logger_->warn("Unexpected line format");
      return ReadResult::invalid;
    }
    if (card.find('=') == std::string::npos) {
      // Padding or a comment; no value to apply.
      if (!key.empty()) logger_->warn("Skipping card without a value: {}", key);
      continue;
    }
    logger_->trace("key: {}, value: {}", key, value);
    apply_card(key, value);
  }
}

// --- Validation and derived values ---

bool GuppiHeader::validate(FILE* fp) {
  data_start = ftello(fp);
  if (DIRECTIO && data_start % kDirectIoAlignment != 0) {
    data_start += kDirectIoAlignment - data_start % kDirectIoAlignment;
  }
  header_length = data_start - header_start;

  if (!(OBSFREQ > 0.0) || !std::isfinite(OBSFREQ)) {
    logger_->error("Invalid center frequency {}", OBSFREQ);
    return false;
  }
  if (CHAN_BW == 0.0 || !std::isfinite(CHAN_BW)) {
    logger_->error("Invalid channel bandwidth {}", CHAN_BW);
    return false;
  }
  if (OBSNCHAN <= 0) {
    logger_->error("Invalid number of channels {}", OBSNCHAN);
    return false;
  }
  if (NPOL != 1 && NPOL != 2) {
    logger_->error("Invalid number of polarizations {}", NPOL);
    return false;
  }
  if (NBITS != 2 && NBITS != 4 && NBITS != 8) {
    logger_->error("Invalid number of bits per sample {}", NBITS);
    return false;
  }
  if (!(TBIN > 0.0) || !std::isfinite(TBIN)) {
    logger_->error("Invalid time bin {}", TBIN);
    return false;
  }
  // The block layout must be whole: channels of equal size, each a whole number of time samples.
  // Without these checks a bad header leads to huge reads, endless seeks or a division by zero.
  int64_t block_bits = 0;
  if (BLOCSIZE <= 0 || __builtin_mul_overflow(BLOCSIZE, int64_t{8}, &block_bits)) {
    logger_->error("Invalid block size {}", BLOCSIZE);
    return false;
  }
  if (BLOCSIZE % OBSNCHAN != 0) {
    logger_->error("Block size {} is not a multiple of the number of channels {}", BLOCSIZE,
                   OBSNCHAN);
    return false;
  }
  // OBSNCHAN <= BLOCSIZE now, so this product cannot overflow.
  const int64_t sample_bits = bits_per_channel_sample();
  if (block_bits % sample_bits != 0) {
    logger_->error("Block size {} does not hold a whole number of time samples of {} bits",
                   BLOCSIZE, sample_bits);
    return false;
  }
  if (PKTIDX < 0 || PKTSIZE < 0) {
    logger_->error("Invalid packet index {} or packet size {}", PKTIDX, PKTSIZE);
    return false;
  }
  logger_->trace("Valid header");

  channel_rate = std::fabs(CHAN_BW) * 1000000.0;
  sample_period = 1.0 / channel_rate;
  samples_per_block = block_bits / sample_bits;

  int64_t day_seconds = 0;
  if (__builtin_mul_overflow(STT_IMJD - kUnixEpochMjd, kSecondsPerDay, &day_seconds) ||
      __builtin_add_overflow(day_seconds, STT_SMJD, &start_second)) {
    logger_->error("Scan start out of range: STT_IMJD {} STT_SMJD {}", STT_IMJD, STT_SMJD);
    return false;
  }
  int64_t start_bit = 0;
  if (__builtin_mul_overflow(PKTIDX, PKTSIZE, &start_bit) ||
      __builtin_mul_overflow(start_bit, int64_t{8}, &start_bit)) {
    logger_->error("Block offset out of range: PKTIDX {} PKTSIZE {}", PKTIDX, PKTSIZE);
    return false;
  }
  if (start_bit % sample_bits != 0) {
    logger_->error("start_bit not divisible by bits_per_channel_sample: {} vs {}", start_bit,
                   sample_bits);
    return false;
  }
  start_sample = start_bit / sample_bits;
  start_time = PrecTime(start_second, static_cast<double>(start_sample) / channel_rate);
  return true;
}

PrecTime GuppiHeader::sample_time(int64_t n) const {
  return PrecTime(start_second, static_cast<double>(start_sample + n) / channel_rate);
}

}  // namespace tolvane

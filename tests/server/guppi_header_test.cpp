#include <cstdio>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "tolvane/common/loggers.hpp"
#include "tolvane/server/level_0/guppi_header.hpp"

using tolvane::GuppiHeader;
using Result = GuppiHeader::ReadResult;

namespace {

using Cards = std::vector<std::pair<std::string, std::string>>;

// A header that validates: 64 channels of 8-bit dual-polarisation data.
Cards good_cards() {
  return {{"OBSFREQ", "1500.0"},
          {"CHAN_BW", "-2.9296875"},
          {"OBSNCHAN", "64"},
          {"NPOL", "4"},
          {"NBITS", "8"},
          {"TBIN", "3.41333333e-07"},
          {"BLOCSIZE", "134217728"},
          {"DIRECTIO", "1"},
          {"STT_IMJD", "57000"},
          {"STT_SMJD", "3600"},
          {"PKTIDX", "16384"},
          {"PKTSIZE", "8192"},
          {"SRC_NAME", "'B0329+54 '"},
          {"SCAN", "12"},
          {"BANKNAM", "'BANKA'"}};
}

Cards with(Cards cards, const std::string& key, const std::string& value) {
  for (auto& [k, v] : cards) {
    if (k == key) {
      v = value;
      return cards;
    }
  }
  cards.emplace_back(key, value);
  return cards;
}

std::string header_text(const Cards& cards, bool end = true) {
  std::string text;
  for (const auto& [k, v] : cards) text += fmt::format("{:<8}= {:<70}", k, v);
  if (end) text += fmt::format("{:<80}", "END");
  return text;
}

// Reads one header from an in-memory file holding `text`.
struct MemoryFile {
  explicit MemoryFile(std::string text) : bytes(std::move(text)) {
    fp = fmemopen(bytes.data(), bytes.size(), "rb");
  }
  ~MemoryFile() {
    if (fp != nullptr) std::fclose(fp);
  }
  std::string bytes;
  FILE* fp = nullptr;
};

Result read(GuppiHeader& h, const std::string& text) {
  MemoryFile f(text.empty() ? std::string(1, '\0') : text);
  if (text.empty()) std::fgetc(f.fp);  // an empty stream: fmemopen wants one byte
  return h.read_header(f.fp, 0);
}

}  // namespace

TEST(GuppiHeaderCards, ParseCardTable) {
  struct Case {
    std::string card, key, value;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"SRC_NAME= 'B0329+54 '", "SRC_NAME", "B0329+54", true},
      {"OBSFREQ =   1500.0    ", "OBSFREQ", "1500.0", true},
      {"PROJID  = ''", "PROJID", "", true},
      {"TELESCOP= '", "TELESCOP", "'", true},
      {"  NOVALUE  ", "NOVALUE", "", true},
      {"KEY = a = b", "", "", false},
  };
  for (const auto& c : cases) {
    std::string key, value;
    EXPECT_EQ(GuppiHeader::parse_card(c.card, key, value), c.ok) << c.card;
    if (c.ok) {
      EXPECT_EQ(key, c.key) << c.card;
      EXPECT_EQ(value, c.value) << c.card;
    }
  }
  EXPECT_EQ(GuppiHeader::trim_whitespace(" \t\n\r\f\vA B\v "), "A B");
  EXPECT_EQ(GuppiHeader::trim_whitespace(" \t "), "");
  EXPECT_EQ(GuppiHeader::trim_whitespace("\x01x"), "\x01x");  // only the six blanks are trimmed
}

TEST(GuppiHeader, DerivedValuesOfAGoodHeader) {
  GuppiHeader h;
  MemoryFile f(header_text(good_cards()) + std::string(4096, 'x'));
  ASSERT_EQ(h.read_header(f.fp, 5), Result::header);
  EXPECT_EQ(h.block_index, 5);
  EXPECT_EQ(h.NPOL, 2);  // 4 counts I and Q of two polarisations
  EXPECT_EQ(h.SRC_NAME, "B0329+54");
  EXPECT_EQ(h.SCAN, 12);
  EXPECT_DOUBLE_EQ(h.channel_rate, 2929687.5);
  EXPECT_EQ(h.start_second, 1418086800);
  EXPECT_EQ(h.bits_per_channel_sample(), 2048);
  EXPECT_EQ(h.start_sample, 524288);
  EXPECT_EQ(h.samples_per_block, 524288);
  // 16 cards end at byte 1280; DIRECTIO puts the data at 1536.
  EXPECT_EQ(h.data_start, 1536);
  EXPECT_EQ(h.header_length, 1536);
  EXPECT_EQ(std::ftell(f.fp), 1280);  // the caller skips the padding
  const tolvane::PrecTime t0(int64_t{1418086800}, 524288 / 2929687.5);
  EXPECT_EQ(h.start_time, t0);
  EXPECT_EQ(h.sample_time(1000), tolvane::PrecTime(int64_t{1418086800}, 525288 / 2929687.5));
  EXPECT_EQ(h.sample_time(-524288), tolvane::PrecTime(int64_t{1418086800}, 0.0));
}

TEST(GuppiHeader, DirectIoPadding) {
  // 80 cards + END end at byte 6480: padded to 6656 with DIRECTIO, not without.
  Cards cards = good_cards();
  while (cards.size() < 80) cards.emplace_back("DROPTOT", "0");
  for (const auto& [directio, start] :
       std::vector<std::pair<std::string, int64_t>>{{"1", 6656}, {"0", 6480}}) {
    GuppiHeader h;
    MemoryFile f(header_text(with(cards, "DIRECTIO", directio)));
    ASSERT_EQ(h.read_header(f.fp, 0), Result::header);
    EXPECT_EQ(h.data_start, start);
    EXPECT_EQ(h.header_length, start);
  }
  // A header that ends on a multiple of 512 is not padded.
  Cards aligned = good_cards();
  while (aligned.size() < 31) aligned.emplace_back("DROPTOT", "0");
  GuppiHeader h;
  MemoryFile f(header_text(aligned));
  ASSERT_EQ(h.read_header(f.fp, 0), Result::header);
  EXPECT_EQ(h.data_start, 2560);
}

TEST(GuppiHeader, BadHeadersAreRefused) {
  const std::vector<Cards> bad = {
      {{"OBSFREQ", "0"}},
      {{"OBSFREQ", "nan"}},
      {{"CHAN_BW", "0"}},
      {{"OBSNCHAN", "0"}},
      {{"OBSNCHAN", "-64"}},
      {{"NPOL", "0"}},
      {{"NBITS", "6"}},
      {{"TBIN", "0"}},
      {{"BLOCSIZE", "0"}},
      {{"BLOCSIZE", "-8192"}},
      {{"BLOCSIZE", "1000"}},                 // not a multiple of 64 channels
      {{"BLOCSIZE", "64"}},                   // a channel of 1 byte holds no 8-bit sample pair
      {{"BLOCSIZE", "4611686018427387904"}},  // 2^62: its bits overflow
      {{"PKTIDX", "-1"}},
      {{"PKTSIZE", "-8192"}},
      {{"PKTIDX", "4611686018427387904"}},    // offset in bits overflows
      {{"PKTIDX", "1"}, {"PKTSIZE", "100"}},  // offset not a whole time sample
      {{"STT_IMJD", "9223372036854775807"}},  // Unix seconds overflow
      // Products that wrap: 2^59 channels make NPOL*NBITS*OBSNCHAN*2 = 2^64 = 0 bits.
      {{"OBSNCHAN", "576460752303423488"}, {"BLOCSIZE", "576460752303423488"}},
      {{"OBSNCHAN", "65537"}, {"BLOCSIZE", "134219776"}},  // more channels than a band holds
      {{"STT_IMJD", "-9223372036854775807"}},              // STT_IMJD - 40587 wraps
      // Values that pass the sign checks but are no recording.
      {{"OBSFREQ", "1e308"}},
      {{"OBSFREQ", "9223372036854775807"}},
      {{"OBSFREQ", "inf"}},
      {{"OBSFREQ", "50"}},  // 64 channels of 2.93 MHz reach below 0 Hz
      {{"CHAN_BW", "1e-300"}},
      {{"CHAN_BW", "-inf"}},
      {{"TBIN", "1e300"}},
      {{"TBIN", "nan"}},
      {{"STT_IMJD", "3000000000000"}},
      {{"STT_IMJD", "100000000000000"}},
      {{"STT_IMJD", "-100000000000000"}},
      {{"STT_IMJD", "40000"}},  // before 1970
      {{"STT_SMJD", "1000000000000000000"}},
      {{"STT_SMJD", "-9223372036854775808"}},
      {{"STT_SMJD", "86401"}},
      {{"PKTIDX", "105553116266496"}},  // 1.5 * 2^46 packets of 8 KiB: decades after the scan start
      // Numbers that do not parse whole.
      {{"OBSNCHAN", "1e3"}},
      {{"OBSNCHAN", "64abc"}},
      {{"NBITS", "8.0"}},
      {{"BLOCSIZE", ""}},
      {{"OBSFREQ", "1500 MHz"}},
      {{"OBSFREQ", "'abc'"}},
      {{"DIRECTIO", "yes"}},
      {{"SCAN", "3000000000"}},  // a 32-bit key
      {{"NBITS", "99999999999999999999"}},
  };
  for (const auto& changes : bad) {
    Cards cards = good_cards();
    std::string what;
    for (const auto& [key, value] : changes) {
      cards = with(cards, key, value);
      what += key + "=" + value + " ";
    }
    GuppiHeader h;
    EXPECT_EQ(read(h, header_text(cards)), Result::invalid) << what;
  }
  // NBITS 4 is a valid header; the reader refuses its data.
  GuppiHeader h4;
  EXPECT_EQ(read(h4, header_text(with(good_cards(), "NBITS", "4"))), Result::header);
  // A second "=" and a card that is not text.
  GuppiHeader h;
  EXPECT_EQ(read(h, header_text(with(good_cards(), "PROJID", "'a=b'"))), Result::invalid);
  std::string binary = header_text(good_cards());
  binary[85] = '\x90';
  EXPECT_EQ(read(h, binary), Result::invalid);
}

TEST(GuppiHeader, RefusalsSayWhy) {
  GuppiHeader h;
  EXPECT_EQ(read(h, header_text(with(good_cards(), "OBSNCHAN", "1e3"))), Result::invalid);
  EXPECT_EQ(h.problem(), "GUPPI header key OBSNCHAN: value \"1e3\" is not a whole number");
  EXPECT_EQ(read(h, header_text(with(good_cards(), "NBITS", "99999999999999999999"))),
            Result::invalid);
  EXPECT_EQ(h.problem(), "GUPPI header key NBITS: value \"99999999999999999999\" is out of range");
  EXPECT_EQ(read(h, header_text(with(good_cards(), "TBIN", "0"))), Result::invalid);
  EXPECT_EQ(h.problem(), "Invalid time bin 0");
  ASSERT_EQ(read(h, header_text(good_cards())), Result::header);
  EXPECT_EQ(h.problem(), "");
}

// Numbers in the forms writers use parse; NPOL above 2 still means two.
TEST(GuppiHeader, NumberFormsThatParse) {
  GuppiHeader h;
  Cards cards = with(good_cards(), "OBSFREQ", "1.5E+03");
  cards = with(cards, "CHAN_BW", "-.029296875e2");
  cards = with(cards, "OBSNCHAN", "+64");
  cards = with(cards, "NPOL", "3");
  ASSERT_EQ(read(h, header_text(cards)), Result::header) << h.problem();
  EXPECT_EQ(h.OBSFREQ, 1500.0);
  EXPECT_EQ(h.CHAN_BW, -2.9296875);
  EXPECT_EQ(h.OBSNCHAN, 64);
  EXPECT_EQ(h.NPOL, 2);
}

TEST(GuppiHeader, DuplicateKeyIsNamedAndTheLastValueCounts) {
  std::ostringstream log;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  Cards cards = good_cards();
  cards.emplace_back("OBSFREQ", "1600.0");
  GuppiHeader h;
  const auto logger = tolvane::get_logger("GupHead");
  logger->sinks().push_back(sink);
  const auto result = read(h, header_text(cards));
  logger->sinks().pop_back();
  ASSERT_EQ(result, Result::header);
  EXPECT_EQ(h.OBSFREQ, 1600.0);
  EXPECT_NE(log.str().find("Duplicate key OBSFREQ"), std::string::npos) << log.str();
}

TEST(GuppiHeader, EndsOfFileAreToldApart) {
  GuppiHeader h;
  EXPECT_EQ(read(h, ""), Result::end_of_file);
  const std::string text = header_text(good_cards());
  EXPECT_EQ(read(h, text.substr(0, 200)), Result::cut_short);  // inside a card
  EXPECT_EQ(read(h, text.substr(0, 160)), Result::cut_short);  // between cards, no END
  EXPECT_EQ(h.read_header(nullptr, 0), Result::read_error);
}

TEST(GuppiHeader, MissingKeysKeepTheEarlierValue) {
  GuppiHeader h;
  Cards first = good_cards();
  ASSERT_EQ(read(h, header_text(first)), Result::header);
  Cards second;
  for (const auto& card : first) {
    if (card.first != "SRC_NAME" && card.first != "SCAN") second.push_back(card);
  }
  second = with(second, "PKTIDX", "32768");
  ASSERT_EQ(read(h, header_text(second)), Result::header);
  EXPECT_EQ(h.SRC_NAME, "B0329+54");
  EXPECT_EQ(h.SCAN, 12);
  EXPECT_EQ(h.start_sample, 2 * 524288);
}

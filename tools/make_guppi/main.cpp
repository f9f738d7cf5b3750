// make_guppi: writes a synthetic GUPPI raw recording (tones plus seeded noise) that the Engine's
// reader accepts. Used by tests, benchmarks and the demo; nothing needs to be downloaded.
#include <filesystem>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <cxxopts.hpp>

#include "synthetic_guppi.hpp"

namespace {

// "channel:pol:offset_hz:amplitude[:phase]"
tolvane::synth::Tone parse_tone(const std::string& text) {
  // Splits on every ':'; std::getline yields no final empty field, so a trailing colon is accepted
  // as if it were absent.
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ':');) parts.push_back(part);
  // Four fields give a tone with phase 0; e.g. "1:0:1000:20" is channel 1, polarisation 0, 1000 Hz
  // from the channel centre, amplitude 20.
  if (parts.size() < 4 || parts.size() > 5) {
    throw std::invalid_argument(
        fmt::format("tone \"{}\": expected channel:pol:offset_hz:amplitude[:phase]", text));
  }
  tolvane::synth::Tone t;
  // Conversion errors from std::stoll, std::stoi and std::stod are std::exception types, so main
  // reports them and exits with 2; whether channel and pol lie inside the recording is left to
  // check when the file is written.
  t.channel = std::stoll(parts[0]);
  t.pol = std::stoi(parts[1]);
  t.offset_hz = std::stod(parts[2]);
  t.amplitude = std::stod(parts[3]);
  if (parts.size() == 5) t.phase = std::stod(parts[4]);
  return t;
}

}  // namespace

// Fills GuppiOptions from the command line, resolves the output path, refuses names the pattern
// below rejects, writes the file and prints a one-line summary; bad options, invalid settings and
// a failed write all end in the catch below.
int main(int argc, char** argv) {
  tolvane::synth::GuppiOptions o;
  cxxopts::Options options("make_guppi", "Writes a synthetic GUPPI raw recording");
  // clang-format off
  options.add_options()
    ("h,help", "Print help")
    ("o,output", "Output file, or a directory to write a default-named file into",
     cxxopts::value<std::string>()->default_value("."))
    ("index", "File number in the default name", cxxopts::value<int>()->default_value("0"))
    ("partial", "Append .partial to the default name")
    ("obsfreq", "Band centre, MHz", cxxopts::value<double>()->default_value("1500"))
    ("chan-bw", "Channel bandwidth, MHz (negative: descending channels)",
     cxxopts::value<double>()->default_value("2.9296875"))
    ("nchan", "Channels", cxxopts::value<int64_t>()->default_value("4"))
    ("npol", "NPOL card: 2, or 4", cxxopts::value<int>()->default_value("2"))
    ("nbits", "Bits per I or Q value: 8 or 2 (4 writes a file readers refuse)",
     cxxopts::value<int>()->default_value("8"))
    ("samples", "Time samples per channel and block", cxxopts::value<int64_t>()->default_value("4096"))
    ("blocks", "Blocks", cxxopts::value<int64_t>()->default_value("3"))
    ("stt-imjd", "Scan start, whole MJD", cxxopts::value<int64_t>()->default_value("57000"))
    ("stt-smjd", "Scan start, seconds into the day", cxxopts::value<int64_t>()->default_value("3600"))
    ("pktidx", "PKTIDX of the first block (continue a scan in a second file)",
     cxxopts::value<int64_t>()->default_value("0"))
    ("pktsize", "PKTSIZE (0: 8192 when it divides the block, else the block)",
     cxxopts::value<int64_t>()->default_value("0"))
    ("gap-before", "Put a time gap before this block of the file", cxxopts::value<int64_t>()->default_value("-1"))
    ("gap-packets", "Packets missing in that gap (negative: overlap)",
     cxxopts::value<int64_t>()->default_value("0"))
    ("directio", "DIRECTIO: data at multiples of 512 bytes (0 or 1)", cxxopts::value<int>()->default_value("1"))
    ("src-name", "SRC_NAME", cxxopts::value<std::string>()->default_value("SYNTH"))
    ("tone", "Tone channel:pol:offset_hz:amplitude[:phase] (repeatable)",
     cxxopts::value<std::vector<std::string>>())
    ("noise", "Noise standard deviation of I and Q", cxxopts::value<double>()->default_value("1"))
    ("seed", "Noise seed", cxxopts::value<uint64_t>()->default_value("1"))
    ("cut", "Bytes cut from the end of the file (a last block or header cut short)",
     cxxopts::value<int64_t>()->default_value("0"))
    ("omit", "Leave KEY out of the header of BLOCK (0 = first) as BLOCK:KEY (repeatable); "
     "readers keep the block before's value", cxxopts::value<std::vector<std::string>>());
  // clang-format on
  try {
    // Unknown options or values of the wrong type throw here and reach the same catch.
    const auto r = options.parse(argc, argv);
    if (r.count("help") > 0) {
      std::cout << options.help() << std::endl;
      return 0;
    }
    // Every option read here has a default, so each as<> call finds a value; only --omit and
    // --tone may be absent and are tested with count first.
    o.obsfreq_mhz = r["obsfreq"].as<double>();
    o.chan_bw_mhz = r["chan-bw"].as<double>();
    o.nchan = r["nchan"].as<int64_t>();
    o.npol_header = r["npol"].as<int>();
    o.nbits = r["nbits"].as<int>();
    o.samples_per_block = r["samples"].as<int64_t>();
    o.blocks = r["blocks"].as<int64_t>();
    o.stt_imjd = r["stt-imjd"].as<int64_t>();
    o.stt_smjd = r["stt-smjd"].as<int64_t>();
    o.first_pktidx = r["pktidx"].as<int64_t>();
    o.pktsize = r["pktsize"].as<int64_t>();
    o.gap_before_block = r["gap-before"].as<int64_t>();
    o.gap_packets = r["gap-packets"].as<int64_t>();
    // Any non-zero --directio turns the padding on.
    o.directio = r["directio"].as<int>() != 0;
    o.src_name = r["src-name"].as<std::string>();
    o.noise = r["noise"].as<double>();
    o.seed = r["seed"].as<uint64_t>();
    o.cut_bytes = r["cut"].as<int64_t>();
    if (r.count("omit") > 0) {
      for (const auto& text : r["omit"].as<std::vector<std::string>>()) {
        // Splits at the first colon only: the block number before it and the key after it must
        // both be non-empty; e.g. "1:PKTIDX" drops PKTIDX from the second block. A block number
        // that no block has simply matches nothing.
        const auto colon = text.find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
          throw std::invalid_argument(fmt::format("omit \"{}\": expected BLOCK:KEY", text));
        }
        o.omitted_keys.emplace_back(std::stoll(text.substr(0, colon)), text.substr(colon + 1));
      }
    }
    if (r.count("tone") > 0) {
      for (const auto& t : r["tone"].as<std::vector<std::string>>())
        o.tones.push_back(parse_tone(t));
    }

    // An existing directory gets the default name appended; any other path, existing or not, is
    // taken as the file itself, and then --index and --partial have no effect.
    std::filesystem::path out = r["output"].as<std::string>();
    if (std::filesystem::is_directory(out)) {
      std::string name = tolvane::synth::default_file_name(o, r["index"].as<int>());
      if (r.count("partial") > 0) name += ".partial";
      out /= name;
    }
    // Applied to default names too; they pass because they start with blc00_guppi_ and end in
    // .raw, with source characters reduced to letters, digits and '_'.
    static const std::regex kNamePattern("^blc.*_guppi_.*\\.raw(\\.partial)?$");
    if (!std::regex_match(out.filename().string(), kNamePattern)) {
      throw std::invalid_argument(fmt::format(
          "{} does not match ^blc.*_guppi_.*\\.raw(\\.partial)?$", out.filename().string()));
    }
    // write_guppi_file runs check, so option combinations that cannot be written fail here with
    // std::invalid_argument.
    const int64_t size = tolvane::synth::write_guppi_file(o, out.string());
    // The byte count printed is the size after --cut.
    std::cout << fmt::format(
        "{}: {} blocks of {} channels x {} samples, {}-bit, {} bytes per block, {} "
        "bytes{}\n",
        out.string(), o.blocks, o.nchan, o.samples_per_block, o.nbits, tolvane::synth::blocsize(o),
        size, o.cut_bytes > 0 ? " (cut short)" : "");
  } catch (const std::exception& e) {
    // Every failure, from parsing to writing, gives status 2.
    std::cerr << "make_guppi: " << e.what() << "\n";
    return 2;
  }
  return 0;
}

// make_oda_list: writes an archive file list (the format of "oda_files_valid.fb") for GUPPI raw
// recordings on disk, one entry per file in the order given, as the archive would list them (see
// oda_record_from_guppi). Options replace the object name, the MD5, the size or the sample time
// of chosen entries, so that tests can build lists the Engine must refuse or catch. Used by tests,
// benchmarks and the demo.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <cxxopts.hpp>

#include "tolvane/server/job/oda_file_list.hpp"

namespace {

namespace fs = std::filesystem;

// "FILE=VALUE" options by file name.
std::map<std::string, std::string> per_file(const cxxopts::ParseResult& r, const std::string& key,
                                            const std::set<std::string>& names) {
  std::map<std::string, std::string> values;
  if (r.count(key) == 0) return values;
  for (const auto& item : r[key].as<std::vector<std::string>>()) {
    const auto eq = item.find('=');
    if (eq == std::string::npos) {
      throw std::invalid_argument(fmt::format("--{} wants FILE=VALUE, got \"{}\"", key, item));
    }
    const std::string name = item.substr(0, eq);
    if (names.count(name) == 0) {
      throw std::invalid_argument(fmt::format("--{}: {} is not one of the files", key, name));
    }
    values[name] = item.substr(eq + 1);
  }
  return values;
}

// Writes the bytes through a temporary file and a rename, so a reader never sees half a list.
void write_list(const std::string& path, const uint8_t* data, size_t size) {
  const std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) {
    throw std::runtime_error(fmt::format("Failed to open {}: {}", tmp, std::strerror(errno)));
  }
  const bool written = std::fwrite(data, 1, size, f) == size;
  if (std::fclose(f) != 0 || !written) {
    fs::remove(tmp);
    throw std::runtime_error(fmt::format("Failed to write {}", tmp));
  }
  fs::rename(tmp, path);
}

}  // namespace

int main(int argc, char** argv) {
  cxxopts::Options options("make_oda_list",
                           "Writes an archive file list for GUPPI raw recordings on disk");
  // clang-format off
  options.add_options()
    ("h,help", "Print help")
    ("o,output", "The list file to write", cxxopts::value<std::string>())
    ("base-url", "Links are this URL plus the file name (default: file:// links to the files)",
     cxxopts::value<std::string>())
    ("object", "FILE=NAME: list FILE under another object name (repeatable)",
     cxxopts::value<std::vector<std::string>>())
    ("md5", "FILE=TEXT: list FILE with this MD5 text, e.g. a wrong one (repeatable)",
     cxxopts::value<std::vector<std::string>>())
    ("size", "FILE=BYTES: list FILE with this size (repeatable)",
     cxxopts::value<std::vector<std::string>>())
    ("tbin", "FILE=SECONDS: list FILE with this sample time (repeatable)",
     cxxopts::value<std::vector<std::string>>())
    ("files", "GUPPI raw files, in list order", cxxopts::value<std::vector<std::string>>());
  // clang-format on
  options.parse_positional({"files"});
  options.positional_help("FILE...");
  try {
    const auto r = options.parse(argc, argv);
    if (r.count("help") > 0 || r.count("output") == 0 || r.count("files") == 0) {
      std::cout << options.help() << std::endl;
      return r.count("help") > 0 ? 0 : 2;
    }
    const auto paths = r["files"].as<std::vector<std::string>>();
    std::set<std::string> names;
    for (const auto& p : paths) names.insert(fs::path(p).filename().string());
    const auto objects = per_file(r, "object", names);
    const auto md5s = per_file(r, "md5", names);
    const auto sizes = per_file(r, "size", names);
    const auto tbins = per_file(r, "tbin", names);

    std::vector<tolvane::OpenDataArchiveFile> records;
    for (const auto& path : paths) {
      const std::string name = fs::path(path).filename().string();
      const std::string link = r.count("base-url") > 0
                                   ? tolvane::join_link(r["base-url"].as<std::string>(), name)
                                   : tolvane::local_file_link(path);
      auto record = tolvane::oda_record_from_guppi(path, link);
      if (auto it = objects.find(name); it != objects.end()) record.object = it->second;
      if (auto it = md5s.find(name); it != md5s.end()) record.md5_sum = it->second;
      if (auto it = sizes.find(name); it != sizes.end())
        record.size_bytes = std::stoull(it->second);
      if (auto it = tbins.find(name); it != tbins.end()) record.tbin = std::stod(it->second);
      records.push_back(std::move(record));
    }
    auto fbb = tolvane::build_oda_file_list(records);
    const std::string output = r["output"].as<std::string>();
    write_list(output, fbb.GetBufferPointer(), fbb.GetSize());
    std::cout << fmt::format("{}: {} entries\n", output, records.size());
  } catch (const std::exception& e) {
    std::cerr << "make_oda_list: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

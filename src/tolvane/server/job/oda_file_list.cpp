/*
 * Reads the archive list from a file or buffer into shared records, writes records back into a
 * list buffer, and builds the record for a local GUPPI recording. load_oda_file_list checks the
 * file's size, reads the whole file and hands the bytes to read_oda_file_list. That function runs
 * verify_oda_file_list first and only then converts each entry with OpenDataArchiveFile::from_fbs,
 * dropping entries that refused_entry_reason rejects. oda_record_from_guppi combines a digest pass
 * over the file with a pass over its block headers.
 */
#include "tolvane/server/job/oda_file_list.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "schemas/oda_list_generated.h"
#include "tolvane/common/formatting.hpp"
#include "tolvane/server/level_0/guppi_reader.hpp"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// Below 12 bytes no root offset and table fit; from 2^31 - 1 bytes on flatbuffers cannot address
// the buffer (its verifier asserts instead of failing).
constexpr size_t kMinListBytes = 12;
// 2^31 - 1 is 2147483647 bytes; both verify_oda_file_list and load_oda_file_list refuse sizes from
// here up.
constexpr size_t kMaxListBytes = (size_t{1} << 31) - 1;

// Days from the Modified Julian Date epoch to 1970-01-01.
constexpr double kMjdOfUnixEpoch = 40587.0;

}  // namespace

// --- Reading ---

bool verify_oda_file_list(const uint8_t* data, size_t size) {
  // Null and out-of-range sizes are refused here, before the verifier sees the buffer.
  if (data == nullptr || size < kMinListBytes || size >= kMaxListBytes) return false;
  flatbuffers::Verifier verifier(data, size);
  return fb::VerifyODAFileListBuffer(verifier);
}

std::string refused_entry_reason(const OpenDataArchiveFile& r) {
  // Fields are checked in this order and the first bad one is reported, for example "its object is
  // not valid UTF-8".
  const std::pair<const char*, const std::string*> texts[] = {{"download_link", &r.download_link},
                                                              {"file_type", &r.file_type},
                                                              {"md5_sum", &r.md5_sum},
                                                              {"object", &r.object},
                                                              {"observer", &r.observer},
                                                              {"telescope", &r.telescope},
                                                              {"utc_time", &r.utc_time},
                                                              {"header_errs", &r.header_errs}};
  for (const auto& [field, text] : texts) {
    if (!is_valid_utf8(*text)) return fmt::format("its {} is not valid UTF-8", field);
  }
  // The length test runs after the UTF-8 tests, so a link that is both invalid and too long is
  // reported as invalid UTF-8.
  if (r.download_link.size() > kMaxLinkBytes) {
    return fmt::format("its download_link holds {} bytes, more than {}", r.download_link.size(),
                       kMaxLinkBytes);
  }
  return {};
}

std::optional<ODAFileRecords> read_oda_file_list(const uint8_t* data, size_t size,
                                                 const std::shared_ptr<spdlog::logger>& logger) {
  if (!verify_oda_file_list(data, size)) return std::nullopt;
  ODAFileRecords records;
  const auto* files = fb::GetODAFileList(data)->files();
  // A root with no files vector yields an empty list, not nothing, so callers can tell an empty
  // list from a refused one.
  if (files == nullptr) return records;
  records.reserve(files->size());
  for (flatbuffers::uoffset_t i = 0; i < files->size(); ++i) {
    auto record =
        std::make_shared<OpenDataArchiveFile>(OpenDataArchiveFile::from_fbs(*files->Get(i)));
    // index is the entry's position in the list, counting skipped entries. If entry 1 is refused,
    // the kept records have indexes 0 and 2.
    record->index = i;
    // Its texts reach file names, requests and records, none of which can take them.
    if (const std::string why = refused_entry_reason(*record); !why.empty()) {
      // A null logger falls back to spdlog's default logger, so a skipped entry is never silent.
      const auto& log = logger ? logger : spdlog::default_logger();
      log->warn("Skipping entry {} of the archive list: {}", i, why);
      continue;
    }
    records.push_back(std::move(record));
  }
  return records;
}

StoreResult<ODAFileRecords> load_oda_file_list(const std::string& path,
                                               const std::shared_ptr<spdlog::logger>& logger) {
  std::error_code ec;
  // When exists itself fails, ec is set and this is not taken; file_size below then reports the
  // path as UNREADABLE.
  if (!fs::exists(path, ec) && !ec) {
    return StoreError(StoreErrorKind::ABSENT, fmt::format("{} does not exist", path));
  }
  const auto unreadable = [&path] {
    return StoreError(StoreErrorKind::UNREADABLE, fmt::format("Failed to read {}", path));
  };
  // The file system's size: a directory opens as a stream with an absurd end position.
  const auto file_size = fs::file_size(path, ec);
  if (ec) return unreadable();
  // Checked before the buffer is allocated, so an oversized file is never read. It gives the same
  // INVALID message as a failed verification.
  if (file_size >= kMaxListBytes) {
    return StoreError(StoreErrorKind::INVALID, fmt::format("Could not verify {}", path));
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(file_size));
  std::ifstream in(path, std::ios::binary);
  // read fails if the stream ends before the stated size, for example when the file shrank after
  // its size was taken.
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
    return unreadable();
  }
  auto records = read_oda_file_list(bytes.data(), bytes.size(), logger);
  if (!records)
    return StoreError(StoreErrorKind::INVALID, fmt::format("Could not verify {}", path));
  return std::move(*records);
}

// --- Writing ---

flatbuffers::FlatBufferBuilder build_oda_file_list(
    const std::vector<OpenDataArchiveFile>& records) {
  // 1024 is only the builder's starting capacity; it grows as entries are added.
  flatbuffers::FlatBufferBuilder fbb(1024);
  std::vector<flatbuffers::Offset<fb::ODAFileEntry>> entries;
  entries.reserve(records.size());
  for (const auto& r : records) {
    // Strings are passed as C strings, so each is copied only up to its first NUL byte.
    entries.push_back(fb::CreateODAFileEntryDirect(
        fbb, 0, r.azimuth, r.center_frequency, r.declination, r.download_link.c_str(),
        r.file_type.c_str(), r.md5_sum.c_str(), r.mjd_time, r.object.c_str(), r.observer.c_str(), 0,
        0, r.right_ascension, r.scan, r.scan_remaining, r.scan_length, r.size_bytes,
        r.telescope.c_str(), r.utc_time.c_str(), r.zenith_angle, r.duration, r.start_utc,
        r.bandwidth, r.tbin, r.header_errs.c_str()));
  }
  // The list becomes the buffer's root; the builder is returned finished and ready for its data to
  // be read.
  fbb.Finish(fb::CreateODAFileList(fbb, fbb.CreateVector(entries)));
  return fbb;
}

// --- Records of local recordings ---

std::string local_file_link(const std::string& path) {
  return "file://" + fs::absolute(path).lexically_normal().string();
}

std::string join_link(const std::string& base_url, const std::string& name) {
  if (!base_url.empty() && base_url.back() == '/') return base_url + name;
  return base_url + "/" + name;
}

OpenDataArchiveFile oda_record_from_guppi(const std::string& path, const std::string& link,
                                          RawFileIdentity* checked) {
  OpenDataArchiveFile r;
  r.download_link = link;
  // The digest pass runs first and also supplies the size, so size_bytes and md5_sum describe the
  // same reading of the file.
  RawFileMd5 md5 = raw_file_md5(path);
  r.size_bytes = static_cast<uint64_t>(md5.identity.size);
  r.md5_sum = std::move(md5.md5);
  if (checked) *checked = md5.identity;

  GuppiReader reader(path, false, false);
  // The block pointer is taken once and read through after every advance_block, so its header is
  // always that of the block just read.
  const auto block = reader.get_block_ptr();
  if (!reader.advance_block(false, 0, 0, nullptr)) {
    throw std::runtime_error(fmt::format("No GUPPI block in {}", path));
  }
  const GuppiHeader& h = block->header;
  // The absolute value is used because CHAN_BW may be negative. With OBSNCHAN 64 and CHAN_BW
  // -3.125, bandwidth is 200 MHz and tbin is 1 / 3.125e6 = 3.2e-7 s.
  const double channel_bw_mhz = std::abs(h.CHAN_BW);
  r.center_frequency = h.OBSFREQ;
  r.bandwidth = static_cast<double>(h.OBSNCHAN) * channel_bw_mhz;
  r.tbin = 1.0 / (channel_bw_mhz * 1e6);
  r.object = h.SRC_NAME;
  r.observer = h.OBSERVER;
  r.telescope = h.TELESCOP;
  r.file_type = "GUPPI RAW";
  r.azimuth = h.AZ;
  r.zenith_angle = h.ZA;
  r.right_ascension = h.RA;
  r.declination = h.DEC;
  // A negative SCAN is clamped to 0 before the unsigned cast, so it cannot wrap to a huge scan
  // number.
  r.scan = static_cast<uint64_t>(std::max<int64_t>(0, h.SCAN));
  r.scan_length = static_cast<double>(h.SCANLEN);
  r.scan_remaining = static_cast<double>(h.SCANREM);
  const double start = h.start_time.to_double();
  // Seconds since 1970 become days plus the MJD of 1970-01-01: a start of 0 gives 40587 and 86400
  // gives 40588.
  r.mjd_time = start / 86400.0 + kMjdOfUnixEpoch;
  double end = start;
  // A do-while so the block already read counts too. end becomes the latest block end seen, so an
  // out-of-order block cannot shorten the duration.
  do {
    end = std::max(end, block->header.sample_time(block->header.samples_per_block).to_double());
  } while (reader.advance_block(false, 0, 0, nullptr));
  r.start_utc = start;
  r.duration = end - start;
  r.utc_time = format_utc_datetime(start);
  // The corners depend on start_utc, duration, center_frequency and bandwidth, so this must run
  // after all four are set.
  r.update_bounds();
  return r;
}

}  // namespace tolvane

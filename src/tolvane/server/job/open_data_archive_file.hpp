#pragma once
// One raw recording of the open data archive's catalogue (OpenDataArchiveFile), one observed
// target with its recordings (ODAObject), and the one order of every set of recordings
// (ODAFileCompare). Records are made once (from the archive list or from a GUPPI file) and then
// shared read-only by pointer between the catalogue, the next collection and a job's file set;
// only the catalogue's four flags change later, on the catalogue's own thread.
#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace tolvane {

namespace fb {
struct ODAFileEntry;
}

struct OpenDataArchiveFile {
  uint64_t index = 0;  // position in the list it was read from, from 0; the last sort key
  double azimuth = 0.0;
  double center_frequency = 0.0;  // MHz
  double declination = 0.0;
  std::string download_link;  // its last path component is the recording's file name
  std::string file_type;
  std::string md5_sum;  // lower-case hex
  double mjd_time = 0.0;
  std::string object;  // the observed target
  std::string observer;
  uint64_t packet_index = 0;  // not in the list: stays 0
  uint64_t packet_size = 0;   // not in the list: stays 0
  double right_ascension = 0.0;
  uint64_t scan = 0;
  double scan_remaining = 0.0;
  double scan_length = 0.0;
  uint64_t size_bytes = 0;
  std::string telescope;
  std::string utc_time;  // start, as display text
  double zenith_angle = 0.0;
  double duration = 0.0;   // s
  double start_utc = 0.0;  // s since 1970 UTC
  double bandwidth = 0.0;  // MHz
  double tbin = 0.0;       // s per sample of one channel
  std::string header_errs;
  // The recording's frequency x time box as a closed outline, pairwise (freq[k], time[k]):
  // (low, start), (low, end), (high, end), (high, start), (low, start). See update_bounds.
  std::array<double, 5> time_corners{};
  std::array<double, 5> freq_corners{};
  // Catalogue state (the catalogue's thread only).
  bool in_next_collection = false;
  bool is_neighbor = false;
  bool in_previous_job = false;
  bool downloaded = false;

  // The entry's fields (absent scalars 0, absent strings empty), then update_bounds. `index`,
  // `packet_index`, `packet_size` and the flags keep their defaults: the caller sets `index`.
  static OpenDataArchiveFile from_fbs(const fb::ODAFileEntry& entry);

  // time_corners = {s, e, e, s, s} with e = s + duration; freq_corners = {lo, lo, hi, hi, lo}
  // with lo, hi = center_frequency -/+ bandwidth / 2.
  void update_bounds();

  // The first of the five corners (for the file plot, which takes raw arrays).
  const double* get_time_corners() const { return time_corners.data(); }
  const double* get_freq_corners() const { return freq_corners.data(); }
};

// Less-than of two records: by `object` (byte-wise), then `center_frequency`, then `start_utc`,
// then `index`. Two records are equivalent only with equal indexes, so a set keeps every record
// of one read.
struct ODAFileCompare {
  bool operator()(std::shared_ptr<OpenDataArchiveFile> a,
                  std::shared_ptr<OpenDataArchiveFile> b) const;
};

// A set of recordings in the one order: query results, an object's files, the next collection
// and a job's files.
using ODAFileSet = std::set<std::shared_ptr<OpenDataArchiveFile>, ODAFileCompare>;

// One observed target of the catalogue and its recordings.
struct ODAObject {
  std::string name;  // the records' `object`
  uint64_t num_files = 0;
  uint64_t total_bytes = 0;  // sum of the records' size_bytes
  std::string description;
  std::shared_ptr<ODAFileSet> files;
  double time_min = 0.0;  // earliest start_utc
  double time_max = 0.0;  // latest start_utc + duration
  double freq_min = 0.0;  // lowest center_frequency - bandwidth / 2 (MHz)
  double freq_max = 0.0;  // highest center_frequency + bandwidth / 2 (MHz)
};

}  // namespace tolvane

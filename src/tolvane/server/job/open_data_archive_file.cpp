#include "tolvane/server/job/open_data_archive_file.hpp"

#include <cmath>

#include "schemas/oda_list_generated.h"

namespace tolvane {

namespace {

std::string text_of(const flatbuffers::String* s) {
  return s != nullptr ? s->str() : std::string();
}

// -1, 0 or 1 as for numbers, with every NaN equal to every other and after all numbers: a list
// may carry NaN, and a plain `<` would make such a record equivalent to records it differs from,
// so a set would drop records and lose its order.
int compare_values(double a, double b) {
  const bool a_nan = std::isnan(a);
  const bool b_nan = std::isnan(b);
  if (a_nan || b_nan) return static_cast<int>(a_nan) - static_cast<int>(b_nan);
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

OpenDataArchiveFile OpenDataArchiveFile::from_fbs(const fb::ODAFileEntry& e) {
  OpenDataArchiveFile r;
  r.azimuth = e.azimuth();
  r.center_frequency = e.center_frequency();
  r.declination = e.declination();
  r.download_link = text_of(e.download_link());
  r.file_type = text_of(e.file_type());
  r.md5_sum = text_of(e.md5_sum());
  r.mjd_time = e.mjd_time();
  r.object = text_of(e.object());
  r.observer = text_of(e.observer());
  r.right_ascension = e.right_ascension();
  r.scan = e.scan();
  r.scan_remaining = e.scan_remaining();
  r.scan_length = e.scan_length();
  r.size_bytes = e.size_bytes();
  r.telescope = text_of(e.telescope());
  r.utc_time = text_of(e.utc_time());
  r.zenith_angle = e.zenith_angle();
  r.duration = e.duration();
  r.start_utc = e.start_utc();
  r.bandwidth = e.bandwidth();
  r.tbin = e.tbin();
  r.header_errs = text_of(e.header_errs());
  r.update_bounds();
  return r;
}

void OpenDataArchiveFile::update_bounds() {
  const double s = start_utc;
  const double e = start_utc + duration;
  const double lo = center_frequency - bandwidth * 0.5;
  const double hi = center_frequency + bandwidth * 0.5;
  time_corners = {s, e, e, s, s};
  freq_corners = {lo, lo, hi, hi, lo};
}

bool ODAFileCompare::operator()(std::shared_ptr<OpenDataArchiveFile> a,
                                std::shared_ptr<OpenDataArchiveFile> b) const {
  if (a->object != b->object) return a->object < b->object;
  if (const int c = compare_values(a->center_frequency, b->center_frequency); c != 0) return c < 0;
  if (const int c = compare_values(a->start_utc, b->start_utc); c != 0) return c < 0;
  return a->index < b->index;
}

}  // namespace tolvane

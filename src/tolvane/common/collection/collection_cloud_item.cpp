// Published collections as the cloud collection list stores them: TDCMetadata::from_dynamodb_item,
// TolCollection::from_dynamodb_item, and TolCollection::describe, the line the list logs.
#include <cmath>
#include <ctime>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "tolvane/common/collection/tdc_metadata.hpp"
#include "tolvane/common/collection/tol_collection.hpp"
#include "tolvane/common/formatting.hpp"
#include "tolvane/common/random_id.hpp"

namespace tolvane {

namespace {

using cloud::AttributeList;
using cloud::AttributeMap;
using cloud::AttributeValue;
using Type = AttributeValue::Type;

// The text std::map::at throws on the platform the item layout was first read on; the backends'
// "not loaded" errors use it too, so logs read the same everywhere.
constexpr const char* kAbsent = "invalid map<K, T> key";

// Gives the tag that `at` puts in its mismatch message; "?" covers a value outside the listed
// enumerators, since the switch has no default.
const char* type_name(Type type) {
  switch (type) {
    case Type::S:
      return "S";
    case Type::N:
      return "N";
    case Type::B:
      return "B";
    case Type::BOOL:
      return "BOOL";
    case Type::M:
      return "M";
    case Type::L:
      return "L";
    case Type::NUL:
      return "NULL";
  }
  return "?";
}

// Every typed getter below goes through here, so a parse stops at the first bad field. A missing
// name throws out_of_range with kAbsent; a present name of another type throws invalid_argument
// naming both tags, e.g. "attribute gridSec is S, not N".
const AttributeValue& at(const AttributeMap& map, const char* name, Type type) {
  const auto it = map.find(name);
  if (it == map.end()) throw std::out_of_range(kAbsent);
  if (it->second.type() != type) {
    throw std::invalid_argument(fmt::format("attribute {} is {}, not {}", name,
                                            type_name(it->second.type()), type_name(type)));
  }
  return it->second;
}

// The typed accessors return references into `map`, so their results live only as long as the item
// does.
const std::string& text(const AttributeMap& map, const char* name) {
  return at(map, name, Type::S).text();
}
bool boolean(const AttributeMap& map, const char* name) {
  return at(map, name, Type::BOOL).boolean();
}
const AttributeMap& map_of(const AttributeMap& map, const char* name) {
  return at(map, name, Type::M).map();
}
const AttributeList& list_of(const AttributeMap& map, const char* name) {
  return at(map, name, Type::L).list();
}

// The standard conversions, with the texts of their failures named after the conversion (the
// standard library here says only "stod"; the messages keep the form the item's readers log).
template <class Convert>
auto convert(const std::string& digits, const char* conversion, Convert f) {
  // Only the two standard exception types are rethrown with new texts; any other exception passes
  // through unchanged. For example, "abc" through stoll becomes "invalid stoll argument".
  try {
    return f(digits);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument(fmt::format("invalid {} argument", conversion));
  } catch (const std::out_of_range&) {
    throw std::out_of_range(fmt::format("{} argument out of range", conversion));
  }
}

// An N attribute carries its number as text, so each reader parses it here. std::stod skips
// leading whitespace and stops at the first character it cannot use, so "12.5x" reads as 12.5.
double n_double(const AttributeMap& map, const char* name) {
  return convert(at(map, name, Type::N).text(), "stod",
                 [](const std::string& s) { return std::stod(s); });
}
int64_t n_int64(const AttributeMap& map, const char* name) {
  return convert(at(map, name, Type::N).text(), "stoll",
                 [](const std::string& s) { return static_cast<int64_t>(std::stoll(s)); });
}
uint64_t n_uint64(const AttributeMap& map, const char* name) {
  return convert(at(map, name, Type::N).text(), "stoull",
                 [](const std::string& s) { return static_cast<uint64_t>(std::stoull(s)); });
}
// A value beyond int's range makes stoi throw, which is reported as "stoi argument out of range".
int32_t n_int32(const AttributeMap& map, const char* name) {
  return convert(at(map, name, Type::N).text(), "stoi",
                 [](const std::string& s) { return static_cast<int32_t>(std::stoi(s)); });
}

// Both "min" and "max" must be present N attributes; either one missing throws through `at`.
ValueRange range_of(const AttributeMap& map) {
  ValueRange r;
  r.min = n_double(map, "min");
  r.max = n_double(map, "max");
  return r;
}

}  // namespace

// The constructor's arguments are gathered first, then the fields it does not take are set on the
// new object. Any missing or mistyped required attribute throws, and the half-built object is
// dropped with the exception.
std::shared_ptr<TDCMetadata> TDCMetadata::from_dynamodb_item(const AttributeMap& item) {
  // 1. What the constructor takes (it computes a basename, replaced below).
  std::vector<IQFileEntry> files;
  for (const auto& f : list_of(item, "iqFiles")) {
    if (f.type() != Type::M) throw std::invalid_argument("iqFiles entry is not a map");
    files.push_back({text(f.map(), "filename"), text(f.map(), "md5Sum")});
  }
  // This is the only constructor input that may be absent; when it is, it reads as 0.
  const uint64_t limit_num_ffts =
      item.count("limitNumFFTs") != 0 ? n_uint64(item, "limitNumFFTs") : 0;
  const double grid_sec = n_double(item, "gridSec");
  const double grid_hz = n_double(item, "gridHz");
  TileSize tile;
  tile.height = n_int32(item, "tileHeight");
  tile.width = n_int32(item, "tileWidth");
  const uint64_t overlap = n_uint64(item, "overlap");
  const uint64_t nfft = n_uint64(item, "nfft");
  const bool inv_chan_order = boolean(item, "invChanOrder");
  const bool swap_iq = boolean(item, "swapIQ");
  const bool enable_iq = boolean(item, "enableIQ");
  auto m = std::make_shared<TDCMetadata>(std::move(files), enable_iq, swap_iq, inv_chan_order,
                                         limit_num_ffts, nfft, overlap, tile, grid_hz, grid_sec);

  // 2. Identity and description.
  m->provider = provider_from_string(text(item, "provider"));
  // Overwrites the basename the constructor derived, so the stored name wins.
  m->basename = text(item, "basename");
  m->description = text(item, "description");
  const AttributeMap& image = map_of(item, "descriptionImage");
  m->descriptionImage.provider = provider_from_string(text(image, "provider"));
  m->descriptionImage.bucket = text(image, "bucket");
  m->descriptionImage.key = text(image, "key");
  m->timestamp = n_int64(item, "timestamp");

  // 3. Bounds; the texts follow the start of the data (time min), not "timestamp".
  const AttributeMap& bounds = map_of(item, "bounds");
  const AttributeMap& time = map_of(bounds, "time");
  m->bounds.time_min = n_double(time, "min");
  m->dateText = format_date(m->bounds.time_min);
  m->timeText = format_time(m->bounds.time_min);
  m->utcText = format_utc_datetime(m->bounds.time_min);
  m->bounds.time_max = n_double(time, "max");
  const AttributeMap& freq = map_of(bounds, "freq");
  m->bounds.freq_min = n_double(freq, "min");
  m->bounds.freq_max = n_double(freq, "max");
  // The span text is the width of the band: for example, min 100e6 and max 102.5e6 give
  // format_frequency(2.5e6).
  m->freqSpanText = format_frequency(m->bounds.freq_max - m->bounds.freq_min);
  const AttributeMap& power = map_of(bounds, "power");
  m->bounds.power_min = n_double(power, "min");
  m->bounds.power_max = n_double(power, "max");

  // 4. Zoom levels, interface spans, status.
  m->maxTimeZoom = n_int64(item, "maxTimeZoom");
  m->maxFreqZoom = n_int64(item, "maxFreqZoom");
  m->uiFreqSpanHz = range_of(map_of(item, "uiFreqSpanHz"));
  m->uiTimeSpanSec = range_of(map_of(item, "uiTimeSpanSec"));
  m->status = text(item, "status");

  // 5. One entry per recording, channels in list order.
  for (const auto& g : list_of(item, "frontEndSettings")) {
    // Each list entry must itself be a map; a non-map throws, just as a missing field would.
    if (g.type() != Type::M) throw std::invalid_argument("frontEndSettings entry is not a map");
    const ValueRange time_sec = range_of(map_of(g.map(), "timeSec"));
    const ValueRange freq_hz = range_of(map_of(g.map(), "freqHz"));
    std::vector<ValueRange> channels;
    for (const auto& c : list_of(g.map(), "channelsHz")) {
      if (c.type() != Type::M) throw std::invalid_argument("channelsHz entry is not a map");
      channels.push_back(range_of(c.map()));
    }
    m->frontEndSettings.emplace_back(time_sec, freq_hz, std::move(channels));
  }

  // 6, 7. Version, then the identity that only versioned records carry.
  m->version = item.count("version") != 0 ? text(item, "version") : std::string("undefined");
  m->encryption_key.fill(0);
  m->encryption_iv.fill(0);
  // A versioned record must carry uuid, tdmHash and iqmHash, or `at` throws. An unversioned one
  // gets a freshly generated uuid on every read and empty hashes.
  if (m->version != "undefined") {
    m->uuid = text(item, "uuid");
    m->tdmHash = text(item, "tdmHash");
    m->iqmHash = text(item, "iqmHash");
  } else {
    m->uuid = generate_uuid();
    m->tdmHash.clear();
    m->iqmHash.clear();
  }
  return m;
}

// The outer item holds uuid and version at top level, and the metadata nested under "metadata".
// The metadata is parsed fully before the outer uuid and version are stored on the collection.
TolCollection TolCollection::from_dynamodb_item(const AttributeMap& item) {
  std::string uuid = text(item, "uuid");
  const int32_t version = n_int32(item, "version");
  TolCollection collection(TDCMetadata::from_dynamodb_item(map_of(item, "metadata")));
  collection.uuid = std::move(uuid);
  collection.version = version;
  return collection;
}

// Without metadata the line is "uuid(version) - (no metadata)".
std::string TolCollection::describe() const {
  if (!metadata) return fmt::format("{}({}) - (no metadata)", uuid, version);
  const TDCMetadata& m = *metadata;
  // ctime's form ("Wed Jun 30 21:49:08 1993\n") without ctime's shared buffer.
  std::string start = "?";
  // The timestamp is taken as seconds since the epoch and shown in local time. The "\n" ends up
  // inside the line, just before " for ". If conversion or formatting fails, the start text stays
  // "?".
  const std::time_t t = static_cast<std::time_t>(m.timestamp);
  std::tm local{};
  char buf[64];
  if (localtime_r(&t, &local) != nullptr &&
      std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y\n", &local) > 0) {
    start = buf;
  }
  const double d = m.bounds.time_max - m.bounds.time_min;
  // Worked example: d = 3725.5 gives hours 1, rest 125.5 and minutes 2, which prints
  // "01:02:5.500".
  const double hours = std::trunc(d / 3600.0);
  const double rest = d - 3600.0 * hours;
  const double minutes = std::trunc(rest / 60.0);
  // A NaN or infinite span prints "?" rather than casting a non-finite value.
  const std::string duration =
      std::isfinite(d) ? fmt::format("{:02d}:{:02d}:{:0.3f}", static_cast<int64_t>(hours),
                                     static_cast<int64_t>(minutes), rest - 60.0 * minutes)
                       : std::string("?");
  // Frequencies are printed in MHz, so freq_min 100e6 shows as 100.
  return fmt::format("{}({}) - {}: {}-{} MHz @ {} for {}", uuid, version, m.basename,
                     m.bounds.freq_min / 1e6, m.bounds.freq_max / 1e6, start, duration);
}

}  // namespace tolvane

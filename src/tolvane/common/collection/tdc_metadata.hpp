#pragma once
// The metadata record of one collection: its raw recordings, processing parameters, covered
// time/frequency/power range, tile layout, index digests, identifiers and encryption key. Stored
// as the collection file (.tdc, a flatbuffer) and as a map attribute of the cloud collection
// table. Held by shared pointer; no lock of its own: the job thread owns it while a job runs,
// readers get their own copy from a file or cloud item.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "tolvane/common/collection/attribute_value.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/store_result.hpp"
#include "tolvane/common/portal_bounds.hpp"

namespace tolvane {

// Where a collection's data are stored. A collection file stores only MOCK, LOCAL and AWS.
enum class Provider : int32_t { UNKNOWN = -1, MOCK = 0, LOCAL = 1, AWS = 2, HTTP = 3 };

// "MOCK" 0, "LOCAL" 1, "AWS" 2, "HTTP" 3 (exact, case-sensitive); anything else UNKNOWN.
Provider provider_from_string(const std::string& text);
// "MOCK", "LOCAL", "AWS", "HTTP"; any other value "UNKNOWN".
std::string provider_to_string(Provider provider);

struct ValueRange {
  double min = 0.0;
  double max = 0.0;
  bool operator==(const ValueRange&) const = default;
};

// Pixels; width runs along frequency, height along time.
struct TileSize {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const TileSize&) const = default;
};

struct IQFileEntry {
  std::string filename;  // the raw recording's name without directory
  std::string md5Sum;    // its MD5 as hex text, exactly as the archive lists it
  bool operator==(const IQFileEntry&) const = default;
};

struct DescriptionImage {
  Provider provider = Provider::UNKNOWN;
  std::string bucket;
  std::string key;
  bool operator==(const DescriptionImage&) const = default;
};

// One input recording, in the order of iqFiles: an IQ chunk's `fes` is the position of the
// recording it came from, and the viewer looks its entry up by that position.
struct FrontEndSettings {
  ValueRange timeSec;                  // s since 1970 UTC
  ValueRange freqHz;                   // Hz
  std::vector<ValueRange> channelsHz;  // band of each channel, Hz
  FrontEndSettings() = default;
  FrontEndSettings(ValueRange time, ValueRange freq, std::vector<ValueRange> channels)
      : timeSec(time), freqHz(freq), channelsHz(std::move(channels)) {}
  bool operator==(const FrontEndSettings&) const = default;
};

// Format version written into every collection file.
inline constexpr const char* kCollectionFormatVersion = "2.2.0";

class TDCMetadata {
 public:
  // Sets `basename` to compute_collection_basename of the same arguments; generates no UUID and
  // sets no version.
  TDCMetadata(std::vector<IQFileEntry> iqFiles, bool enableIQ, bool swapIQ, bool invChanOrder,
              uint64_t limitNumFFTs, uint64_t nfft, uint64_t overlap, TileSize tileSize,
              double gridHz, double gridSec);

  Provider provider = Provider::UNKNOWN;
  std::string basename;
  std::string description;
  DescriptionImage descriptionImage;
  std::vector<IQFileEntry> iqFiles;
  bool enableIQ = false;
  bool swapIQ = false;
  bool invChanOrder = false;
  uint64_t limitNumFFTs = 0;
  uint64_t nfft = 0;
  uint64_t overlap = 0;
  int64_t timestamp = 0;  // start of the recording, whole seconds since 1970
  tolvane_plugins::PortalBounds bounds;
  std::string dateText, timeText, utcText, freqSpanText;  // filled by parse_tdc_metadata
  int64_t maxTimeZoom = 0;
  std::vector<FrontEndSettings> frontEndSettings;
  int64_t maxFreqZoom = 0;
  TileSize tileSize;
  double gridHz = 0.0;   // frequency span of one level-0 tile
  double gridSec = 0.0;  // time span of one level-0 tile
  ValueRange uiFreqSpanHz;
  ValueRange uiTimeSpanSec;
  std::string status;
  std::string tdmHash;  // BLAKE3 hex of the whole .tdm file
  std::string iqmHash;  // BLAKE3 hex of the whole .iqm file; empty without IQ data
  std::string version;
  std::string uuid;
  crypto::Key encryption_key{};  // never written into the collection file
  crypto::Iv encryption_iv{};

  // Frequency width of one level-0 pixel in Hz.
  double hz_per_pixel() const;

  // The collection file's content in clear: provider written as LOCAL and version as "2.2.0"
  // whatever the members hold; no description image; key and IV never.
  flatbuffers::FlatBufferBuilder to_flatbuffer() const;

  // The record as a cloud item attribute map, key and IV included as hex text. Real numbers are
  // printed "%f"-style, with more decimals where six would not give the value back. Power bounds
  // that hold nothing yet (min > max: still at their sentinels, no tile written) are written as
  // 0.000000 and 0.000000, and any non-finite value as 0.000000, so the item never carries
  // 309-digit or non-numeric texts.
  cloud::AttributeMap to_dynamodb_item() const;

  // A record from the metadata map of a published collection's cloud item (its "tileWidth" and
  // "tileHeight", not the nested "tileSize" that to_dynamodb_item writes; no key or IV, which
  // stay zero). "limitNumFFTs" and "version" are optional ("version" absent: "undefined", a new
  // uuid and no index digests). The date, time, UTC and frequency-span texts are filled as
  // parse_tdc_metadata fills them. No fallback: an absent attribute throws std::out_of_range
  // "invalid map<K, T> key", an attribute of another type std::invalid_argument, and a number
  // text std::invalid_argument "invalid stod argument" (stoll, stoull, stoi) or std::out_of_range
  // "stod argument out of range" as the conversion fails. Nothing here checks that the values
  // are usable: callers that list collections do (see the public cloud backend).
  static std::shared_ptr<TDCMetadata> from_dynamodb_item(const cloud::AttributeMap& metadata);
};

// The power range of a collection none of whose tiles is written yet: it holds its start values,
// the minimum at the largest double and the maximum at the lowest (DBL_MIN in older collections).
bool power_range_unset(double power_min, double power_max);

// Why a collection's bounds and display spans cannot be shown ("time bounds ... or frequency
// bounds ...", "power bounds ... dB", "display spans ..."), or the empty text: times and time
// spans within +-10^12 s, frequency ranges and spans within +-DBL_MAX / 2 (the portal's sliders
// take nothing beyond), ranges in order, the power range unset or within +-1000 dB. NaN fails.
std::string view_values_problem(const tolvane_plugins::PortalBounds& bounds,
                                const ValueRange& freq_span, const ValueRange& time_span);

// The power range (dB) a view shows of a collection whose power range is unset.
inline constexpr ValueRange kUnsetPowerViewDb{0.0, 10.0};

// `bounds` as a view shows them: the same, with an unset power range replaced by
// kUnsetPowerViewDb (its start values would make every power control and colour meaningless).
tolvane_plugins::PortalBounds viewable_bounds(const tolvane_plugins::PortalBounds& bounds);

// Verifies `data` as a collection file and unpacks it into a new record. Bytes that fail the
// flatbuffer checks are INVALID with the message "Could not verify TDCMetadata" (callers log it
// as a warning); so is a file that lacks a struct, table or the iqFiles vector that the writer
// always writes, or that holds values no collection can have ("Could not verify TDCMetadata:
// impossible ...": a tile size or grid that is not positive and finite, times or time spans beyond
// +-10^12 s, frequency ranges beyond +-DBL_MAX / 2, a power range that is neither unset nor
// within +-1000 dB, ...). Absent strings read as empty.
StoreResult<std::shared_ptr<TDCMetadata>> parse_tdc_metadata(const uint8_t* data, size_t size);
StoreResult<std::shared_ptr<TDCMetadata>> parse_tdc_metadata(const std::vector<uint8_t>& bytes);

}  // namespace tolvane

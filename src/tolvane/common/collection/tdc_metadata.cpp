#include "tolvane/common/collection/tdc_metadata.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "schemas/tdc_metadata_generated.h"
#include "tolvane/common/collection/collection_geometry.hpp"
#include "tolvane/common/collection/tol_collection.hpp"
#include "tolvane/common/formatting.hpp"
#include "tolvane/common/guppi_file_name.hpp"
#include "tolvane/common/random_id.hpp"

namespace tolvane {

namespace {

using cloud::AttributeList;
using cloud::AttributeMap;
using cloud::AttributeValue;

// Buffers of 2^31 - 1 bytes or more are beyond what flatbuffers addresses.
constexpr size_t kMaxFlatbufferBytes = (size_t{1} << 31) - 1;
// Root offset, vtable and table header: the smallest buffer that can hold a root table.
constexpr size_t kMinFlatbufferBytes = 12;

fb::ValueRange to_fb(const ValueRange& r) { return fb::ValueRange(r.min, r.max); }
ValueRange from_fb(const fb::ValueRange& r) { return ValueRange{r.min(), r.max()}; }

std::string str_or_empty(const flatbuffers::String* s) { return s ? s->str() : std::string(); }

// The schema name of a stored provider byte ("" when out of range), then its in-memory value.
Provider provider_from_stored(fb::Provider p) {
  const auto v = static_cast<uint8_t>(p);
  if (v > static_cast<uint8_t>(fb::Provider_MAX)) return provider_from_string("");
  return provider_from_string(fb::EnumNameProvider(p));
}

bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

// ---- Values a collection file can hold ----
//
// CBC has no integrity check: a flipped byte in an encrypted collection file garbles a whole
// 16-byte block of the plain text, and a file from a server may hold anything. What no collection
// can hold is refused here, so it never reaches a stage, a tile-sized image or a published file.

// Pixels of a tile side; the writers use 1024.
constexpr int32_t kMaxTilePixels = 4096;
// Power in dB of 32-bit float power: |10 log10 p| < 460 for every finite positive float.
constexpr double kMaxPowerDb = 1000.0;
// Zoom levels of 64-bit tile indices.
constexpr int64_t kMaxZoom = 62;
// Times and time spans in seconds: 10^12 s is 31,700 years, and it keeps a viewer's arithmetic on
// times (centres, spans, tile indices) far from overflow.
constexpr double kMaxSeconds = 1e12;
// Any other range: its width and centre stay finite (Dear ImGui's sliders assert beyond this).
constexpr double kMaxMagnitude = std::numeric_limits<double>::max() / 2;
// A cloud number's decimals: enough to give back any double from 1e-13 up, and within the 38
// significant digits a DynamoDB number holds.
constexpr int kMaxRealDecimals = 30;

bool finite_range(double min, double max) {
  return std::isfinite(min) && std::isfinite(max) && min <= max;
}

bool within_magnitude(double v, double limit) { return std::fabs(v) <= limit; }

// An ordered range whose ends lie within +-limit (so NaN is refused).
bool bounded_range(double min, double max, double limit) {
  return within_magnitude(min, limit) && within_magnitude(max, limit) && min <= max;
}

// [min, max] lies within [low, high], up to rounding of the values prep computes from the
// channels (1 Hz, and one part in 10^12 of the value).
bool within(const fb::ValueRange& r, double low, double high) {
  const auto slack = [](double v) { return 1.0 + std::fabs(v) * 1e-12; };
  return r.min() >= low - slack(low) && r.max() <= high + slack(high);
}

bool utf8_or_absent(const flatbuffers::String* s) {
  return s == nullptr || is_valid_utf8(std::string_view(s->c_str(), s->size()));
}

// Why the verified buffer cannot be a collection file, or nothing.
std::optional<std::string> impossible_values(const fb::TDCMetadata& root) {
  const auto* tile = root.tileSize();
  if (tile->width() <= 0 || tile->height() <= 0 || tile->width() > kMaxTilePixels ||
      tile->height() > kMaxTilePixels) {
    return fmt::format("tile size {} x {}", tile->width(), tile->height());
  }
  if (!positive_finite(root.gridHz()) || !positive_finite(root.gridSec())) {
    return fmt::format("grid {} Hz x {} s", root.gridHz(), root.gridSec());
  }
  const uint64_t nfft = root.nfft();
  if (nfft < 2 || nfft > kMaxNfft || (nfft & (nfft - 1)) != 0 || root.overlap() >= nfft) {
    return fmt::format("nfft {} with overlap {}", nfft, root.overlap());
  }
  const auto& b = *root.bounds();
  const std::string view = view_values_problem(
      tolvane_plugins::PortalBounds(b.time().min(), b.time().max(), b.freq().min(), b.freq().max(),
                                    b.power().min(), b.power().max()),
      from_fb(*root.uiFreqSpanHz()), from_fb(*root.uiTimeSpanSec()));
  if (!view.empty()) return view;
  if (root.maxTimeZoom() < 0 || root.maxTimeZoom() > kMaxZoom || root.maxFreqZoom() < 0 ||
      root.maxFreqZoom() > kMaxZoom) {
    return fmt::format("zoom levels {} and {}", root.maxTimeZoom(), root.maxFreqZoom());
  }
  if (const auto* groups = root.frontEndSettings()) {
    for (const auto* g : *groups) {
      if (!bounded_range(g->timeSec()->min(), g->timeSec()->max(), kMaxSeconds) ||
          !finite_range(g->freqHz()->min(), g->freqHz()->max()) ||
          !within(*g->freqHz(), b.freq().min(), b.freq().max())) {
        return fmt::format("front-end range {} to {} s, {} to {} Hz", g->timeSec()->min(),
                           g->timeSec()->max(), g->freqHz()->min(), g->freqHz()->max());
      }
      if (const auto* channels = g->channelsHz()) {
        for (const auto* c : *channels) {
          if (!finite_range(c->min(), c->max()) || !within(*c, b.freq().min(), b.freq().max())) {
            return fmt::format("channel range {} to {} Hz outside the bounds {} to {} Hz", c->min(),
                               c->max(), b.freq().min(), b.freq().max());
          }
        }
      }
    }
  }
  for (const auto* f : *root.iqFiles()) {
    const std::string name = str_or_empty(f->filename());
    if (!is_guppi_file_name(name)) {
      return fmt::format("raw file name \"{}\"", name);
    }
    if (!utf8_or_absent(f->md5Sum())) return std::string("MD5 text of a raw file");
  }
  for (const auto* text : {root.description(), root.status(), root.tdmHash(), root.iqmHash(),
                           root.version(), root.uuid()}) {
    if (!utf8_or_absent(text)) return std::string("text that is not UTF-8");
  }
  if (const auto* img = root.descriptionImage()) {
    if (!utf8_or_absent(img->bucket()) || !utf8_or_absent(img->key())) {
      return std::string("text that is not UTF-8");
    }
  }
  return std::nullopt;
}

// ---- Cloud item numbers ----

AttributeValue n_unsigned(uint64_t v) { return AttributeValue::N(fmt::format("{}", v)); }
AttributeValue n_signed(int64_t v) { return AttributeValue::N(fmt::format("{}", v)); }
// Fixed notation with six decimals, or with as many more as it takes to give the value back: a
// grid step of 0.0111848106... s cut to 0.011185 would put every tile of a collection millions of
// indices away from where the viewer looks for it.
AttributeValue n_real(double v) {
  if (!std::isfinite(v)) v = 0.0;
  const auto gives_back = [v](const std::string& text) {
    double back = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    return back == v;
  };
  std::string text = fmt::format("{:f}", v);
  for (int decimals = 7; decimals <= kMaxRealDecimals && !gives_back(text); ++decimals) {
    text = fmt::format("{:.{}f}", v, decimals);
  }
  return AttributeValue::N(text);
}
AttributeValue range_item(double min, double max) {
  return AttributeValue::M(AttributeMap{{"min", n_real(min)}, {"max", n_real(max)}});
}
AttributeValue range_item(const ValueRange& r) { return range_item(r.min, r.max); }
// The power bounds start as an empty range (largest double, lowest double) and are
// widened by every tile written; until then they carry no data and are written as 0..0.
AttributeValue power_range_item(double min, double max) {
  if (!(min <= max)) min = max = 0.0;
  return range_item(min, max);
}

}  // namespace

// ---- Provider ----

Provider provider_from_string(const std::string& text) {
  if (text == "MOCK") return Provider::MOCK;
  if (text == "LOCAL") return Provider::LOCAL;
  if (text == "AWS") return Provider::AWS;
  if (text == "HTTP") return Provider::HTTP;
  return Provider::UNKNOWN;
}

std::string provider_to_string(Provider provider) {
  switch (provider) {
    case Provider::MOCK:
      return "MOCK";
    case Provider::LOCAL:
      return "LOCAL";
    case Provider::AWS:
      return "AWS";
    case Provider::HTTP:
      return "HTTP";
    default:
      return "UNKNOWN";
  }
}

// ---- Record ----

TDCMetadata::TDCMetadata(std::vector<IQFileEntry> iqFiles_, bool enableIQ_, bool swapIQ_,
                         bool invChanOrder_, uint64_t limitNumFFTs_, uint64_t nfft_,
                         uint64_t overlap_, TileSize tileSize_, double gridHz_, double gridSec_)
    : iqFiles(std::move(iqFiles_)),
      enableIQ(enableIQ_),
      swapIQ(swapIQ_),
      invChanOrder(invChanOrder_),
      limitNumFFTs(limitNumFFTs_),
      nfft(nfft_),
      overlap(overlap_),
      tileSize(tileSize_),
      gridHz(gridHz_),
      gridSec(gridSec_) {
  basename = compute_collection_basename(iqFiles, enableIQ, swapIQ, invChanOrder, limitNumFFTs,
                                         nfft, overlap, tileSize);
}

double TDCMetadata::hz_per_pixel() const { return gridHz / static_cast<double>(tileSize.width); }

// ---- Collection file ----

flatbuffers::FlatBufferBuilder TDCMetadata::to_flatbuffer() const {
  flatbuffers::FlatBufferBuilder fbb(1024);

  std::vector<flatbuffers::Offset<fb::IQFileEntry>> files;
  files.reserve(iqFiles.size());
  for (const auto& f : iqFiles) {
    const auto name = fbb.CreateString(f.filename);
    const auto md5 = fbb.CreateString(f.md5Sum);
    files.push_back(fb::CreateIQFileEntry(fbb, name, md5));
  }
  const auto files_vec = fbb.CreateVector(files);

  std::vector<flatbuffers::Offset<fb::FrontEndSettings>> groups;
  groups.reserve(frontEndSettings.size());
  for (const auto& g : frontEndSettings) {
    std::vector<fb::ValueRange> channels;
    channels.reserve(g.channelsHz.size());
    for (const auto& c : g.channelsHz) channels.push_back(to_fb(c));
    const auto channels_vec = fbb.CreateVectorOfStructs(channels);
    const auto time = to_fb(g.timeSec);
    const auto freq = to_fb(g.freqHz);
    groups.push_back(fb::CreateFrontEndSettings(fbb, &time, &freq, channels_vec));
  }
  const auto groups_vec = fbb.CreateVector(groups);

  const auto basename_s = fbb.CreateString(basename);
  const auto description_s = fbb.CreateString(description);
  const auto status_s = fbb.CreateString(status);
  const auto tdm_s = fbb.CreateString(tdmHash);
  const auto iqm_s = fbb.CreateString(iqmHash);
  const auto version_s = fbb.CreateString(kCollectionFormatVersion);
  const auto uuid_s = fbb.CreateString(uuid);

  const fb::CollectionBounds b(fb::ValueRange(bounds.time_min, bounds.time_max),
                               fb::ValueRange(bounds.freq_min, bounds.freq_max),
                               fb::ValueRange(bounds.power_min, bounds.power_max));
  const fb::TileSize tile(tileSize.width, tileSize.height);
  const auto ui_freq = to_fb(uiFreqSpanHz);
  const auto ui_time = to_fb(uiTimeSpanSec);

  const auto root = fb::CreateTDCMetadata(
      fbb, fb::Provider_LOCAL, basename_s, description_s, /*descriptionImage=*/0, files_vec,
      enableIQ, swapIQ, invChanOrder, nfft, overlap, timestamp, &b, maxTimeZoom, maxFreqZoom,
      groups_vec, &tile, gridHz, gridSec, &ui_freq, &ui_time, status_s, tdm_s, iqm_s, version_s,
      uuid_s, limitNumFFTs);
  fbb.Finish(root);
  return fbb;
}

std::string view_values_problem(const tolvane_plugins::PortalBounds& b, const ValueRange& freq_span,
                                const ValueRange& time_span) {
  if (!bounded_range(b.time_min, b.time_max, kMaxSeconds) ||
      !bounded_range(b.freq_min, b.freq_max, kMaxMagnitude)) {
    return fmt::format("time bounds {} to {} or frequency bounds {} to {}", b.time_min, b.time_max,
                       b.freq_min, b.freq_max);
  }
  // The power range is either still unset, as it starts, or a range of decibels.
  if (!power_range_unset(b.power_min, b.power_max) &&
      !bounded_range(b.power_min, b.power_max, kMaxPowerDb)) {
    return fmt::format("power bounds {} to {} dB", b.power_min, b.power_max);
  }
  if (!within_magnitude(freq_span.min, kMaxMagnitude) ||
      !within_magnitude(freq_span.max, kMaxMagnitude) ||
      !within_magnitude(time_span.min, kMaxSeconds) ||
      !within_magnitude(time_span.max, kMaxSeconds)) {
    return fmt::format("display spans {} to {} Hz or {} to {} s", freq_span.min, freq_span.max,
                       time_span.min, time_span.max);
  }
  return {};
}

bool power_range_unset(double power_min, double power_max) {
  return power_min == std::numeric_limits<double>::max() &&
         (power_max == std::numeric_limits<double>::lowest() ||
          power_max == std::numeric_limits<double>::min());
}

tolvane_plugins::PortalBounds viewable_bounds(const tolvane_plugins::PortalBounds& bounds) {
  tolvane_plugins::PortalBounds out = bounds;
  if (power_range_unset(bounds.power_min, bounds.power_max)) {
    out.power_min = kUnsetPowerViewDb.min;
    out.power_max = kUnsetPowerViewDb.max;
  }
  return out;
}

StoreResult<std::shared_ptr<TDCMetadata>> parse_tdc_metadata(const std::vector<uint8_t>& bytes) {
  return parse_tdc_metadata(bytes.data(), bytes.size());
}

StoreResult<std::shared_ptr<TDCMetadata>> parse_tdc_metadata(const uint8_t* data, size_t size) {
  auto refuse = []() -> StoreError {
    return StoreError(StoreErrorKind::INVALID, "Could not verify TDCMetadata");
  };
  if (data == nullptr || size < kMinFlatbufferBytes || size >= kMaxFlatbufferBytes) {
    return refuse();
  }
  flatbuffers::Verifier verifier(data, size);  // depth 64, 1,000,000 tables, alignment checked
  if (!fb::VerifyTDCMetadataBuffer(verifier)) return refuse();
  const auto* root = fb::GetTDCMetadata(data);

  // Fields the writer always writes; the record cannot be built without them.
  const auto* files = root->iqFiles();
  if (!files || !root->bounds() || !root->tileSize() || !root->uiFreqSpanHz() ||
      !root->uiTimeSpanSec()) {
    return refuse();
  }
  if (const auto* groups = root->frontEndSettings()) {
    for (const auto* g : *groups) {
      if (!g->timeSec() || !g->freqHz()) return refuse();
    }
  }
  // Values no collection holds (hz_per_pixel and the tile grid divide by some of them).
  if (const auto impossible = impossible_values(*root)) {
    return StoreError(StoreErrorKind::INVALID,
                      fmt::format("Could not verify TDCMetadata: impossible {}", *impossible));
  }

  std::vector<IQFileEntry> entries;
  entries.reserve(files->size());
  for (const auto* f : *files) {
    entries.push_back(IQFileEntry{str_or_empty(f->filename()), str_or_empty(f->md5Sum())});
  }
  // The stored basename is not read: the constructor recomputes it from the parameters.
  auto m = std::make_shared<TDCMetadata>(
      std::move(entries), root->enableIQ(), root->swapIQ(), root->invChanOrder(),
      root->limitNumFFTs(), root->nfft(), root->overlap(),
      TileSize{root->tileSize()->width(), root->tileSize()->height()}, root->gridHz(),
      root->gridSec());

  m->provider = provider_from_stored(root->provider());
  m->description = str_or_empty(root->description());
  if (const auto* img = root->descriptionImage()) {
    m->descriptionImage.provider = provider_from_stored(img->provider());
    m->descriptionImage.bucket = str_or_empty(img->bucket());
    m->descriptionImage.key = str_or_empty(img->key());
  }
  m->timestamp = root->timestamp();
  const auto* b = root->bounds();
  m->bounds = tolvane_plugins::PortalBounds(b->time().min(), b->time().max(), b->freq().min(),
                                            b->freq().max(), b->power().min(), b->power().max());
  m->dateText = format_date(m->bounds.time_min);
  m->timeText = format_time(m->bounds.time_min);
  m->utcText = format_utc_datetime(m->bounds.time_min);
  m->freqSpanText = format_frequency(m->bounds.freq_max - m->bounds.freq_min);
  m->maxTimeZoom = root->maxTimeZoom();
  m->maxFreqZoom = root->maxFreqZoom();
  m->uiFreqSpanHz = from_fb(*root->uiFreqSpanHz());
  m->uiTimeSpanSec = from_fb(*root->uiTimeSpanSec());
  m->status = str_or_empty(root->status());
  m->tdmHash = str_or_empty(root->tdmHash());
  m->iqmHash = str_or_empty(root->iqmHash());
  m->version = str_or_empty(root->version());
  m->uuid = root->uuid() ? root->uuid()->str() : generate_uuid();
  if (const auto* groups = root->frontEndSettings()) {
    for (const auto* g : *groups) {
      std::vector<ValueRange> channels;
      if (const auto* c = g->channelsHz()) {
        channels.reserve(c->size());
        for (const auto* r : *c) channels.push_back(from_fb(*r));
      }
      m->frontEndSettings.emplace_back(from_fb(*g->timeSec()), from_fb(*g->freqHz()),
                                       std::move(channels));
    }
  }
  return m;
}

// ---- Cloud item ----

cloud::AttributeMap TDCMetadata::to_dynamodb_item() const {
  AttributeList files;
  for (const auto& f : iqFiles) {
    files.push_back(AttributeValue::M(AttributeMap{{"filename", AttributeValue::S(f.filename)},
                                                   {"md5Sum", AttributeValue::S(f.md5Sum)}}));
  }
  AttributeList groups;
  for (const auto& g : frontEndSettings) {
    AttributeList channels;
    for (const auto& c : g.channelsHz) channels.push_back(range_item(c));
    groups.push_back(AttributeValue::M(AttributeMap{{"timeSec", range_item(g.timeSec)},
                                                    {"freqHz", range_item(g.freqHz)},
                                                    {"channelsHz", AttributeValue::L(channels)}}));
  }
  AttributeMap item;
  item["provider"] = AttributeValue::S(provider_to_string(provider));
  item["basename"] = AttributeValue::S(basename);
  item["description"] = AttributeValue::S(description);
  item["descriptionImage"] = AttributeValue::M(
      AttributeMap{{"provider", AttributeValue::S(provider_to_string(descriptionImage.provider))},
                   {"bucket", AttributeValue::S(descriptionImage.bucket)},
                   {"key", AttributeValue::S(descriptionImage.key)}});
  item["iqFiles"] = AttributeValue::L(std::move(files));
  item["enableIQ"] = AttributeValue::BOOL(enableIQ);
  item["swapIQ"] = AttributeValue::BOOL(swapIQ);
  item["invChanOrder"] = AttributeValue::BOOL(invChanOrder);
  item["limitNumFFTs"] = n_unsigned(limitNumFFTs);
  item["nfft"] = n_unsigned(nfft);
  item["overlap"] = n_unsigned(overlap);
  item["tileSize"] = AttributeValue::M(
      AttributeMap{{"width", n_signed(tileSize.width)}, {"height", n_signed(tileSize.height)}});
  item["gridHz"] = n_real(gridHz);
  item["gridSec"] = n_real(gridSec);
  item["timestamp"] = n_signed(timestamp);
  item["bounds"] = AttributeValue::M(
      AttributeMap{{"time", range_item(bounds.time_min, bounds.time_max)},
                   {"freq", range_item(bounds.freq_min, bounds.freq_max)},
                   {"power", power_range_item(bounds.power_min, bounds.power_max)}});
  item["maxTimeZoom"] = n_signed(maxTimeZoom);
  item["maxFreqZoom"] = n_signed(maxFreqZoom);
  item["uiFreqSpanHz"] = range_item(uiFreqSpanHz);
  item["uiTimeSpanSec"] = range_item(uiTimeSpanSec);
  item["status"] = AttributeValue::S(status);
  item["tdmHash"] = AttributeValue::S(tdmHash);
  item["iqmHash"] = AttributeValue::S(iqmHash);
  item["version"] = AttributeValue::S(version);
  item["uuid"] = AttributeValue::S(uuid);
  item["encryption_key"] = AttributeValue::S(crypto::bytes32_to_hex(encryption_key));
  item["encryption_iv"] = AttributeValue::S(crypto::bytes16_to_hex(encryption_iv));
  item["frontEndSettings"] = AttributeValue::L(std::move(groups));
  return item;
}

}  // namespace tolvane

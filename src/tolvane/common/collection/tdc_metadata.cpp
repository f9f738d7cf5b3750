#include "tolvane/common/collection/tdc_metadata.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "schemas/tdc_metadata_generated.h"
#include "tolvane/common/collection/tol_collection.hpp"
#include "tolvane/common/formatting.hpp"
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

// ---- Cloud item numbers ----

AttributeValue n_unsigned(uint64_t v) { return AttributeValue::N(fmt::format("{}", v)); }
AttributeValue n_signed(int64_t v) { return AttributeValue::N(fmt::format("{}", v)); }
AttributeValue n_real(double v) {
  if (!std::isfinite(v)) v = 0.0;
  return AttributeValue::N(fmt::format("{:f}", v));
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
  // hz_per_pixel and the tile grid divide by these.
  if (root->tileSize()->width() <= 0 || root->tileSize()->height() <= 0 ||
      !positive_finite(root->gridHz()) || !positive_finite(root->gridSec())) {
    return refuse();
  }
  if (const auto* groups = root->frontEndSettings()) {
    for (const auto* g : *groups) {
      if (!g->timeSec() || !g->freqHz()) return refuse();
    }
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

/*
 * Builds power and IQ tile chunks into a caller-owned builder and checks stored chunk bytes before
 * handing back a typed root pointer into them. Each builder clears the builder, creates the PNG
 * byte vectors, and only then opens the table, because flatbuffers cannot create vectors while a
 * table is open. Verification first refuses null data and sizes outside the plausible range, then
 * runs the flatbuffers verifier. The two writable checks compare a chunk's scale and offset with
 * the limits in the header.
 */
#include "tolvane/common/collection/tile_chunks.hpp"

#include <fmt/format.h>

namespace tolvane {

namespace {
// flatbuffers addresses buffers below 2^31 bytes; a chunk needs at least its root offset and a
// vtable.
constexpr size_t kMaxChunkBytes = (size_t{1} << 31) - 1;
constexpr size_t kMinChunkBytes = 12;

// The upper bound is strict, so 12 bytes pass, 11 fail, and exactly 2^31 - 1 bytes also fail.
bool plausible_size(size_t size) { return size >= kMinChunkBytes && size < kMaxChunkBytes; }

StoreError not_a_chunk(const char* kind, size_t size) {
  return StoreError(StoreErrorKind::INVALID,
                    fmt::format("{} bytes are not a valid {} chunk", size, kind));
}
// Both tile writers code a value v as v x scale + offset, keeping scale 1 and offset 0 for a tile
// without two different values: true for those, or for a scale and offset within the given
// limits (so false for NaN and infinities).
bool linear_codes_writable(float scale, float offset, double min_scale, double max_scale,
                           double min_offset, double max_offset) {
  // This is an exact comparison; it matters for IQ tiles, where scale 1 lies below kIqMinScale
  // (255 / 112 = 2.28), so a one-valued tile would otherwise be refused.
  if (scale == 1.0f && offset == 0.0f) return true;  // the writers' default
  const double s = scale, o = offset;
  // Any comparison with NaN is false, and an infinity exceeds every finite limit, so both fail
  // here.
  return s >= min_scale && s <= max_scale && o >= min_offset && o <= max_offset;
}
}  // namespace

void build_tds_chunk(flatbuffers::FlatBufferBuilder& fbb, int64_t ti, int64_t fi, int64_t tz,
                     int64_t fz, float scale, float offset, const std::vector<uint8_t>& mean_png,
                     const std::vector<uint8_t>& peak_png, const std::vector<uint8_t>& mask_png) {
  fbb.Clear();
  // All three vectors must exist before the table builder starts below.
  const auto mean = fbb.CreateVector(mean_png);
  const auto peak = fbb.CreateVector(peak_png);
  const auto mask = fbb.CreateVector(mask_png);
  fb::TdsChunkBuilder b(fbb);
  b.add_ti(ti);
  b.add_fi(fi);
  b.add_tz(static_cast<int32_t>(tz));
  b.add_fz(static_cast<int32_t>(fz));
  b.add_scale(scale);
  b.add_offset(offset);
  b.add_meanImage(mean);
  b.add_peakImage(peak);
  b.add_maskImage(mask);
  b.add_version(0);
  fbb.Finish(b.Finish());
}

void build_iqs_chunk(flatbuffers::FlatBufferBuilder& fbb, int64_t ti, int64_t fi, int64_t fes,
                     int64_t ci, const PrecTime& origin, double origin_hz, float scale,
                     float offset, const std::vector<uint8_t>& iq_png,
                     const std::vector<uint8_t>& mask_png) {
  fbb.Clear();
  const auto iq = fbb.CreateVector(iq_png);
  const auto mask = fbb.CreateVector(mask_png);
  // GridOrigin is a struct, stored inline in the table, so it is built here on the stack and
  // copied in by add_origin.
  const fb::GridOrigin grid_origin(origin.seconds, origin.fraction, origin_hz);
  fb::IqsChunkBuilder b(fbb);
  b.add_ti(ti);
  b.add_fi(fi);
  b.add_fes(fes);
  b.add_ci(ci);
  b.add_origin(&grid_origin);
  b.add_scale(scale);
  b.add_offset(offset);
  b.add_iqImage(iq);
  b.add_maskImage(mask);
  b.add_version(0);
  fbb.Finish(b.Finish());
}

StoreResult<const fb::TdsChunk*> verify_tds_chunk(const uint8_t* data, size_t size) {
  if (data == nullptr || !plausible_size(size)) return not_a_chunk("power tile", size);
  // Default verifier options apply the library's depth and table-count limits.
  flatbuffers::Verifier verifier(data, size);
  if (!fb::VerifyTdsChunkBuffer(verifier)) return not_a_chunk("power tile", size);
  return fb::GetTdsChunk(data);
}

bool iq_encoding_writable(float scale, float offset) {
  // The offset may not be negative, because the IQ writer's lo is at most 0, so offset = -lo x
  // scale is at least 0.
  return linear_codes_writable(scale, offset, kIqMinScale, kIqMaxScale, 0.0, kIqMaxOffset);
}

bool tds_encoding_writable(float scale, float offset) {
  const double s = scale;
  // The offset limit grows with the scale, because the tile's lower end -offset / scale must stay
  // within +-460 dB; scale 0.5 allows +-230, so offset 300 is refused.
  return linear_codes_writable(scale, offset, kTdsMinScale, kTdsMaxScale, -kTdsMaxPowerDb * s,
                               kTdsMaxPowerDb * s);
}

StoreResult<const fb::IqsChunk*> verify_iqs_chunk(const uint8_t* data, size_t size) {
  if (data == nullptr || !plausible_size(size)) return not_a_chunk("IQ tile", size);
  flatbuffers::Verifier verifier(data, size);
  if (!fb::VerifyIqsChunkBuffer(verifier)) return not_a_chunk("IQ tile", size);
  return fb::GetIqsChunk(data);
}

}  // namespace tolvane

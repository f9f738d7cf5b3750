#pragma once
// Building and verifying the stored tile chunks: TdsChunk (one power tile of a .tds file) and
// IqsChunk (one IQ tile of a .iqs file). A chunk is a finished flatbuffer without size prefix or
// file identifier; the three (power) or two (IQ) PNG byte vectors are created first, then the
// table. Readers verify a chunk before use with the default verifier options. Stateless; any
// thread.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "schemas/iqs_chunk_generated.h"
#include "schemas/tds_chunk_generated.h"
#include "tolvane/common/collection/store_result.hpp"
#include "tolvane/common/prec_time.hpp"

namespace tolvane {

// Clears `fbb` and builds a finished TdsChunk (version 0; zoom levels narrowed to 32 bits).
void build_tds_chunk(flatbuffers::FlatBufferBuilder& fbb, int64_t ti, int64_t fi, int64_t tz,
                     int64_t fz, float scale, float offset, const std::vector<uint8_t>& mean_png,
                     const std::vector<uint8_t>& peak_png, const std::vector<uint8_t>& mask_png);

// Clears `fbb` and builds a finished IqsChunk (version 0).
void build_iqs_chunk(flatbuffers::FlatBufferBuilder& fbb, int64_t ti, int64_t fi, int64_t fes,
                     int64_t ci, const PrecTime& origin, double origin_hz, float scale,
                     float offset, const std::vector<uint8_t>& iq_png,
                     const std::vector<uint8_t>& mask_png);

// --- The IQ tile encoding ---
//
// IQTileWriter codes a log-magnitude as round(ln(|z| + kIqMagnitudeFloor) x scale + offset) with
// scale = 255 / (hi - lo) and offset = -lo x scale, where lo <= 0 <= hi take in the smallest and
// largest log-magnitude of the tile's valid pixels (a tile without two different ones keeps scale
// 1 and offset 0). So the offset lies in [0, 255] (up to the float rounding of the product), and
// hi - lo lies between the log-spacing of two floats next to 1 (2^-24, taken at half for the
// logarithm's rounding) and ln(FLT_MAX) - ln(kIqMagnitudeFloor) = 111.75 (taken as 112). A chunk
// with numbers outside these was not written by the writer: a reader refuses it as damaged.
inline constexpr float kIqMagnitudeFloor = 1e-10f;
inline constexpr double kIqMinScale = 255.0 / 112.0;
inline constexpr double kIqMaxScale = 255.0 * 33554432.0;  // 255 x 2^25
inline constexpr double kIqMaxOffset = 255.001;
// True when the writer can have stored this scale and offset.
bool iq_encoding_writable(float scale, float offset);

// --- The power tile encoding ---
//
// The power tile writers (stages 1, 2 and 3) code a power in dB as round(v x scale + offset) with
// scale = 255 / (hi - lo) and offset = -lo x scale over the tile's range [lo, hi], or keep scale 1
// (offset 0 or -lo) for a tile of one value. Every power is a positive float, so |lo| and |hi| stay
// below 460 dB (10 log10 of float's extremes): the range is at most 920 dB wide, and its lower end
// -offset / scale lies within +-460 dB. The narrowest range two different float powers give is
// far above 2^-40 dB. A chunk with numbers outside these was not written by the writer: a reader
// refuses it as damaged (a scale of 1e-30 or an offset of -1e4 would draw every pixel at absurd
// power, a scale of 3e38 every pixel at one).
inline constexpr double kTdsMaxPowerDb = 460.0;
inline constexpr double kTdsMinScale = 255.0 / (2.0 * kTdsMaxPowerDb);
inline constexpr double kTdsMaxScale = 255.0 * 1099511627776.0;  // 255 x 2^40
// True when the writer can have stored this scale and offset (false for NaN and infinities).
bool tds_encoding_writable(float scale, float offset);

// The verified chunk inside `data` (valid while those bytes live), or INVALID when the bytes are
// not a valid chunk of that kind.
StoreResult<const fb::TdsChunk*> verify_tds_chunk(const uint8_t* data, size_t size);
StoreResult<const fb::IqsChunk*> verify_iqs_chunk(const uint8_t* data, size_t size);

}  // namespace tolvane

#pragma once

// The two encoder implementations behind Encoder::Create; nothing outside this library sees them.

#include "mpeg/encoder.h"

namespace MPEG::impl {

// Samples per library call when an input form must be converted first (fixed scratch space).
inline constexpr unsigned kEncoderChunkFrames = 1152;

Encoder* NewLayer2Encoder(const EncoderSettings& settings);
Encoder* NewLayer3Encoder(const EncoderSettings& settings);

}  // namespace MPEG::impl

#pragma once
// 16-bit PCM sample conversions of the separation audio path.

#include <cmath>
#include <cstdint>

namespace sonvero::separation {

inline float pcm16_to_float(std::int16_t sample) { return static_cast<float>(sample) / 32768.0f; }

// Scaled by 32768, clipped to the 16-bit range, then truncated toward zero: +1.0 gives 32767
// and -1.0 gives -32768. NaN, which no audio should carry, becomes silence.
inline std::int16_t float_to_pcm16(float sample) {
    float scaled = sample * 32768.0f;
    if (std::isnan(scaled)) return 0;
    if (scaled < -32768.0f) scaled = -32768.0f;
    if (scaled > 32767.0f) scaled = 32767.0f;
    return static_cast<std::int16_t>(scaled);
}

}  // namespace sonvero::separation

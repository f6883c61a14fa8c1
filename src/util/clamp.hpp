#pragma once
// Conversions of numbers that may come from anywhere: rows written by older versions can hold
// NaN, infinities or 1e300, and casting an out-of-range double to an integer is undefined
// behaviour.

#include <cstdint>

namespace sonvero {

// The longest media time the service accepts, in seconds (about 11.5 days).
constexpr double MAX_MEDIA_SECONDS = 1'000'000.0;

// v limited to [lo, hi]; NaN gives lo.
double clamp_finite(double v, double lo, double hi);

// v truncated toward zero, limited to [lo, hi]; NaN gives lo.
std::int64_t clamp_to_int64(double v, std::int64_t lo, std::int64_t hi);

}  // namespace sonvero

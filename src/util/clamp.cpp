#include "util/clamp.hpp"

#include <cmath>

namespace sonvero {

double clamp_finite(double v, double lo, double hi) {
    if (std::isnan(v) || v <= lo) return lo;
    return v >= hi ? hi : v;
}

std::int64_t clamp_to_int64(double v, std::int64_t lo, std::int64_t hi) {
    // Compared as doubles before any conversion; a bound that rounds on its way to double
    // still converts back into range because the comparison is inclusive.
    if (std::isnan(v) || v <= static_cast<double>(lo)) return lo;
    if (v >= static_cast<double>(hi)) return hi;
    return static_cast<std::int64_t>(std::trunc(v));
}

}  // namespace sonvero

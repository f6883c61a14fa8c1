// Float-to-integer conversions of values an old database may hold.
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "util/clamp.hpp"

using namespace sonvero;

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
}  // namespace

TEST(Clamp, AnyDoubleBecomesAnIntegerInRange) {
    struct Case {
        double v;
        std::int64_t lo, hi, expected;
    };
    // Fractions are cut toward zero, so -12.999 gives -12, not -13. NaN takes the low bound, as -5
    // in the last case shows. The int64 maximum is about 9.223e18: 9.3e18 must saturate, since a
    // plain cast out of range is undefined, while 9.2e18 fits and converts exactly.
    const Case cases[] = {
        {12.999, 0, 100, 12},    {-12.999, -100, 100, -12}, {-0.5, 0, 100, 0},   {150.0, 0, 100, 100},
        {kNaN, 0, 100, 0},       {kInf, 0, 100, 100},       {-kInf, 0, 100, 0},  {1e300, 0, 100, 100},
        {1e300, kMin, kMax, kMax}, {-1e300, kMin, kMax, kMin}, {9.3e18, kMin, kMax, kMax},
        {-9.3e18, kMin, kMax, kMin}, {9.2e18, kMin, kMax, 9200000000000000000}, {kNaN, -5, 5, -5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(clamp_to_int64(c.v, c.lo, c.hi), c.expected);
    }
}

TEST(Clamp, FiniteClampKeepsInRangeValuesAndMapsNaNToTheLowBound) {
    const std::pair<double, double> cases[] = {
        {3.25, 3.25}, {-1.0, 0.0}, {kNaN, 0.0}, {kInf, MAX_MEDIA_SECONDS}, {-kInf, 0.0}, {1e300, MAX_MEDIA_SECONDS},
    };
    // The input is appended to the message because a failure would otherwise show only the result
    // and the bound, and several inputs share one.
    for (const auto& [v, expected] : cases) EXPECT_EQ(clamp_finite(v, 0.0, MAX_MEDIA_SECONDS), expected) << v;
}

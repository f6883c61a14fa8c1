#pragma once
// The pitch of speech: the fundamental frequency of each voiced 40 ms frame, by autocorrelation
// over 60..400 Hz. Crude but robust for one voice at a time; a frame counts as voiced when it
// is at least half the clip's RMS and its best lag correlates above half its energy.

#include <cstdint>
#include <vector>

namespace sonvero {

// The frames' frequencies in Hz, sorted; empty for silence or noise.
std::vector<double> voiced_frame_f0s(const std::vector<std::int16_t>& samples, int sample_rate);

// The value at share q (0..1) of sorted values; 0 when there are none.
double sorted_quantile(const std::vector<double>& sorted, double q);

}  // namespace sonvero

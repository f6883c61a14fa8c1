/*
 * Estimates pitch by comparing each loud enough frame with later copies of the signal and taking
 * the shift that matches best. The results come back sorted, which is the order the quantile
 * lookup relies on.
 */
#include "media/pitch.hpp"

#include <algorithm>
#include <cmath>

namespace sonvero {

std::vector<double> voiced_frame_f0s(const std::vector<std::int16_t>& s, int rate) {
    std::vector<double> found;
    if (rate <= 0 || s.empty()) return found;
    const std::size_t frame = static_cast<std::size_t>(rate) * 40 / 1000;
    // At 16000 Hz the lags run from 40 to 266 samples.
    const int min_lag = rate / 400, max_lag = rate / 60;
    double total = 0.0;
    for (auto v : s) total += double(v) * v;
    const double loud = 0.25 * total / double(s.size());  // half the clip's RMS, squared
    // Leaves room for the longest lag, so the shifted frame stays inside the clip.
    for (std::size_t at = 0; at + frame + static_cast<std::size_t>(max_lag) < s.size(); at += frame) {
        double energy = 0.0;
        for (std::size_t i = 0; i < frame; ++i) energy += double(s[at + i]) * s[at + i];
        if (energy / double(frame) < loud) continue;
        double best = 0.0;
        int best_lag = 0;
        for (int lag = min_lag; lag <= max_lag; ++lag) {
            double c = 0.0;
            for (std::size_t i = 0; i < frame; ++i) c += double(s[at + i]) * s[at + i + static_cast<std::size_t>(lag)];
            if (c > best) best = c, best_lag = lag;
        }
        // A best lag of 100 samples at 16000 Hz is 160 Hz.
        if (best_lag && best > 0.5 * energy) found.push_back(double(rate) / best_lag);
    }
    std::sort(found.begin(), found.end());
    return found;
}

double sorted_quantile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0.0;
    // Rounds down without interpolating: q 0.5 of four values is position 1.5, so the second one.
    const auto i = static_cast<std::size_t>(std::clamp(q, 0.0, 1.0) * double(sorted.size() - 1));
    return sorted[i];
}

}  // namespace sonvero

#include "media/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace sonvero {

namespace {

// Past this many phases (rates with a tiny common divisor) the instant is rounded to 1/4096 of
// an input sample: far below what anyone hears or measures.
constexpr std::int64_t MAX_PHASES = 4096;
// Zero crossings of the sinc kept on each side, and the pass band as a share of the lower
// Nyquist frequency; together about what ffmpeg's default resampler does.
constexpr double ZERO_CROSSINGS = 16.0;
constexpr double PASS_BAND = 0.95;
constexpr double KAISER_BETA = 8.0;

double bessel_i0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 50; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < sum * 1e-12) break;
    }
    return sum;
}

}  // namespace

Resampler::Resampler(int in_rate, int out_rate) : in_rate_(in_rate), out_rate_(out_rate) {
    if (in_rate <= 0 || out_rate <= 0) throw std::invalid_argument("Resampler: sample rates must be positive");
    const std::int64_t g = std::gcd(in_rate, out_rate);
    up_ = out_rate / g;
    down_ = in_rate / g;
    if (up_ == down_) return;
    phases_ = static_cast<int>(std::min(up_, MAX_PHASES));

    // Cut-off in cycles per input sample: below both Nyquist frequencies.
    const double cutoff = 0.5 * PASS_BAND * std::min(1.0, static_cast<double>(up_) / static_cast<double>(down_));
    half_ = static_cast<int>(std::ceil(ZERO_CROSSINGS / (2.0 * cutoff)));
    const int taps = 2 * half_;
    const double norm = bessel_i0(KAISER_BETA);
    table_.resize(static_cast<std::size_t>(phases_) * static_cast<std::size_t>(taps));
    for (int p = 0; p < phases_; ++p) {
        const double frac = static_cast<double>(p) / phases_;
        float* row = &table_[static_cast<std::size_t>(p) * static_cast<std::size_t>(taps)];
        double sum = 0.0;
        for (int t = 0; t < taps; ++t) {
            const double x = static_cast<double>(t - half_ + 1) - frac;  // input offset from the instant
            const double arg = 2.0 * cutoff * x;
            const double sinc = arg == 0.0 ? 1.0 : std::sin(M_PI * arg) / (M_PI * arg);
            const double r = x / half_;
            const double window = r * r < 1.0 ? bessel_i0(KAISER_BETA * std::sqrt(1.0 - r * r)) / norm : 0.0;
            const double h = sinc * window;
            row[t] = static_cast<float>(h);
            sum += h;
        }
        // Unit gain at every phase: silence stays silence, a constant stays that constant.
        for (int t = 0; t < taps; ++t) row[t] = static_cast<float>(row[t] / sum);
    }
}

std::vector<float> Resampler::process(std::span<const std::int16_t> in) const {
    const auto n_in = static_cast<std::int64_t>(in.size());
    if (up_ == down_) return std::vector<float>(in.begin(), in.end());
    const std::int64_t n_out = (n_in * up_ + down_ - 1) / down_;
    std::vector<float> out(static_cast<std::size_t>(n_out));
    const int taps = 2 * half_;
    for (std::int64_t j = 0; j < n_out; ++j) {
        const std::int64_t pos = j * down_;
        std::int64_t idx = pos / up_;
        std::int64_t phase = pos % up_;
        if (phases_ != up_) {
            phase = (phase * phases_ + up_ / 2) / up_;
            if (phase == phases_) {
                phase = 0;
                ++idx;
            }
        }
        const float* row = &table_[static_cast<std::size_t>(phase) * static_cast<std::size_t>(taps)];
        const std::int64_t first = idx - half_ + 1;
        const int t0 = static_cast<int>(std::max<std::int64_t>(0, -first));
        const int t1 = static_cast<int>(std::min<std::int64_t>(taps, n_in - first));
        float acc = 0.0f;
        for (int t = t0; t < t1; ++t) acc += row[t] * static_cast<float>(in[static_cast<std::size_t>(first + t)]);
        out[static_cast<std::size_t>(j)] = acc;
    }
    return out;
}

PcmAudio play_as_tape(const PcmAudio& audio, double factor) {
    if (factor == 1.0 || audio.samples.empty()) return audio;
    const int played_at = static_cast<int>(std::lround(audio.sample_rate / factor));
    const std::vector<float> faster = Resampler(audio.sample_rate, played_at).process(audio.samples);
    PcmAudio out{audio.sample_rate, std::vector<std::int16_t>(faster.size())};
    for (std::size_t i = 0; i < faster.size(); ++i)
        out.samples[i] = static_cast<std::int16_t>(std::clamp(std::lround(faster[i]), -32768L, 32767L));
    return out;
}

}  // namespace sonvero

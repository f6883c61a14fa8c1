/*
 * Measures how loud a clip is and scales it to a target. The samples run through two filters in
 * series, the filtered signal is cut into overlapping blocks, and the mean squares of those blocks
 * pass two gates before they are averaged and turned into LUFS. The normaliser takes that figure
 * and the unfiltered sample peak, picks the smaller of the two gains they allow, and rewrites the
 * samples in place.
 */
#include "media/loudness.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace sonvero {

namespace {

// A second-order filter with its coefficients already divided by a0. z1 and z2 carry the signal's
// past from one sample to the next, so each stage and each clip needs an instance of its own, fed
// in order.
struct Biquad {
    double b0, b1, b2, a1, a2;
    double z1 = 0.0, z2 = 0.0;
    double run(double x) {
        const double y = b0 * x + z1;
        // Takes the old z2, so it has to run before z2 is overwritten.
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};

// The two K-weighting stages (a high shelf for the head, then a high-pass), designed for the
// clip's own sample rate.
std::vector<double> k_weighted(const PcmAudio& audio) {
    const double fs = audio.sample_rate;
    double K = std::tan(std::numbers::pi * 1681.974450955533 / fs);
    const double Q = 0.7071752369554196;
    const double Vh = std::pow(10.0, 3.999843853973347 / 20.0);
    const double Vb = std::pow(Vh, 0.4996667741545416);
    double a0 = 1.0 + K / Q + K * K;
    Biquad shelf{(Vh + Vb * K / Q + K * K) / a0, 2.0 * (K * K - Vh) / a0, (Vh - Vb * K / Q + K * K) / a0,
                 2.0 * (K * K - 1.0) / a0, (1.0 - K / Q + K * K) / a0};
    // K and a0 are reused for the second stage; the shelf already holds its own finished
    // coefficients.
    K = std::tan(std::numbers::pi * 38.13547087602444 / fs);
    const double Q2 = 0.5003270373238773;
    a0 = 1.0 + K / Q2 + K * K;
    Biquad highpass{1.0, -2.0, 1.0, 2.0 * (K * K - 1.0) / a0, (1.0 - K / Q2 + K * K) / a0};
    std::vector<double> out(audio.samples.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = highpass.run(shelf.run(static_cast<double>(audio.samples[i]) / 32768.0));
    return out;
}

double lufs(double mean_square) { return -0.691 + 10.0 * std::log10(mean_square); }

}  // namespace

std::optional<double> integrated_loudness(const PcmAudio& audio) {
    if (audio.sample_rate <= 0 || audio.samples.empty()) return std::nullopt;
    const std::vector<double> y = k_weighted(audio);
    // At 48000 Hz a block is 19200 samples and the step 4800, so neighbours overlap by three
    // quarters. The minimum step of 1 keeps the loop below moving at rates under 10 Hz, where
    // block / 4 is 0.
    const std::size_t block = static_cast<std::size_t>(audio.sample_rate) * 4 / 10;
    const std::size_t step = std::max<std::size_t>(1, block / 4);
    std::vector<double> powers;
    const auto mean_square = [&y](std::size_t from, std::size_t n) {
        double sum = 0.0;
        for (std::size_t i = from; i < from + n; ++i) sum += y[i] * y[i];
        return sum / static_cast<double>(n);
    };
    if (y.size() < block) {
        powers.push_back(mean_square(0, y.size()));  // shorter than one block: the clip is the block
    } else {
        for (std::size_t at = 0; at + block <= y.size(); at += step) powers.push_back(mean_square(at, block));
    }
    // The -70 LUFS gate as a mean square, the inverse of lufs(), so that blocks compare without a
    // logarithm each.
    const double absolute = std::pow(10.0, (-70.0 + 0.691) / 10.0);
    double sum = 0.0;
    std::size_t n = 0;
    for (double p : powers)
        if (p > absolute) sum += p, ++n;
    if (n == 0) return std::nullopt;
    // A tenth of the mean of the blocks that passed the first gate, which is 10 dB lower. The
    // loudest block is at least that mean, so n cannot be 0 after the second pass.
    const double relative = sum / static_cast<double>(n) * std::pow(10.0, -10.0 / 10.0);
    sum = 0.0;
    n = 0;
    for (double p : powers)
        if (p > absolute && p > relative) sum += p, ++n;
    return lufs(sum / static_cast<double>(n));
}

double sample_peak_dbfs(const PcmAudio& audio) {
    int peak = 0;
    // Widened to int first: the magnitude of -32768 is 32768, which a 16-bit sample cannot hold.
    for (std::int16_t s : audio.samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
    if (peak == 0) return -std::numeric_limits<double>::infinity();
    return 20.0 * std::log10(peak / 32768.0);
}

double normalise_loudness(PcmAudio& audio, double target_lufs, double peak_dbfs) {
    const auto loudness = integrated_loudness(audio);
    if (!loudness) return 0.0;
    // A clip at -30 LUFS peaking at -6 dBFS wants 10 dB to reach -20, but a -1 dBFS ceiling leaves
    // 5, so it gets 5.
    const double gain_db = std::min(target_lufs - *loudness, peak_dbfs - sample_peak_dbfs(audio));
    const double gain = std::pow(10.0, gain_db / 20.0);
    for (std::int16_t& s : audio.samples) {
        const double v = std::round(static_cast<double>(s) * gain);
        s = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
    return gain_db;
}

}  // namespace sonvero

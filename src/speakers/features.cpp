/*
 * Measures a voice in two passes over overlapping 400-sample frames. The first pass takes each
 * frame's power and derives a floor from it; the second computes MFCCs for the frames that reach
 * the floor and a pitch for some of them, then reduces these to means, spreads and percentiles.
 * Impl::mfcc and Impl::pitch work in the same two FFTW buffers, each overwriting what the other
 * left, so one extractor serves one call at a time. The window, filter and cosine tables are built
 * in the constructor and only read afterwards.
 */
#include "speakers/features.hpp"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "util/fftw.hpp"

namespace sonvero::speakers {

namespace {

constexpr std::size_t FRAME = 400;        // 25 ms
constexpr std::size_t HOP = 160;          // 10 ms
constexpr std::size_t PITCH_FRAME = 640;  // 40 ms: two periods of the lowest voice
// Circular correlation at lag L also picks up lag 1024 - L. The longest lag searched is 16000 / 60
// = 266, whose alias 758 lies beyond the 640 samples and adds nothing. A longer frame or a lower
// MIN_HZ has to keep 1024 - L at or above PITCH_FRAME.
constexpr std::size_t FFT = 1024;         // holds a pitch frame's autocorrelation without wrap-around
constexpr std::size_t BINS = FFT / 2 + 1;
constexpr std::size_t MEL_BANDS = 24;
constexpr double MIN_HZ = 60.0, MAX_HZ = 400.0;
// Frames more than 15 dB below the span's loud frames are pauses and breath.
constexpr double VOICED_RANGE = 1.0 / 31.6;
// Digital or near silence (below -60 dBFS) never counts.
constexpr double SILENCE_POWER = 32.768 * 32.768;
// Share of the frame's energy, the autocorrelation at lag 0, that the best lag must reach to count
// as a pitch.
constexpr double PITCH_CLARITY = 0.45;

// Owns memory from FFTW's allocator, which aligns it for SIMD and needs its own free function. The
// plans keep the raw address, so the buffer can be neither copied nor moved.
struct FloatBuffer {
    explicit FloatBuffer(std::size_t n) : data(static_cast<float*>(fftw().fftwf_malloc(sizeof(float) * n))) {
        if (!data) throw std::bad_alloc();
    }
    ~FloatBuffer() { fftw().fftwf_free(data); }
    FloatBuffer(const FloatBuffer&) = delete;
    FloatBuffer& operator=(const FloatBuffer&) = delete;
    float* data;
};

struct ComplexBuffer {
    explicit ComplexBuffer(std::size_t n)
        : data(static_cast<fftwf_complex*>(fftw().fftwf_malloc(sizeof(fftwf_complex) * n))) {
        if (!data) throw std::bad_alloc();
    }
    ~ComplexBuffer() { fftw().fftwf_free(data); }
    ComplexBuffer(const ComplexBuffer&) = delete;
    ComplexBuffer& operator=(const ComplexBuffer&) = delete;
    fftwf_complex* data;
};

double mel_of(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }
double hz_of(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

}  // namespace

struct FeatureExtractor::Impl {
    FloatBuffer time{FFT};
    ComplexBuffer spectrum{BINS};
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;
    std::vector<float> window = std::vector<float>(FRAME);
    // Triangular mel filters: first bin and weights of each band.
    std::vector<std::size_t> band_first = std::vector<std::size_t>(MEL_BANDS);
    std::vector<std::vector<float>> band_weights = std::vector<std::vector<float>>(MEL_BANDS);
    std::vector<double> dct = std::vector<double>(MFCC_COUNT * MEL_BANDS);

    Impl() {
        {
            // FFTW's planner is not thread-safe, unlike its execute functions, so making and
            // destroying plans takes the process's shared lock. FFTW_ESTIMATE plans without
            // writing to the buffers.
            std::lock_guard lock(fftw().planner);
            forward = fftw().fftwf_plan_dft_r2c_1d(static_cast<int>(FFT), time.data, spectrum.data, FFTW_ESTIMATE);
            inverse = fftw().fftwf_plan_dft_c2r_1d(static_cast<int>(FFT), spectrum.data, time.data, FFTW_ESTIMATE);
        }
        if (!forward || !inverse) {
            // The destructor does not run for an object whose constructor throws, so a plan that
            // was made is released by hand. destroy() takes the planner lock itself, which is why
            // the block above ends first.
            destroy();
            throw std::runtime_error("FFTW could not plan the speaker features' transforms");
        }
        for (std::size_t i = 0; i < FRAME; ++i)
            window[i] = static_cast<float>(0.54 - 0.46 * std::cos(2.0 * M_PI * double(i) / double(FRAME - 1)));
        // The 26 band edges are evenly spaced in mel and kept as fractional FFT bins: 80 Hz
        // becomes 80 * 1024 / 16000 = 5.12 and 7600 Hz becomes 486.4.
        const double low = mel_of(80.0), high = mel_of(7600.0);
        std::vector<double> edges(MEL_BANDS + 2);
        for (std::size_t b = 0; b < edges.size(); ++b)
            edges[b] = hz_of(low + (high - low) * double(b) / double(MEL_BANDS + 1)) * double(FFT) / SAMPLE_RATE;
        for (std::size_t b = 0; b < MEL_BANDS; ++b) {
            const double left = edges[b], centre = edges[b + 1], right = edges[b + 2];
            // Band b rises from edge b to edge b + 1 and falls to edge b + 2, so neighbouring
            // bands overlap. The first band starts at bin ceil(5.12) = 6. The k < BINS bound also
            // keeps band_first + j inside the spectrum when mfcc() applies the weights.
            band_first[b] = static_cast<std::size_t>(std::ceil(left));
            for (std::size_t k = band_first[b]; double(k) < right && k < BINS; ++k) {
                const double x = double(k);
                band_weights[b].push_back(
                    static_cast<float>(x <= centre ? (x - left) / (centre - left) : (right - x) / (right - centre)));
            }
        }
        // Row c holds the cosine of order c + 1; order 0, the plain sum of the log bands, is left
        // out.
        for (std::size_t c = 0; c < MFCC_COUNT; ++c)
            for (std::size_t b = 0; b < MEL_BANDS; ++b)
                dct[c * MEL_BANDS + b] = std::cos(M_PI * double(c + 1) * (double(b) + 0.5) / double(MEL_BANDS));
    }
    ~Impl() { destroy(); }

    void destroy() {
        std::lock_guard lock(fftw().planner);
        if (forward) fftw().fftwf_destroy_plan(forward);
        if (inverse) fftw().fftwf_destroy_plan(inverse);
        forward = inverse = nullptr;
    }

    // The MFCCs of the frame at s (pre-emphasised, Hamming-windowed).
    void mfcc(const std::int16_t* s, double* out) {
        // The frame fills 400 of the 1024 inputs; the rest must be zeroed, as the buffer still
        // holds the previous transform's data.
        std::fill(time.data, time.data + FFT, 0.0f);
        // The first sample has no predecessor within the frame, so it goes in without
        // pre-emphasis.
        time.data[0] = window[0] * float(s[0]);
        for (std::size_t i = 1; i < FRAME; ++i) time.data[i] = window[i] * (float(s[i]) - 0.97f * float(s[i - 1]));
        fftw().fftwf_execute(forward);
        std::array<double, MEL_BANDS> log_band{};
        for (std::size_t b = 0; b < MEL_BANDS; ++b) {
            double e = 0.0;
            const auto& w = band_weights[b];
            for (std::size_t j = 0; j < w.size(); ++j) {
                const auto& c = spectrum.data[band_first[b] + j];
                e += double(w[j]) * (double(c[0]) * c[0] + double(c[1]) * c[1]);
            }
            // Adding 1 makes an empty band give log(1) = 0 instead of minus infinity.
            log_band[b] = std::log(e + 1.0);
        }
        for (std::size_t c = 0; c < MFCC_COUNT; ++c) {
            double v = 0.0;
            for (std::size_t b = 0; b < MEL_BANDS; ++b) v += dct[c * MEL_BANDS + b] * log_band[b];
            out[c] = v;
        }
    }

    // The pitch of the PITCH_FRAME samples at s by autocorrelation; 0 when there is no clear one.
    double pitch(const std::int16_t* s) {
        // A constant offset would correlate equally at all lags and hide the period, so the mean
        // is taken out first.
        double mean = 0.0;
        for (std::size_t i = 0; i < PITCH_FRAME; ++i) mean += s[i];
        mean /= double(PITCH_FRAME);
        std::fill(time.data, time.data + FFT, 0.0f);
        for (std::size_t i = 0; i < PITCH_FRAME; ++i) time.data[i] = float(double(s[i]) - mean);
        fftw().fftwf_execute(forward);
        // The inverse transform of the power spectrum is the autocorrelation. FFTW leaves out the
        // 1/N factor, which does not matter here because values are only compared with each other
        // and with r[0].
        for (std::size_t k = 0; k < BINS; ++k) {
            auto& c = spectrum.data[k];
            c[0] = c[0] * c[0] + c[1] * c[1];
            c[1] = 0.0f;
        }
        fftw().fftwf_execute(inverse);
        const float* r = time.data;
        // A constant frame has no energy left once its mean is removed.
        if (r[0] <= 0.0f) return 0.0;
        const auto min_lag = static_cast<std::size_t>(SAMPLE_RATE / MAX_HZ);
        const auto max_lag = static_cast<std::size_t>(SAMPLE_RATE / MIN_HZ);
        // Each lag's correlation is over the overlap only: scale it back to a whole frame.
        double best = 0.0;
        std::size_t best_lag = 0;
        for (std::size_t lag = min_lag; lag <= max_lag; ++lag) {
            const double v = double(r[lag]) * double(PITCH_FRAME) / double(PITCH_FRAME - lag);
            if (v > best) best = v, best_lag = lag;
        }
        // A multiple of the period correlates about as well as the period itself: prefer the
        // shortest lag that is nearly as good.
        for (std::size_t div = 4; div >= 2; --div) {
            // With best_lag 160 (100 Hz) the candidates are 40, 53 and 80; if lag 80 reaches more
            // than 0.9 of the best, the pitch becomes 200 Hz. The largest divisor goes first so
            // that the shortest good lag wins. A best_lag of 0 fails the min_lag test for each
            // divisor.
            const std::size_t lag = best_lag / div;
            if (lag < min_lag) continue;
            double local = 0.0;
            std::size_t at = lag;
            // The division rounds down, so the true peak may lie one lag off; lags below min_lag
            // stay excluded.
            for (std::size_t l = lag > min_lag ? lag - 1 : lag; l <= lag + 1; ++l) {
                const double v = double(r[l]) * double(PITCH_FRAME) / double(PITCH_FRAME - l);
                if (v > local) local = v, at = l;
            }
            if (local > 0.9 * best) {
                best = local, best_lag = at;
                break;
            }
        }
        if (best_lag == 0 || best < PITCH_CLARITY * r[0]) return 0.0;
        return double(SAMPLE_RATE) / double(best_lag);
    }
};

FeatureExtractor::FeatureExtractor() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr can only delete Impl where its type is complete.
FeatureExtractor::~FeatureExtractor() = default;

VoiceFeatures FeatureExtractor::extract(const std::int16_t* s, std::size_t n) {
    VoiceFeatures out;
    out.mfcc_mean.assign(MFCC_COUNT, 0.0);
    out.mfcc_spread.assign(MFCC_COUNT, 0.0);
    // Too short for one frame: the zero-filled vectors go back with voiced_frames at 0.
    if (n < FRAME) return out;
    // Counts whole frames only: 400 samples give 1, 560 give 2, one second gives 15600 / 160 + 1 =
    // 98.
    const std::size_t frames = (n - FRAME) / HOP + 1;
    std::vector<double> power(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        double mean = 0.0, sq = 0.0;
        const std::int16_t* p = s + f * HOP;
        for (std::size_t i = 0; i < FRAME; ++i) mean += p[i], sq += double(p[i]) * p[i];
        mean /= double(FRAME);
        // The variance rather than the mean square, so a DC offset does not pass for sound.
        power[f] = sq / double(FRAME) - mean * mean;
    }
    // nth_element reorders its input, and the second pass still needs the powers in frame order.
    std::vector<double> sorted = power;
    // The 95th percentile stands for the loud frames, so a few clicks do not raise the floor as a
    // maximum would. For 98 frames it is index 93; for a single frame, index 0.
    const std::size_t top = frames * 95 / 100;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(top), sorted.end());
    const double floor = std::max(SILENCE_POWER, sorted[top] * VOICED_RANGE);

    std::vector<double> sum(MFCC_COUNT, 0.0), sum_sq(MFCC_COUNT, 0.0), c(MFCC_COUNT);
    std::vector<double> pitches;
    for (std::size_t f = 0; f < frames; ++f) {
        if (power[f] < floor) continue;
        const std::int16_t* p = s + f * HOP;
        impl_->mfcc(p, c.data());
        for (std::size_t k = 0; k < MFCC_COUNT; ++k) sum[k] += c[k], sum_sq[k] += c[k] * c[k];
        ++out.voiced_frames;
        // Every other frame is enough for a median, and halves the cost.
        if (f % 2 == 0 && f * HOP + PITCH_FRAME <= n) {
            const double hz = impl_->pitch(p);
            if (hz > 0.0) pitches.push_back(hz);
        }
    }
    // Reached only when all frames lie under SILENCE_POWER, since otherwise the loudest one clears
    // the floor.
    if (out.voiced_frames == 0) return out;
    const double count = out.voiced_frames;
    for (std::size_t k = 0; k < MFCC_COUNT; ++k) {
        out.mfcc_mean[k] = sum[k] / count;
        // Rounding can push the variance of near-constant values slightly below zero, and its
        // square root would then be NaN.
        out.mfcc_spread[k] = std::sqrt(std::max(0.0, sum_sq[k] / count - out.mfcc_mean[k] * out.mfcc_mean[k]));
    }
    out.pitched_frames = static_cast<int>(pitches.size());
    if (!pitches.empty()) {
        std::sort(pitches.begin(), pitches.end());
        // The index is rounded down: 11 pitches give entries 5, 1 and 9, while 2 pitches give the
        // lower one for all three figures.
        const auto at = [&](double q) { return pitches[static_cast<std::size_t>(q * double(pitches.size() - 1))]; };
        out.pitch_median = at(0.5);
        out.pitch_low = at(0.1);
        out.pitch_high = at(0.9);
    }
    return out;
}

}  // namespace sonvero::speakers

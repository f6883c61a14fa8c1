#include "providers/separation/centre_model.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <new>
#include <stdexcept>

namespace sonvero::separation {

namespace {

// Measured on speech over music: a long window resolves harmonics of voice and instruments
// apart, 75 % overlap keeps the mask from flickering, squaring sharpens the similarity, and
// smoothing it over neighbouring frames removes musical noise. Bass is mixed to the centre
// as often as voice, so nothing below the lowest voice fundamentals counts as voice.
constexpr std::size_t WINDOW = 4096;
constexpr std::size_t HOP = WINDOW / 4;
constexpr std::size_t BINS = WINDOW / 2 + 1;
constexpr float SMOOTHING = 0.5f;
constexpr double MIN_VOICE_HZ = 120.0;

// Mask = similarity squared.
inline float mask_of(float similarity) { return similarity * similarity; }

// FFTW's planner is not thread-safe; executing a plan is.
std::mutex& planner_mutex() {
    static std::mutex m;
    return m;
}

template <class T>
struct FftwArray {
    explicit FftwArray(std::size_t n) : data(static_cast<T*>(fftwf_malloc(sizeof(T) * n))) {
        if (!data) throw std::bad_alloc();
    }
    ~FftwArray() { fftwf_free(data); }
    FftwArray(const FftwArray&) = delete;
    FftwArray& operator=(const FftwArray&) = delete;
    T* data;
};

class Plan {
public:
    explicit Plan(fftwf_plan plan) : plan_(plan) {
        if (!plan_) throw std::runtime_error("FFTW could not plan a transform of " + std::to_string(WINDOW));
    }
    ~Plan() {
        std::lock_guard lock(planner_mutex());
        fftwf_destroy_plan(plan_);
    }
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
    fftwf_plan get() const { return plan_; }

private:
    fftwf_plan plan_;
};

// Periodic Hann, used for analysis and synthesis; its square overlapped at a quarter window
// sums to the constant returned by ola_gain.
const std::vector<float>& hann() {
    static const std::vector<float> w = [] {
        std::vector<float> v(WINDOW);
        for (std::size_t j = 0; j < WINDOW; ++j)
            v[j] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(j) / WINDOW));
        return v;
    }();
    return w;
}

double ola_gain() {
    const auto& w = hann();
    double sum = 0.0;
    for (std::size_t j = 0; j < WINDOW; j += HOP) sum += static_cast<double>(w[j]) * w[j];
    return sum;
}

}  // namespace

const std::vector<std::string>& CentreExtractionModel::sources() const {
    static const std::vector<std::string> names{"vocals", "accompaniment"};
    return names;
}

void CentreExtractionModel::extract_centre(const float* left, const float* right, std::size_t frames, float* centre,
                                           int samplerate, const AbortToken& abort) {
    if (frames == 0) return;
    FftwArray<float> time(WINDOW);
    FftwArray<fftwf_complex> spec_l(BINS), spec_r(BINS);
    std::unique_ptr<Plan> forward, inverse;
    {
        std::lock_guard lock(planner_mutex());
        forward = std::make_unique<Plan>(fftwf_plan_dft_r2c_1d(static_cast<int>(WINDOW), time.data, spec_l.data,
                                                               FFTW_ESTIMATE));
        inverse = std::make_unique<Plan>(fftwf_plan_dft_c2r_1d(static_cast<int>(WINDOW), spec_l.data, time.data,
                                                               FFTW_ESTIMATE));
    }

    const auto& win = hann();
    const float out_scale = static_cast<float>(1.0 / (static_cast<double>(WINDOW) * ola_gain()));
    const auto min_bin = static_cast<std::size_t>(std::ceil(MIN_VOICE_HZ * WINDOW / samplerate));
    // Smoothed power of each channel and the real part of their cross spectrum, per bin.
    std::vector<float> power_l(BINS, 0.0f), power_r(BINS, 0.0f), cross(BINS, 0.0f);

    // Frames start WINDOW - HOP before the signal and run past its end, so that every sample
    // is covered by the same number of frames and overlap-add is exact at both edges.
    const auto n = static_cast<std::int64_t>(frames);
    const auto lead = static_cast<std::int64_t>(WINDOW - HOP);
    const std::int64_t frame_count = (n + static_cast<std::int64_t>(HOP) - 1) / static_cast<std::int64_t>(HOP) +
                                     static_cast<std::int64_t>(WINDOW / HOP) - 1;

    auto load = [&](const float* signal, std::int64_t start) {
        const std::int64_t from = std::max<std::int64_t>(0, -start);
        const std::int64_t to = std::min<std::int64_t>(static_cast<std::int64_t>(WINDOW), n - start);
        std::fill(time.data, time.data + WINDOW, 0.0f);
        for (std::int64_t j = from; j < to; ++j) time.data[j] = win[j] * signal[start + j];
    };

    for (std::int64_t t = 0; t < frame_count; ++t) {
        // A frame is a few microseconds: look every few thousand.
        if (t % 4096 == 0) abort.throw_if_tripped();
        const std::int64_t start = t * static_cast<std::int64_t>(HOP) - lead;
        load(left, start);
        fftwf_execute_dft_r2c(forward->get(), time.data, spec_l.data);
        load(right, start);
        fftwf_execute_dft_r2c(forward->get(), time.data, spec_r.data);

        for (std::size_t k = 0; k < BINS; ++k) {
            const float lr = spec_l.data[k][0], li = spec_l.data[k][1];
            const float rr = spec_r.data[k][0], ri = spec_r.data[k][1];
            power_l[k] = SMOOTHING * power_l[k] + (1.0f - SMOOTHING) * (lr * lr + li * li);
            power_r[k] = SMOOTHING * power_r[k] + (1.0f - SMOOTHING) * (rr * rr + ri * ri);
            cross[k] = SMOOTHING * cross[k] + (1.0f - SMOOTHING) * (lr * rr + li * ri);
            const float total = power_l[k] + power_r[k];
            // 1 where left and right are equal, 0 for one-sided or opposite-phase content.
            float similarity = total > 1e-30f ? 2.0f * cross[k] / total : 0.0f;
            similarity = std::clamp(similarity, 0.0f, 1.0f);
            const float gain = k < min_bin ? 0.0f : 0.5f * mask_of(similarity);
            spec_l.data[k][0] = gain * (lr + rr);
            spec_l.data[k][1] = gain * (li + ri);
        }
        fftwf_execute_dft_c2r(inverse->get(), spec_l.data, time.data);

        const std::int64_t from = std::max<std::int64_t>(0, -start);
        const std::int64_t to = std::min<std::int64_t>(static_cast<std::int64_t>(WINDOW), n - start);
        for (std::int64_t j = from; j < to; ++j) centre[start + j] += time.data[j] * win[j] * out_scale;
    }
}

SourceBatch CentreExtractionModel::apply(AudioBatch batch, const AbortToken& abort) const {
    SourceBatch result;
    result.reserve(batch.size());
    for (AudioMatrix& mix : batch) {
        if (mix.channels() != 2)
            throw std::invalid_argument("The centre model separates stereo audio; got " +
                                        std::to_string(mix.channels()) + " channels");
        const std::size_t n = mix.frames();
        AudioMatrix vocals(2, n);
        if (std::equal(mix.row(0), mix.row(0) + n, mix.row(1))) {
            // Nothing distinguishes voice from the rest in mono: all of it is vocals.
            std::swap(vocals, mix);
        } else {
            extract_centre(mix.row(0), mix.row(1), n, vocals.row(0), samplerate(), abort);
            std::copy(vocals.row(0), vocals.row(0) + n, vocals.row(1));
            // The mixture's storage becomes the accompaniment.
            for (std::size_t c = 0; c < 2; ++c) {
                float* m = mix.row(c);
                const float* v = vocals.row(c);
                for (std::size_t i = 0; i < n; ++i) m[i] -= v[i];
            }
        }
        std::vector<AudioMatrix> sources;
        sources.reserve(2);
        sources.push_back(std::move(vocals));
        sources.push_back(std::move(mix));
        result.push_back(std::move(sources));
    }
    return result;
}

}  // namespace sonvero::separation

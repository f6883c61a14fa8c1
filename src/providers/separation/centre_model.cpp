#include "providers/separation/centre_model.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <memory>
#include <new>
#include <stdexcept>

#include "util/fftw.hpp"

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

template <class T>
struct FftwArray {
    explicit FftwArray(std::size_t n) : data(static_cast<T*>(fftw().fftwf_malloc(sizeof(T) * n))) {
        if (!data) throw std::bad_alloc();
    }
    ~FftwArray() { fftw().fftwf_free(data); }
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
        std::lock_guard lock(fftw().planner);
        fftw().fftwf_destroy_plan(plan_);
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

// One stereo signal, first seen whole through observe(), then separated in blocks: all vocals
// when its channels never differ, else the centre estimate and the rest.
class CentreStream : public SeparationStream {
public:
    explicit CentreStream(int samplerate) : samplerate_(samplerate) {}

    void observe(const AudioMatrix& block) override {
        require_stereo(block);
        observed_ = true;
        if (!differs_) differs_ = !std::equal(block.row(0), block.row(0) + block.frames(), block.row(1));
    }

    std::vector<AudioMatrix> separate(const AudioMatrix& block, const AbortToken& abort) override {
        require_stereo(block);
        abort.throw_if_tripped();
        const std::size_t n = block.frames();
        if (n == 0) return sources_of(0);
        if (!observed_) throw std::logic_error("The centre model separates a signal only after observing it whole");
        if (!differs_) {
            // Nothing distinguishes voice from the rest in mono: all of it is vocals.
            std::vector<AudioMatrix> out = sources_of(0);
            out[0] = block;
            out[1] = AudioMatrix(2, n);
            return out;
        }
        if (!extractor_) extractor_ = std::make_unique<CentreExtractor>(samplerate_);
        for (std::size_t c = 0; c < 2; ++c) pending_[c].insert(pending_[c].end(), block.row(c), block.row(c) + n);
        centre_.clear();
        extractor_->push(block.row(0), block.row(1), n, centre_, abort);
        return take_final();
    }

    std::vector<AudioMatrix> finish(const AbortToken& abort) override {
        if (!extractor_) return sources_of(0);
        centre_.clear();
        extractor_->finish(centre_, abort);
        return take_final();
    }

    std::size_t held_frames() const override { return pending_[0].size(); }

private:
    static void require_stereo(const AudioMatrix& block) {
        if (block.channels() != 2)
            throw std::invalid_argument("The centre model separates stereo audio; got " +
                                        std::to_string(block.channels()) + " channels");
    }

    static std::vector<AudioMatrix> sources_of(std::size_t frames) {
        std::vector<AudioMatrix> out;
        out.emplace_back(2, frames);
        out.emplace_back(2, frames);
        return out;
    }

    // The vocals are the centre on both channels; the accompaniment is the mixture, held back
    // until its centre is known, minus the vocals.
    std::vector<AudioMatrix> take_final() {
        const std::size_t k = centre_.size();
        std::vector<AudioMatrix> out = sources_of(k);
        for (std::size_t c = 0; c < 2; ++c) {
            std::copy(centre_.begin(), centre_.end(), out[0].row(c));
            float* rest = out[1].row(c);
            const float* mix = pending_[c].data();
            for (std::size_t i = 0; i < k; ++i) rest[i] = mix[i] - centre_[i];
            pending_[c].erase(pending_[c].begin(), pending_[c].begin() + static_cast<std::ptrdiff_t>(k));
        }
        return out;
    }

    int samplerate_;
    bool observed_ = false;
    bool differs_ = false;
    std::unique_ptr<CentreExtractor> extractor_;
    std::vector<float> pending_[2];
    std::vector<float> centre_;
};

}  // namespace

struct CentreExtractor::Transform {
    Transform() : time(WINDOW), spec_l(BINS), spec_r(BINS) {
        std::lock_guard lock(fftw().planner);
        forward = std::make_unique<Plan>(
            fftw().fftwf_plan_dft_r2c_1d(static_cast<int>(WINDOW), time.data, spec_l.data, FFTW_ESTIMATE));
        inverse = std::make_unique<Plan>(
            fftw().fftwf_plan_dft_c2r_1d(static_cast<int>(WINDOW), spec_l.data, time.data, FFTW_ESTIMATE));
    }
    FftwArray<float> time;
    FftwArray<fftwf_complex> spec_l, spec_r;
    std::unique_ptr<Plan> forward, inverse;
};

CentreExtractor::CentreExtractor(int samplerate)
    : fft_(std::make_unique<Transform>()),
      min_bin_(static_cast<std::size_t>(std::ceil(MIN_VOICE_HZ * WINDOW / samplerate))),
      out_scale_(static_cast<float>(1.0 / (static_cast<double>(WINDOW) * ola_gain()))),
      power_l_(BINS, 0.0f),
      power_r_(BINS, 0.0f),
      cross_(BINS, 0.0f) {}

CentreExtractor::~CentreExtractor() = default;

void CentreExtractor::push(const float* left, const float* right, std::size_t frames, std::vector<float>& centre,
                           const AbortToken& abort) {
    if (finished_) throw std::logic_error("CentreExtractor: input after the finish");
    abort.throw_if_tripped();
    left_.insert(left_.end(), left, left + frames);
    right_.insert(right_.end(), right, right + frames);
    received_ += static_cast<std::int64_t>(frames);
    run_frames(received_, centre, abort);
}

void CentreExtractor::finish(std::vector<float>& centre, const AbortToken& abort) {
    if (finished_) return;
    finished_ = true;
    if (received_ == 0) return;
    // Frames run past the end of the signal, so that every sample is covered by the same
    // number of frames and overlap-add is exact at both edges.
    const std::int64_t frame_count = (received_ + static_cast<std::int64_t>(HOP) - 1) / static_cast<std::int64_t>(HOP) +
                                     static_cast<std::int64_t>(WINDOW / HOP) - 1;
    run_frames((frame_count - 1) * static_cast<std::int64_t>(HOP) - static_cast<std::int64_t>(WINDOW - HOP) +
                   static_cast<std::int64_t>(WINDOW),
               centre, abort);
}

void CentreExtractor::run_frames(std::int64_t end, std::vector<float>& centre, const AbortToken& abort) {
    const auto& win = hann();
    const auto hop = static_cast<std::int64_t>(HOP);
    const auto window = static_cast<std::int64_t>(WINDOW);
    // Frames start WINDOW - HOP before the signal.
    const auto lead = static_cast<std::int64_t>(WINDOW - HOP);
    // Only at the finish do windows reach past the input, where the signal is zero.
    const std::int64_t n = received_;
    float* time = fft_->time.data;
    auto* spec_l = fft_->spec_l.data;
    auto* spec_r = fft_->spec_r.data;

    auto load = [&](const std::vector<float>& signal, std::int64_t start) {
        const std::int64_t from = std::max<std::int64_t>(0, -start);
        const std::int64_t to = std::min<std::int64_t>(window, n - start);
        std::fill(time, time + WINDOW, 0.0f);
        const float* at = signal.data() + (start - in_base_);
        for (std::int64_t j = from; j < to; ++j) time[j] = win[j] * at[j];
    };

    for (std::int64_t t = next_frame_;; ++t) {
        const std::int64_t start = t * hop - lead;
        if (start + window > end) break;
        // A frame is a few microseconds: look every few thousand.
        if (t % 4096 == 0) abort.throw_if_tripped();
        load(left_, start);
        fftw().fftwf_execute_dft_r2c(fft_->forward->get(), time, spec_l);
        load(right_, start);
        fftw().fftwf_execute_dft_r2c(fft_->forward->get(), time, spec_r);

        for (std::size_t k = 0; k < BINS; ++k) {
            const float lr = spec_l[k][0], li = spec_l[k][1];
            const float rr = spec_r[k][0], ri = spec_r[k][1];
            power_l_[k] = SMOOTHING * power_l_[k] + (1.0f - SMOOTHING) * (lr * lr + li * li);
            power_r_[k] = SMOOTHING * power_r_[k] + (1.0f - SMOOTHING) * (rr * rr + ri * ri);
            cross_[k] = SMOOTHING * cross_[k] + (1.0f - SMOOTHING) * (lr * rr + li * ri);
            const float total = power_l_[k] + power_r_[k];
            // 1 where left and right are equal, 0 for one-sided or opposite-phase content.
            float similarity = total > 1e-30f ? 2.0f * cross_[k] / total : 0.0f;
            similarity = std::clamp(similarity, 0.0f, 1.0f);
            const float gain = k < min_bin_ ? 0.0f : 0.5f * mask_of(similarity);
            spec_l[k][0] = gain * (lr + rr);
            spec_l[k][1] = gain * (li + ri);
        }
        fftw().fftwf_execute_dft_c2r(fft_->inverse->get(), spec_l, time);

        const std::int64_t from = std::max<std::int64_t>(0, -start);
        const std::int64_t to = std::min<std::int64_t>(window, n - start);
        if (start + to - out_base_ > static_cast<std::int64_t>(sum_.size()))
            sum_.resize(static_cast<std::size_t>(start + to - out_base_), 0.0f);
        float* out = sum_.data() + (start - out_base_);
        for (std::int64_t j = from; j < to; ++j) out[j] += time[j] * win[j] * out_scale_;
        next_frame_ = t + 1;
    }

    // No later frame reaches below the next one's start: what lies there is final, and input
    // from there on is all that later frames read.
    const std::int64_t settled = std::clamp<std::int64_t>(next_frame_ * hop - lead, 0, n);
    if (settled > out_base_) {
        const auto count = static_cast<std::size_t>(settled - out_base_);
        const std::size_t have = std::min(count, sum_.size());
        centre.insert(centre.end(), sum_.begin(), sum_.begin() + static_cast<std::ptrdiff_t>(have));
        centre.resize(centre.size() + (count - have), 0.0f);
        sum_.erase(sum_.begin(), sum_.begin() + static_cast<std::ptrdiff_t>(have));
        out_base_ = settled;
    }
    if (settled > in_base_) {
        const auto drop = static_cast<std::ptrdiff_t>(settled - in_base_);
        left_.erase(left_.begin(), left_.begin() + drop);
        right_.erase(right_.begin(), right_.begin() + drop);
        in_base_ = settled;
    }
}

const std::vector<std::string>& CentreExtractionModel::sources() const {
    static const std::vector<std::string> names{"vocals", "accompaniment"};
    return names;
}

std::unique_ptr<SeparationStream> CentreExtractionModel::stream() const {
    return std::make_unique<CentreStream>(samplerate());
}

void CentreExtractionModel::extract_centre(const float* left, const float* right, std::size_t frames, float* centre,
                                           int samplerate, const AbortToken& abort) {
    if (frames == 0) return;
    CentreExtractor extractor(samplerate);
    std::vector<float> out;
    out.reserve(frames);
    extractor.push(left, right, frames, out, abort);
    extractor.finish(out, abort);
    for (std::size_t i = 0; i < frames; ++i) centre[i] += out[i];
}

}  // namespace sonvero::separation

#pragma once
// The built-in "centre" model: dialogue in films and online video is usually mixed to the
// centre of the stereo image, so the voice is estimated as what left and right share. Per
// time-frequency bin of a short-time Fourier transform, a soft mask from the similarity of
// left and right keeps the centred part; the accompaniment is the input minus the vocals, so
// the two sources sum back to the input exactly. A mono input (identical channels all through)
// is all vocals.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "providers/separation/runtime.hpp"

namespace sonvero::separation {

// The centre estimate of one stereo signal fed in pieces of any size. The transform looks a
// window ahead, so output lags input by up to a window; the result is the same, sample for
// sample, however the signal is cut. Memory: a few windows, whatever the length.
class CentreExtractor {
public:
    explicit CentreExtractor(int samplerate);
    ~CentreExtractor();
    CentreExtractor(const CentreExtractor&) = delete;
    CentreExtractor& operator=(const CentreExtractor&) = delete;

    // Takes the next frames of the signal and appends to `centre` the samples that are final.
    void push(const float* left, const float* right, std::size_t frames, std::vector<float>& centre,
              const AbortToken& abort = AbortToken());
    // The signal has ended: appends the rest, so that `centre` got as many samples as came in.
    void finish(std::vector<float>& centre, const AbortToken& abort = AbortToken());
    // Input samples kept per channel for windows still to come.
    std::size_t held_frames() const { return left_.size(); }

private:
    struct Transform;
    // Runs every frame whose window ends at or before `end` (absolute sample index; past the
    // input only at the finish, where the signal is zero) and gives out what became final.
    void run_frames(std::int64_t end, std::vector<float>& centre, const AbortToken& abort);

    std::unique_ptr<Transform> fft_;
    std::size_t min_bin_;
    float out_scale_;
    // Smoothed power of each channel and the real part of their cross spectrum, per bin.
    std::vector<float> power_l_, power_r_, cross_;
    // Input from absolute sample in_base_ on, and the overlap-add sum from out_base_ on.
    std::vector<float> left_, right_, sum_;
    std::int64_t in_base_ = 0, out_base_ = 0;
    std::int64_t received_ = 0;
    std::int64_t next_frame_ = 0;
    bool finished_ = false;
};

class CentreExtractionModel : public SeparationModel {
public:
    static constexpr int SAMPLERATE = 44100;

    int samplerate() const override { return SAMPLERATE; }
    const std::vector<std::string>& sources() const override;
    std::unique_ptr<SeparationStream> stream() const override;

    // The centre estimate of a whole stereo signal, added into centre[0, frames) (which the
    // caller zero-fills).
    static void extract_centre(const float* left, const float* right, std::size_t frames, float* centre,
                               int samplerate = SAMPLERATE, const AbortToken& abort = AbortToken());
};

}  // namespace sonvero::separation

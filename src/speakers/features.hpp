#pragma once
// What a voice sounds like over one stretch of speech: the mean and spread of the MFCCs of its
// voiced frames (the timbre) and the median and range of its pitch. Computed on 16 kHz mono,
// 25 ms frames every 10 ms; cheap enough for an hour of audio in a few seconds of one core.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace sonvero::speakers {

inline constexpr int SAMPLE_RATE = 16000;
inline constexpr std::size_t MFCC_COUNT = 12;  // c1..c12; c0 is loudness, not voice

struct VoiceFeatures {
    std::vector<double> mfcc_mean{};    // MFCC_COUNT values
    std::vector<double> mfcc_spread{};  // standard deviation of each
    double pitch_median = 0.0;          // Hz; 0 when no frame had a clear pitch
    double pitch_low = 0.0;             // 10th and 90th percentiles, Hz
    double pitch_high = 0.0;
    int voiced_frames = 0;  // frames that carried the timbre figures
    int pitched_frames = 0;
};

// Fewer voiced frames than this (half a second of speech) give figures too noisy to cluster on.
inline constexpr int MIN_RELIABLE_FRAMES = 50;

inline bool reliable(const VoiceFeatures& f) { return f.voiced_frames >= MIN_RELIABLE_FRAMES; }

// Holds the transforms' plans and buffers: make one per thread and reuse it for every span.
class FeatureExtractor {
public:
    FeatureExtractor();
    ~FeatureExtractor();
    FeatureExtractor(const FeatureExtractor&) = delete;
    FeatureExtractor& operator=(const FeatureExtractor&) = delete;

    // Features of samples[begin, end) of a 16 kHz mono track.
    VoiceFeatures extract(const std::int16_t* samples, std::size_t count);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sonvero::speakers

#pragma once
// Audio in memory for the separation runtime: 32-bit float samples at full scale ±1.0, one
// row per channel, rows stored one after another.

#include <cstddef>
#include <vector>

namespace sonvero::separation {

class AudioMatrix {
public:
    AudioMatrix() = default;
    // Zero-filled.
    AudioMatrix(std::size_t channels, std::size_t frames) : channels_(channels), frames_(frames), samples_(channels * frames) {}

    std::size_t channels() const { return channels_; }
    std::size_t frames() const { return frames_; }

    float* row(std::size_t channel) { return samples_.data() + channel * frames_; }
    const float* row(std::size_t channel) const { return samples_.data() + channel * frames_; }
    float& at(std::size_t channel, std::size_t frame) { return samples_[channel * frames_ + frame]; }
    float at(std::size_t channel, std::size_t frame) const { return samples_[channel * frames_ + frame]; }

    std::vector<float>& samples() { return samples_; }
    const std::vector<float>& samples() const { return samples_; }

private:
    std::size_t channels_ = 0;
    std::size_t frames_ = 0;
    std::vector<float> samples_;
};

// batch × channels × frames
using AudioBatch = std::vector<AudioMatrix>;
// batch × sources × channels × frames
using SourceBatch = std::vector<std::vector<AudioMatrix>>;

}  // namespace sonvero::separation

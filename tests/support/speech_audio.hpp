#pragma once
// Clips as a synthesiser delivers them: a tone standing for speech between two stretches of
// silence (espeak pads both ends), for tests that measure what the timing fit writes.

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "media/pcm_audio.hpp"

namespace sonvero::test {

inline constexpr double kSpeechPad = 0.15;  // seconds of silence at each end

inline PcmAudio padded_speech(double seconds, int sample_rate = 22050, double frequency = 150.0) {
    PcmAudio a;
    a.sample_rate = sample_rate;
    const auto pad = static_cast<std::size_t>(kSpeechPad * sample_rate);
    a.samples.assign(pad, 0);
    for (std::size_t i = 0; i < static_cast<std::size_t>(seconds * sample_rate); ++i)
        a.samples.push_back(static_cast<std::int16_t>(
            6000 * std::sin(2 * M_PI * frequency * static_cast<double>(i) / sample_rate)));
    a.samples.insert(a.samples.end(), pad, 0);
    return a;
}

}  // namespace sonvero::test

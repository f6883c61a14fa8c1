#pragma once
// Sample-rate conversion of speech clips to the dubbed track's rate, in process: a band-limited
// (Kaiser-windowed sinc) polyphase filter. Spawning a decoder per clip costs more than the
// whole mix of a thousand clips.

#include <cstdint>
#include <span>
#include <vector>

#include "media/pcm_audio.hpp"

namespace sonvero {

class Resampler {
public:
    // Throws std::invalid_argument for a rate that is not positive.
    Resampler(int in_rate, int out_rate);

    // The clip at the output rate, in the input's units (int16 scale, not clipped). Output
    // sample 0 is input sample 0, so a clip keeps its start to the sample; the length is
    // ceil(n * out_rate / in_rate).
    std::vector<float> process(std::span<const std::int16_t> in) const;

    int in_rate() const { return in_rate_; }
    int out_rate() const { return out_rate_; }

private:
    int in_rate_;
    int out_rate_;
    std::int64_t up_ = 1;    // out_rate / gcd
    std::int64_t down_ = 1;  // in_rate / gcd
    int phases_ = 1;         // filter rows: up_, or fewer for odd rates (phase rounded)
    int half_ = 0;           // input samples on each side of the output instant
    std::vector<float> table_;  // phases_ rows of 2 * half_ taps, each row summing to 1
};

// The clip played `factor` times faster, as a tape: pitch and formants rise together and
// the clip gets that much shorter. Samples are rounded and clipped to 16 bits.
PcmAudio play_as_tape(const PcmAudio& audio, double factor);

}  // namespace sonvero

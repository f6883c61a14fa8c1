#pragma once
// The built-in "centre" model: dialogue in films and online video is usually mixed to the
// centre of the stereo image, so the voice is estimated as what left and right share. Per
// time-frequency bin of a short-time Fourier transform, a soft mask from the similarity of
// left and right keeps the centred part; the accompaniment is the input minus the vocals, so
// the two sources sum back to the input exactly. A mono input (identical channels) is all
// vocals.

#include <cstddef>
#include <string>
#include <vector>

#include "providers/separation/runtime.hpp"

namespace sonvero::separation {

class CentreExtractionModel : public SeparationModel {
public:
    static constexpr int SAMPLERATE = 44100;

    int samplerate() const override { return SAMPLERATE; }
    const std::vector<std::string>& sources() const override;
    SourceBatch apply(AudioBatch batch, const AbortToken& abort = AbortToken()) const override;

    // The centre estimate of one stereo signal, added into centre[0, frames) (which the caller
    // zero-fills). Works frame by frame: the memory it needs besides the arrays is a few
    // transform windows, whatever the length.
    static void extract_centre(const float* left, const float* right, std::size_t frames, float* centre,
                               int samplerate = SAMPLERATE, const AbortToken& abort = AbortToken());
};

}  // namespace sonvero::separation

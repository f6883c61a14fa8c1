#pragma once
// Who speaks when: segments grouped by voice, without being told how many voices there are.
// Agglomerative clustering of the segments' features (centroid linkage, distances in units of
// the recording's own within-segment spread, so loudness and channel do not matter), stopped by
// a calibrated distance; segments too short for their own figures take the speaker of the most
// similar neighbour in time. Plain computation: callers run it off the event loop.

#include <cstddef>
#include <string>
#include <vector>

#include "speakers/features.hpp"

namespace sonvero::speakers {

struct SegmentVoice {
    double start = 0.0;  // seconds
    double end = 0.0;
    VoiceFeatures features{};
};

// A speaker as heard: the frame-weighted mean of its segments' features.
struct VoiceModel {
    std::vector<double> mfcc_mean{};
    std::vector<double> mfcc_spread{};
    double pitch_median = 0.0;  // Hz, 0 when unknown
    int frames = 0;
};

struct Diarization {
    std::vector<int> labels{};        // per segment: index into speakers, -1 when nothing was heard
    std::vector<VoiceModel> speakers{};  // in order of first appearance
};

Diarization diarize(const std::vector<SegmentVoice>& segments);

// For each found speaker, the index of the known one with the same voice, or -1; no known
// speaker is matched twice.
std::vector<int> match_known(const std::vector<VoiceModel>& found, const std::vector<VoiceModel>& known);

// "male" or "female" from the median pitch; "" when the pitch is unknown.
std::string gender_of(const VoiceModel& model);

}  // namespace sonvero::speakers

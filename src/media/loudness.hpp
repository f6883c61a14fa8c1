#pragma once
// Loudness of speech clips (ITU-R BS.1770: K-weighting, 400 ms blocks, absolute and relative
// gates) and their normalisation to one target, so that clips from different engines sit
// together in one dub. Pure computation on one clip; callers run it on the worker pool.

#include <optional>

#include "media/pcm_audio.hpp"

namespace sonvero {

inline constexpr double CLIP_LOUDNESS_LUFS = -20.0;
inline constexpr double CLIP_PEAK_DBFS = -1.0;

// Integrated loudness in LUFS; nothing for a clip that is silent (every block below -70 LUFS).
std::optional<double> integrated_loudness(const PcmAudio& audio);

// The highest sample's level in dBFS (-inf for silence).
double sample_peak_dbfs(const PcmAudio& audio);

// The clip brought to target_lufs, less where that would put a sample above peak_dbfs; a
// silent clip is left as it is. Returns the gain applied in dB.
double normalise_loudness(PcmAudio& audio, double target_lufs = CLIP_LOUDNESS_LUFS,
                          double peak_dbfs = CLIP_PEAK_DBFS);

}  // namespace sonvero

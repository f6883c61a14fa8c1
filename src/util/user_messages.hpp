#pragma once
// Messages the service and the command line both say, word for word: the command line finds
// them in job logs.

#include <string_view>

namespace sonvero {

inline constexpr std::string_view NO_SPEECH_MESSAGE = "No speech was found in the video";
inline constexpr std::string_view NO_SOUND_TRACK_MESSAGE = "The video has no sound track";
inline constexpr std::string_view MONO_SOUND_MESSAGE =
    "The video's sound is mono: the background cannot be separated from the voice";
// Starts a job log line the user should see even when the job succeeds.
inline constexpr std::string_view WARNING_PREFIX = "Warning: ";

}  // namespace sonvero

#pragma once
// The audio the background separation reads: the video's own first audio track as stereo
// 44.1 kHz, kept in the project's audio folder. Recognition's copy of the audio is mono 16 kHz,
// in which the separation model cannot tell the voice from what is around it.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/abort_token.hpp"

namespace sonvero {

inline constexpr const char* SEPARATION_INPUT_FILE = "separation_input.flac";

// ffmpeg: the first audio stream of the video as 2-channel 44.1 kHz FLAC at output_path.
std::vector<std::string> separation_input_args(const std::string& video_path, const std::string& output_path);

// Extracts into audio_dir/SEPARATION_INPUT_FILE (replacing it only when the extraction has
// succeeded) and returns its path. A failure throws "Audio extraction failed: {ffmpeg's
// error}" and leaves no partial file.
boost::asio::awaitable<std::string> extract_separation_input(std::string video_path, std::string audio_dir,
                                                             AbortToken abort);

// True when the sound at `path` has one channel or two nearly equal ones (the difference of
// the channels at least 30 dB below their sum), in which nothing tells the voice from the
// background. Silence is not mono. Decodes the whole file at 16 kHz; blocking.
bool has_mono_sound(const std::string& path, const AbortToken& abort);

}  // namespace sonvero

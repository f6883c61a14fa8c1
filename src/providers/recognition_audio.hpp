#pragma once
// What both real recognisers share around the recognition proper: the ffmpeg command lines
// that extract a video's audio (whole or one stretch, MP3 or 16 kHz WAV), the MP3 quality
// tiers, temporary audio files, the request-language mapping and the opening of a run.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "providers/types.hpp"
#include "util/abort_token.hpp"
#include "util/temp_file.hpp"

namespace sonvero {

// MP3 quality for ffmpeg ("-ar", "-b:a").
struct AudioQuality {
    std::string sample_rate;
    std::string bitrate;
    bool operator==(const AudioQuality&) const = default;
};

// By the length of what is extracted: up to 45 min (inclusive) 16000/64k, up to 90 min
// 16000/32k, above 12000/24k. With log_tier, the two reduced tiers write an info line.
AudioQuality audio_quality_for(double seconds, bool log_tier = true);

// "zh", "en", "chinese", "english" in any case become "zh" or "en"; anything else stays as given.
std::string map_whisper_language(const std::string& language);

// ffmpeg argument lists. Seconds are printed with three decimals; seeking comes before the input.
std::vector<std::string> mp3_extract_args(const std::string& video_path, const std::string& output_path,
                                          const AudioQuality& quality);
std::vector<std::string> mp3_chunk_args(const std::string& video_path, double start, double length,
                                        const std::string& output_path, const AudioQuality& quality);
std::vector<std::string> wav_extract_args(const std::string& video_path, const std::string& output_path);
std::vector<std::string> wav_chunk_args(const std::string& video_path, double start, double length,
                                        const std::string& output_path);

// Runs an ffmpeg command; a non-zero exit logs "FFmpeg error: {stderr}" and throws
// std::runtime_error(failure_prefix + the one-line cause); when the input has no sound,
// no_audio_message or, when none is given, "The video has no sound track". A missing program throws the OS error.
boost::asio::awaitable<void> run_ffmpeg(std::vector<std::string> args, std::string failure_prefix,
                                        AbortToken abort = AbortToken(), std::string no_audio_message = {});

// The opening every recognition shares: logs "Starting transcription for: {video_path}",
// reports "start", probes the duration and logs it. Returns the duration in seconds; a video
// whose duration ffprobe cannot read fails here, with ffprobe's reason.
boost::asio::awaitable<double> begin_transcription(std::string video_path, RecognitionProgressCallback progress,
                                                   AbortToken abort = AbortToken());

// Calls the callback when there is one.
void report_progress(const RecognitionProgressCallback& progress, const std::string& stage, double value);

// Bytes as MB with one decimal, the way the recognisers log sizes.
std::string megabytes_text(std::uintmax_t bytes);

}  // namespace sonvero

/*
 * Builds ffmpeg argument lists for pulling mono MP3 or 16 kHz WAV out of a video, and runs them as
 * a child process inside a coroutine. A caller usually opens with begin_transcription, whose
 * duration can feed audio_quality_for, then passes one of the lists to run_ffmpeg. The functions
 * keep no state between calls, and failures surface as exceptions.
 */
#include "providers/recognition_audio.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <spdlog/fmt/fmt.h>

#include "media/ffmpeg_errors.hpp"
#include "media/probe.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/user_messages.hpp"
#include "util/utf8.hpp"

namespace sonvero {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> recognition_audio_log() { return get_logger("sonvero.asr"); }

// Fixed notation keeps exponents out of the command line: 600 becomes "600.000" and a third of a
// second "0.333".
std::string seconds_text(double seconds) { return fmt::format("{:.3f}", seconds); }

}  // namespace

// Each step down keeps the upload small: 45 min at 64 kbit/s is 2700 s × 8000 bytes = 21.6 MB, and
// 90 min at 32 kbit/s is again 21.6 MB. The last tier has no upper bound; at 3000 bytes a second
// it passes 25 MB after about 139 min.
AudioQuality audio_quality_for(double seconds, bool log_tier) {
    const double minutes = seconds / 60.0;
    if (minutes <= 45.0) return {"16000", "64k"};
    if (minutes <= 90.0) {
        if (log_tier) recognition_audio_log()->info("Video is {:.1f} min, reducing audio quality (32kbps)", minutes);
        return {"16000", "32k"};
    }
    if (log_tier) recognition_audio_log()->info("Video is {:.1f} min, using minimum audio quality (24kbps, 12kHz)", minutes);
    return {"12000", "24k"};
}

std::string map_whisper_language(const std::string& language) {
    std::string lowered = language;
    // Only ASCII letters change, so the bytes of multi-byte UTF-8 characters stay intact.
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lowered == "zh" || lowered == "chinese") return "zh";
    if (lowered == "en" || lowered == "english") return "en";
    // The caller's spelling goes back, not the lowered copy: "DE" stays "DE".
    return language;
}

std::vector<std::string> mp3_extract_args(const std::string& video_path, const std::string& output_path,
                                          const AudioQuality& quality) {
    return {"ffmpeg", "-i",  video_path, "-vn",           "-acodec", "libmp3lame", "-ar",      quality.sample_rate,
            "-ac",    "1",   "-b:a",     quality.bitrate, "-y",      output_path};
}

std::vector<std::string> mp3_chunk_args(const std::string& video_path, double start, double length,
                                        const std::string& output_path, const AudioQuality& quality) {
    // Standing before -i, both -ss and -t apply to the input: ffmpeg jumps to the start and reads
    // only that stretch instead of decoding everything before it.
    return {"ffmpeg", "-ss", seconds_text(start), "-t",     seconds_text(length), "-i",
            video_path, "-vn", "-acodec", "libmp3lame", "-ar", quality.sample_rate,
            "-ac",    "1",   "-b:a",             quality.bitrate, "-y", output_path};
}

std::vector<std::string> wav_extract_args(const std::string& video_path, const std::string& output_path) {
    return {"ffmpeg", "-i", video_path, "-vn", "-acodec", "pcm_s16le", "-ar", "16000", "-ac", "1", "-y", output_path};
}

std::vector<std::string> wav_chunk_args(const std::string& video_path, double start, double length,
                                        const std::string& output_path) {
    return {"ffmpeg", "-ss", seconds_text(start), "-t",   seconds_text(length), "-i", video_path, "-vn",
            "-acodec", "pcm_s16le", "-ar", "16000", "-ac", "1", "-y", output_path};
}

// The arguments are taken by value because the coroutine suspends while ffmpeg runs, and
// references to a caller's temporaries could dangle by then.
boost::asio::awaitable<void> run_ffmpeg(std::vector<std::string> args, std::string failure_prefix,
                                        AbortToken abort, std::string no_audio_message) {
    const ProcessResult result = co_await run_process(std::move(args), std::move(abort));
    if (result.exit_code != 0) {
        // ffmpeg echoes file names and metadata byte for byte.
        recognition_audio_log()->error("FFmpeg error: {}", to_valid_utf8(result.stderr_text));
        // Tested first, so a silent input gets its own message without failure_prefix.
        if (ffmpeg_found_no_audio(result.stderr_text))
            throw std::runtime_error(no_audio_message.empty() ? std::string(NO_SOUND_TRACK_MESSAGE) : no_audio_message);
        throw std::runtime_error(failure_prefix + ffmpeg_failure_cause(result.stderr_text));
    }
}

void report_progress(const RecognitionProgressCallback& progress, const std::string& stage, double value) {
    if (progress) progress(stage, value);
}

boost::asio::awaitable<double> begin_transcription(std::string video_path, RecognitionProgressCallback progress,
                                                   AbortToken abort) {
    recognition_audio_log()->info("Starting transcription for: {}", video_path);
    // Reported before the probe, so a listener sees the start even when the duration cannot be
    // read.
    report_progress(progress, "start", 0.0);
    const double duration = co_await get_video_duration(video_path, std::move(abort));
    recognition_audio_log()->info("Video duration: {:.1f} seconds ({:.1f} minutes)", duration, duration / 60.0);
    co_return duration;
}

// Counts in units of 1024 × 1024 bytes, so 1572864 bytes give "1.5".
std::string megabytes_text(std::uintmax_t bytes) {
    return fmt::format("{:.1f}", static_cast<double>(bytes) / 1024.0 / 1024.0);
}

}  // namespace sonvero

#pragma once
// Tiny media made by the real ffmpeg at test time, and ffprobe's view of a file. Runs the
// programs with posix_spawn from the calling thread (usable while an app's loop runs).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sonvero::test {

struct ToolResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};
// Runs argv (PATH look-up) to its end with both outputs captured.
ToolResult run_tool(const std::vector<std::string>& argv);

// H.264 test picture, 160x120 at 10 frames a second, with a 440 Hz AAC tone unless silent.
void make_video(const std::filesystem::path& path, double seconds, bool with_audio = true);
// A 16-bit WAV tone (mono unless told otherwise).
void make_tone(const std::filesystem::path& path, double seconds, int frequency = 880, int sample_rate = 22050,
               int channels = 1);

struct StreamInfo {
    std::string codec_type;  // "video", "audio"
    std::string codec_name;  // "h264", "aac", "pcm_s16le"
    double duration = 0.0;   // seconds; 0 when ffprobe gives none
    std::int64_t frames = 0; // decoded frames (video) when counted
    int channels = 0;
    int sample_rate = 0;
    int width = 0;
    int height = 0;
    std::string language;      // tag; empty when none
    std::string handler_name;  // tag (an MP4 track's name)
    bool is_default = false;   // disposition
};
// Every stream of the file; count_frames decodes the video to count its frames.
std::vector<StreamInfo> probe_streams(const std::filesystem::path& path, bool count_frames = false);
// The container's duration in seconds.
double media_duration(const std::filesystem::path& path);
// Decodes the whole file; true when ffmpeg finds no error.
bool decodes_cleanly(const std::filesystem::path& path);
// Peak level of the file's audio in dB (ffmpeg volumedetect); -91 for digital silence.
double audio_peak_db(const std::filesystem::path& path, double from_seconds = 0.0, double length = -1.0);

// The picture at `seconds` as packed RGB24 bytes (width * height * 3).
std::string frame_rgb(const std::filesystem::path& path, double seconds);
// Share of the pixels of two RGB24 pictures of one size that differ clearly, beyond codec
// noise, in some channel.
double differing_pixel_share(const std::string& a, const std::string& b);
// The text of the file's subtitle stream `index` (counting subtitle streams only) as SRT.
std::string subtitle_text(const std::filesystem::path& path, int index);

// Names of the entries of a directory, sorted.
std::vector<std::string> list_names(const std::filesystem::path& dir);

}  // namespace sonvero::test

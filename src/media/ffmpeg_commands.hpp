#pragma once
// The exact ffmpeg/ffprobe argument vectors and filter graphs of a render, as pure data:
// nothing here touches the disk or runs anything.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace sonvero {

// One speech clip to place on the dubbed track.
struct ClipEntry {
    double start_time = 0.0;  // seconds from the start of the video
    double end_time = 0.0;    // not used by the assembly
    std::string audio_path;
};

// Gain step in decibels: 3 dB a step.
int gain_to_db(int gain);

// Shortest decimal text that reads back as the same double, whole values with ".0".
std::string format_level(double value);

// ffprobe ... format=duration of the video, value only.
std::vector<std::string> probe_duration_command(const std::string& video_path);
// That command's output read as seconds; throws std::runtime_error when it is not a finite
// number ("N/A" for a file without a duration).
double parse_duration_output(const std::string& ffprobe_stdout);

// A clip ffmpeg reads but parse_wav does not (another codec or container), as the mono
// 16-bit WAV at the track's rate that the mixer reads.
std::vector<std::string> clip_to_wav_command(const std::string& clip_path, const std::string& wav_path);

// Input options of the dubbed track streamed through ffmpeg's standard input ("pipe:0"):
// interleaved stereo 16-bit PCM at 44100 Hz.
std::vector<std::string> raw_track_input_options();
inline const std::string STDIN_INPUT = "pipe:0";

std::vector<std::string> copy_video_command(const std::string& video_path, const std::string& output_path);

// How the dubbed track becomes the result's sound, in order of precedence.
enum class CombineCase { Background, OwnSound, ReplaceWithGain, Replace };

struct CombineRequest {
    std::string video_path;
    std::string dubbed_audio;
    std::vector<std::string> dubbed_input_options;  // before "-i" dubbed_audio, e.g. a raw format
    std::string output_path;
    bool mix_original = false;
    double original_volume = 0.2;
    // A background file that exists; the caller drops a path whose file is gone.
    std::optional<std::string> bg_audio_path;
    double bg_volume = 1.0;
    int vocal_gain = 0;
    int bg_gain = 0;
};

struct CombinePlan {
    CombineCase kind = CombineCase::Replace;
    std::vector<std::string> command;
    std::string log_line;  // process-log line announcing the run
};

CombinePlan plan_combine(const CombineRequest& request);

}  // namespace sonvero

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

// No single ffmpeg run mixes more clips than this.
inline constexpr std::size_t RENDER_BATCH_SIZE = 50;

// Gain step in decibels: 3 dB a step.
int gain_to_db(int gain);

// Shortest decimal text that reads back as the same double, whole values with ".0".
std::string format_level(double value);

// ffprobe ... format=duration of the video, value only.
std::vector<std::string> probe_duration_command(const std::string& video_path);
// That command's output read as seconds; throws std::runtime_error when it is not a finite
// number ("N/A" for a file without a duration).
double parse_duration_output(const std::string& ffprobe_stdout);

// Every clip delayed to its start (both channels), summed without normalisation and
// padded with silence to at least `duration` seconds; output label [out].
std::string delay_mix_graph(const std::vector<ClipEntry>& clips, double duration);
// ffmpeg -y -i clip... -filter_complex graph -map [out] -ac 2 -ar 44100 output
std::vector<std::string> delay_mix_command(const std::vector<ClipEntry>& clips, double duration,
                                           const std::string& output_path);

// The batch tracks summed without normalisation; no padding (each already covers the video).
std::string merge_graph(std::size_t track_count);
std::vector<std::string> merge_command(const std::vector<std::string>& batch_files, const std::string& output_path);

// The clips sorted by start time (stable) and cut into runs of batch_size.
std::vector<std::vector<ClipEntry>> split_into_batches(std::vector<ClipEntry> clips,
                                                       std::size_t batch_size = RENDER_BATCH_SIZE);

std::vector<std::string> copy_video_command(const std::string& video_path, const std::string& output_path);

// How the dubbed track becomes the result's sound, in order of precedence.
enum class CombineCase { Background, OwnSound, ReplaceWithGain, Replace };

struct CombineRequest {
    std::string video_path;
    std::string dubbed_audio;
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

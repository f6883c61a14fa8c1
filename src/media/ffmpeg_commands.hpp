#pragma once
// The exact ffmpeg/ffprobe argument vectors and filter graphs of a render, as pure data:
// nothing here touches the disk or runs anything.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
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

// The ISO 639-2 code a track's language is written with ("es" -> "spa"; the terminology
// form MP4 asks for: "de" -> "deu", "zh" -> "zho"). A region or script after '-' or '_' is
// ignored; a three-letter code is kept; "und" for anything else ("auto" included).
std::string iso639_2_code(std::string_view language);
// The language's English name ("Spanish"), or nothing when the table does not know it.
std::optional<std::string> language_display_name(std::string_view language);

// A text subtitle file (SRT) muxed into the result as a soft track.
struct SubtitleTrack {
    std::string path;
    std::string language = "und";  // ISO 639-2
    std::string title;
    bool is_default = false;
};

struct SubtitleOptions {
    std::vector<SubtitleTrack> tracks;  // in output order
    // An SRT file drawn into the picture, which is then re-encoded instead of copied.
    std::optional<std::string> burn_path;
    std::string codec = "mov_text";  // of the soft tracks; see subtitle_codec_for
};

// The soft-track codec the output's container takes, by its extension.
std::string subtitle_codec_for(const std::string& output_path);

// A filter option value escaped for ffmpeg's filter option parser, then for the filtergraph
// parser, so that any character reaches the filter as it is.
std::string escape_filter_value(std::string_view value);
// The video filter that draws the SRT file at `path` into the picture.
std::string burn_subtitles_filter(const std::string& path);

// The source's first video and audio streams (never its own subtitles), then the tracks; the
// picture is copied unless subtitles are burnt in.
std::vector<std::string> copy_video_command(const std::string& video_path, const std::string& output_path,
                                            const SubtitleOptions& subtitles = {});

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
    SubtitleOptions subtitles;  // inputs after the sound's
    // The video's length: with soft tracks the result is cut here rather than with -shortest,
    // which would end it with the first subtitle track.
    double duration = 0.0;
};

struct CombinePlan {
    CombineCase kind = CombineCase::Replace;
    std::vector<std::string> command;
    std::string log_line;  // process-log line announcing the run
};

CombinePlan plan_combine(const CombineRequest& request);

}  // namespace sonvero

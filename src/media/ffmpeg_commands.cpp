/*
 * Assembles ffmpeg and ffprobe command lines as lists of strings, adding pieces in the order
 * ffmpeg reads them: inputs, filter graph, stream maps, codecs, limits, output path. The append
 * helpers each add one such piece to a vector given by the caller, and the copy and the combine
 * commands share them for soft and burnt-in subtitles. ffmpeg numbers inputs by position, so the
 * indices in maps and filter graphs hold only while the "-i" pieces keep their order. No state is
 * kept between calls.
 */
#include "media/ffmpeg_commands.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "util/json_text.hpp"
#include "util/language_codes.hpp"

namespace sonvero {

int gain_to_db(int gain) { return gain * 3; }

std::string format_level(double value) { return format_json_double(value); }

// The wrappers and the key are switched off because parse_duration_output rejects anything but a
// bare number.
std::vector<std::string> probe_duration_command(const std::string& video_path) {
    return {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1",
            video_path};
}

// Blanks are trimmed, then the whole rest must be one number: "12.5\n" gives 12.5, while "12.5 s"
// and empty output throw. The finite check is needed because from_chars also accepts "inf" and
// "nan".
double parse_duration_output(const std::string& out) {
    const char* blanks = " \t\r\n\f\v";
    const std::size_t first = out.find_first_not_of(blanks);
    const std::string text = first == std::string::npos ? std::string() : out.substr(first, out.find_last_not_of(blanks) - first + 1);
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value))
        throw std::runtime_error("Invalid video duration from ffprobe: '" + text + "'");
    return value;
}

// -vn drops any picture stream the clip carries, such as cover art.
std::vector<std::string> clip_to_wav_command(const std::string& clip_path, const std::string& wav_path) {
    return {"ffmpeg", "-y", "-i", clip_path, "-vn", "-ac", "1", "-ar", "44100", "-c:a", "pcm_s16le", wav_path};
}

std::vector<std::string> raw_track_input_options() { return {"-f", "s16le", "-ar", "44100", "-ac", "2"}; }

namespace {

void append(std::vector<std::string>& cmd, const std::vector<std::string>& part) {
    cmd.insert(cmd.end(), part.begin(), part.end());
}

// `specials` has to contain the backslash itself, or a backslash already in the text would be read
// as an escape.
std::string backslash_escape(std::string_view text, std::string_view specials) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (specials.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

void append_subtitle_inputs(std::vector<std::string>& cmd, const SubtitleOptions& s) {
    for (const SubtitleTrack& t : s.tracks) append(cmd, {"-i", t.path});
}

// `first_input` must equal the number of inputs placed before the subtitle files: with 3 and two
// tracks the maps are "3:0" and "4:0".
void append_subtitle_maps(std::vector<std::string>& cmd, const SubtitleOptions& s, std::size_t first_input) {
    for (std::size_t i = 0; i < s.tracks.size(); ++i) append(cmd, {"-map", std::to_string(first_input + i) + ":0"});
}

// A filter needs decoded frames, so burning in rules out "copy" and forces a re-encode.
void append_video_codec(std::vector<std::string>& cmd, const SubtitleOptions& s) {
    if (!s.burn_path) {
        append(cmd, {"-c:v", "copy"});
        return;
    }
    // Same size and frame timing; yuv420p is what players take.
    append(cmd, {"-vf", burn_subtitles_filter(*s.burn_path), "-c:v", "libx264", "-preset", "veryfast", "-crf", "20",
                 "-pix_fmt", "yuv420p", "-fps_mode", "passthrough"});
}

// The index in these options counts the output's subtitle streams, so it matches a track only
// because append_subtitle_maps maps them in the same order and no other subtitles are mapped.
void append_subtitle_codec(std::vector<std::string>& cmd, const SubtitleOptions& s) {
    if (s.tracks.empty()) return;
    append(cmd, {"-c:s", s.codec});
    for (std::size_t i = 0; i < s.tracks.size(); ++i) {
        const SubtitleTrack& t = s.tracks[i];
        const std::string spec = "-metadata:s:s:" + std::to_string(i);
        append(cmd, {spec, "language=" + t.language});
        if (!t.title.empty()) {
            // MP4 keeps a track's name as its handler name; other containers as the title.
            append(cmd, {spec, "title=" + t.title, spec, "handler_name=" + t.title});
        }
        // "0" clears the flags explicitly, so a track not marked as default does not become one
        // through ffmpeg's own choice.
        append(cmd, {"-disposition:s:" + std::to_string(i), t.is_default ? "default" : "0"});
    }
}

}  // namespace

// The table is asked first. Otherwise the part before '-' or '_' is lowercased and kept if it is
// exactly three ASCII letters: "FIL-PH" would give "fil". An empty language skips the loop and
// ends as "und" by its length.
std::string iso639_2_code(std::string_view language) {
    if (auto code = three_letter_language(language)) return *code;
    std::string code(language.substr(0, language.find_first_of("-_")));
    for (char& c : code) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c < 'a' || c > 'z') return "und";
    }
    return code.size() == 3 ? code : "und";
}

std::optional<std::string> language_display_name(std::string_view language) { return language_english_name(language); }

// The extension is compared in lower case, so "a.MP4" gives mov_text; a path without a dot falls
// through to srt.
std::string subtitle_codec_for(const std::string& output_path) {
    std::string ext;
    if (const auto dot = output_path.rfind('.'); dot != std::string::npos) ext = output_path.substr(dot + 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (ext == "mp4" || ext == "m4v" || ext == "mov") return "mov_text";
    if (ext == "webm") return "webvtt";
    return "srt";
}

// ffmpeg undoes the layers in reverse, graph parser first, so the order of the two passes matters.
// "a:b" becomes "a\:b" in the inner pass and "a\\:b" in the outer, which escapes the new
// backslash.
std::string escape_filter_value(std::string_view value) {
    // First for the option parser (':' ends a value), then for the graph parser.
    return backslash_escape(backslash_escape(value, "\\': \t\r\n"), "\\'[],; \t\r\n");
}

// Only the values are escaped; the ':' and '=' between options must stay bare to act as syntax.
// Unescaped, the commas in the style would end the filter.
std::string burn_subtitles_filter(const std::string& path) {
    // A plain, readable style: white on a dark outline, in a font the service installs.
    return "subtitles=filename=" + escape_filter_value(path) + ":force_style=" +
           escape_filter_value("FontName=DejaVu Sans,FontSize=22,PrimaryColour=&H00FFFFFF,OutlineColour=&H00000000,"
                               "BorderStyle=1,Outline=2,Shadow=0,MarginV=20");
}

std::vector<std::string> copy_video_command(const std::string& video_path, const std::string& output_path,
                                            const SubtitleOptions& subtitles) {
    std::vector<std::string> cmd = {"ffmpeg", "-y", "-i", video_path};
    append_subtitle_inputs(cmd, subtitles);
    // The '?' makes the audio optional, so a video without sound is still copied.
    append(cmd, {"-map", "0:v:0", "-map", "0:a:0?"});
    append_subtitle_maps(cmd, subtitles, 1);
    append_video_codec(cmd, subtitles);
    append(cmd, {"-c:a", "copy"});
    append_subtitle_codec(cmd, subtitles);
    cmd.push_back(output_path);
    return cmd;
}

// The pieces common to all cases are built first; each branch then places them around its own
// inputs and graph. Background sound wins over mixing in the original, and the gain matters only
// within a case.
CombinePlan plan_combine(const CombineRequest& r) {
    const std::string vocal_vol_filter =
        r.vocal_gain != 0 ? fmt::format("volume={}dB", gain_to_db(r.vocal_gain)) : std::string();
    const std::string bg_vol_filter = r.bg_gain != 0 ? fmt::format("volume={}dB", gain_to_db(r.bg_gain)) : std::string();
    // The mixing graphs need a filter between the input and the [vocal] label, so a zero gain uses
    // the pass-through "anull"; a gain of 2 gives "volume=6dB".
    const std::string vocal_filters = vocal_vol_filter.empty() ? "anull" : vocal_vol_filter;

    CombinePlan plan;
    std::vector<std::string>& cmd = plan.command;
    cmd = {"ffmpeg", "-y", "-i", r.video_path};
    const SubtitleOptions& subs = r.subtitles;
    std::vector<std::string> codecs;
    append_video_codec(codecs, subs);
    codecs.insert(codecs.end(), {"-c:a", "aac", "-b:a", "192k"});
    append_subtitle_codec(codecs, subs);
    // Input options apply to the next "-i" only, so the raw format must stand directly before the
    // dubbed track's.
    std::vector<std::string> dubbed_input = r.dubbed_input_options;
    dubbed_input.push_back("-i");
    dubbed_input.push_back(r.dubbed_audio);
    append_subtitle_inputs(dubbed_input, subs);
    // Input 0 is the video, then comes the background if there is one, then the dubbed track:
    // subtitles start at 3 or 2.
    const std::size_t first_subtitle_input = r.bg_audio_path ? 3 : 2;
    std::vector<std::string> maps_mixed{"-map", "0:v", "-map", "[out]"};
    append_subtitle_maps(maps_mixed, subs, first_subtitle_input);

    if (r.bg_audio_path) {
        plan.kind = CombineCase::Background;
        // Level and gain are chained and multiply: 0.5 with a gain of -1 gives
        // "volume=0.5,volume=-3dB".
        std::string bg_filters = "volume=" + format_level(r.bg_volume);
        if (!bg_vol_filter.empty()) bg_filters += "," + bg_vol_filter;
        append(cmd, {"-i", *r.bg_audio_path});
        append(cmd, dubbed_input);
        // normalize=0 stops amix from scaling its inputs down, which would undo the chosen levels.
        append(cmd, {"-filter_complex",
                "[1:a]" + bg_filters + "[bg];[2:a]" + vocal_filters + "[vocal];[vocal][bg]amix=inputs=2:normalize=0[out]"});
        append(cmd, maps_mixed);
        append(cmd, codecs);
        plan.log_line = fmt::format(
            "Combining video with dubbed audio + background music (vocal_gain={}, bg_gain={}) -> {}", r.vocal_gain,
            r.bg_gain, r.output_path);
    } else if (r.mix_original) {
        plan.kind = CombineCase::OwnSound;
        append(cmd, dubbed_input);
        // [0:a] is not optional, so this case requires a video with an audio stream.
        append(cmd, {"-filter_complex",
                "[0:a]volume=" + format_level(r.original_volume) + "[orig];[1:a]" + vocal_filters +
                    "[vocal];[vocal][orig]amix=inputs=2:normalize=0[out]"});
        append(cmd, maps_mixed);
        append(cmd, codecs);
        plan.log_line = fmt::format("Combining video with dubbed audio + original audio (vocal_gain={}) -> {}",
                                    r.vocal_gain, r.output_path);
    } else {
        // Without a gain the dubbed track is mapped directly and no filter graph is needed.
        if (r.vocal_gain != 0) {
            plan.kind = CombineCase::ReplaceWithGain;
            append(cmd, dubbed_input);
            append(cmd, {"-filter_complex", "[1:a]" + vocal_vol_filter + "[out]"});
            append(cmd, maps_mixed);
        } else {
            plan.kind = CombineCase::Replace;
            append(cmd, dubbed_input);
            append(cmd, {"-map", "0:v", "-map", "1:a"});
            append_subtitle_maps(cmd, subs, first_subtitle_input);
        }
        append(cmd, codecs);
        // With soft tracks and a duration of 0, neither limit is added.
        if (subs.tracks.empty()) {
            cmd.push_back("-shortest");
        } else if (r.duration > 0.0) {
            cmd.push_back("-t");
            cmd.push_back(format_level(r.duration));
        }
        plan.log_line = fmt::format("Combining video with dubbed audio (replace original, vocal_gain={}) -> {}",
                                    r.vocal_gain, r.output_path);
    }
    // ffmpeg applies options to the file that follows them, so the output path comes last in every
    // case.
    cmd.push_back(r.output_path);
    return plan;
}

}  // namespace sonvero

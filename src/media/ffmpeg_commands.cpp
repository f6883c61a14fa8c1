#include "media/ffmpeg_commands.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "util/json_text.hpp"

namespace sonvero {

int gain_to_db(int gain) { return gain * 3; }

std::string format_level(double value) { return format_json_double(value); }

std::vector<std::string> probe_duration_command(const std::string& video_path) {
    return {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1",
            video_path};
}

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

std::vector<std::string> clip_to_wav_command(const std::string& clip_path, const std::string& wav_path) {
    return {"ffmpeg", "-y", "-i", clip_path, "-vn", "-ac", "1", "-ar", "44100", "-c:a", "pcm_s16le", wav_path};
}

std::vector<std::string> raw_track_input_options() { return {"-f", "s16le", "-ar", "44100", "-ac", "2"}; }

std::vector<std::string> copy_video_command(const std::string& video_path, const std::string& output_path) {
    return {"ffmpeg", "-y", "-i", video_path, "-c", "copy", output_path};
}

CombinePlan plan_combine(const CombineRequest& r) {
    const std::string vocal_vol_filter =
        r.vocal_gain != 0 ? fmt::format("volume={}dB", gain_to_db(r.vocal_gain)) : std::string();
    const std::string bg_vol_filter = r.bg_gain != 0 ? fmt::format("volume={}dB", gain_to_db(r.bg_gain)) : std::string();
    const std::string vocal_filters = vocal_vol_filter.empty() ? "anull" : vocal_vol_filter;

    CombinePlan plan;
    std::vector<std::string>& cmd = plan.command;
    cmd = {"ffmpeg", "-y", "-i", r.video_path};
    const std::vector<std::string> maps_mixed{"-map", "0:v", "-map", "[out]"};
    const std::vector<std::string> codecs{"-c:v", "copy", "-c:a", "aac", "-b:a", "192k"};
    auto append = [&cmd](const std::vector<std::string>& part) { cmd.insert(cmd.end(), part.begin(), part.end()); };
    std::vector<std::string> dubbed_input = r.dubbed_input_options;
    dubbed_input.push_back("-i");
    dubbed_input.push_back(r.dubbed_audio);

    if (r.bg_audio_path) {
        plan.kind = CombineCase::Background;
        std::string bg_filters = "volume=" + format_level(r.bg_volume);
        if (!bg_vol_filter.empty()) bg_filters += "," + bg_vol_filter;
        append({"-i", *r.bg_audio_path});
        append(dubbed_input);
        append({"-filter_complex",
                "[1:a]" + bg_filters + "[bg];[2:a]" + vocal_filters + "[vocal];[vocal][bg]amix=inputs=2:normalize=0[out]"});
        append(maps_mixed);
        append(codecs);
        plan.log_line = fmt::format(
            "Combining video with dubbed audio + background music (vocal_gain={}, bg_gain={}) -> {}", r.vocal_gain,
            r.bg_gain, r.output_path);
    } else if (r.mix_original) {
        plan.kind = CombineCase::OwnSound;
        append(dubbed_input);
        append({"-filter_complex",
                "[0:a]volume=" + format_level(r.original_volume) + "[orig];[1:a]" + vocal_filters +
                    "[vocal];[vocal][orig]amix=inputs=2:normalize=0[out]"});
        append(maps_mixed);
        append(codecs);
        plan.log_line = fmt::format("Combining video with dubbed audio + original audio (vocal_gain={}) -> {}",
                                    r.vocal_gain, r.output_path);
    } else {
        if (r.vocal_gain != 0) {
            plan.kind = CombineCase::ReplaceWithGain;
            append(dubbed_input);
            append({"-filter_complex", "[1:a]" + vocal_vol_filter + "[out]"});
            append(maps_mixed);
        } else {
            plan.kind = CombineCase::Replace;
            append(dubbed_input);
            append({"-map", "0:v", "-map", "1:a"});
        }
        append(codecs);
        cmd.push_back("-shortest");
        plan.log_line = fmt::format("Combining video with dubbed audio (replace original, vocal_gain={}) -> {}",
                                    r.vocal_gain, r.output_path);
    }
    cmd.push_back(r.output_path);
    return plan;
}

}  // namespace sonvero

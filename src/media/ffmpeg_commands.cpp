#include "media/ffmpeg_commands.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "util/clamp.hpp"
#include "util/json_text.hpp"

namespace sonvero {

namespace {
constexpr auto MAX_DELAY_MS = static_cast<std::int64_t>(MAX_MEDIA_SECONDS * 1000.0);
}  // namespace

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

std::string delay_mix_graph(const std::vector<ClipEntry>& clips, double duration) {
    std::string graph;
    std::string labels;
    for (std::size_t i = 0; i < clips.size(); ++i) {
        // Truncated toward zero: 12.3456 s is 12345 ms. A delay cannot be negative.
        const std::int64_t ms = clamp_to_int64(clips[i].start_time * 1000.0, 0, MAX_DELAY_MS);
        graph += fmt::format("[{}:a]adelay={}|{}[a{}];", i, ms, ms, i);
        labels += fmt::format("[a{}]", i);
    }
    graph += labels;
    graph += fmt::format("amix=inputs={}:normalize=0[mixed];", clips.size());
    graph += "[mixed]apad=whole_dur=" + format_level(duration) + "[out]";
    return graph;
}

std::vector<std::string> delay_mix_command(const std::vector<ClipEntry>& clips, double duration,
                                           const std::string& output_path) {
    std::vector<std::string> cmd{"ffmpeg", "-y"};
    cmd.reserve(2 * clips.size() + 12);
    for (const ClipEntry& clip : clips) {
        cmd.push_back("-i");
        cmd.push_back(clip.audio_path);
    }
    const std::vector<std::string> tail{"-filter_complex", delay_mix_graph(clips, duration), "-map", "[out]", "-ac",
                                        "2", "-ar", "44100", output_path};
    cmd.insert(cmd.end(), tail.begin(), tail.end());
    return cmd;
}

std::string merge_graph(std::size_t track_count) {
    std::string graph;
    for (std::size_t i = 0; i < track_count; ++i) graph += fmt::format("[{}:a]", i);
    graph += fmt::format("amix=inputs={}:normalize=0[out]", track_count);
    return graph;
}

std::vector<std::string> merge_command(const std::vector<std::string>& batch_files, const std::string& output_path) {
    std::vector<std::string> cmd{"ffmpeg", "-y"};
    for (const std::string& file : batch_files) {
        cmd.push_back("-i");
        cmd.push_back(file);
    }
    const std::vector<std::string> tail{"-filter_complex", merge_graph(batch_files.size()), "-map", "[out]", "-ac", "2",
                                        "-ar", "44100", output_path};
    cmd.insert(cmd.end(), tail.begin(), tail.end());
    return cmd;
}

std::vector<std::vector<ClipEntry>> split_into_batches(std::vector<ClipEntry> clips, std::size_t batch_size) {
    std::stable_sort(clips.begin(), clips.end(),
                     [](const ClipEntry& a, const ClipEntry& b) { return a.start_time < b.start_time; });
    std::vector<std::vector<ClipEntry>> batches;
    for (std::size_t i = 0; i < clips.size(); i += batch_size) {
        const std::size_t end = std::min(clips.size(), i + batch_size);
        batches.emplace_back(std::make_move_iterator(clips.begin() + static_cast<std::ptrdiff_t>(i)),
                             std::make_move_iterator(clips.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    return batches;
}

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

    if (r.bg_audio_path) {
        plan.kind = CombineCase::Background;
        std::string bg_filters = "volume=" + format_level(r.bg_volume);
        if (!bg_vol_filter.empty()) bg_filters += "," + bg_vol_filter;
        append({"-i", *r.bg_audio_path, "-i", r.dubbed_audio, "-filter_complex",
                "[1:a]" + bg_filters + "[bg];[2:a]" + vocal_filters + "[vocal];[vocal][bg]amix=inputs=2:normalize=0[out]"});
        append(maps_mixed);
        append(codecs);
        plan.log_line = fmt::format(
            "Combining video with dubbed audio + background music (vocal_gain={}, bg_gain={}) -> {}", r.vocal_gain,
            r.bg_gain, r.output_path);
    } else if (r.mix_original) {
        plan.kind = CombineCase::OwnSound;
        append({"-i", r.dubbed_audio, "-filter_complex",
                "[0:a]volume=" + format_level(r.original_volume) + "[orig];[1:a]" + vocal_filters +
                    "[vocal];[vocal][orig]amix=inputs=2:normalize=0[out]"});
        append(maps_mixed);
        append(codecs);
        plan.log_line = fmt::format("Combining video with dubbed audio + original audio (vocal_gain={}) -> {}",
                                    r.vocal_gain, r.output_path);
    } else {
        if (r.vocal_gain != 0) {
            plan.kind = CombineCase::ReplaceWithGain;
            append({"-i", r.dubbed_audio, "-filter_complex", "[1:a]" + vocal_vol_filter + "[out]"});
            append(maps_mixed);
        } else {
            plan.kind = CombineCase::Replace;
            append({"-i", r.dubbed_audio, "-map", "0:v", "-map", "1:a"});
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

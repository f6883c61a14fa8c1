// Render stage: the dubbed video of the project's target language, with the translated and the
// original subtitles as soft tracks (the translation optionally drawn into the picture too),
// and both subtitles beside it as SRT and WebVTT files.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "jobs/job_manager.hpp"
#include "media/pcm_audio.hpp"
#include "media/renderer.hpp"
#include "media/ffmpeg_commands.hpp"
#include "media/srt.hpp"
#include "storage/database.hpp"
#include "storage/write_transaction.hpp"
#include "storage/records.hpp"
#include "util/json_text.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"
#include "util/temp_file.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace sonvero {

namespace {

std::shared_ptr<spdlog::logger> render_stage_log() { return get_logger("sonvero.jobs.render"); }

asio::awaitable<void> on_render_progress(Job& job, Session& db, double progress, std::string message) {
    job.progress = progress;
    JobManager::log(job, message);
    co_await JobManager::save_job(job, db);
    render_stage_log()->info("Render progress: {:.1f}% - {}", progress * 100.0, message);
    co_return;
}

// Created or replaced; a short write is an error rather than a truncated subtitle file.
void write_text_file(const fs::path& path, const std::string& text) {
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (out) out.close();
    if (!out)
        throw std::system_error(errno ? errno : EIO, std::generic_category(), "Cannot write " + path.string());
}

std::vector<ClipEntry> clip_entries(const std::vector<Segment>& segments) {
    std::vector<ClipEntry> clips;
    for (const Segment& s : segments)
        if (s.audio_path && !s.audio_path->empty()) clips.push_back(ClipEntry{s.start_time, s.end_time, *s.audio_path});
    return clips;
}

// The renderer leaves out a clip that has gone (deleted, never written); the job's log says which.
void log_missing_clips(Job& job, const std::vector<Segment>& segments) {
    for (const Segment& s : segments) {
        if (!s.audio_path || s.audio_path->empty()) continue;
        std::error_code ec;
        if (!fs::is_regular_file(*s.audio_path, ec))
            JobManager::log(job, fmt::format("Warning: audio clip of segment {} not found at {}, skipped", s.id,
                                             *s.audio_path));
    }
}

// Lines for the clips that still sound when the next clip starts (measured from the files).
std::vector<std::string> overlapping_clips(const std::vector<Segment>& segments) {
    std::vector<std::string> lines;
    const Segment* previous = nullptr;
    double previous_end = 0.0;
    for (const Segment& s : segments) {
        if (!s.audio_path || s.audio_path->empty()) continue;
        const auto seconds = wav_file_seconds(*s.audio_path);
        if (!seconds) continue;
        if (previous && previous_end > s.start_time + 0.001)
            lines.push_back(fmt::format("Warning: the clip of segment {} runs {:.2f} s into the clip of segment {}",
                                        previous->id, previous_end - s.start_time, s.id));
        if (!previous || s.start_time + *seconds >= previous_end) {
            previous = &s;
            previous_end = s.start_time + *seconds;
        }
    }
    return lines;
}

constexpr std::string_view PENDING_PREFIX = ".pending-";

void remove_pending_outputs(const fs::path& output_dir) {
    std::error_code ec;
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(output_dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(PENDING_PREFIX)) stale.push_back(it->path());
    for (const fs::path& f : stale) {
        std::error_code ignored;
        fs::remove(f, ignored);
    }
}

// A render's outputs, made under pending names in the output directory and published by
// renaming each over its final name.
struct Output {
    std::string key;  // in the job's output_paths
    fs::path final_path;
    fs::path pending_path;
};

Output output_named(const fs::path& dir, std::string key, const std::string& filename) {
    return Output{std::move(key), dir / filename, dir / (std::string(PENDING_PREFIX) + filename)};
}

// Built here, not in the stage's coroutine frame (GCC 12 and initializer lists).
std::vector<Output> render_outputs(const fs::path& dir) {
    return {output_named(dir, "video", "dubbed.mp4"), output_named(dir, "srt", "subtitles.srt"),
            output_named(dir, "original_srt", "original-subtitles.srt"), output_named(dir, "vtt", "subtitles.vtt"),
            output_named(dir, "original_vtt", "original-subtitles.vtt")};
}

std::string output_paths_text(const std::vector<Output>& outputs) {
    nlohmann::ordered_json paths = nlohmann::ordered_json::object();
    for (const Output& o : outputs) paths[o.key] = o.final_path.string();
    return dump_ascii_line(paths);
}

// A soft track of one SRT text, or nothing when the text has no cue.
std::optional<SubtitleTrack> track_of(const std::string& srt_text, const fs::path& srt_path,
                                      const std::string& language, const std::string& fallback_title,
                                      bool is_default) {
    if (srt_text.empty()) return std::nullopt;
    SubtitleTrack track;
    track.path = srt_path.string();
    track.language = iso639_2_code(language);
    track.title = language_display_name(language).value_or(fallback_title);
    track.is_default = is_default;
    return track;
}

}  // namespace

boost::asio::awaitable<void> JobManager::process_render(Job& job, Session& db) {
    render_stage_log()->info("Processing RENDER job {} for project {}", job.id, job.project_id);
    auto loaded = get_project(db, job.project_id);
    if (!loaded) throw std::runtime_error("Project " + std::to_string(job.project_id) + " not found");
    const Project project = *loaded;
    const std::vector<Segment> segments = list_segments(db, project.id);
    // Without a translation the result would be the original video under a new name: say so
    // rather than report a dub. The runner puts the message in the job's log.
    if (std::none_of(segments.begin(), segments.end(),
                     [](const Segment& s) { return has_subtitle_text(s.translated_text); }))
        throw std::runtime_error("Nothing to dub: no segment has a translation in " + project.target_language);
    const auto dirs = ensure_project_dirs(project, project.target_language);

    log(job, "Starting video render...");
    job.progress = 0.0;
    co_await save_job(job, db);

    if (check_cancellation(job, db)) co_return;

    std::vector<ClipEntry> clips = clip_entries(segments);
    log(job, fmt::format("Rendering {} audio segments...", clips.size()));
    log_missing_clips(job, segments);
    for (const std::string& line : co_await offload([&] { return overlapping_clips(segments); })) log(job, line);
    co_await save_job(job, db);

    FFmpegRenderer renderer(dirs.at("language_dir"), project.video_path);

    FFmpegRenderer::RenderOptions options;
    if (project.preserve_bg_music && project.bg_separation_status == "done" && project.bg_audio_path &&
        !project.bg_audio_path->empty()) {
        std::error_code ec;
        if (fs::exists(*project.bg_audio_path, ec)) {
            options.bg_audio_path = project.bg_audio_path;
            log(job, "Mixing with separated background music...");
        } else {
            log(job, fmt::format("Warning: Background audio not found at {}, rendering without it",
                                 *project.bg_audio_path));
        }
        co_await save_job(job, db);
    }
    // Everything is made under a pending name and published together at the end: a render that
    // fails or is cancelled leaves the previous outputs, and the project's status, as they were.
    const fs::path output_dir = dirs.at("output");
    remove_pending_outputs(output_dir);  // a crash's leftovers
    const std::vector<Output> outputs = render_outputs(output_dir);
    const Output& video = outputs[0];
    FilesUntilKept pending;  // published together at the end, or removed
    for (const Output& o : outputs) pending.add(o.pending_path);

    // The subtitles go into the video, so they are written first: the ones made for this render.
    const std::string srt = generate_srt(segments, true);
    const std::string original_srt = generate_srt(segments, false);
    write_text_file(outputs[1].pending_path, srt);
    write_text_file(outputs[2].pending_path, original_srt);
    const bool burn = get_job_params(job.id).burn_subtitles;
    // A language without a cue gets no track rather than an empty one.
    if (auto t = track_of(srt, outputs[1].pending_path, project.target_language, "Translation", true))
        options.subtitles.push_back(std::move(*t));
    if (auto t = track_of(original_srt, outputs[2].pending_path, project.source_language, "Original", false))
        options.subtitles.push_back(std::move(*t));
    if (burn && !srt.empty()) {
        options.burn_subtitles = outputs[1].pending_path.string();
        log(job, "Burning subtitles into the picture...");
        co_await save_job(job, db);
    }

    options.output_filename = video.pending_path.filename().string();
    options.abort = abort_token(job.id);
    options.mix_original = false;
    options.vocal_gain = static_cast<int>(project.vocal_gain);
    options.bg_gain = static_cast<int>(project.bg_gain);
    options.progress_callback = [&job, &db](double progress, std::string message) {
        return on_render_progress(job, db, progress, std::move(message));
    };

    co_await renderer.render(std::move(clips), std::move(options));
    for (const auto& [path, why] : renderer.skipped_clips()) {
        const auto it = std::find_if(segments.begin(), segments.end(),
                                     [&path](const Segment& s) { return s.audio_path && *s.audio_path == path; });
        log(job, fmt::format("Warning: audio clip of segment {} cannot be read ({}), skipped",
                             it == segments.end() ? std::string("?") : std::to_string(it->id), why));
    }
    // A cancel that came as the render finished still counts: the project is not "rendered"
    // and keeps the outputs it had.
    if (check_cancellation(job, db)) co_return;

    log(job, "Video render complete, generating subtitles...");
    job.progress = 0.95;
    co_await save_job(job, db);

    write_text_file(outputs[3].pending_path, generate_vtt(segments, true));
    write_text_file(outputs[4].pending_path, generate_vtt(segments, false));

    // "done" names these files, so they must be there.
    for (const fs::path& made : pending.files()) {
        std::error_code ec;
        if (!fs::is_regular_file(made, ec)) throw std::runtime_error("Rendered file is missing: " + made.string());
    }

    co_await begin_write(db);
    WriteTransaction tx(db);
    // Outputs of a language the project has left, or of segments it no longer has, are not
    // published (the check throws, and the pending files go with the run).
    check_state(job, db);
    job.output_paths = output_paths_text(outputs);
    // Re-read: edits made over HTTP while the video rendered are kept.
    if (auto current = get_project(db, project.id)) {
        current->status = "rendered";
        update_project(tx, *current);
    }
    log(job, "Render completed: " + video.final_path.string());
    for (const Output& o : outputs) fs::rename(o.pending_path, o.final_path);
    pending.keep();
    commit_job(job, tx);
}

}  // namespace sonvero

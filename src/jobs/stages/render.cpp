// Render stage: the dubbed video of the project's target language and its two subtitle files.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "jobs/job_manager.hpp"
#include "media/pcm_audio.hpp"
#include "media/renderer.hpp"
#include "media/srt.hpp"
#include "storage/database.hpp"
#include "storage/write_transaction.hpp"
#include "storage/records.hpp"
#include "util/json_text.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"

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

std::string output_paths_text(const std::string& video, const std::string& srt, const std::string& original_srt) {
    nlohmann::ordered_json paths = nlohmann::ordered_json::object();
    paths["video"] = video;
    paths["srt"] = srt;
    paths["original_srt"] = original_srt;
    return dump_ascii_line(paths);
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
    options.output_filename = "dubbed.mp4";
    options.abort = abort_token(job.id);
    options.mix_original = false;
    options.vocal_gain = static_cast<int>(project.vocal_gain);
    options.bg_gain = static_cast<int>(project.bg_gain);
    options.progress_callback = [&job, &db](double progress, std::string message) {
        return on_render_progress(job, db, progress, std::move(message));
    };

    const std::string video_path = co_await renderer.render(std::move(clips), std::move(options));
    // A cancel that came as the render finished still counts: the project is not "rendered"
    // and keeps no video of a job that ended cancelled.
    if (check_cancellation(job, db)) {
        std::error_code ec;
        fs::remove(video_path, ec);
        co_return;
    }

    log(job, "Video render complete, generating subtitles...");
    job.progress = 0.95;
    co_await save_job(job, db);

    const fs::path output_dir = dirs.at("output");
    const fs::path srt_path = output_dir / "subtitles.srt";
    const fs::path original_srt_path = output_dir / "original-subtitles.srt";
    write_text_file(srt_path, generate_srt(segments, true));
    write_text_file(original_srt_path, generate_srt(segments, false));

    // "done" names these files, so they must be there.
    std::vector<fs::path> made_files;
    made_files.push_back(video_path);
    made_files.push_back(srt_path);
    made_files.push_back(original_srt_path);
    for (const fs::path& made : made_files) {
        std::error_code ec;
        if (!fs::is_regular_file(made, ec)) throw std::runtime_error("Rendered file is missing: " + made.string());
    }

    co_await begin_write(db);
    WriteTransaction tx(db);
    job.output_paths = output_paths_text(video_path, srt_path.string(), original_srt_path.string());
    // Re-read: edits made over HTTP while the video rendered are kept.
    if (auto current = get_project(db, project.id)) {
        current->status = "rendered";
        update_project(db, *current);
    }
    log(job, "Render completed: " + video_path);
    commit_job(job, db);
}

}  // namespace sonvero

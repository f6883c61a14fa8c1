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
    // Everything is made under a pending name and published together at the end: a render that
    // fails or is cancelled leaves the previous outputs, and the project's status, as they were.
    const fs::path output_dir = dirs.at("output");
    remove_pending_outputs(output_dir);  // a crash's leftovers
    FilesUntilKept pending;  // published together at the end, or removed
    options.output_filename = std::string(PENDING_PREFIX) + "dubbed.mp4";
    pending.add(output_dir / options.output_filename);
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

    const fs::path video_path = output_dir / "dubbed.mp4";
    const fs::path srt_path = output_dir / "subtitles.srt";
    const fs::path original_srt_path = output_dir / "original-subtitles.srt";
    const fs::path pending_srt = output_dir / (std::string(PENDING_PREFIX) + "subtitles.srt");
    const fs::path pending_original_srt = output_dir / (std::string(PENDING_PREFIX) + "original-subtitles.srt");
    pending.add(pending_srt);
    pending.add(pending_original_srt);
    write_text_file(pending_srt, generate_srt(segments, true));
    write_text_file(pending_original_srt, generate_srt(segments, false));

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
    job.output_paths = output_paths_text(video_path.string(), srt_path.string(), original_srt_path.string());
    // Re-read: edits made over HTTP while the video rendered are kept.
    if (auto current = get_project(db, project.id)) {
        current->status = "rendered";
        update_project(tx, *current);
    }
    log(job, "Render completed: " + video_path.string());
    const fs::path published[] = {video_path, srt_path, original_srt_path};
    for (std::size_t i = 0; i < pending.files().size(); ++i) fs::rename(pending.files()[i], published[i]);
    pending.keep();
    commit_job(job, tx);
}

}  // namespace sonvero

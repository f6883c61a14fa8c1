// Background separation stage: splits the project's audio and records the background track.
#include <algorithm>
#include <filesystem>
#include <memory>

#include "jobs/job_manager.hpp"
#include "media/separation_input.hpp"
#include "providers/selection.hpp"
#include "storage/database.hpp"
#include "storage/write_transaction.hpp"
#include "storage/records.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"
#include "util/user_messages.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace sonvero {

namespace {

std::shared_ptr<spdlog::logger> bg_separation_stage_log() { return get_logger("sonvero.jobs.bg_separation"); }

// Maps the separator's 0 to 1 onto the first nine tenths of the job: a report of 0.5 gives 0.45,
// and 1.0 gives 0.9. The last tenth is added when the result is recorded. A lower report than
// before leaves the progress where it is.
asio::awaitable<void> on_progress(Job& job, Session& db, double progress, std::string message) {
    job.progress = std::max(job.progress, progress * 0.9);
    // Reports between the separator's steps move the progress alone.
    if (!message.empty()) JobManager::log(job, message);
    co_await JobManager::save_progress(job, db, progress >= 1.0);
}

asio::awaitable<SeparationResult> separate(BaseAudioSeparationService& separator, std::string audio_path,
                                           std::string output_dir, SeparationProgressCallback callback) {
    auto result = co_await separator.separate(std::move(audio_path), std::move(output_dir), std::move(callback));
    co_return result;
}

}  // namespace

boost::asio::awaitable<void> JobManager::process_bg_separation(Job& job, Session& db) {
    bg_separation_stage_log()->info("Processing BG_SEPARATION job {} for project {}", job.id, job.project_id);
    const Project project = require_project(db, job.project_id);
    const auto dirs = ensure_project_dirs(project);
    const std::string audio_dir = dirs.at("audio");
    // The separation reads the video's own sound, not recognition's mono copy: it needs no
    // earlier job and works after any recogniser.
    std::error_code ec;
    // With an error code the lookup returns false instead of throwing, so an unreadable path ends
    // in the same message. This throw comes before the try block below, so it leaves the project's
    // separation status as it was.
    if (!fs::is_regular_file(project.video_path, ec))
        throw std::runtime_error("Video file not found: " + project.video_path);

    log(job, "Starting background music separation...");
    // Set outright, since on_progress only raises the value and would stay stuck at one left from
    // before.
    job.progress = 0.0;
    co_await save_job(job, db);

    if (check_cancellation(job, db)) co_return;

    auto separator = get_audio_separation_service();
    separator->set_abort_token(abort_token(job.id));

    SeparationProgressCallback callback = [&job, &db](double progress, std::string message) {
        return on_progress(job, db, progress, std::move(message));
    };
    SeparationResult result;
    // A handler cannot co_await, so the error is kept here and the failed status is written after
    // the try block.
    std::exception_ptr failure;
    try {
        bg_separation_stage_log()->info("Extracting stereo audio for separation from {}", project.video_path);
        const std::string audio_path =
            co_await extract_separation_input(project.video_path, audio_dir, abort_token(job.id));
        // Not a failure: the user gets what the model makes of it, and is told why the
        // background is silent.
        const AbortToken abort = abort_token(job.id);
        // The lambda borrows audio_path and abort, which stay alive in this coroutine's frame
        // while it waits for the answer.
        if (co_await offload([&] { return has_mono_sound(audio_path, abort); })) {
            bg_separation_stage_log()->warn("Project {}: {}", project.id, MONO_SOUND_MESSAGE);
            log(job, std::string(WARNING_PREFIX) + std::string(MONO_SOUND_MESSAGE));
            co_await save_job(job, db);
        }
        result = co_await separate(*separator, audio_path, audio_dir, callback);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A run whose project is gone has nothing to mark.
        try {
            // Rethrown only to sort it by type: JobGoneError leaves the stage at once, anything
            // else falls through to the marking below.
            std::rethrow_exception(failure);
        } catch (const JobGoneError&) {
            throw;
        } catch (...) {
        }
        co_await begin_write(db);
        WriteTransaction tx(db);
        // Read again, because the copy from the start of the stage is as old as the whole
        // separation.
        Project current = require_project(db, job.project_id);
        current.bg_separation_status = "failed";
        update_project(tx, current);
        commit_job(job, tx);
        // The caller still gets the original error, but only after the failed status is committed.
        std::rethrow_exception(failure);
    }

    // A cancellation noticed here returns before the project's background path and status are
    // touched.
    if (check_cancellation(job, db)) co_return;

    co_await begin_write(db);
    WriteTransaction tx(db);
    Project current = require_project(db, job.project_id);
    current.bg_audio_path = result.background;
    // Path and status go through the same transaction, so "done" is not stored without the track
    // it refers to.
    current.bg_separation_status = "done";
    update_project(tx, current);
    job.progress = 1.0;
    log(job, "Background separation complete: " + result.background);
    commit_job(job, tx);
}

}  // namespace sonvero

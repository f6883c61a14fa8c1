/*
 * Removes a stage's earlier results through one caller-owned write transaction. Each cleanup loads
 * the project, returns early if there is none, works out the directories from its row, deletes
 * files and then, where the stage owns rows, resets them. Files go first, so a deletion that
 * throws leaves the row changes of that cleanup unmade. Row changes last only if the caller
 * commits, whereas deleted files do not come back with a rollback.
 */
#include "storage/cleanup.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include "config/settings.hpp"
#include "storage/database.hpp"
#include "storage/records.hpp"
#include "storage/transcript_origin.hpp"
#include "storage/write_transaction.hpp"
#include "util/log.hpp"

namespace fs = std::filesystem;

namespace sonvero {

namespace {

std::shared_ptr<spdlog::logger> cleanup_log() { return get_logger("sonvero.cleanup"); }

bool path_exists(const fs::path& p) {
    // A dangling symbolic link still counts: it is an entry that can be deleted.
    return fs::exists(fs::symlink_status(p));
}

// Deletes one file; a directory in its place is an error rather than something to empty.
void delete_file(const fs::path& p) {
    if (!path_exists(p)) return;
    // symlink_status looks at the entry itself, so a link to a directory is not refused;
    // fs::remove then deletes the link and leaves its target.
    if (fs::is_directory(fs::symlink_status(p)))
        throw fs::filesystem_error("cannot delete a directory as a file", p,
                                   std::make_error_code(std::errc::is_a_directory));
    fs::remove(p);
    cleanup_log()->info("Deleted {}", p.string());
}

std::optional<Project> load_project(Session& db, std::int64_t project_id) {
    auto project = get_project(db, project_id);
    if (!project) cleanup_log()->warn("Project {} not found", project_id);
    return project;
}

}  // namespace

// db_ is the transaction's own session, so reads here already see its uncommitted changes.
CleanupService::CleanupService(WriteTransaction& tx)
    : tx_(tx), db_(tx.session()), base_path_(get_settings().projects.base_path) {}

fs::path CleanupService::get_project_dir(const Project& project) const {
    return base_path_ / project.project_dir_name();
}

ProjectPaths CleanupService::get_project_paths(const Project& project, const std::string& target_language) const {
    return ProjectPaths::from_project(base_path_, project, target_language);
}

void CleanupService::clear_output_dir(const ProjectPaths& paths) const {
    if (!fs::is_directory(paths.output)) return;
    delete_file(paths.output / "dubbed.mp4");
    // Collected before deleting, because what a directory_iterator shows once entries are removed
    // under it is unspecified. Sorting makes the order of deletions and log lines repeatable.
    std::vector<fs::path> subtitles;
    for (const auto& entry : fs::directory_iterator(paths.output)) {
        const auto name = entry.path().filename().string();
        if ((name.ends_with(".srt") || name.ends_with(".vtt")) && !entry.is_directory())
            subtitles.push_back(entry.path());
    }
    std::sort(subtitles.begin(), subtitles.end());
    for (const auto& p : subtitles) delete_file(p);
}

void CleanupService::clear_segments_dir(const ProjectPaths& paths) const {
    if (!path_exists(paths.segments)) return;
    fs::remove_all(paths.segments);
    // The directory is made again empty, so it exists afterwards just as it did before; one that
    // was absent stays absent.
    fs::create_directories(paths.segments);
    cleanup_log()->info("Cleared segments directory: {}", paths.segments.string());
}

void CleanupService::cleanup_for_asr(std::int64_t project_id) {
    cleanup_log()->info("Cleaning up project {} for ASR re-run", project_id);
    auto project = load_project(db_, project_id);
    if (!project) return;

    const fs::path dir = get_project_dir(*project);
    delete_file(dir / "raw_asr.json");
    delete_file(dir / "asr_checkpoint.json");
    // Whatever its name: every language's translations and clips belong to the old segments,
    // whose ids the new ones may reuse.
    std::error_code ec;
    // A project directory that does not exist sets ec, and the loop then has nothing to visit.
    std::vector<fs::path> language_dirs;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto& entry = *it;
        // The audio directory is the one directory kept.
        if (entry.path().filename() == "audio") continue;
        std::error_code type_ec;
        // A link to a directory is passed over, so nothing is removed through it. Plain files stay
        // too, apart from the two deleted by name above.
        if (entry.is_directory(type_ec) && !entry.is_symlink(type_ec)) language_dirs.push_back(entry.path());
    }
    std::sort(language_dirs.begin(), language_dirs.end());
    for (const auto& lang_dir : language_dirs) {
        fs::remove_all(lang_dir);
        cleanup_log()->info("Deleted language directory: {}", lang_dir.string());
    }

    delete_edit_history_of_project(tx_, project_id);
    delete_segments_of_project(tx_, project_id);
    delete_raw_segments_of_project(tx_, project_id);
    delete_transcript_origin(tx_, project_id);
    // Read again rather than reusing the copy loaded before the deletions, then changed in just
    // two fields. The position pointed into the history deleted above, so it is cleared with it.
    if (auto fresh = get_project(db_, project_id)) {
        fresh->status = "created";
        fresh->edit_history_position.reset();
        update_project(tx_, *fresh);
    }
    // At commit this gives the project a new generation; it outranks any plain touch noted in the
    // same transaction, whichever came first.
    tx_.renew(project_id);
    cleanup_log()->info("Cleanup for ASR complete for project {}", project_id);
}

void CleanupService::cleanup_for_translate(std::int64_t project_id) {
    cleanup_log()->info("Cleaning up project {} for Translate re-run", project_id);
    auto project = load_project(db_, project_id);
    if (!project) return;

    const auto paths = get_project_paths(*project, project->target_language);
    // Only the current target language is cleared; directories of other languages keep their clips
    // and output.
    clear_segments_dir(paths);
    clear_output_dir(paths);
    delete_edit_history_of_project(tx_, project_id);
    project->edit_history_position.reset();
    update_project(tx_, *project);
    reset_segment_translations(tx_, project_id);
    cleanup_log()->info("Cleanup for Translate complete for project {}", project_id);
}

void CleanupService::cleanup_for_tts(std::int64_t project_id) {
    cleanup_log()->info("Cleaning up project {} for TTS re-run", project_id);
    auto project = load_project(db_, project_id);
    if (!project) return;

    const auto paths = get_project_paths(*project, project->target_language);
    clear_segments_dir(paths);
    clear_output_dir(paths);
    // Unlike the translate cleanup, this leaves the edit history and its position as they are.
    reset_segment_audio(tx_, project_id);
    cleanup_log()->info("Cleanup for TTS complete for project {}", project_id);
}

void CleanupService::cleanup_for_render(std::int64_t project_id) {
    cleanup_log()->info("Cleaning up project {} for Render re-run", project_id);
    auto project = load_project(db_, project_id);
    if (!project) return;

    // Touches files only; no row changes for a render.
    clear_output_dir(get_project_paths(*project, project->target_language));
    cleanup_log()->info("Cleanup for Render complete for project {}", project_id);
}

void CleanupService::cleanup_output_only(std::int64_t project_id) {
    cleanup_log()->info("Cleaning up output only for project {}", project_id);
    auto project = load_project(db_, project_id);
    if (!project) return;

    clear_output_dir(get_project_paths(*project, project->target_language));
    cleanup_log()->info("Cleanup output only complete for project {}", project_id);
}

}  // namespace sonvero

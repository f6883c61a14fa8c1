/*
 * Swaps the language-dependent part of a project's segments when its target language changes. The
 * segments in the database hold one language at a time; the others wait in a JSON file per
 * language. A switch saves the current segments under the old language, then fills them from the
 * new language's file or clears them, and last derives the project's status from the result. That
 * order matters, because loading and clearing overwrite what saving has to read. Database writes
 * go through the caller's transaction, while the workspace file is written directly and does not
 * roll back with it.
 */
#include "storage/workspace.hpp"

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "storage/database.hpp"
#include "storage/project_paths.hpp"
#include "storage/records.hpp"
#include "storage/write_transaction.hpp"
#include "util/log.hpp"

namespace sonvero {

namespace {
using ordered_json = nlohmann::ordered_json;

auto workspace_log() { return get_logger("sonvero.workspace"); }

// Missing optional values are written as null, so every entry has the same keys. Loading takes
// back only the translated text, clip path, status and voice role, matched by id; times and
// original text stay as the database has them.
ordered_json entry_of(const Segment& s) {
    ordered_json e;
    e["id"] = s.id;
    e["start_time"] = s.start_time;
    e["end_time"] = s.end_time;
    e["original_text"] = s.original_text;
    e["translated_text"] = s.translated_text;
    e["audio_path"] = s.audio_path ? ordered_json(*s.audio_path) : ordered_json(nullptr);
    e["status"] = s.status;
    e["voice_role"] = s.voice_role ? ordered_json(*s.voice_role) : ordered_json(nullptr);
    if (s.raw_segment_ids) {
        ordered_json ids = ordered_json::array();
        for (auto id : *s.raw_segment_ids) ids.push_back(id);
        e["raw_segment_ids"] = std::move(ids);
    } else {
        e["raw_segment_ids"] = nullptr;
    }
    return e;
}

// A text member of a saved entry; anything else (absent, null, another type) gives nothing.
std::optional<std::string> text_member(const ordered_json& entry, const char* key) {
    auto it = entry.find(key);
    // The type is checked first because get would throw on a number or null, and one odd member
    // must not fail the whole load.
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}
}  // namespace

WorkspaceService::WorkspaceService(WriteTransaction& tx)
    : tx_(tx), session_(tx.session()), base_path_(get_settings().projects.base_path) {}

bool WorkspaceService::switch_language(std::int64_t project_id, const std::string& old_language,
                                       const std::string& new_language) {
    workspace_log()->info("Switching project {} from {} to {}", project_id, old_language, new_language);
    // A code stored by an earlier version may name no usable directory; the project must
    // still be able to leave it.
    if (is_valid_language_code(old_language))
        save_workspace(project_id, old_language);
    else
        workspace_log()->warn("Project {}: language code '{}' is not valid; its workspace is not saved", project_id,
                       old_language);
    // False covers a missing project, an unreadable file and an empty one alike. The segments
    // still hold the old language then, so they must be cleared.
    bool loaded = load_workspace(project_id, new_language);
    if (!loaded) {
        clear_workspace_data(project_id);
        workspace_log()->info("No saved workspace for language={}, starting fresh", new_language);
    }
    // Must come last: it reads back the segment statuses that the load or the clearing has just
    // written.
    update_project_status(project_id, new_language);
    return loaded;
}

void WorkspaceService::save_workspace(std::int64_t project_id, const std::string& language) {
    auto project = get_project(session_, project_id);
    if (!project) {
        workspace_log()->warn("Project {} not found, cannot save workspace", project_id);
        return;
    }
    ordered_json entries = ordered_json::array();
    for (const auto& s : list_segments(session_, project_id)) entries.push_back(entry_of(s));
    ProjectPaths::from_project(base_path_, *project, language).save_workspace(entries);
    workspace_log()->info("Saved workspace for project {}, language={}", project_id, language);
}

bool WorkspaceService::load_workspace(std::int64_t project_id, const std::string& language) {
    auto project = get_project(session_, project_id);
    if (!project) {
        workspace_log()->warn("Project {} not found, cannot load workspace", project_id);
        return false;
    }
    auto paths = ProjectPaths::from_project(base_path_, *project, language);
    std::optional<ordered_json> saved;
    try {
        saved = paths.load_workspace();
    } catch (const std::exception& e) {
        // A file we did not write must not fail the switch; it counts as no workspace.
        workspace_log()->error("Failed to load workspace from {}: {}", paths.workspace_file.string(), e.what());
        return false;
    }
    // An empty list counts as no workspace, so a file saved while the project had no segments
    // leads to a fresh start.
    if (!saved || !saved->is_array() || saved->empty()) return false;

    // The pointers refer into saved, which must stay alive and unchanged until the segments are
    // updated.
    std::map<std::int64_t, const ordered_json*> by_id;
    for (const auto& entry : *saved) {
        if (!entry.is_object()) continue;
        auto id = entry.find("id");
        if (id == entry.end() || !id->is_number_integer()) continue;
        by_id[id->get<std::int64_t>()] = &entry;  // a later entry with the same id wins
    }

    // Keeps a path only if it names a file directly in this language's segments directory.
    // Normalising resolves ".." as text, so "segments/../a.wav" ends up outside and is dropped, as
    // is "segments/x/a.wav". Names starting with a dot are refused too; temporary clips are hidden
    // files. The path is returned as it was saved, not in its normalised form.
    const auto own_clip = [&paths, project_id](std::optional<std::string> path) -> std::optional<std::string> {
        if (!path) return path;
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path clip = fs::absolute(*path, ec).lexically_normal();
        const fs::path own = fs::absolute(paths.segments, ec).lexically_normal();
        if (!ec && clip.parent_path() == own && clip.has_filename() && clip.filename().string().front() != '.')
            return path;
        workspace_log()->warn("Project {}: dropped clip path {}: not in {}", project_id, *path,
                              paths.segments.string());
        return std::nullopt;
    };
    int updated = 0;
    for (auto& seg : list_segments(session_, project_id)) {
        // The segments in the database decide what is updated; a saved entry whose id no longer
        // exists is ignored.
        auto it = by_id.find(seg.id);
        if (it != by_id.end()) {
            const auto& e = *it->second;
            seg.translated_text = text_member(e, "translated_text").value_or("");
            const auto saved_clip = text_member(e, "audio_path");
            seg.audio_path = own_clip(saved_clip);
            // A clip that is not there any more is no clip: its segment must be spoken again.
            std::error_code ec;
            if (seg.audio_path && !std::filesystem::is_regular_file(*seg.audio_path, ec)) seg.audio_path.reset();
            seg.status = text_member(e, "status").value_or("transcribed");
            // Only a lost clip lowers the status: "tts_done" with a dropped or deleted file
            // becomes "translated", so the translation is kept. An entry saved without a clip path
            // keeps its status.
            if (saved_clip && !seg.audio_path && seg.status == "tts_done") seg.status = "translated";
            seg.voice_role = text_member(e, "voice_role");
            ++updated;
        } else {
            // A segment the file does not know still carries the old language's data, which must
            // not show up under the new one.
            seg.translated_text.clear();
            seg.audio_path.reset();
            seg.status = "transcribed";
            seg.voice_role.reset();
        }
        update_segment(tx_, seg);
    }
    workspace_log()->info("Loaded workspace for project {}, language={}, updated {} segments", project_id, language,
                   updated);
    return true;
}

void WorkspaceService::clear_workspace_data(std::int64_t project_id) {
    for (auto& seg : list_segments(session_, project_id)) {
        seg.translated_text.clear();
        seg.audio_path.reset();
        seg.voice_role.reset();
        // Only the statuses that depend on a language go back; any other status is kept.
        if (seg.status == "translated" || seg.status == "tts_done" || seg.status == "rendered")
            seg.status = "transcribed";
        update_segment(tx_, seg);
    }
    workspace_log()->info("Cleared workspace data for project {}", project_id);
}

void WorkspaceService::update_project_status(std::int64_t project_id, const std::optional<std::string>& language) {
    auto project = get_project(session_, project_id);
    if (!project) return;
    auto segments = list_segments(session_, project_id);
    // Without this, both flags below would stay true for a project with no segments and it would
    // be marked "tts_done".
    if (segments.empty()) return;
    // A switch passes the new language explicitly, so the result does not depend on the target
    // language stored in the project.
    std::string lang = language ? *language : project->target_language;

    auto output_video = ProjectPaths::from_project(base_path_, *project, lang).get_output_video_path();
    std::error_code ec;
    // An existing output video decides alone; the segment statuses are not looked at.
    if (std::filesystem::exists(output_video, ec)) {
        project->status = "rendered";
        update_project(tx_, *project);
        workspace_log()->info("Updated project {} status to rendered (output exists: {})", project_id, output_video);
        return;
    }
    // The least advanced segment sets the project's status: "tts_done" with "translated" gives
    // "translated", and one "transcribed" among them gives "transcribed".
    bool all_tts = true, all_translated = true;
    for (const auto& s : segments) {
        if (s.status != "tts_done") all_tts = false;
        if (s.status != "translated" && s.status != "tts_done") all_translated = false;
    }
    project->status = all_tts ? "tts_done" : all_translated ? "translated" : "transcribed";
    update_project(tx_, *project);
    workspace_log()->info("Updated project {} status to {}", project_id, project->status);
}

}  // namespace sonvero

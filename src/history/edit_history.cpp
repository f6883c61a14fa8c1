#include "history/edit_history.hpp"

#include <algorithm>
#include <stdexcept>

#include "config/settings.hpp"
#include "storage/database.hpp"
#include "storage/sqlite.hpp"
#include "util/json_text.hpp"
#include "util/json_writer.hpp"
#include "util/json_parse.hpp"
#include "util/log.hpp"

namespace sonvero {

namespace {
using ordered_json = nlohmann::ordered_json;

auto logger() { return get_logger("sonvero.history"); }

// Optional text members of a snapshot object: null reads as nothing.
std::optional<std::string> opt_text(const ordered_json& obj, const char* key) {
    const auto& v = obj.at(key);
    if (v.is_null()) return std::nullopt;
    return v.get<std::string>();
}
}  // namespace

std::string EditHistoryService::get_segments_snapshot(std::int64_t project_id) {
    auto segments = list_segments(session_, project_id);
    JsonWriter w(JsonWriter::Style::StoredLine);
    w.reserve(64 + segments.size() * 300);
    w.begin_array();
    for (const auto& s : segments) {
        w.begin_object();
        w.member("id", s.id);
        w.member("project_id", s.project_id);
        w.member("start_time", s.start_time);
        w.member("end_time", s.end_time);
        w.member("original_text", s.original_text);
        w.member("translated_text", s.translated_text);
        w.member("audio_path", s.audio_path);
        w.member("status", s.status);
        w.member("voice_role", s.voice_role);
        w.member("raw_segment_ids", s.raw_segment_ids);
        w.end_object();
    }
    w.end_array();
    return w.take();
}

std::vector<Segment> EditHistoryService::restore_segments_from_snapshot(std::int64_t project_id,
                                                                        const ordered_json& snapshot) {
    if (!snapshot.is_array()) throw std::runtime_error("segment snapshot is not a list");
    // Read every object before deleting anything, so a damaged snapshot changes nothing.
    std::vector<Segment> segments;
    segments.reserve(snapshot.size());
    for (const auto& obj : snapshot) {
        Segment s;
        s.project_id = project_id;
        s.start_time = obj.at("start_time").get<double>();
        s.end_time = obj.at("end_time").get<double>();
        s.original_text = obj.at("original_text").get<std::string>();
        s.translated_text = obj.at("translated_text").get<std::string>();
        s.audio_path = opt_text(obj, "audio_path");
        s.status = obj.at("status").get<std::string>();
        s.voice_role = opt_text(obj, "voice_role");
        const auto& ids = obj.at("raw_segment_ids");
        if (!ids.is_null()) s.raw_segment_ids = ids.get<std::vector<std::int64_t>>();
        segments.push_back(std::move(s));
    }
    delete_segments_of_project(session_, project_id);
    session_.flush();
    insert_segments(session_, segments);
    session_.flush();
    return segments;
}

namespace {
// Deletes the project's entries older than first_kept_id.
void delete_history_before(Session& s, std::int64_t project_id, std::int64_t first_kept_id) {
    s.begin_write();
    auto st = s.conn().cached("DELETE FROM edit_history WHERE project_id = ? AND id < ?");
    st->bind(1, project_id).bind(2, first_kept_id).run();
}
}  // namespace

EditHistoryService::EditHistoryService(Session& session, std::optional<int> max_entries)
    : session_(session), max_entries_(std::max(1, max_entries ? *max_entries : get_settings().history.max_entries)) {}

EditHistory EditHistoryService::record_edit(std::int64_t project_id, const std::string& action_type,
                                            const ordered_json& action_data, const std::string& before,
                                            const std::string& after) {
    EditHistory entry = add_edit(project_id, action_type, action_data, before, after);
    session_.commit();
    return entry;
}

EditHistory EditHistoryService::add_edit(std::int64_t project_id, const std::string& action_type,
                                         const ordered_json& action_data, const std::string& before,
                                         const std::string& after) {
    auto project = get_project(session_, project_id);
    if (!project) throw std::runtime_error("Project " + std::to_string(project_id) + " not found");
    if (project->edit_history_position) {
        delete_edit_history_from(session_, project_id, *project->edit_history_position);
        session_.flush();
    }
    EditHistory entry;
    entry.project_id = project_id;
    entry.action_type = action_type;
    entry.action_data = dump_ascii_line(action_data);
    entry.before_state = before;
    entry.after_state = after;
    insert_edit_history(session_, entry);
    session_.flush();
    // The position is cleared below, so it never names a pruned entry: undo simply stops at
    // the oldest entry kept.
    const auto ids = list_edit_history_ids(session_, project_id);
    if (ids.size() > static_cast<std::size_t>(max_entries_)) {
        delete_history_before(session_, project_id, ids[ids.size() - static_cast<std::size_t>(max_entries_)]);
        session_.flush();
    }
    project->edit_history_position.reset();
    update_project(session_, *project);
    return entry;
}

std::pair<bool, bool> EditHistoryService::get_undo_redo_status(std::int64_t project_id) {
    auto project = get_project(session_, project_id);
    if (!project) return {false, false};
    auto ids = list_edit_history_ids(session_, project_id);
    if (ids.empty()) return {false, false};
    if (!project->edit_history_position) return {true, false};
    if (*project->edit_history_position == ids.front()) return {false, true};
    return {true, true};
}

std::optional<std::vector<Segment>> EditHistoryService::undo(std::int64_t project_id) {
    auto project = get_project(session_, project_id);
    if (!project) return std::nullopt;
    auto ids = list_edit_history_ids(session_, project_id);
    if (ids.empty()) return std::nullopt;
    const auto& position = project->edit_history_position;
    if (position && *position == ids.front()) {
        logger()->info("Cannot undo: already at initial state for project {}", project_id);
        return std::nullopt;
    }
    std::int64_t target_id;
    if (!position) {
        target_id = ids.back();
    } else {
        auto it = std::find(ids.begin(), ids.end(), *position);
        if (it == ids.end()) {
            logger()->error("Invalid position {} for project {}", *position, project_id);
            return std::nullopt;
        }
        target_id = *std::prev(it);
    }
    auto target = get_edit_history(session_, target_id);
    restore_segments_from_snapshot(project_id, parse_ordered_json(target->before_state));
    project->edit_history_position = target_id;
    update_project(session_, *project);
    session_.commit();
    logger()->info("Undo: project {}, restored to before edit {}", project_id, target_id);
    return list_segments(session_, project_id);
}

std::optional<std::vector<Segment>> EditHistoryService::redo(std::int64_t project_id) {
    auto project = get_project(session_, project_id);
    if (!project) return std::nullopt;
    if (!project->edit_history_position) {
        logger()->info("Cannot redo: already at latest state for project {}", project_id);
        return std::nullopt;
    }
    auto ids = list_edit_history_ids(session_, project_id);
    if (ids.empty()) return std::nullopt;
    std::int64_t position = *project->edit_history_position;
    auto it = std::find(ids.begin(), ids.end(), position);
    if (it == ids.end()) {
        logger()->error("Invalid position {} for project {}", position, project_id);
        return std::nullopt;
    }
    auto target = get_edit_history(session_, position);
    restore_segments_from_snapshot(project_id, parse_ordered_json(target->after_state));
    auto next = std::next(it);
    if (next == ids.end())
        project->edit_history_position.reset();
    else
        project->edit_history_position = *next;
    update_project(session_, *project);
    session_.commit();
    logger()->info("Redo: project {}, restored to after edit {}", project_id, position);
    return list_segments(session_, project_id);
}

}  // namespace sonvero

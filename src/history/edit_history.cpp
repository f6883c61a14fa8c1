#include "history/edit_history.hpp"

#include <algorithm>
#include <stdexcept>

#include "storage/database.hpp"
#include "util/json_text.hpp"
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

ordered_json EditHistoryService::get_segments_snapshot(std::int64_t project_id) {
    ordered_json list = ordered_json::array();
    for (const auto& s : list_segments(session_, project_id)) {
        ordered_json o;
        o["id"] = s.id;
        o["project_id"] = s.project_id;
        o["start_time"] = s.start_time;
        o["end_time"] = s.end_time;
        o["original_text"] = s.original_text;
        o["translated_text"] = s.translated_text;
        o["audio_path"] = s.audio_path ? ordered_json(*s.audio_path) : ordered_json(nullptr);
        o["status"] = s.status;
        o["voice_role"] = s.voice_role ? ordered_json(*s.voice_role) : ordered_json(nullptr);
        o["raw_segment_ids"] = s.raw_segment_ids ? ordered_json(*s.raw_segment_ids) : ordered_json(nullptr);
        list.push_back(std::move(o));
    }
    return list;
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

EditHistory EditHistoryService::record_edit(std::int64_t project_id, const std::string& action_type,
                                            const ordered_json& action_data, const ordered_json& before,
                                            const ordered_json& after) {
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
    entry.before_state = dump_ascii_line(before);
    entry.after_state = dump_ascii_line(after);
    insert_edit_history(session_, entry);
    session_.flush();
    project->edit_history_position.reset();
    update_project(session_, *project);
    session_.commit();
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
    restore_segments_from_snapshot(project_id, ordered_json::parse(target->before_state));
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
    restore_segments_from_snapshot(project_id, ordered_json::parse(target->after_state));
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

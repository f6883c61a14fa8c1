#include "api/project_records.hpp"

#include "util/time_format.hpp"

namespace sonvero {

namespace {
using ordered_json = nlohmann::ordered_json;

template <class T>
ordered_json or_null(const std::optional<T>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
}
}  // namespace

ordered_json project_response(const Project& p) {
    ordered_json j;
    j["video_path"] = p.video_path;
    j["project_path"] = or_null(p.project_path);
    j["source_language"] = p.source_language;
    j["target_language"] = p.target_language;
    j["id"] = p.id;
    j["project_dir_name"] = p.project_dir_name();
    j["status"] = p.status;
    j["multi_speaker"] = p.multi_speaker;
    j["edit_history_position"] = or_null(p.edit_history_position);
    j["preserve_bg_music"] = p.preserve_bg_music;
    j["bg_separation_status"] = or_null(p.bg_separation_status);
    j["vocal_gain"] = p.vocal_gain;
    j["bg_gain"] = p.bg_gain;
    j["created_at"] = api_datetime(p.created_at);
    j["updated_at"] = api_datetime(p.updated_at);
    return j;
}

ordered_json segment_in_project(const Segment& s) {
    ordered_json j;
    j["id"] = s.id;
    j["start_time"] = s.start_time;
    j["end_time"] = s.end_time;
    j["original_text"] = s.original_text;
    j["translated_text"] = s.translated_text;
    j["audio_path"] = or_null(s.audio_path);
    j["status"] = s.status;
    j["voice_role"] = or_null(s.voice_role);
    j["raw_segment_ids"] = or_null(s.raw_segment_ids);
    return j;
}

ordered_json project_with_segments(const Project& p, const std::vector<Segment>& segments) {
    ordered_json j = project_response(p);
    ordered_json list = ordered_json::array();
    for (const auto& s : segments) list.push_back(segment_in_project(s));
    j["segments"] = std::move(list);
    return j;
}

bool is_single_path_component(const std::string& code) {
    if (code.empty() || code == "." || code == "..") return false;
    return code.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

}  // namespace sonvero

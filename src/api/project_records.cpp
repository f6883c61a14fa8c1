/*
 * Turns stored projects and segments into the JSON text of API answers, and loads rows for
 * handlers that cannot go on without them. The writer functions append to a JsonWriter the caller
 * owns, so one writer can build a list or a nested answer; the text functions own a writer and
 * hand out its text at the end. Project members are written without their braces, which lets the
 * plain answer and the one with segments share them.
 */
#include "api/project_records.hpp"

#include "http/request.hpp"
#include "storage/segment_json.hpp"
#include "util/time_format.hpp"

namespace sonvero {

namespace {
// The caller must have an object open and must close it. Names and order match project_members in
// schemas.cpp, so a change here belongs there too.
void write_project_members(JsonWriter& w, const Project& p) {
    w.member("video_path", p.video_path);
    w.member("project_path", p.project_path);
    w.member("source_language", p.source_language);
    w.member("target_language", p.target_language);
    w.member("id", p.id);
    w.member("project_dir_name", p.project_dir_name());
    w.member("status", p.status);
    w.member("multi_speaker", p.multi_speaker);
    w.member("edit_history_position", p.edit_history_position);
    w.member("preserve_bg_music", p.preserve_bg_music);
    w.member("bg_separation_status", p.bg_separation_status);
    w.member("vocal_gain", p.vocal_gain);
    w.member("bg_gain", p.bg_gain);
    w.member("created_at", api_datetime(p.created_at));
    w.member("updated_at", api_datetime(p.updated_at));
}
}  // namespace

void write_project_response(JsonWriter& w, const Project& p) {
    w.begin_object();
    write_project_members(w, p);
    w.end_object();
}

void write_segment_in_project(JsonWriter& w, const Segment& s) {
    w.begin_object();
    w.member("id", s.id);
    write_segment_fields(w, s);
    w.member("speaker", s.speaker);
    w.end_object();
}

void write_segment_list(JsonWriter& w, const std::vector<Segment>& segments) {
    w.begin_array();
    for (const auto& s : segments) write_segment_in_project(w, s);
    w.end_array();
}

namespace {
constexpr AnswerShape kProjectDetailShape{'p', write_project_members, write_segment_in_project};
}  // namespace

const AnswerShape& project_detail_shape() { return kProjectDetailShape; }

std::string project_response_text(const Project& p) {
    JsonWriter w;
    write_project_response(w, p);
    return w.take();
}

std::string project_with_segments_text(const Project& p, const std::vector<Segment>& segments) {
    JsonWriter w;
    // A size estimate that saves regrowing the text: 1000 segments ask for 512 + 320000 = 320512
    // bytes.
    w.reserve(512 + segments.size() * 320);
    w.begin_object();
    write_project_members(w, p);
    w.key("segments");
    write_segment_list(w, segments);
    w.end_object();
    return w.take();
}

std::string segments_with_history_text(const std::vector<Segment>& segments, std::pair<bool, bool> undo_redo) {
    JsonWriter w;
    w.reserve(64 + segments.size() * 320);
    w.begin_object();
    w.key("segments");
    write_segment_list(w, segments);
    w.member("can_undo", undo_redo.first);
    w.member("can_redo", undo_redo.second);
    w.end_object();
    return w.take();
}

// A snapshot: jobs created after the call are missing, which is why deleting a project asks a
// second time once the first jobs have stopped.
std::vector<std::int64_t> unfinished_jobs(Session& session, std::int64_t project_id) {
    std::vector<std::int64_t> unfinished;
    for (const Job& job : list_jobs_of_project(session, project_id))
        if (job.status == "pending" || job.status == "running") unfinished.push_back(job.id);
    return unfinished;
}

// Gives back a copy, so a handler must load again to see what other code stored since, as the
// project update does after a language switch.
Project load_project_or_404(Session& session, std::int64_t id) {
    auto p = get_project(session, id);
    if (!p) throw http::HttpError(404, "Project not found");
    return *p;
}

Segment load_segment_or_404(Session& session, std::int64_t id) {
    auto s = get_segment(session, id);
    if (!s) throw http::HttpError(404, "Segment not found");
    return *s;
}

}  // namespace sonvero

// Queries of the projects table.
#include "storage/database.hpp"
#include "storage/project_paths.hpp"
#include "storage/records.hpp"
#include "storage/write_transaction.hpp"
#include "storage/sqlite.hpp"

namespace sonvero {

namespace {

// The trailing space lets a caller append its WHERE or ORDER BY clause directly. read_project
// picks columns by position, so a column inserted in the middle here shifts every index after it
// there.
const std::string kSelect =
    "SELECT id, video_path, project_path, source_language, target_language, status, "
    "multi_speaker, edit_history_position, preserve_bg_music, bg_separation_status, "
    "bg_audio_path, vocal_gain, bg_gain, created_at, updated_at FROM projects ";

// Reads the row the statement stands on, so step() must have returned true first. Flags are stored
// as integers, and any nonzero value reads as true.
Project read_project(const Statement& st) {
    Project p;
    p.id = st.get_int64(0);
    p.video_path = st.get_text(1);
    p.project_path = st.get_opt_text(2);
    p.source_language = st.get_text(3);
    p.target_language = st.get_text(4);
    p.status = st.get_text(5);
    p.multi_speaker = st.get_int64(6) != 0;
    p.edit_history_position = st.get_opt_int64(7);
    p.preserve_bg_music = st.get_int64(8) != 0;
    p.bg_separation_status = st.get_opt_text(9);
    p.bg_audio_path = st.get_opt_text(10);
    p.vocal_gain = st.get_int64(11);
    p.bg_gain = st.get_int64(12);
    p.created_at = st.get_text(13);
    p.updated_at = st.get_text(14);
    return p;
}

// Binds the twelve writable columns from video_path to bg_gain, starting at parameter 1.
void bind_fields(Statement& st, const Project& p) {
    // This order must match both the column list in insert_project and the SET list in
    // update_project, which share it. Parameters 1 to 12 are taken, which is why update_project
    // binds its id at 13.
    st.bind(1, p.video_path)
        .bind(2, p.project_path)
        .bind(3, p.source_language)
        .bind(4, p.target_language)
        .bind(5, p.status)
        .bind(6, p.multi_speaker)
        .bind(7, p.edit_history_position)
        .bind(8, p.preserve_bg_music)
        .bind(9, p.bg_separation_status)
        .bind(10, p.bg_audio_path)
        .bind(11, p.vocal_gain)
        .bind(12, p.bg_gain);
}

}  // namespace

// The view only borrows created_at, which outlives the call. An unstored project passes nullopt,
// so its name can change once the row has its own creation time.
std::string Project::project_dir_name() const {
    std::optional<std::string_view> created;
    if (!created_at.empty()) created = created_at;
    return ProjectPaths::project_dir_name(id, video_path, created);
}

void insert_project(WriteTransaction& tx, Project& p) {
    Session& s = tx.session();
    auto st = s.conn().cached(
        "INSERT INTO projects (video_path, project_path, source_language, target_language, "
        "status, multi_speaker, edit_history_position, preserve_bg_music, "
        "bg_separation_status, bg_audio_path, vocal_gain, bg_gain) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id, created_at, updated_at");
    bind_fields(*st, p);
    st->step();
    // The generated values are read while the statement stands on the returned row, before run()
    // moves it on. renew() comes last because the id does not exist until then.
    p.id = st->get_int64(0);
    p.created_at = st->get_text(1);
    p.updated_at = st->get_text(2);
    st->run();
    tx.renew(p.id);
}

std::optional<Project> get_project(Session& s, std::int64_t id) {
    auto st = s.conn().cached(kSelect + "WHERE id = ?");
    st->bind(1, id);
    if (!st->step()) return std::nullopt;
    return read_project(*st);
}

Project require_project(Session& s, std::int64_t id) {
    auto project = get_project(s, id);
    if (!project) throw std::runtime_error("Project " + std::to_string(id) + " not found");
    // The move is needed because returning *project, a part of the local optional, would copy the
    // whole record.
    return std::move(*project);
}

std::optional<ProjectState> get_project_state(Session& s, std::int64_t project_id) {
    auto st = s.conn().cached("SELECT revision, generation FROM project_state WHERE project_id = ?");
    st->bind(1, project_id);
    if (!st->step()) return std::nullopt;
    return ProjectState{st->get_int64(0), st->get_int64(1)};
}

std::vector<Project> list_projects(Session& s, std::int64_t skip, std::int64_t limit) {
    // Creation times have a resolution of one second, so the id breaks ties and keeps pages from
    // overlapping. With skip 100 and limit 50 the rows 101 to 150 come back; note that limit is
    // bound before skip.
    auto st = s.conn().cached(kSelect + "ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?");
    st->bind(1, limit).bind(2, skip);
    std::vector<Project> out;
    while (st->step()) out.push_back(read_project(*st));
    return out;
}

bool update_project(WriteTransaction& tx, Project& p) {
    Session& s = tx.session();
    auto st = s.conn().cached(
        "UPDATE projects SET video_path = ?, project_path = ?, source_language = ?, "
        "target_language = ?, status = ?, multi_speaker = ?, edit_history_position = ?, "
        "preserve_bg_music = ?, bg_separation_status = ?, bg_audio_path = ?, vocal_gain = ?, "
        "bg_gain = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ? RETURNING updated_at");
    bind_fields(*st, p);
    st->bind(13, p.id);
    // No returned row means no project has this id: p keeps its old updated_at and the transaction
    // is not told of a change.
    if (!st->step()) return false;
    p.updated_at = st->get_text(0);
    st->run();
    tx.touch(p.id);
    return true;
}

bool delete_project(WriteTransaction& tx, std::int64_t id) {
    Session& s = tx.session();
    Connection& c = s.conn();
    {
        auto st = c.cached("DELETE FROM projects WHERE id = ?");
        st->bind(1, id).run();
        // The project row goes first because its count decides whether anything else is deleted.
        // changes() reports on the latest write, so it has to be read before another statement
        // runs.
        if (c.changes() == 0) return false;
    }
    tx.forget(id);
    // Each statement takes the project id as its single parameter, so one loop serves them all.
    // The job_log_tail entry must stay ahead of jobs: its subquery finds the job ids through the
    // jobs rows, and would match nothing once those are gone.
    for (const char* sql : {"DELETE FROM segments WHERE project_id = ?",
                            "DELETE FROM raw_segments WHERE project_id = ?",
                            "DELETE FROM edit_history WHERE project_id = ?",
                            "DELETE FROM transcript_origin WHERE project_id = ?",
                            "DELETE FROM speakers WHERE project_id = ?",
                            "DELETE FROM segment_speakers WHERE project_id = ?",
                            "DELETE FROM job_log_tail WHERE job_id IN (SELECT id FROM jobs WHERE project_id = ?)",
                            "DELETE FROM jobs WHERE project_id = ?"}) {
        auto st = c.cached(sql);
        st->bind(1, id).run();
    }
    return true;
}

}  // namespace sonvero

// Queries of the edit_history and jobs tables.
#include "storage/database.hpp"
#include "storage/records.hpp"
#include "storage/write_transaction.hpp"
#include "storage/sqlite.hpp"

namespace sonvero {

namespace {

// The column order is a contract with read_history(), which reads by position, so a column added
// or moved here must change there too. The trailing space lets callers append a WHERE clause
// directly.
const std::string kHistorySelect =
    "SELECT id, project_id, action_type, action_data, before_state, after_state, created_at "
    "FROM edit_history ";

// The log as a whole: the row's text and what a running job appended since.
const std::string kJobSelect =
    "SELECT id, project_id, job_type, status, progress, segment_id, "
    "logs || COALESCE((SELECT group_concat(text, '') FROM (SELECT text FROM job_log_tail t "
    "WHERE t.job_id = jobs.id ORDER BY t.position)), ''), output_paths, "
    "error_message, created_at, updated_at FROM jobs ";

EditHistory read_history(const Statement& st) {
    EditHistory e;
    e.id = st.get_int64(0);
    e.project_id = st.get_int64(1);
    e.action_type = st.get_text(2);
    e.action_data = st.get_text(3);
    e.before_state = st.get_text(4);
    e.after_state = st.get_text(5);
    e.created_at = st.get_text(6);
    return e;
}

// Indexes follow the select list of kJobSelect, where the joined log is a single column, number 6.
// segment_id and error_message are read as optionals because a job may have neither.
Job read_job(const Statement& st) {
    Job j;
    j.id = st.get_int64(0);
    j.project_id = st.get_int64(1);
    j.job_type = st.get_text(2);
    j.status = st.get_text(3);
    j.progress = st.get_double(4);
    j.segment_id = st.get_opt_int64(5);
    j.logs = st.get_text(6);
    // The text just read already includes the tail pieces, so its whole byte length counts as
    // stored. update_job() later writes only what lies beyond this mark.
    j.logs_stored = j.logs.size();
    j.output_paths = st.get_text(7);
    j.error_message = st.get_opt_text(8);
    j.created_at = st.get_text(9);
    j.updated_at = st.get_text(10);
    return j;
}

// The caller binds parameters first; this only steps the statement to its end. No matching row
// gives an empty vector.
std::vector<Job> read_jobs(StatementLease& st) {
    std::vector<Job> out;
    while (st->step()) out.push_back(read_job(*st));
    return out;
}

}  // namespace

// ---- edit history ----

void insert_edit_history(WriteTransaction& tx, EditHistory& e) {
    Session& s = tx.session();
    auto st = s.conn().cached(
        "INSERT INTO edit_history (project_id, action_type, action_data, before_state, "
        "after_state) VALUES (?, ?, ?, ?, ?) RETURNING id, created_at");
    st->bind(1, e.project_id)
        .bind(2, e.action_type)
        .bind(3, e.action_data)
        .bind(4, e.before_state)
        .bind(5, e.after_state);
    // The single RETURNING row carries the values the database chose. They are copied into the
    // caller's object while the statement stands on that row, and only then is the statement run
    // out.
    st->step();
    e.id = st->get_int64(0);
    e.created_at = st->get_text(1);
    st->run();
    tx.touch(e.project_id);
}

std::optional<EditHistory> get_edit_history(Session& s, std::int64_t id) {
    auto st = s.conn().cached(kHistorySelect + "WHERE id = ?");
    st->bind(1, id);
    if (!st->step()) return std::nullopt;
    return read_history(*st);
}

std::optional<std::string> get_edit_history_state(Session& s, std::int64_t id, HistoryState which) {
    // Only the requested column is selected, so the other state, which may be large, is not
    // loaded. nullopt means that no row has this id.
    auto st = s.conn().cached(which == HistoryState::Before ? "SELECT before_state FROM edit_history WHERE id = ?"
                                                            : "SELECT after_state FROM edit_history WHERE id = ?");
    st->bind(1, id);
    if (!st->step()) return std::nullopt;
    return st->get_text(0);
}

std::vector<EditHistory> list_edit_history(Session& s, std::int64_t project_id) {
    auto st = s.conn().cached(kHistorySelect + "WHERE project_id = ? ORDER BY id");
    st->bind(1, project_id);
    std::vector<EditHistory> out;
    while (st->step()) out.push_back(read_history(*st));
    return out;
}

std::vector<std::int64_t> list_edit_history_ids(Session& s, std::int64_t project_id) {
    auto st = s.conn().cached("SELECT id FROM edit_history WHERE project_id = ? ORDER BY id");
    st->bind(1, project_id);
    std::vector<std::int64_t> out;
    while (st->step()) out.push_back(st->get_int64(0));
    return out;
}

// Removes the entry min_id itself and every later one of the project: with ids 3, 5 and 8 and
// min_id 5, rows 5 and 8 go and the result is 2.
int delete_edit_history_from(WriteTransaction& tx, std::int64_t project_id, std::int64_t min_id) {
    Session& s = tx.session();
    auto st = s.conn().cached("DELETE FROM edit_history WHERE project_id = ? AND id >= ?");
    st->bind(1, project_id).bind(2, min_id).run();
    // changes() reports the latest data-changing statement on the connection, so it is read before
    // anything else runs. The project is touched only if a row really went; an empty delete does
    // not count as a change.
    const int n = s.conn().changes();
    if (n > 0) tx.touch(project_id);
    return n;
}

int delete_edit_history_of_project(WriteTransaction& tx, std::int64_t project_id) {
    Session& s = tx.session();
    auto st = s.conn().cached("DELETE FROM edit_history WHERE project_id = ?");
    st->bind(1, project_id).run();
    const int n = s.conn().changes();
    if (n > 0) tx.touch(project_id);
    return n;
}

std::vector<std::string> clip_paths_in_history(Session& s, std::int64_t project_id) {
    // json_each() yields one row per element of a stored state, and elements without an audio_path
    // drop out as NULL. UNION removes duplicates across both halves: a before state with a.wav and
    // an after state with a.wav and b.wav give two paths. Both halves use ?1, so one bind serves
    // them. The order of the result is not specified.
    auto st = s.conn().cached(
        "SELECT json_extract(j.value, '$.audio_path') AS p FROM edit_history h, json_each(h.before_state) j "
        "WHERE h.project_id = ?1 AND p IS NOT NULL "
        "UNION SELECT json_extract(j.value, '$.audio_path') AS p FROM edit_history h, json_each(h.after_state) j "
        "WHERE h.project_id = ?1 AND p IS NOT NULL");
    st->bind(1, project_id);
    std::vector<std::string> out;
    while (st->step()) out.push_back(st->get_text(0));
    return out;
}

// ---- jobs ----

void insert_job(WriteTransaction& tx, Job& j) {
    Session& s = tx.session();
    auto st = s.conn().cached(
        "INSERT INTO jobs (project_id, job_type, status, progress, segment_id, logs, "
        "output_paths, error_message) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
        "RETURNING id, created_at, updated_at");
    st->bind(1, j.project_id)
        .bind(2, j.job_type)
        .bind(3, j.status)
        .bind(4, j.progress)
        .bind(5, j.segment_id)
        .bind(6, j.logs)
        .bind(7, j.output_paths)
        .bind(8, j.error_message);
    st->step();
    j.id = st->get_int64(0);
    j.created_at = st->get_text(1);
    j.updated_at = st->get_text(2);
    // The initial log went into the row whole, so the first update of this same object appends
    // only text added after this point.
    j.logs_stored = j.logs.size();
    st->run();
}

std::optional<Job> get_job(Session& s, std::int64_t id) {
    auto st = s.conn().cached(kJobSelect + "WHERE id = ?");
    st->bind(1, id);
    if (!st->step()) return std::nullopt;
    return read_job(*st);
}

namespace {

// The comparison is exact and case-sensitive. Any other status counts as still running, which
// makes update_job() keep the log in pieces.
bool is_final_status(const std::string& status) {
    return status == "done" || status == "failed" || status == "cancelled";
}

}  // namespace

// Saves status, progress, output paths, error message and log; the project, type and segment of a
// job are never rewritten. Returns false when the row no longer exists, leaving the object as it
// was and writing no log piece. Like insert_job(), it does not touch the project.
bool update_job(WriteTransaction& tx, Job& j) {
    Session& s = tx.session();
    Connection& c = s.conn();
    // While the job runs, an update costs what it adds, not what the log has grown to; its
    // last update writes the row's text whole once.
    const bool whole = is_final_status(j.status) || j.logs.size() < j.logs_stored;
    // A log shorter than its stored length cannot be expressed as an addition, so it is also
    // written whole. Otherwise callers must only append to logs between updates, since text before
    // the mark is not compared. The two statements differ in parameter 5: the log in the first,
    // the id in the second.
    auto st = c.cached(whole ? "UPDATE jobs SET status = ?, progress = ?, output_paths = ?, error_message = ?, "
                               "logs = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ? RETURNING updated_at"
                             : "UPDATE jobs SET status = ?, progress = ?, output_paths = ?, error_message = ?, "
                               "updated_at = CURRENT_TIMESTAMP WHERE id = ? RETURNING updated_at");
    st->bind(1, j.status).bind(2, j.progress).bind(3, j.output_paths).bind(4, j.error_message);
    if (whole)
        st->bind(5, j.logs).bind(6, j.id);
    else
        st->bind(5, j.id);
    if (!st->step()) return false;
    j.updated_at = st->get_text(0);
    st->run();
    if (whole) {
        // The row now holds the full text. Pieces left behind would be joined to it again by
        // kJobSelect and show up twice.
        auto drop = c.cached("DELETE FROM job_log_tail WHERE job_id = ?");
        drop->bind(1, j.id).run();
    } else if (j.logs.size() > j.logs_stored) {
        // A piece is keyed by the byte offset at which it starts, so sorting by position rebuilds
        // the log. With 100 bytes stored and a log of 130, this writes 30 bytes at position 100;
        // growth to 150 then adds 20 bytes at position 130.
        auto add = c.cached("INSERT OR REPLACE INTO job_log_tail (job_id, position, text) VALUES (?, ?, ?)");
        add->bind(1, j.id)
            .bind(2, static_cast<std::int64_t>(j.logs_stored))
            .bind(3, std::string_view(j.logs).substr(j.logs_stored))
            .run();
    }
    j.logs_stored = j.logs.size();
    return true;
}

std::vector<Job> list_jobs_of_project(Session& s, std::int64_t project_id) {
    // Newest first; the id settles the order of jobs that share a creation time.
    auto st = s.conn().cached(kJobSelect +
                              "WHERE project_id = ? ORDER BY created_at DESC, id DESC");
    st->bind(1, project_id);
    return read_jobs(st);
}

std::vector<Job> list_jobs(Session& s) {
    auto st = s.conn().cached(kJobSelect + "ORDER BY created_at DESC, id DESC");
    return read_jobs(st);
}

std::vector<Job> list_jobs_by_status(Session& s, const std::string& status) {
    auto st = s.conn().cached(kJobSelect + "WHERE status = ? ORDER BY created_at DESC, id DESC");
    st->bind(1, status);
    return read_jobs(st);
}

}  // namespace sonvero

/*
 * Runs the SQLite side of the storage: the schema, a pool of connections for requests, and
 * sessions whose write transactions number each project's changes. A WriteTransaction opens the
 * transaction on its Session and collects which projects it touched, renewed or deleted; commit()
 * turns these into project_state rows inside the same transaction, and leaving without a commit
 * rolls back. A global count of open write transactions lets the await helpers refuse to suspend
 * in the middle of one. init_db_at builds the schema before it installs the pool that get_db draws
 * from.
 */
#include "storage/database.hpp"

#include <cassert>
#include <filesystem>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "config/settings.hpp"
#include "storage/sqlite.hpp"
#include "storage/write_transaction.hpp"
#include "util/context_slot.hpp"
#include "util/log.hpp"
#include "util/suspend_check.hpp"

namespace sonvero {

namespace {

// Raised in begin_write and lowered in end_tx. It must match the sessions' in_tx_ flags exactly,
// or the suspend check below answers wrongly. It is a plain int, so write transactions belong on
// the loop thread alone.
int g_open_write_transactions = 0;

// The await helpers of util/ may not know about sessions; they ask through this hook.
const bool g_suspend_check_installed = [] {
    set_suspend_check([] { return g_open_write_transactions == 0; });
    return true;
}();

// Idle connections of the request sessions. Everything runs on the event-loop thread,
// so the pool needs no lock.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
public:
    ConnectionPool(std::string path, bool log_sql) : path_(std::move(path)), log_sql_(log_sql) {}

    std::shared_ptr<Connection> acquire() {
        std::unique_ptr<Connection> conn;
        if (!idle_.empty()) {
            conn = std::move(idle_.back());
            idle_.pop_back();
        } else {
            conn = std::make_unique<Connection>(path_, log_sql_);
            set_busy_timeout(*conn, DB_BUSY_TIMEOUT_MS);
        }
        // The deleter holds the pool weakly, so a session may outlive it; its connection is then
        // closed instead of returned. If the shared_ptr cannot allocate its control block it calls
        // the deleter itself, so release() does not leak.
        std::weak_ptr<ConnectionPool> weak = weak_from_this();
        return std::shared_ptr<Connection>(conn.release(), [weak](Connection* c) {
            std::unique_ptr<Connection> owned(c);
            auto pool = weak.lock();
            // A connection still inside a transaction is not trusted again.
            if (pool && owned->autocommit() && pool->idle_.size() < kMaxIdle) {
                pool->idle_.push_back(std::move(owned));
            }
        });
    }

    void clear_idle() { idle_.clear(); }

    // Takes a connection opened elsewhere as its first idle one.
    void adopt(std::unique_ptr<Connection> conn) {
        // The connection was opened without the pool's settings, so it gets the timeout and
        // logging that acquire() gives new ones.
        set_busy_timeout(*conn, DB_BUSY_TIMEOUT_MS);
        conn->set_sql_logging(log_sql_);
        idle_.push_back(std::move(conn));
    }

private:
    // Limits what is kept, not what is lent: a connection returned while four are idle is closed.
    static constexpr std::size_t kMaxIdle = 4;
    std::string path_;
    bool log_sql_;
    std::vector<std::unique_ptr<Connection>> idle_;
};

struct DbState {
    std::string path;
    bool log_sql = false;
    std::shared_ptr<ConnectionPool> pool;
};

}  // namespace

struct DatabaseState::Impl {
    std::unique_ptr<DbState> db;
};

namespace {

// Null until init_db_at fills it. Returned by reference so that init_db_at can replace the whole
// state.
std::unique_ptr<DbState>& state() { return ContextSlot<DatabaseState>::get().impl->db; }

void create_parent_dirs(const std::string& path) {
    const auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent);
}

// Executed at each init_db_at, so each statement must be harmless when repeated: IF NOT EXISTS for
// tables and indexes, OR IGNORE for rows. A column added to a CREATE TABLE here does not reach a
// table that is already stored; that takes an ALTER TABLE.
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS projects (
    id INTEGER NOT NULL PRIMARY KEY,
    video_path VARCHAR(1024) NOT NULL,
    project_path VARCHAR(1024),
    source_language VARCHAR(10) NOT NULL,
    target_language VARCHAR(10) NOT NULL,
    status VARCHAR(20) NOT NULL,
    multi_speaker BOOLEAN NOT NULL,
    edit_history_position INTEGER,
    preserve_bg_music BOOLEAN NOT NULL,
    bg_separation_status VARCHAR(20),
    bg_audio_path VARCHAR(1024),
    vocal_gain INTEGER NOT NULL,
    bg_gain INTEGER NOT NULL,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS segments (
    id INTEGER NOT NULL PRIMARY KEY,
    project_id INTEGER NOT NULL REFERENCES projects(id),
    start_time FLOAT NOT NULL,
    end_time FLOAT NOT NULL,
    original_text TEXT NOT NULL,
    translated_text TEXT NOT NULL,
    audio_path VARCHAR(1024),
    status VARCHAR(20) NOT NULL,
    voice_role VARCHAR(20),
    raw_segment_ids JSON,
    processing_status VARCHAR(20),
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS raw_segments (
    id INTEGER NOT NULL PRIMARY KEY,
    project_id INTEGER NOT NULL REFERENCES projects(id),
    segment_index INTEGER NOT NULL,
    start_time FLOAT NOT NULL,
    end_time FLOAT NOT NULL,
    text TEXT NOT NULL,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS edit_history (
    id INTEGER NOT NULL PRIMARY KEY,
    project_id INTEGER NOT NULL REFERENCES projects(id),
    action_type VARCHAR(20) NOT NULL,
    action_data TEXT NOT NULL,
    before_state TEXT NOT NULL,
    after_state TEXT NOT NULL,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS jobs (
    id INTEGER NOT NULL PRIMARY KEY,
    project_id INTEGER NOT NULL REFERENCES projects(id),
    job_type VARCHAR(20) NOT NULL,
    status VARCHAR(20) NOT NULL,
    progress FLOAT NOT NULL,
    segment_id INTEGER,
    logs TEXT NOT NULL,
    output_paths TEXT NOT NULL,
    error_message TEXT,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
-- Our own: what each project's rows are now. revision changes with every write to the
-- project, generation when its segments are replaced as a whole; both come from one
-- sequence, so no two states of any two projects share a number, also after ids are reused.
CREATE TABLE IF NOT EXISTS project_state (
    project_id INTEGER NOT NULL PRIMARY KEY,
    revision INTEGER NOT NULL,
    generation INTEGER NOT NULL
);
-- Our own: the log lines a running job added since its row's `logs` was last written whole,
-- keyed by where each piece starts in the whole text. A progress update appends here instead of
-- rewriting the growing log; the job's final update folds them back into its row.
CREATE TABLE IF NOT EXISTS job_log_tail (
    job_id INTEGER NOT NULL,
    position INTEGER NOT NULL,
    text TEXT NOT NULL,
    PRIMARY KEY (job_id, position)
) WITHOUT ROWID;
-- Our own: where each project's segments came from (a recognition run or imported subtitles).
CREATE TABLE IF NOT EXISTS transcript_origin (
    project_id INTEGER NOT NULL PRIMARY KEY,
    source TEXT NOT NULL,
    detail TEXT NOT NULL,
    format TEXT,
    cues INTEGER NOT NULL,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
-- Our own: the voices the speaker pass found in a project, with the name and voice role the
-- user gave them (voice holds the features a later pass recognises them by), and the speaker
-- of each segment.
CREATE TABLE IF NOT EXISTS speakers (
    project_id INTEGER NOT NULL,
    label TEXT NOT NULL,
    name TEXT NOT NULL,
    gender TEXT,
    voice_role TEXT,
    voice TEXT NOT NULL,
    PRIMARY KEY (project_id, label)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS segment_speakers (
    segment_id INTEGER NOT NULL PRIMARY KEY,
    project_id INTEGER NOT NULL,
    label TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS ix_segment_speakers_project ON segment_speakers(project_id);
CREATE TABLE IF NOT EXISTS sonvero_sequence (
    name TEXT NOT NULL PRIMARY KEY,
    value INTEGER NOT NULL
);
INSERT OR IGNORE INTO sonvero_sequence (name, value) VALUES ('project_state', 0);
-- Projects stored by an earlier version start at state 0.
INSERT OR IGNORE INTO project_state (project_id, revision, generation) SELECT id, 0, 0 FROM projects;
-- Every read of a project's rows goes through one of these; a stored database gains them
-- at its next start.
CREATE INDEX IF NOT EXISTS ix_segments_project_start ON segments(project_id, start_time);
CREATE INDEX IF NOT EXISTS ix_raw_segments_project ON raw_segments(project_id);
CREATE INDEX IF NOT EXISTS ix_edit_history_project ON edit_history(project_id, id);
CREATE INDEX IF NOT EXISTS ix_jobs_project ON jobs(project_id);
)SQL";

}  // namespace

// ---- Session ----

Session::Session(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}

// in_tx_ is exchanged for false so that the emptied session neither rolls back nor lowers the
// global count a second time.
Session::Session(Session&& other) noexcept
    : conn_(std::move(other.conn_)),
      in_tx_(std::exchange(other.in_tx_, false)),
      changes_(std::move(other.changes_)),
      committed_(std::move(other.committed_)) {}

Session& Session::operator=(Session&& other) noexcept {
    if (this != &other) {
        // The transaction this session may hold is rolled back before its connection is replaced.
        close();
        conn_ = std::move(other.conn_);
        in_tx_ = std::exchange(other.in_tx_, false);
        changes_ = std::move(other.changes_);
        committed_ = std::move(other.committed_);
    }
    return *this;
}

Session::~Session() { close(); }

Connection& Session::conn() {
    // A closed or moved-from session has no connection; callers get an error rather than a null
    // dereference.
    if (!conn_) throw DatabaseError(SQLITE_MISUSE, "session is closed");
    return *conn_;
}

void Session::begin_write() {
    // A session that is already writing carries on in its open transaction.
    if (in_tx_) return;
    // A second writer on this thread would wait for a lock that only this same thread can release.
    assert(g_open_write_transactions == 0 && "a second write transaction on the loop thread");
    // IMMEDIATE takes the write lock now, so a busy database shows up here and not halfway through
    // the work. The flag and the count follow only once it has succeeded.
    conn().exec("BEGIN IMMEDIATE");
    in_tx_ = true;
    ++g_open_write_transactions;
}

// Forgets the noted changes and gives up the place in the global count. Calling it twice is
// harmless, since in_tx_ guards the decrement.
void Session::end_tx() noexcept {
    changes_.clear();
    if (in_tx_) {
        in_tx_ = false;
        --g_open_write_transactions;
    }
}

void Session::note_project_change(std::int64_t project_id, ProjectChange change) {
    assert(in_tx_ && "a project changed outside a write transaction");
    // One entry per project holds its strongest change: touch, renew, touch ends as Renewed. The
    // comparison relies on the order of the enumerators.
    auto [it, fresh] = changes_.try_emplace(project_id, change);
    if (!fresh && change > it->second) it->second = change;  // Deleted > Renewed > Touched
}

// Covers only the projects written by this session's latest commit; a deleted project has no
// entry.
std::optional<Session::Committed> Session::last_commit_of(std::int64_t project_id) const {
    auto it = committed_.find(project_id);
    if (it == committed_.end()) return std::nullopt;
    return it->second;
}

// Gives one new sequence number to all the projects changed in this transaction. With the sequence
// at 41, a touched project of generation 17 becomes revision 42, generation 17, and a renewed one
// becomes revision 42, generation 42. A transaction with no noted changes uses up no number.
void Session::apply_project_changes() {
    committed_.clear();
    if (changes_.empty()) return;
    std::int64_t number = 0;
    {
        // The sequence row is raised inside the open write transaction, so no other writer can
        // draw the same number, and a rollback takes the increase back.
        auto st = conn_->cached(
            "UPDATE sonvero_sequence SET value = value + 1 WHERE name = 'project_state' RETURNING value");
        if (!st->step()) throw DatabaseError(SQLITE_CORRUPT, "the project_state sequence is missing");
        number = st->get_int64(0);
        st->run();
    }
    for (const auto& [project_id, change] : changes_) {
        if (change == ProjectChange::Deleted) {
            // Removing the row is enough: should the id be used again, its new row takes a later
            // number from the sequence.
            conn_->cached("DELETE FROM project_state WHERE project_id = ?")->bind(1, project_id).run();
            continue;
        }
        const bool renewed = change == ProjectChange::Renewed;
        // ?2 fills both columns of a new row, so a project's first generation equals its first
        // revision. An existing row takes the new generation only when renewed.
        auto st = conn_->cached(
            "INSERT INTO project_state (project_id, revision, generation) VALUES (?1, ?2, ?2) "
            "ON CONFLICT(project_id) DO UPDATE SET revision = ?2, "
            "generation = CASE WHEN ?3 THEN ?2 ELSE generation END RETURNING generation");
        st->bind(1, project_id).bind(2, number).bind(3, static_cast<std::int64_t>(renewed));
        st->step();
        // The generation comes from RETURNING, because for a touched project only the stored row
        // knows it. It is read while the statement still stands on that row.
        committed_[project_id] = Committed{number, st->get_int64(0), renewed};
        st->run();
    }
}

void Session::commit() {
    if (!in_tx_) return;
    try {
        // Runs before COMMIT so that the rows and the numbers describing them become visible
        // together or not at all.
        apply_project_changes();
        conn_->exec("COMMIT");
    } catch (...) {
        try {
            // Also empties committed_, which apply_project_changes may have filled with numbers
            // that did not get stored.
            rollback();
        } catch (...) {
            // the COMMIT failure is the one worth reporting
        }
        throw;
    }
    // Only now may the loop suspend again; until COMMIT returned, the write lock was held.
    end_tx();
}

void Session::rollback() {
    // Does nothing after a commit, which is what lets WriteTransaction's destructor call it
    // unconditionally.
    if (!in_tx_) return;
    committed_.clear();
    // The bookkeeping is settled first, so the global count is right even if ROLLBACK throws.
    end_tx();
    // SQLite may already have rolled back by itself after some errors.
    if (!conn_->autocommit()) conn_->exec("ROLLBACK");
}

void Session::close() noexcept {
    if (!conn_) return;
    try {
        // Being noexcept, close() must keep a failed rollback to itself, and so logs it.
        rollback();
    } catch (const std::exception& e) {
        get_logger("sonvero.db")->error("Rollback failed: {}", e.what());
    }
    // For a pooled connection this runs the pool's deleter, which keeps it only if no transaction
    // is left open on it.
    conn_.reset();
}

int open_write_transactions() { return g_open_write_transactions; }

void set_busy_timeout(Connection& conn, int milliseconds) { sqlite3_busy_timeout(conn.handle(), milliseconds); }

bool is_busy_error(const std::exception& error) {
    const auto* db_error = dynamic_cast<const DatabaseError*>(&error);
    if (!db_error) return false;
    // Extended result codes carry the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517,
    // and 517 & 0xff = 5, SQLITE_BUSY.
    const int primary = db_error->code() & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// ---- WriteTransaction ----

WriteTransaction::WriteTransaction(Session& session) : session_(session) { session_.begin_write(); }

// Rolls back whatever was not committed. An exception leaving a destructor would end the program,
// so a failure is only logged.
WriteTransaction::~WriteTransaction() {
    try {
        session_.rollback();
    } catch (const std::exception& e) {
        get_logger("sonvero.db")->error("Rollback failed: {}", e.what());
    }
}

void WriteTransaction::commit() { session_.commit(); }

void WriteTransaction::touch(std::int64_t project_id) {
    session_.note_project_change(project_id, Session::ProjectChange::Touched);
}

void WriteTransaction::renew(std::int64_t project_id) {
    session_.note_project_change(project_id, Session::ProjectChange::Renewed);
}

void WriteTransaction::forget(std::int64_t project_id) {
    session_.note_project_change(project_id, Session::ProjectChange::Deleted);
}

// ---- Engine state ----

std::string get_database_url(bool /*async_mode*/) {
    const std::string& path = get_settings().database.path;
    create_parent_dirs(path);
    return "sqlite:///" + path;
}

// Applies the schema as one transaction, so a start that fails partway leaves no half-made tables.
void create_tables(Connection& conn) {
    conn.exec("BEGIN IMMEDIATE");
    try {
        conn.exec(kSchema);
        conn.exec("COMMIT");
    } catch (...) {
        // Some errors make SQLite roll back by itself, and a ROLLBACK without a transaction would
        // throw in place of the real error.
        if (!conn.autocommit()) conn.exec("ROLLBACK");
        throw;
    }
}

void init_db_at(const std::string& path, bool log_sql) {
    create_parent_dirs(path);
    // Schema work never logs statements.
    auto schema = std::make_unique<Connection>(path, false);
    // Comes before the state is replaced: if the schema fails, the earlier state stays in use.
    create_tables(*schema);
    auto s = std::make_unique<DbState>();
    s->path = path;
    s->log_sql = log_sql;
    s->pool = std::make_shared<ConnectionPool>(path, log_sql);
    // Kept for the first request: closing the file's last connection checkpoints and removes
    // the write-ahead log, which the next one then makes again (a few ms of every start).
    s->pool->adopt(std::move(schema));
    // Drops the previous pool, if there was one; connections still lent from it close when their
    // sessions end.
    state() = std::move(s);
}

void init_db() {
    const Settings& settings = get_settings();
    // Development mode logs the statements of request sessions.
    init_db_at(settings.database.path, settings.mode == "development");
}

Session get_db() {
    if (!state()) init_db();
    return Session(state()->pool->acquire());
}

// Opens a connection outside the pool, which closes together with its session and does not log
// SQL. Without an initialised state it falls back to the configured path but does not create the
// tables.
Session open_job_session() {
    std::string path;
    if (state()) {
        path = state()->path;
    } else {
        path = get_settings().database.path;
        create_parent_dirs(path);
    }
    auto conn = std::make_shared<Connection>(path, false);
    // Jobs wait for a busy database by retrying between sleeps, never on the loop.
    set_busy_timeout(*conn, DB_BUSY_TIMEOUT_MS);
    return Session(std::move(conn));
}

void close_db() {
    // Closes the idle connections only. The state and the pool remain, so get_db still works
    // afterwards, db_initialised() stays true, and connections now lent out can return to the
    // pool.
    if (state()) state()->pool->clear_idle();
}

bool db_initialised() { return state() != nullptr; }

DatabaseState::DatabaseState() : impl(std::make_unique<Impl>()) {}
DatabaseState::~DatabaseState() = default;

}  // namespace sonvero

#pragma once
// Database file, connections and per-request sessions.
//
// A Session is one connection plus a write transaction begun at its first write.
// Writes execute at once inside that transaction (so flush() only marks intent);
// reads outside a write transaction run in autocommit mode and see the latest commit.
// commit() and rollback() end the transaction and the next write begins a new one.
// Invariant: no co_await while a session has an open write transaction;
// open_write_transactions() lets the await helpers assert it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace sonvero {

class Connection;  // storage/sqlite.hpp

class Session {
public:
    // The connection is returned to its pool (or closed) when the session ends.
    explicit Session(std::shared_ptr<Connection> conn);
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();  // rolls back what was not committed and returns the connection

    Connection& conn();
    void begin_write();   // BEGIN IMMEDIATE unless a write transaction is already open
    void flush() {}       // writes are already visible inside the transaction
    // Makes the open write transaction durable; nothing to do without one. A failed
    // COMMIT is rolled back before the error is thrown.
    void commit();
    void rollback();      // undoes the open write transaction, if any
    bool in_write_transaction() const { return in_tx_; }

    // What the open write transaction did to projects, applied to their rows in project_state
    // by commit(): every change takes a new revision; a replacement of the project's segments
    // (or of the project itself) also a new generation; a deleted project loses its row.
    enum class ProjectChange { Touched, Renewed, Deleted };
    void note_project_change(std::int64_t project_id, ProjectChange change);
    // The revision and generation the last commit gave the project, if it changed it.
    struct Committed {
        std::int64_t revision = 0;
        std::int64_t generation = 0;
        bool renewed = false;
    };
    std::optional<Committed> last_commit_of(std::int64_t project_id) const;
    // Rolls back and gives the connection back now; the session is unusable afterwards.
    void close() noexcept;

private:
    void end_tx() noexcept;
    void apply_project_changes();
    std::shared_ptr<Connection> conn_;
    bool in_tx_ = false;
    std::map<std::int64_t, ProjectChange> changes_;
    std::map<std::int64_t, Committed> committed_;
};

// Number of write transactions open in this process right now.
int open_write_transactions();

// "sqlite:///{database.path}" (the same for both modes: one driver serves both); creates
// the file's parent directories. Informational.
std::string get_database_url(bool async_mode = true);

// Opens the database of get_settings() (statement logging exactly in mode "development")
// and creates missing tables. Throws when the directory cannot be made or the file is not
// a SQLite database.
void init_db();
// The same for an explicit file, for tests and tools.
void init_db_at(const std::string& path, bool log_sql);
// Creates the five tables that do not exist yet; existing ones are left untouched.
void create_tables(Connection& conn);

Session get_db();            // a new request session (runs init_db() first if needed)
Session open_job_session();  // the job runner's own session on the same file; never logs SQL
void close_db();             // closes the idle pooled connections of the request sessions
bool db_initialised();

// The opened database of a service context (file and request connection pool); the
// functions above use the one installed. Sessions may outlive it: their connections are then
// closed instead of pooled.
class DatabaseState {
public:
    DatabaseState();
    ~DatabaseState();
    DatabaseState(const DatabaseState&) = delete;
    DatabaseState& operator=(const DatabaseState&) = delete;

    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace sonvero

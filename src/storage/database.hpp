#pragma once
// Database file, connections and per-request sessions.
//
// A Session is one connection plus a write transaction begun at its first write.
// Writes execute at once inside that transaction (so flush() only marks intent);
// commit() and rollback() end it and the next write begins a new one.
// Invariant: no co_await while a session has an open write transaction;
// open_write_transactions() lets the await helpers assert it.

#include <memory>
#include <string>

namespace sonvero {

class Connection;  // storage/sqlite.hpp

class Session {
public:
    explicit Session(std::shared_ptr<Connection> conn);
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();  // rolls back what was not committed and returns the connection

    Connection& conn();
    void begin_write();   // BEGIN IMMEDIATE unless a write transaction is already open
    void flush() {}       // writes are already visible inside the transaction
    void commit();
    void rollback();
    bool in_write_transaction() const { return in_tx_; }

private:
    std::shared_ptr<Connection> conn_;
    bool in_tx_ = false;
};

// Number of write transactions open in this process right now.
int open_write_transactions();

std::string get_database_url(bool async_mode = true);
void init_db();            // opens the database of get_settings() and creates missing tables
Session get_db();          // a new session (runs init_db() first if needed)
Session open_job_session();  // the job runner's own session on the same file
void close_db();
void reset_db();

}  // namespace sonvero

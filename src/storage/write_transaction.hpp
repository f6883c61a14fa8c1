#pragma once
// A write transaction as a scope, and what a busy database looks like to its callers.

#include <cstdint>
#include <exception>

#include "storage/database.hpp"

namespace sonvero {

// Begun (BEGIN IMMEDIATE) on construction unless the session already holds a write
// transaction, which it then takes over; commit() ends it, and whatever was not committed is
// rolled back when the object goes away, also when an exception passes. Opening a write
// transaction while another session holds one would only wait on this very thread: a bug,
// asserted in debug builds.
//
// Record writers take one as proof that a transaction is open; they never commit. Each
// writer of a project's rows notes the change, and the commit bumps the project's revision
// (and generation), so that no writer can forget to.
class WriteTransaction {
public:
    explicit WriteTransaction(Session& session);
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
    ~WriteTransaction();
    // A failed COMMIT throws (the transaction is rolled back first).
    void commit();
    Session& session() { return session_; }

    // The project's rows changed: a new revision at commit.
    void touch(std::int64_t project_id);
    // The project's segments were replaced as a whole (or the project was created): a new
    // generation, so that work computed for the old segments is dropped.
    void renew(std::int64_t project_id);
    // The project is gone.
    void forget(std::int64_t project_id);

private:
    Session& session_;
};

// True for SQLite's busy and locked results: another connection holds the write lock.
bool is_busy_error(const std::exception& error);

// How long a connection waits for another one's write lock before giving up with a busy
// error. Kept short: the loop thread must not stall on the disk.
inline constexpr int DB_BUSY_TIMEOUT_MS = 300;

// Sets a connection's busy wait.
void set_busy_timeout(Connection& conn, int milliseconds);

}  // namespace sonvero

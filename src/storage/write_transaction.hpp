#pragma once
// A write transaction as a scope, and what a busy database looks like to its callers.

#include <exception>

#include "storage/database.hpp"

namespace sonvero {

// Begun (BEGIN IMMEDIATE) on construction unless the session already holds a write
// transaction, which it then takes over; commit() ends it, and whatever was not committed is
// rolled back when the object goes away, also when an exception passes. Opening a write
// transaction while another session holds one would only wait on this very thread: a bug,
// asserted in debug builds.
class WriteTransaction {
public:
    explicit WriteTransaction(Session& session);
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
    ~WriteTransaction();
    // A failed COMMIT throws (the transaction is rolled back first).
    void commit();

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

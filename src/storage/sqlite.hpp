#pragma once
// Thin RAII layer over the SQLite C API. Values only ever reach SQL as bound parameters.
//
// Threading: connections are opened with SQLITE_OPEN_NOMUTEX ("multi-thread" mode). Each
// connection and its statements are used by the event-loop thread only (worker code never
// touches the database), so SQLite's per-connection mutex would be pure overhead.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;
namespace spdlog {
class logger;
}

namespace sonvero {

// A failure reported by SQLite; what() carries SQLite's own message.
class DatabaseError : public std::runtime_error {
public:
    DatabaseError(int code, const std::string& message)
        : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }  // SQLite's extended result code

private:
    int code_;
};

class Statement {
public:
    Statement(sqlite3* db, std::string_view sql);
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1, as in SQLite.
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, std::nullopt_t);
    Statement& bind_null(int index);
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind_null(index);
    }

    // One step: true when a row is ready, false when the statement is done.
    bool step();
    // Steps to the end, for statements that return no rows.
    void run();

    // Columns are numbered from 0.
    bool is_null(int col) const;
    std::int64_t get_int64(int col) const;
    double get_double(int col) const;
    std::string get_text(int col) const;  // "" for NULL
    std::optional<std::int64_t> get_opt_int64(int col) const;
    std::optional<double> get_opt_double(int col) const;
    std::optional<std::string> get_opt_text(int col) const;
    int column_count() const;

    // Ready to run again: rewinds and clears every binding.
    void reset();

    sqlite3_stmt* handle() const { return stmt_; }

private:
    [[noreturn]] void fail(int rc) const;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

class Connection;

// A statement borrowed from a connection's cache; reset (and its read snapshot released)
// when the lease ends. When the cached statement is already borrowed, the lease holds a
// fresh one of its own.
class StatementLease {
public:
    StatementLease(StatementLease&&) = delete;
    ~StatementLease();
    Statement* operator->() { return stmt_; }
    Statement& operator*() { return *stmt_; }

private:
    friend class Connection;
    StatementLease(Statement* cached, bool* busy) : stmt_(cached), busy_(busy) {}
    explicit StatementLease(std::unique_ptr<Statement> own)
        : own_(std::move(own)), stmt_(own_.get()) {}
    std::unique_ptr<Statement> own_;
    Statement* stmt_ = nullptr;
    bool* busy_ = nullptr;
};

class Connection {
public:
    // Opens (creating if missing) the database file with WAL journaling, a 5 s busy
    // time-out and foreign keys off. Throws DatabaseError, also when the file is not a
    // SQLite database.
    explicit Connection(const std::string& path, bool log_sql = false);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Runs SQL text without parameters (schema, transaction control).
    void exec(std::string_view sql);
    // A new prepared statement.
    Statement prepare(std::string_view sql);
    // The connection's prepared statement for this SQL text, kept for reuse.
    StatementLease cached(std::string_view sql);

    std::int64_t last_insert_rowid() const;
    int changes() const;
    bool autocommit() const;  // true when no transaction is open

    // Statement logging: each statement, parameters expanded, to logger "sonvero.sql" at INFO.
    void set_sql_logging(bool on);
    bool sql_logging() const { return log_sql_; }

    const std::string& path() const { return path_; }
    sqlite3* handle() const { return db_; }

private:
    struct CacheEntry {
        std::unique_ptr<Statement> stmt;
        bool busy = false;
    };
    sqlite3* db_ = nullptr;
    std::string path_;
    bool log_sql_ = false;
    std::shared_ptr<spdlog::logger> sql_logger_;
    std::unordered_map<std::string, CacheEntry> cache_;
};

}  // namespace sonvero

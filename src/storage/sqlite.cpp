#include "storage/sqlite.hpp"
#include "storage/sql_log.hpp"

#include <sqlite3.h>

#include "util/log.hpp"

namespace sonvero {

namespace {

[[noreturn]] void throw_db(sqlite3* db, int rc) {
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int code = db ? sqlite3_extended_errcode(db) : rc;
    throw DatabaseError(code, msg ? msg : sqlite3_errstr(rc));
}

int trace_callback(unsigned type, void* ctx, void* p, void* x) {
    if (type != SQLITE_TRACE_STMT) return 0;
    auto* logger = static_cast<spdlog::logger*>(ctx);
    const char* unexpanded = static_cast<const char*>(x);
    // Statements run by triggers arrive as "-- ..." comments; log those as they come.
    if (unexpanded && unexpanded[0] == '-' && unexpanded[1] == '-') {
        logger->info("{}", unexpanded);
        return 0;
    }
    char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p));
    logger->info("{}", sql_log_text(expanded ? expanded : (unexpanded ? unexpanded : "")));
    sqlite3_free(expanded);
    return 0;
}

}  // namespace

std::string sql_log_text(std::string_view statement) {
    // Characters are counted as UTF-8 code points; a continuation byte never starts one.
    auto starts_character = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
    std::size_t characters = 0;
    std::size_t cut = statement.size();
    for (std::size_t i = 0; i < statement.size(); ++i) {
        if (!starts_character(statement[i])) continue;
        if (characters == SQL_LOG_MAX_CHARACTERS) cut = i;
        ++characters;
    }
    if (characters <= SQL_LOG_MAX_CHARACTERS) return std::string(statement);
    std::string out(statement.substr(0, cut));
    out += "... (";
    out += std::to_string(characters);
    out += " characters)";
    return out;
}

// ---- Statement ----

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
    const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        throw_db(db, rc);
    }
    if (!stmt_) throw DatabaseError(SQLITE_MISUSE, "empty SQL statement");
}

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
    other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        db_ = other.db_;
        stmt_ = other.stmt_;
        other.stmt_ = nullptr;
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::fail(int rc) const { throw_db(db_, rc); }

Statement& Statement::bind(int index, std::int64_t value) {
    if (int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK) fail(rc);
    return *this;
}

Statement& Statement::bind(int index, double value) {
    if (int rc = sqlite3_bind_double(stmt_, index, value); rc != SQLITE_OK) fail(rc);
    return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
    // A non-null pointer even for "" so the value is empty text, not NULL.
    const char* data = value.data() ? value.data() : "";
    if (int rc = sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
        rc != SQLITE_OK)
        fail(rc);
    return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) { return bind_null(index); }

Statement& Statement::bind_null(int index) {
    if (int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK) fail(rc);
    return *this;
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Rewind so the statement can be reused, keeping the message of the failure.
    const std::string msg = sqlite3_errmsg(db_);
    const int code = sqlite3_extended_errcode(db_);
    sqlite3_reset(stmt_);
    throw DatabaseError(code, msg);
}

void Statement::run() {
    while (step()) {
    }
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::int64_t Statement::get_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

double Statement::get_double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::get_text(int col) const {
    const auto* text = sqlite3_column_text(stmt_, col);
    if (!text) return {};
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::int64_t> Statement::get_opt_int64(int col) const {
    if (is_null(col)) return std::nullopt;
    return get_int64(col);
}

std::optional<double> Statement::get_opt_double(int col) const {
    if (is_null(col)) return std::nullopt;
    return get_double(col);
}

std::optional<std::string> Statement::get_opt_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return get_text(col);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

// ---- StatementLease ----

StatementLease::~StatementLease() {
    if (stmt_) stmt_->reset();
    if (busy_) *busy_ = false;
}

// ---- Connection ----

Connection::Connection(const std::string& path, bool log_sql) : path_(path) {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw DatabaseError(rc, msg + ": " + path);
    }
    try {
        sqlite3_extended_result_codes(db_, 1);
        sqlite3_busy_timeout(db_, 5000);
        // Edit history holds two whole-project snapshots per entry (about 2 MB at 3,000
        // segments): larger pages for a new file and reads through a mapping cut the number
        // of page reads and writes per edit several times. A stored file keeps its page size.
        // The mapping is shared by every connection; a bigger private page cache per
        // connection would not be (the request pool holds a few dozen under load).
        exec("PRAGMA page_size=16384");
        // The first statement that reads the file: fails here for a non-database file.
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA foreign_keys=OFF");
        exec("PRAGMA mmap_size=268435456");
        // With the write-ahead log this never corrupts the file; a commit no longer waits for
        // the disk (about 2.5 ms of an edit's 10 at 3,000 segments). A crash of the service
        // loses nothing committed; a power cut may lose the last commits before the log's next
        // checkpoint, as in most desktop programs.
        exec("PRAGMA synchronous=NORMAL");
        // This build of SQLite zeroes every freed page, so pruning an edit-history entry wrote
        // its 2 MB of snapshots a second time (a third of an edit's cost at 3,000 segments).
        // FAST still clears deleted content wherever that costs no extra write.
        exec("PRAGMA secure_delete=FAST");
    } catch (...) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw;
    }
    set_sql_logging(log_sql);
}

Connection::~Connection() {
    cache_.clear();  // statements must go before the connection
    if (db_) sqlite3_close_v2(db_);
}

void Connection::exec(std::string_view sql) {
    // Prepared one statement at a time so that a statement returning rows (PRAGMA) is fine.
    std::string text(sql);
    const char* tail = text.c_str();
    while (tail && *tail) {
        sqlite3_stmt* stmt = nullptr;
        const char* next = nullptr;
        int rc = sqlite3_prepare_v2(db_, tail, -1, &stmt, &next);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(stmt);
            throw_db(db_, rc);
        }
        tail = next;
        if (!stmt) continue;  // whitespace or comment
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) {
            std::string msg = sqlite3_errmsg(db_);
            const int code = sqlite3_extended_errcode(db_);
            sqlite3_finalize(stmt);
            throw DatabaseError(code, msg);
        }
        sqlite3_finalize(stmt);
    }
}

Statement Connection::prepare(std::string_view sql) { return Statement(db_, sql); }

StatementLease Connection::cached(std::string_view sql) {
    auto it = cache_.find(std::string(sql));
    if (it == cache_.end()) {
        auto stmt = std::make_unique<Statement>(db_, sql);
        it = cache_.emplace(std::string(sql), CacheEntry{std::move(stmt), false}).first;
    }
    if (it->second.busy) return StatementLease(std::make_unique<Statement>(db_, sql));
    it->second.busy = true;
    return StatementLease(it->second.stmt.get(), &it->second.busy);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int Connection::changes() const { return sqlite3_changes(db_); }

bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

void Connection::set_sql_logging(bool on) {
    log_sql_ = on;
    if (on) {
        sql_logger_ = get_logger("sonvero.sql");
        sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, trace_callback, sql_logger_.get());
    } else {
        sqlite3_trace_v2(db_, 0, nullptr, nullptr);
        sql_logger_.reset();
    }
}

}  // namespace sonvero

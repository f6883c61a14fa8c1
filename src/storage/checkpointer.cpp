/*
 * Moves checkpoints off the committing thread. The hook runs after a commit, sets asked_ and wakes
 * the worker, which checkpoints on its own connection with the mutex released. The flags, the
 * counter and the thread handle change under that mutex. Once stop() has begun, the hook
 * checkpoints in the commit itself.
 */
#include "storage/checkpointer.hpp"

#include <sqlite3.h>

#include "storage/sqlite.hpp"
#include "util/log.hpp"

namespace sonvero {

Checkpointer::Checkpointer(std::string path, int pages) : path_(std::move(path)), pages_(pages) {}

Checkpointer::~Checkpointer() { stop(); }

void Checkpointer::attach(Connection& conn, const std::shared_ptr<Checkpointer>& checkpointer) {
    conn.set_wal_hook(&Checkpointer::on_commit, checkpointer.get(), checkpointer);
}

int Checkpointer::on_commit(void* self, sqlite3* db, const char* schema, int pages) {
    auto* checkpointer = static_cast<Checkpointer*>(self);
    if (pages < checkpointer->pages_) return SQLITE_OK;
    {
        std::lock_guard lock(checkpointer->mutex_);
        if (!checkpointer->stopping_) {
            checkpointer->asked_ = true;
            // Tested under the mutex, so two commits cannot both start a thread.
            if (!checkpointer->thread_.joinable()) checkpointer->thread_ = std::thread([checkpointer] { checkpointer->run(); });
            checkpointer->wake_.notify_one();
            return SQLITE_OK;
        }
    }
    // What SQLite's own hook does; the commit itself has succeeded whatever this returns.
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
}

void Checkpointer::run() {
    std::unique_ptr<Connection> conn;
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [&] { return asked_ || stopping_; });
        // asked_ is tested rather than stopping_, so a request made before stop() is still served.
        if (!asked_) break;
        // Cleared before the copy, so a commit during it earns another round.
        asked_ = false;
        running_ = true;
        lock.unlock();
        int rc = SQLITE_OK;
        std::string error;
        try {
            if (!conn) conn = std::make_unique<Connection>(path_, false);
            // A passive checkpoint copies what no reader still needs and never waits, so
            // requests and jobs go on writing and reading meanwhile.
            rc = sqlite3_wal_checkpoint_v2(conn->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            // Busy is neither logged nor counted as completed.
            if (rc != SQLITE_OK && rc != SQLITE_BUSY) error = sqlite3_errmsg(conn->handle());
        } catch (const std::exception& e) {
            error = e.what();
            conn.reset();
        }
        if (!error.empty()) get_logger("sonvero.db")->warn("Checkpoint of the write-ahead log failed: {}", error);
        lock.lock();
        running_ = false;
        if (rc == SQLITE_OK && error.empty()) ++completed_;
        if (!asked_) idle_.notify_all();
    }
    lock.unlock();
    // Closing may itself touch the database, so no hook should wait on the mutex meanwhile.
    conn.reset();
    lock.lock();
    idle_.notify_all();
}

void Checkpointer::stop() {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_one();
        // Taken under the lock but joined outside it, because run() needs the mutex to finish. A
        // second stop() finds no thread.
        thread = std::move(thread_);
    }
    if (thread.joinable()) thread.join();
}

void Checkpointer::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return (!asked_ && !running_) || !thread_.joinable(); });
}

std::uint64_t Checkpointer::completed() const {
    std::lock_guard lock(mutex_);
    return completed_;
}

}  // namespace sonvero

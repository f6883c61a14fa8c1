#pragma once
// Copies the write-ahead log back into the database file on a thread of its own, so that no
// commit pays for it. Left to SQLite, the commit that finds the log past its limit does the
// copy and the fsyncs that go with it: about 50 ms for a 16 MB log, every eighth edit of a
// 3,000-segment project.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct sqlite3;

namespace sonvero {

class Connection;

class Checkpointer {
public:
    // `pages`: the log length (in pages) past which a commit asks for a checkpoint.
    explicit Checkpointer(std::string path, int pages = 1000);
    ~Checkpointer();
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

    // Makes the connection's commits ask this checkpointer instead of checkpointing
    // themselves. The connection keeps the checkpointer alive.
    static void attach(Connection& conn, const std::shared_ptr<Checkpointer>& checkpointer);

    // Finishes a running checkpoint and ends the thread. Commits of connections that outlive
    // it checkpoint inside the commit again, as SQLite would.
    void stop();

    // Blocks until no checkpoint is asked for or running (tests and tools).
    void wait_idle();
    // Checkpoints run to their end so far.
    std::uint64_t completed() const;

private:
    static int on_commit(void* self, sqlite3* db, const char* schema, int pages);
    void request();
    void run();

    const std::string path_;
    const int pages_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    bool asked_ = false;
    bool running_ = false;
    bool stopping_ = false;
    std::uint64_t completed_ = 0;
    std::thread thread_;  // started by the first request
};

}  // namespace sonvero

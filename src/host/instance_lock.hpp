#pragma once
// One service per database: an exclusive lock on "<database path>.lock", held for the life of
// the process (the kernel drops it when the process dies, however it dies).

#include <stdexcept>
#include <string>

namespace sonvero {

// Another process holds the lock; the text is "Another instance is already using {path}".
struct InstanceLockedError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class InstanceLock {
public:
    // Creates the lock file (and its directory) when missing and takes the lock without
    // waiting. Throws InstanceLockedError when another process has it, std::system_error when
    // the file cannot be opened.
    explicit InstanceLock(const std::string& database_path);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace sonvero

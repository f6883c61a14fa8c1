/*
 * Guards a database with an exclusive flock on a file beside it, taken in the constructor and held
 * until the object goes.
 */
#include "host/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace sonvero {

InstanceLock::InstanceLock(const std::string& database_path) {
    const std::filesystem::path lock_path = database_path + ".lock";
    if (lock_path.has_parent_path()) std::filesystem::create_directories(lock_path.parent_path());
    // Close-on-exec: a child program must not keep the lock after the service is gone.
    fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "Cannot open " + lock_path.string());
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close may overwrite errno; the destructor does not run when a
        // constructor throws, so the descriptor is closed here.
        const int err = errno;
        ::close(fd_);
        fd_ = -1;
        if (err == EWOULDBLOCK) throw InstanceLockedError("Another instance is already using " + database_path);
        throw std::system_error(err, std::generic_category(), "Cannot lock " + lock_path.string());
    }
}

InstanceLock::~InstanceLock() {
    // Closing the descriptor releases the lock; the lock file itself stays on disk.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace sonvero

/*
 * Appends formatted log records to a file and shifts it into numbered backups before it would grow
 * past its limit. spdlog's base_sink calls sink_it_ and flush_ with its mutex held, so file_ and
 * size_ need no lock of their own. open_file() sets both together, and sink_it_ then adds what it
 * writes, so size_ tracks the file without a stat per record.
 */
#include "host/rotating_file_sink.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace sonvero {

namespace fs = std::filesystem;

RotatingFileSink::RotatingFileSink(fs::path path, std::size_t max_bytes, std::size_t backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
    open_file("ab");
}

RotatingFileSink::~RotatingFileSink() {
    if (file_) std::fclose(file_);
}

void RotatingFileSink::open_file(const char* mode) {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    file_ = std::fopen(path_.c_str(), mode);
    if (!file_) throw std::runtime_error("Cannot open log file " + path_.string() + ": " + std::strerror(errno));
    struct stat st {};
    // In append mode an existing file brings its old bytes, which count towards the limit.
    size_ = ::fstat(::fileno(file_), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

fs::path RotatingFileSink::backup_path(std::size_t n) const {
    return fs::path(path_.string() + "." + std::to_string(n));
}

void RotatingFileSink::rotate() {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    if (backup_count_ == 0) {  // no backups: start the file again
        open_file("wb");
        return;
    }
    std::error_code ec;
    std::string failure;
    // .N-1 -> .N, ..., .1 -> .2; the old .N (it would become .N+1) is replaced, i.e. deleted.
    for (std::size_t n = backup_count_; n >= 1; --n) {
        // With three backups, .2 becomes .3, .1 becomes .2, then the live file becomes .1. Going
        // from the highest number down frees each name before it is needed.
        const fs::path from = n == 1 ? path_ : backup_path(n - 1);
        const fs::path to = backup_path(n);
        if (!fs::exists(from, ec)) continue;
        fs::remove(to, ec);
        fs::rename(from, to, ec);
        if (ec && failure.empty()) failure = "cannot rename " + from.string() + " to " + to.string() + ": " + ec.message();
    }
    open_file("ab");  // a new file (or, when the rename failed, the old one again)
    if (!failure.empty()) throw std::runtime_error("Log rotation failed: " + failure);
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (!file_) open_file("ab");
    // With a limit of 100 and 90 bytes held, a record of 10 still fits and one of 11 rotates. An
    // empty file is not rotated, so a record larger than the limit is written whole.
    if (max_bytes_ > 0 && size_ > 0 && size_ + line.size() > max_bytes_) {
        try {
            rotate();
        } catch (const std::exception& e) {
            // Keep logging into whatever file is open; report the failure on stderr.
            std::fprintf(stderr, "%s\n", e.what());
            if (!file_) throw;
        }
    }
    const std::size_t written = std::fwrite(line.data(), 1, line.size(), file_);
    size_ += written;
    std::fflush(file_);
    if (written != line.size())
        throw std::runtime_error("Cannot write log file " + path_.string() + ": " + std::strerror(errno));
}

void RotatingFileSink::flush_() {
    if (file_) std::fflush(file_);
}

}  // namespace sonvero

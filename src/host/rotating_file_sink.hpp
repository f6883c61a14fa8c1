#pragma once
// A size-rotating file sink with Python-logging-style backup names:
// sonvero.log, sonvero.log.1 (newest backup) ... sonvero.log.5 (oldest).
// (spdlog's own rotating sink names its backups sonvero.1.log, ...)

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

namespace sonvero {

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    static constexpr std::size_t kDefaultMaxBytes = 10485760;  // 10 MiB
    static constexpr std::size_t kDefaultBackupCount = 5;

    // Opens `path` for appending (created when missing); throws std::runtime_error naming the
    // file when it cannot be opened. max_bytes == 0 never rotates.
    explicit RotatingFileSink(std::filesystem::path path, std::size_t max_bytes = kDefaultMaxBytes,
                              std::size_t backup_count = kDefaultBackupCount);
    ~RotatingFileSink() override;

    RotatingFileSink(const RotatingFileSink&) = delete;
    RotatingFileSink& operator=(const RotatingFileSink&) = delete;

    const std::filesystem::path& path() const { return path_; }

protected:
    // Before a record is written: when the file is not empty and the record would take it past
    // max_bytes, the file becomes <path>.1, <path>.N becomes <path>.N+1, what would become
    // <path>.<backup_count+1> is deleted, and a new file is started. Every record is flushed.
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    void open_file(const char* mode);
    void rotate();
    std::filesystem::path backup_path(std::size_t n) const;

    std::filesystem::path path_;
    std::size_t max_bytes_;
    std::size_t backup_count_;
    std::FILE* file_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace sonvero

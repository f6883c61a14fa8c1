#pragma once
// Temporary files of this process, all in one directory of its own, $TMPDIR/sonvero-<pid>
// (the system's temporary directory when TMPDIR is unset): the directory goes at shut-down,
// and one left by a process that died is removed by the next start.

#include <filesystem>
#include <string>
#include <string_view>

namespace sonvero {

// $TMPDIR/sonvero-<pid> of this process (not created).
std::filesystem::path service_temp_dir();
// Creates the directory (owner-only) when missing.
void create_service_temp_dir();
// Removes the directory with whatever is left in it; never throws.
void remove_service_temp_dir() noexcept;
// Removes every sonvero-<pid> directory in `parent` whose process no longer runs; returns how
// many went. This process's own directory and those of running processes are kept.
int remove_dead_temp_dirs(const std::filesystem::path& parent);

// A fresh, empty file in the service's temporary directory, removed when its owner goes
// (whatever happened to it meanwhile) unless released.
class TempFile {
public:
    // Named <prefix>XXXXXX<suffix>, e.g. TempFile(".wav").
    explicit TempFile(std::string_view suffix, std::string_view prefix = "sonvero_");
    ~TempFile();
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string string() const { return path_.string(); }
    // Removes the file now (also done by the destructor); never throws.
    void remove() noexcept;

private:
    std::filesystem::path path_;
};

}  // namespace sonvero

#pragma once
// Temporary files of this process, all in one directory of its own, $TMPDIR/sonvero-<pid>
// (the system's temporary directory when TMPDIR is unset): the directory goes at shut-down,
// and one left by a process that died is removed by the next start.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

// Whether a file name is that of a hidden temporary file (TempFile::beside,
// write_file_replacing) that a process which no longer runs left behind: ".tmp-<pid>-...",
// or the forms earlier versions used beside clips, ".<segment id>.XXXXXX.wav" and
// ".<name>.XXXXXX.tmp". Names of this process and of running ones are not.
bool is_leftover_temp_name(std::string_view name);

// A fresh, empty file in the service's temporary directory, removed when its owner goes
// (whatever happened to it meanwhile) unless released.
class TempFile {
public:
    // Named <prefix>XXXXXX<suffix>, e.g. TempFile(".wav").
    explicit TempFile(std::string_view suffix, std::string_view prefix = "sonvero_");
    // The same in `dir`, for a file that is to be renamed over another one there.
    TempFile(const std::filesystem::path& dir, std::string_view suffix, std::string_view prefix);
    // A hidden file in `dir` that a crash may leave where users' files are, so named that a
    // later start can tell it from them: ".tmp-<pid>-<stem>.XXXXXX<suffix>".
    static TempFile beside(const std::filesystem::path& dir, std::string_view stem, std::string_view suffix);
    ~TempFile();
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string string() const { return path_.string(); }
    // Removes the file now (also done by the destructor); never throws.
    void remove() noexcept;
    // Gives the file up (it stays); the owner then holds nothing.
    void release() noexcept { path_.clear(); }

private:
    std::filesystem::path path_;
};

// Files an operation has made but not yet published: removed when the guard goes, unless the
// operation kept them (keep()), so a failure or a cancel leaves none of them behind.
class FilesUntilKept {
public:
    FilesUntilKept() = default;
    FilesUntilKept(const FilesUntilKept&) = delete;
    FilesUntilKept& operator=(const FilesUntilKept&) = delete;
    ~FilesUntilKept();
    void add(std::filesystem::path file) { files_.push_back(std::move(file)); }
    const std::vector<std::filesystem::path>& files() const { return files_; }
    void keep() noexcept { files_.clear(); }

private:
    std::vector<std::filesystem::path> files_;
};

// Writes `bytes` beside `path` and renames the file over it, so that a reader never sees a
// partial file and a failed write leaves the previous one (or none). Throws "Cannot write
// {path}: {reason}".
void write_file_replacing(const std::filesystem::path& path, std::string_view bytes);

}  // namespace sonvero

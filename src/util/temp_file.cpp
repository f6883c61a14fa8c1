/*
 * Creates temporary files and removes those that dead processes left behind. Ownership is recorded
 * in names: the service directory and the hidden files made by TempFile::beside() both carry the
 * creating pid, and the clean-up functions parse it and ask the kernel whether that process still
 * runs. A TempFile deletes its path when destroyed, so an error on the way out leaves nothing
 * behind. write_file_replacing() builds on this: it fills a hidden file next to the target,
 * renames it over the target, then releases it.
 */
#include "util/temp_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace sonvero {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDirPrefix = "sonvero-";
constexpr std::string_view kHiddenPrefix = ".tmp-";

fs::path temp_parent() {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : dir;
}

// The pid that `text` starts with, written as a pid is, and where it ends; 0 when there is none.
pid_t leading_pid(std::string_view text, std::size_t& length) {
    long pid = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), pid);
    // Empty text already fails in from_chars, so front() is read only when a character exists.
    // "0123" is refused because std::to_string never writes a leading zero, and "-5" because it is
    // not positive.
    if (err != std::errc() || pid <= 0 || pid > INT32_MAX || text.front() == '0') return 0;
    length = static_cast<std::size_t>(end - text.data());
    return static_cast<pid_t>(pid);
}

// The pid in "sonvero-<pid>", or 0 when the name is anything else.
pid_t pid_of(const std::string& name) {
    if (name.size() <= kDirPrefix.size() || name.compare(0, kDirPrefix.size(), kDirPrefix) != 0) return 0;
    const std::string_view rest = std::string_view(name).substr(kDirPrefix.size());
    std::size_t length = 0;
    const pid_t pid = leading_pid(rest, length);
    // The digits must reach the end of the name: "sonvero-123" gives 123, while "sonvero-123x"
    // stops at length 3 of 4 and gives 0.
    return pid != 0 && length == rest.size() ? pid : 0;
}

// Read from the kernel: umask() itself would change it for a moment under other threads.
mode_t read_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) != 0) continue;
        try {
            // The value is octal and stoul skips the blank before it, so "0022" is read as 022.
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
        } catch (const std::exception&) {
            break;
        }
    }
    return 022;
}

// Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but
// belongs to another user. A pid reused by another program counts as running, so its leftovers are
// kept.
bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

bool is_mkstemp_text(std::string_view text) {
    return text.size() == 6 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

// ".<digits>.XXXXXX.wav" (a clip being synthesised) or ".<anything>.XXXXXX.tmp" (a file
// being replaced), as written before the names carried a pid.
bool is_earlier_temp_name(std::string_view name) {
    if (name.size() < 2 || name.front() != '.') return false;
    if (name.ends_with(".tmp")) {
        // Drops the leading dot and the four-character ending: ".a.Ab12Cd.tmp" leaves "a.Ab12Cd".
        // For ".tmp" alone the length wraps round, substr clamps it, and "tmp" fails the size test
        // below.
        const std::string_view body = name.substr(1, name.size() - 5);
        return body.size() > 7 && body[body.size() - 7] == '.' && is_mkstemp_text(body.substr(body.size() - 6));
    }
    if (name.ends_with(".wav")) {
        const std::string_view body = name.substr(1, name.size() - 5);
        const std::size_t dot = body.find('.');
        // An empty id must be refused here, since all_of is true for an empty range.
        if (dot == 0 || dot == std::string_view::npos) return false;
        const std::string_view id = body.substr(0, dot);
        return std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
               is_mkstemp_text(body.substr(dot + 1));
    }
    return false;
}

}  // namespace

fs::path service_temp_dir() { return temp_parent() / (std::string(kDirPrefix) + std::to_string(::getpid())); }

void create_service_temp_dir() {
    const fs::path dir = service_temp_dir();
    // An existing directory is accepted, because every TempFile without a directory of its own
    // calls this first.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), "Cannot create temporary directory " + dir.string());
}

void remove_service_temp_dir() noexcept {
    std::error_code ignored;
    fs::remove_all(service_temp_dir(), ignored);
}

int remove_dead_temp_dirs(const fs::path& parent) {
    int removed = 0;
    std::error_code ec;
    // An error while advancing ends the scan quietly, and the count so far is returned.
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const pid_t pid = pid_of(it->path().filename().string());
        if (pid == 0 || pid == ::getpid()) continue;
        std::error_code type_ec;
        // Not followed: a link named like ours is not ours to empty.
        if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
        if (process_runs(pid)) continue;
        std::error_code remove_ec;
        if (fs::remove_all(it->path(), remove_ec) != static_cast<std::uintmax_t>(-1) && !remove_ec) ++removed;
    }
    return removed;
}

bool is_leftover_temp_name(std::string_view name) {
    if (!name.starts_with(kHiddenPrefix)) return is_earlier_temp_name(name);
    const std::string_view rest = name.substr(kHiddenPrefix.size());
    std::size_t length = 0;
    const pid_t pid = rest.empty() ? 0 : leading_pid(rest, length);
    // The length test comes first so that rest[length] stays in range. ".tmp-123-a.Ab12Cd" passes
    // with length 3; ".tmp-123" has no dash after the pid and is left alone.
    if (pid == 0 || length >= rest.size() || rest[length] != '-') return false;
    return pid != ::getpid() && !process_runs(pid);
}

TempFile::TempFile(std::string_view suffix, std::string_view prefix) : TempFile(fs::path(), suffix, prefix) {}

TempFile TempFile::beside(const fs::path& dir, std::string_view stem, std::string_view suffix) {
    // The name must keep the form that is_leftover_temp_name() parses, or files of a crashed
    // process would never be recognised.
    const std::string prefix = std::string(kHiddenPrefix) + std::to_string(::getpid()) + "-" + std::string(stem) + ".";
    return TempFile(dir, suffix, prefix);
}

TempFile::TempFile(const fs::path& dir, std::string_view suffix, std::string_view prefix) {
    fs::path where = dir;
    if (where.empty()) {
        create_service_temp_dir();
        where = service_temp_dir();
    }
    std::string pattern = (where / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
    // mkostemps overwrites the six X in place, so pattern holds the real name afterwards; it needs
    // the suffix length to find them.
    const int fd = ::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot create temporary file " + pattern);
    // mkstemp makes the file 0600; one that is renamed into place becomes a user's file (a dubbed
    // video, a clip), which gets the modes of any file the process writes.
    const int mode_error = ::fchmod(fd, 0666 & ~read_umask()) == 0 ? 0 : errno;
    ::close(fd);
    // The destructor does not run when a constructor throws, so the file is unlinked by hand. The
    // error was saved earlier because close() and unlink() may change errno.
    if (mode_error != 0) {
        ::unlink(pattern.c_str());
        throw std::system_error(mode_error, std::generic_category(), "Cannot create temporary file " + pattern);
    }
    path_ = std::move(pattern);
}

TempFile::~TempFile() { remove(); }

// exchange leaves the source path empty, so the source's destructor removes nothing.
TempFile::TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, fs::path())) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        // The file held so far is deleted before the other one is taken over.
        remove();
        path_ = std::exchange(other.path_, fs::path());
    }
    return *this;
}

void TempFile::remove() noexcept {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove(path_, ignored);
    path_.clear();
}

FilesUntilKept::~FilesUntilKept() {
    // Each removal ignores its own error, so one failure does not keep the remaining files from
    // being tried.
    for (const auto& file : files_) {
        std::error_code ignored;
        fs::remove(file, ignored);
    }
}

void write_file_replacing(const fs::path& path, std::string_view bytes) {
    // A bare file name has an empty parent, which TempFile would take as a request for the service
    // directory; "." keeps the temporary file beside the target, on the same file system, as
    // rename needs.
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // Optional, so that it can be built inside the try block and outlive it.
    std::optional<TempFile> temp;
    try {
        temp.emplace(TempFile::beside(dir, path.filename().string(), ""));
    } catch (const std::system_error& e) {
        throw std::runtime_error("Cannot write " + path.string() + ": " + e.code().message());
    }
    {
        std::ofstream out(temp->path(), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        // Checked after close(), which flushes the buffer, so a full disk is noticed before the
        // target is replaced.
        if (!out) throw std::runtime_error("Cannot write " + path.string() + ": " + std::strerror(errno));
    }
    std::error_code ec;
    // The rename swaps the target in one step, so readers see the old or the new content whole. If
    // it fails, temp's destructor removes the new file and the old target stays.
    fs::rename(temp->path(), path, ec);
    if (ec) throw std::runtime_error("Cannot write " + path.string() + ": " + ec.message());
    temp->release();
}

}  // namespace sonvero

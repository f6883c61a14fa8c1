#include "storage/temp_clip_sweep.hpp"

#include <string>
#include <system_error>

#include <unistd.h>

#include "storage/project_paths.hpp"

#include "util/log.hpp"
#include "util/temp_file.hpp"

namespace sonvero {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> sweep_log() { return get_logger("sonvero.storage"); }

// Calls fn with each entry of `dir`. A directory that is missing (most language directories
// have no segments/ yet) or is not one gives nothing; one that cannot be read is logged.
template <class F>
void for_each_entry(const fs::path& dir, const std::stop_token& stop, F fn) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (fs::directory_iterator end; !ec && it != end && !stop.stop_requested(); it.increment(ec)) fn(*it);
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        sweep_log()->warn("Cannot look for leftover clips in {}: {}", dir.string(), ec.message());
}

}  // namespace

int remove_leftover_temp_clips(const fs::path& base_path, std::stop_token stop) {
    int removed = 0;
    const auto remove_leftover = [&](const fs::directory_entry& entry) {
        // The name first: it costs no system call, and nearly every entry is a clip.
        if (!is_leftover_temp_name(entry.path().filename().native())) return;
        std::error_code ec;
        if (entry.is_symlink(ec) || !entry.is_regular_file(ec)) return;
        if (fs::remove(entry.path(), ec))
            ++removed;
        else if (ec)
            sweep_log()->warn("Cannot remove leftover clip {}: {}", entry.path().string(), ec.message());
    };
    // ".deleted-<name>.<pid>.<n>": a project directory on its way out when its process stopped.
    const std::string own_mark = "." + std::to_string(::getpid()) + ".";
    for_each_entry(base_path, stop, [&](const fs::directory_entry& project) {
        std::error_code ec;
        if (!project.is_directory(ec) || project.is_symlink(ec)) return;
        const std::string name = project.path().filename().string();
        if (name.starts_with(DELETED_DIR_PREFIX)) {
            if (name.find(own_mark) != std::string::npos) return;  // this process removes its own
            if (fs::remove_all(project.path(), ec) != static_cast<std::uintmax_t>(-1) && !ec)
                sweep_log()->info("Removed {}, left by a deletion that did not finish", project.path().string());
            else
                sweep_log()->warn("Cannot remove {}: {}", project.path().string(), ec.message());
            return;
        }
        // The separation's tracks, written beside their final names.
        for_each_entry(project.path() / "audio", stop, remove_leftover);
        for_each_entry(project.path(), stop, [&](const fs::directory_entry& language) {
            std::error_code type_ec;
            if (language.is_directory(type_ec)) for_each_entry(language.path() / "segments", stop, remove_leftover);
        });
    });
    return removed;
}

}  // namespace sonvero

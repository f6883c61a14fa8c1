#include "storage/temp_clip_sweep.hpp"

#include <system_error>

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
    for_each_entry(base_path, stop, [&](const fs::directory_entry& project) {
        std::error_code ec;
        if (!project.is_directory(ec)) return;
        for_each_entry(project.path(), stop, [&](const fs::directory_entry& language) {
            std::error_code type_ec;
            if (language.is_directory(type_ec)) for_each_entry(language.path() / "segments", stop, remove_leftover);
        });
    });
    return removed;
}

}  // namespace sonvero

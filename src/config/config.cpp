// Minimal stand-in: defaults only. Replaced by the full loader.
#include "config/settings.hpp"

namespace sonvero {

namespace {
std::optional<Settings>& cache() {
    static std::optional<Settings> s;
    return s;
}
}  // namespace

std::filesystem::path backend_root_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path();
    return exe.parent_path().parent_path();
}

Settings load_config(const std::optional<std::filesystem::path>&) { return Settings{}; }

const Settings& get_settings() {
    if (!cache()) cache() = load_config();
    return *cache();
}

void reset_settings() { cache().reset(); }

}  // namespace sonvero

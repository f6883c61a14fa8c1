// load_config(), get_settings(): find, parse, resolve, build, cache.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "config/crypto.hpp"
#include "config/loader.hpp"
#include "util/context_slot.hpp"
#include "util/log.hpp"

namespace sonvero {

namespace fs = std::filesystem;

fs::path backend_root_dir() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path();
    return exe.parent_path().parent_path();
}

fs::path find_config_path(const std::optional<fs::path>& config_path) {
    if (config_path) return *config_path;
    if (const char* env = std::getenv("SONVERO_CONFIG_PATH"); env && *env) return fs::path(env);
    return backend_root_dir() / "config" / "config.yaml";
}

ConfigTree read_config_tree(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found) return ConfigTree::object();
    if (ec) throw ConfigError("Cannot read configuration file " + path.string() + ": " + ec.message());
    if (status.type() == fs::file_type::directory)
        throw ConfigError("Cannot read configuration file " + path.string() + ": it is a directory");

    std::ifstream in(path, std::ios::binary);
    if (!in) throw ConfigError("Cannot read configuration file " + path.string() + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw ConfigError("Cannot read configuration file " + path.string() + ": read error");
    return parse_yaml_config(text.str(), "Invalid configuration file " + path.string());
}

Settings load_config(const std::optional<fs::path>& config_path) {
    auto log = get_logger("sonvero.config");
    const fs::path path = find_config_path(config_path);
    std::error_code ec;
    if (fs::exists(path, ec))
        log->info("Loading configuration from {}", path.string());
    else
        log->info("Configuration file {} not found; using defaults and SONVERO_ environment variables",
                  path.string());

    // Steps 1-2: the file as a tree (an empty mapping when there is no file).
    ConfigTree tree = read_config_tree(path);
    // Step 3: ${NAME} placeholders.
    tree = resolve_env_vars(std::move(tree));
    // "ENC:" values, after placeholders so that one may come from the environment; a decrypted
    // value is never scanned for placeholders.
    tree = decrypt_config_values(std::move(tree));
    // Step 4: SONVERO_<KEY> overlay (the file wins), type checks, the record.
    return build_settings(tree, sonvero_environment());
}

const Settings& SettingsCache::get() {
    if (!settings_) settings_ = load_config(path_);
    return *settings_;
}

const Settings& get_settings() { return ContextSlot<SettingsCache>::get().get(); }

}  // namespace sonvero

/*
 * Sets up the process log: picks the directory, creates it, opens a file sink and a stderr sink,
 * and installs both as root sinks. Each sink filters by its own level, so the file gets debug
 * lines that the console drops. Failures to prepare the directory or open the file surface as
 * LoggingSetupError.
 */
#include "host/logging.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "config/settings.hpp"
#include "host/rotating_file_sink.hpp"
#include "util/log.hpp"

namespace sonvero {

namespace fs = std::filesystem;

namespace {

void create_log_dir(fs::path dir) {
    if (!dir.has_filename()) dir = dir.parent_path();  // "logs/" -> "logs"
    std::error_code ec;
    // A directory that is already there sets no error.
    fs::create_directory(dir, ec);  // only the last level
    if (ec) {
        // A bare name such as "logs" has an empty parent, so the current directory is tested
        // instead.
        const fs::path parent = dir.parent_path().empty() ? fs::path(".") : dir.parent_path();
        std::error_code parent_ec;
        if (!fs::is_directory(parent, parent_ec))
            throw LoggingSetupError("Cannot create log directory " + dir.string() + ": its parent directory " +
                                    parent.string() + " does not exist");
        throw LoggingSetupError("Cannot create log directory " + dir.string() + ": " + ec.message());
    }
    if (!fs::is_directory(dir, ec))
        throw LoggingSetupError("Cannot create log directory " + dir.string() + ": a file of that name exists");
}

}  // namespace

fs::path expand_user(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    const auto slash = path.find('/');
    // For "~user/logs" the slash is at 5, so this takes the 4 characters "user"; for "~/logs" it
    // takes none.
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home;
    if (user.empty()) {
        if (const char* env = std::getenv("HOME")) {
            home = env;
        } else if (const passwd* pw = ::getpwuid(::getuid())) {
            home = pw->pw_dir;
        } else {
            return path;
        }
    } else if (const passwd* pw = ::getpwnam(user.c_str())) {
        home = pw->pw_dir;
    } else {
        return path;
    }
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    const std::string rest = slash == std::string::npos ? "" : path.substr(slash);
    // With home "/" and the path "~/logs", the rest "/logs" is used alone, as joining would give
    // "//logs".
    std::string out = (home == "/" && !rest.empty()) ? rest : home + rest;
    // An empty HOME and a plain "~" leave nothing, which is read as the root directory.
    return out.empty() ? fs::path("/") : fs::path(out);
}

fs::path resolve_log_dir() {
    if (const char* env = std::getenv("SONVERO_LOG_DIR"); env && *env) return expand_user(env);
    return backend_root_dir() / "logs";
}

std::shared_ptr<spdlog::logger> setup_logging(std::optional<fs::path> log_dir) {
    const fs::path dir = log_dir ? *log_dir : resolve_log_dir();
    create_log_dir(dir);

    std::shared_ptr<RotatingFileSink> file;
    try {
        file = std::make_shared<RotatingFileSink>(dir / kLogFileName);
    } catch (const std::exception& e) {
        throw LoggingSetupError(e.what());
    }
    file->set_level(spdlog::level::debug);
    file->set_formatter(make_log_line_formatter());

    auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    console->set_level(spdlog::level::info);
    console->set_formatter(make_log_line_formatter());

    // Installed only once both sinks exist, so a failure above leaves the earlier logging as it
    // was.
    set_root_sinks({console, file});
    // Libraries that log through spdlog's default logger go to the same place, as "root".
    spdlog::set_default_logger(get_logger("root"));
    return get_logger(kMainLoggerName);
}

}  // namespace sonvero

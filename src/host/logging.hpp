#pragma once
// Process-log set-up: console on stderr at INFO and above, the
// rotating file <log dir>/sonvero.log at DEBUG and above, one line format for both.

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <spdlog/logger.h>

namespace sonvero {

inline constexpr const char* kMainLoggerName = "sonvero.main";
inline constexpr const char* kLogFileName = "sonvero.log";

// The log directory cannot be created or the log file cannot be opened.
struct LoggingSetupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A leading "~" or "~user" expanded to the home directory ($HOME for "~", else the password
// database); anything else, or an unknown user, is returned unchanged.
std::filesystem::path expand_user(const std::string& path);

// $SONVERO_LOG_DIR (set and not empty) with "~" expanded, else backend_root_dir()/"logs".
std::filesystem::path resolve_log_dir();

// Creates the log directory (only its last level: the parent must exist), then installs a
// console sink (stderr, INFO+) and a RotatingFileSink on <dir>/sonvero.log (DEBUG+, appending)
// as the root sinks of every logger, earlier and later ones alike; the default spdlog logger is
// routed there too. Calling it again replaces the sinks. Returns the entry's logger
// ("sonvero.main"). Throws LoggingSetupError.
std::shared_ptr<spdlog::logger> setup_logging(std::optional<std::filesystem::path> log_dir = std::nullopt);

}  // namespace sonvero

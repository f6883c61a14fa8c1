#pragma once
// Named process-log loggers. Every component takes its own logger by name; all of them
// write through the sinks that setup_logging() installs (console INFO+, rotating file DEBUG+).
//
// Every logger created here has level DEBUG and one sink: the process-wide root sink, a
// distributor whose children are the "root handlers". setup_logging() (host/logging.hpp)
// replaces those children, so loggers created before and after it write to the same place.
// Until then the root sink writes WARNING and above to stderr.

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/formatter.h>
#include <spdlog/logger.h>

namespace sonvero {

// Returns the logger of that name, creating it on first use with the current sinks.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// Replaces the root sinks: every logger made by get_logger() writes to exactly these from now on.
void set_root_sinks(std::vector<spdlog::sink_ptr> sinks);

// The process-log line format:
//   2025-03-04 14:05:09,123 - sonvero.main - INFO - message
// local time with milliseconds, logger name, level in capitals (DEBUG INFO WARNING ERROR;
// also TRACE and CRITICAL), message.
std::unique_ptr<spdlog::formatter> make_log_line_formatter();

// The upper-case level name used in log lines ("WARNING", "ERROR", ...).
std::string_view log_level_name(spdlog::level::level_enum level);

// "<type>: <what>" of an exception, followed by one "Caused by <type>: <what>" line for each
// std::nested_exception inside it.
std::string describe_exception(std::exception_ptr error);

// Logs `message` at ERROR with the failure on the following lines:
//   ... - sonvero.jobs - ERROR - Job 3 failed
//   std::runtime_error: ffmpeg exited with status 1
// Call it from a catch block (the default is the exception being handled).
void log_exception(const std::shared_ptr<spdlog::logger>& logger, std::string_view message,
                   std::exception_ptr error = std::current_exception());

}  // namespace sonvero

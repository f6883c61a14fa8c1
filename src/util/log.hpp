#pragma once
// Named process-log loggers. Every component takes its own logger by name; all of them
// write through the sinks that setup_logging() installs (console INFO+, rotating file DEBUG+).

#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace sonvero {

// Returns the logger of that name, creating it on first use with the current sinks.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

}  // namespace sonvero

#pragma once
// Child programs run asynchronously on the loop: no shell, both outputs read to the end,
// exit code awaited, no time-out.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace sonvero {

struct ProcessResult {
    // The program's exit status; minus the signal number when a signal ended it.
    int exit_code = 0;
    std::string stdout_text;
    std::string stderr_text;
};

// Runs args[0] (looked up on PATH unless it contains a '/') with the remaining arguments;
// standard input is inherited. A non-zero exit is returned, not thrown: callers decide.
// A program that cannot be started throws std::system_error whose text ends in the
// operating system's reason: "Cannot run 'ffmpeg': No such file or directory".
boost::asio::awaitable<ProcessResult> run_process(std::vector<std::string> args);

}  // namespace sonvero

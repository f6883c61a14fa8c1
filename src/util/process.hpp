#pragma once
// Child programs run asynchronously on the loop: no shell, both outputs read to the end,
// exit code awaited, no time-out.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/abort_token.hpp"

namespace sonvero {

struct ProcessResult {
    // The program's exit status; minus the signal number when a signal ended it.
    int exit_code = 0;
    std::string stdout_text;
    std::string stderr_text;
};

// Runs args[0] (looked up on PATH unless it contains a '/') with the remaining arguments;
// standard input is the null device. A non-zero exit is returned, not thrown: callers decide.
// A program that cannot be started throws std::system_error whose text ends in the
// operating system's reason: "Cannot run 'ffmpeg': No such file or directory".
// When `abort` trips, the child is killed (SIGKILL) and reaped, and OperationAborted is thrown.
boost::asio::awaitable<ProcessResult> run_process(std::vector<std::string> args, AbortToken abort = AbortToken());

// Streaming ends of run_process_blocking, for outputs too large to hold twice.
struct ProcessStreams {
    // Fills the buffer with the next bytes of standard input and returns how many; 0 ends the
    // input. Without it standard input is the null device.
    std::function<std::size_t(char* buffer, std::size_t capacity)> stdin_source;
    // Receives standard output as it arrives; without it the output goes to stdout_text.
    std::function<void(std::string_view chunk)> stdout_sink;
};

// The same contract as run_process, for a worker thread: blocks the calling thread until the
// child has exited. A child that stops reading its input early ends the input (no SIGPIPE).
// When a stream callback throws, the child is killed and the failure passes on; when `abort`
// trips, the child is killed and reaped and OperationAborted is thrown.
ProcessResult run_process_blocking(const std::vector<std::string>& args, const ProcessStreams& streams = {},
                                   const AbortToken& abort = {});

}  // namespace sonvero

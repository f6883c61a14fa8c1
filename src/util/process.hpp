#pragma once
// Child programs run asynchronously on the loop: no shell, both outputs read to the end,
// exit code awaited, no time-out.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/abort_token.hpp"

namespace sonvero {

// The children started through this file and not yet reaped, whoever started them (a job, a
// request, an engine, a worker), so that a shut-down can end them all. The service context
// owns one; without a context children are not recorded. Any thread.
class ChildRegistry {
public:
    ChildRegistry() = default;
    ChildRegistry(const ChildRegistry&) = delete;
    ChildRegistry& operator=(const ChildRegistry&) = delete;

    // SIGKILL to every recorded child (to its process group when it leads one). Their owners
    // still reap them. Returns how many were signalled.
    std::size_t kill_all() noexcept;
    std::size_t size() const;

    // For the starters: a child is recorded once started and forgotten just before it is
    // reaped, so a recorded pid is never one the kernel may have handed on.
    void add(int pid, bool group);
    void forget(int pid) noexcept;

private:
    mutable std::mutex mutex_;
    std::unordered_map<int, bool> children_;  // pid -> leads its own process group
};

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

namespace sonvero {

// A long-lived child we talk to through its standard input and output, for engines that load
// their data once and then answer many requests. Standard error is read in the background and
// its last few KiB kept for error messages. Loop thread only.
class InteractiveProcess {
public:
    // Starts args[0] like run_process (and fails like it). With own_process_group the child
    // leads a new process group, and kill() ends the whole group: a shell pipeline with every
    // program in it.
    InteractiveProcess(const boost::asio::any_io_executor& ex, const std::vector<std::string>& args,
                       bool own_process_group);
    // Kills and reaps the child.
    ~InteractiveProcess();
    InteractiveProcess(const InteractiveProcess&) = delete;
    InteractiveProcess& operator=(const InteractiveProcess&) = delete;

    // Writes all of bytes to the child's input. Throws std::system_error when the child no
    // longer reads it (it has died) or after kill(); never raises SIGPIPE.
    boost::asio::awaitable<void> write(std::string bytes);
    // The next bytes of the child's output (at most `capacity`); empty at its end (the child
    // has died or was killed).
    boost::asio::awaitable<std::string> read_some(std::size_t capacity = 65536);

    // SIGKILL to the child (its group when it leads one), our ends closed, the child reaped;
    // pending reads and writes end. Harmless when already done.
    void kill();
    bool killed() const;
    int pid() const;
    // The last bytes the child wrote to its standard error, as valid UTF-8.
    std::string stderr_tail() const;

    struct State;  // shared with the background reader of standard error

private:
    std::shared_ptr<State> state_;
};

}  // namespace sonvero

// The only file that includes Boost.Process (header-only v2, costly to compile).
#include "util/process.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>
// Boost 1.81's Process v2 uses boost::optional without including it when BOOST_PROCESS_USE_STD_FS
// is set; its environment.hpp does not compile in that mode, hence our own PATH look-up.
#include <boost/optional.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>

#include "util/abort_token.hpp"
#include "util/suspend_check.hpp"

namespace sonvero {

namespace asio = boost::asio;
namespace bp = boost::process::v2;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Reads to the end of the output. A read error other than end of file also ends it; what
// arrived is kept.
asio::awaitable<void> read_all(asio::readable_pipe& pipe, std::string& out) {
    char buf[16384];
    for (;;) {
        boost::system::error_code ec;
        std::size_t n = co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        out.append(buf, n);
        if (ec) co_return;
    }
}

[[noreturn]] void throw_start_failure(const std::string& program, int error_number) {
    throw std::system_error(error_number, std::system_category(), "Cannot run '" + program + "'");
}

// The first executable regular file named `program` in a PATH directory, as execvp finds it
// (an empty entry is the working directory); empty when there is none.
std::filesystem::path find_on_path(const std::string& program) {
    const char* path_env = std::getenv("PATH");
    std::string_view dirs = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
    for (;;) {
        const std::size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : std::string(dir)) / program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos) return {};
        dirs.remove_prefix(colon + 1);
    }
}

// Kept out of the coroutine: the launcher takes an aggregate initialiser.
template <class... Inits>
bp::process launch_with(const asio::any_io_executor& ex, const std::vector<std::string>& args, Inits&&... inits) {
    const std::string& program = args.front();
    std::filesystem::path exe =
        program.find('/') != std::string::npos ? std::filesystem::path(program) : find_on_path(program);
    if (exe.empty()) throw_start_failure(program, ENOENT);

    std::vector<std::string> rest(args.begin() + 1, args.end());
    boost::system::error_code ec;
    bp::process proc = bp::default_process_launcher()(ex, ec, exe, rest, std::forward<Inits>(inits)...);
    if (ec) throw_start_failure(program, ec.value());
    return proc;
}

bp::process launch(const asio::any_io_executor& ex, const std::vector<std::string>& args,
                   asio::readable_pipe& out_pipe, asio::readable_pipe& err_pipe) {
    // The null device, never the service's own input: ffmpeg reads keys from it.
    return launch_with(ex, args, bp::process_stdio{nullptr, out_pipe, err_pipe});
}

// Kills the child when the token trips. The kill is posted to the executor that reaps the child,
// so it never reaches a pid that has already been reaped (and perhaps reused).
class KillOnAbort {
public:
    KillOnAbort(const AbortToken& abort, const asio::any_io_executor& ex, pid_t pid)
        : state_(std::make_shared<State>(State{pid, false})) {
        registration_ = abort.on_trip([ex, state = state_] {
            asio::post(ex, [state] {
                if (!state->reaped) ::kill(state->pid, SIGKILL);
            });
        });
    }
    // Called on the reaping executor once the child has been waited for.
    void reaped() {
        state_->reaped = true;
        registration_.reset();
    }

private:
    struct State {
        pid_t pid;
        bool reaped;
    };
    std::shared_ptr<State> state_;
    AbortToken::Registration registration_;
};

int portable_exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return status;
}

// Writing to a pipe whose reader has gone raises SIGPIPE, which would end the whole service.
// Blocked on this thread only, so the write fails with EPIPE instead; a signal left pending
// by such a write is taken before the old mask comes back.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigset_t pipe_only = sigpipe_set();
        pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
    }
    ~SigpipeBlock() {
        sigset_t pipe_only = sigpipe_set();
        sigset_t pending;
        if (!sigismember(&old_, SIGPIPE) && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
            const timespec no_wait{0, 0};
            sigtimedwait(&pipe_only, nullptr, &no_wait);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

    const sigset_t& old_mask() const { return old_; }

private:
    static sigset_t sigpipe_set() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        return set;
    }
    sigset_t old_;
};

// Launcher init: the child starts with the signal mask the thread had before SigpipeBlock.
struct RestoreSignalMask {
    sigset_t mask;
    template <class Launcher>
    boost::system::error_code on_exec_setup(Launcher&, const std::filesystem::path&, const char* const*) {
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        return {};
    }
};

asio::awaitable<void> write_all(asio::writable_pipe& pipe,
                                const std::function<std::size_t(char*, std::size_t)>& source) {
    std::vector<char> buf(1 << 16);
    for (;;) {
        const std::size_t n = source(buf.data(), buf.size());
        if (n == 0) break;
        boost::system::error_code ec;
        co_await asio::async_write(pipe, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
        // The child stopped reading (EPIPE): it has failed or finished; its exit code tells.
        if (ec) break;
    }
    boost::system::error_code ignored;
    pipe.close(ignored);
}

asio::awaitable<void> read_to_sink(asio::readable_pipe& pipe, const std::function<void(std::string_view)>& sink) {
    std::vector<char> buf(1 << 16);
    for (;;) {
        boost::system::error_code ec;
        std::size_t n = co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (n > 0) sink(std::string_view(buf.data(), n));
        if (ec) co_return;
    }
}

struct BlockingRun {
    const std::string& program;
    bp::process& proc;
    asio::writable_pipe& in_pipe;
    asio::readable_pipe& out_pipe;
    asio::readable_pipe& err_pipe;
    const ProcessStreams& streams;
    ProcessResult& result;
    KillOnAbort& killer;
};

asio::awaitable<void> drive(BlockingRun& run) {
    std::exception_ptr failure;
    try {
        if (run.streams.stdout_sink && run.streams.stdin_source) {
            co_await (write_all(run.in_pipe, run.streams.stdin_source) &&
                      read_to_sink(run.out_pipe, run.streams.stdout_sink) &&
                      read_all(run.err_pipe, run.result.stderr_text));
        } else if (run.streams.stdin_source) {
            co_await (write_all(run.in_pipe, run.streams.stdin_source) &&
                      read_all(run.out_pipe, run.result.stdout_text) && read_all(run.err_pipe, run.result.stderr_text));
        } else if (run.streams.stdout_sink) {
            co_await (read_to_sink(run.out_pipe, run.streams.stdout_sink) &&
                      read_all(run.err_pipe, run.result.stderr_text));
        } else {
            co_await (read_all(run.out_pipe, run.result.stdout_text) && read_all(run.err_pipe, run.result.stderr_text));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        boost::system::error_code ignored;
        run.in_pipe.close(ignored);
        run.out_pipe.close(ignored);
        run.err_pipe.close(ignored);
        run.proc.terminate(ignored);
        run.proc.wait(ignored);
        run.killer.reaped();
        // Reaped: the destructor must not wait on a pid that may be reused.
        run.proc.detach();
        std::rethrow_exception(failure);
    }
    boost::system::error_code ec;
    int status = co_await run.proc.handle().async_wait(asio::redirect_error(asio::use_awaitable, ec));
    run.killer.reaped();
    run.proc.detach();
    if (ec) throw boost::system::system_error(ec, "Waiting for '" + run.program + "'");
    run.result.exit_code = portable_exit_code(status);
}

}  // namespace

ProcessResult run_process_blocking(const std::vector<std::string>& args, const ProcessStreams& streams,
                                   const AbortToken& abort) {
    if (args.empty()) throw std::invalid_argument("run_process_blocking: no program given");
    abort.throw_if_tripped();
    SigpipeBlock sigpipe_block;
    RestoreSignalMask restore{sigpipe_block.old_mask()};

    asio::io_context io(1);
    auto ex = io.get_executor();
    asio::writable_pipe in_pipe(io);
    asio::readable_pipe out_pipe(io), err_pipe(io);
    bp::process proc = streams.stdin_source
                           ? launch_with(ex, args, bp::process_stdio{in_pipe, out_pipe, err_pipe}, restore)
                           : launch_with(ex, args, bp::process_stdio{nullptr, out_pipe, err_pipe}, restore);

    ProcessResult result;
    KillOnAbort killer(abort, ex, proc.id());
    BlockingRun run{args.front(), proc, in_pipe, out_pipe, err_pipe, streams, result, killer};
    std::exception_ptr failure;
    asio::co_spawn(io, drive(run), [&failure](std::exception_ptr e) { failure = e; });
    io.run();
    killer.reaped();
    if (abort.tripped()) throw OperationAborted();
    if (failure) std::rethrow_exception(failure);
    return result;
}

asio::awaitable<ProcessResult> run_process(std::vector<std::string> args, AbortToken abort) {
    assert(may_suspend());
    if (args.empty()) throw std::invalid_argument("run_process: no program given");
    abort.throw_if_tripped();

    auto ex = co_await asio::this_coro::executor;
    asio::readable_pipe out_pipe(ex), err_pipe(ex);
    bp::process proc = launch(ex, args, out_pipe, err_pipe);
    KillOnAbort killer(abort, ex, proc.id());

    // Both pipes at once: a child blocked on one full pipe would never close the other.
    ProcessResult result;
    co_await (read_all(out_pipe, result.stdout_text) && read_all(err_pipe, result.stderr_text));

    boost::system::error_code ec;
    int status = co_await proc.handle().async_wait(asio::redirect_error(asio::use_awaitable, ec));
    killer.reaped();
    // Reaped: the pid may be reused now, so the destructor must not try to kill it.
    proc.detach();
    if (abort.tripped()) throw OperationAborted();
    if (ec) throw boost::system::system_error(ec, "Waiting for '" + args.front() + "'");
    result.exit_code = portable_exit_code(status);
    co_return result;
}

}  // namespace sonvero

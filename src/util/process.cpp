// The only file that includes Boost.Process (header-only v2, costly to compile).
#include "util/process.hpp"

#include <fcntl.h>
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
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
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
#include "util/utf8.hpp"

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

// ---- InteractiveProcess ----

namespace {

// Launcher init: the child leads a process group of its own.
struct NewProcessGroup {
    template <class Launcher>
    boost::system::error_code on_exec_setup(Launcher&, const std::filesystem::path&, const char* const*) {
        ::setpgid(0, 0);
        return {};
    }
};

// A descriptor closed at the end of its scope unless released.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

void make_pipe(OwnedFd& read_end, OwnedFd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::system_category(), "Cannot create a pipe");
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
}

constexpr std::size_t STDERR_TAIL_BYTES = 4096;

void keep_tail(std::string& tail, std::string_view more) {
    tail.append(more);
    if (tail.size() > STDERR_TAIL_BYTES) tail.erase(0, tail.size() - STDERR_TAIL_BYTES);
}

}  // namespace

struct InteractiveProcess::State {
    explicit State(const asio::any_io_executor& ex) : in(ex), out(ex), err(ex) {}
    int pid = -1;
    bool group = false;
    bool dead = false;
    asio::posix::stream_descriptor in, out, err;
    std::string err_tail;
};

namespace {

asio::awaitable<void> collect_stderr(std::shared_ptr<InteractiveProcess::State> state);

}  // namespace

InteractiveProcess::InteractiveProcess(const asio::any_io_executor& ex, const std::vector<std::string>& args,
                                       bool own_process_group)
    : state_(std::make_shared<State>(ex)) {
    if (args.empty()) throw std::invalid_argument("InteractiveProcess: no program given");
    OwnedFd in_read, in_write, out_read, out_write, err_read, err_write;
    make_pipe(in_read, in_write);
    make_pipe(out_read, out_write);
    make_pipe(err_read, err_write);
    bp::process_stdio stdio{in_read.get(), out_write.get(), err_write.get()};
    bp::process proc = own_process_group ? launch_with(ex, args, stdio, NewProcessGroup{}) : launch_with(ex, args, stdio);
    state_->pid = proc.id();
    state_->group = own_process_group;
    // Also from this side, so a kill right after the start reaches the group.
    if (own_process_group) ::setpgid(state_->pid, state_->pid);
    // Reaped by kill() with waitpid: the handle must not act on the pid.
    proc.detach();

    // Our writes go through write(2) so that SIGPIPE can be held back; they must not block.
    ::fcntl(in_write.get(), F_SETFL, ::fcntl(in_write.get(), F_GETFL) | O_NONBLOCK);
    state_->in.assign(in_write.release());
    state_->out.assign(out_read.release());
    state_->err.assign(err_read.release());
    asio::co_spawn(ex, collect_stderr(state_), asio::detached);
}

InteractiveProcess::~InteractiveProcess() { kill(); }

namespace {

asio::awaitable<void> collect_stderr(std::shared_ptr<InteractiveProcess::State> state) {
    char buf[4096];
    for (;;) {
        boost::system::error_code ec;
        std::size_t n = co_await state->err.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        keep_tail(state->err_tail, std::string_view(buf, n));
        if (ec) co_return;
    }
}

}  // namespace

asio::awaitable<void> InteractiveProcess::write(std::string bytes) {
    auto state = state_;
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (state->dead) throw std::system_error(EPIPE, std::system_category(), "The program has stopped");
        ssize_t n = 0;
        int error_number = 0;
        {
            SigpipeBlock block;
            n = ::write(state->in.native_handle(), bytes.data() + done, bytes.size() - done);
            error_number = errno;
        }
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
        } else if (error_number == EAGAIN || error_number == EWOULDBLOCK) {
            boost::system::error_code ec;
            co_await state->in.async_wait(asio::posix::descriptor_base::wait_write,
                                          asio::redirect_error(asio::use_awaitable, ec));
        } else if (error_number != EINTR) {
            throw std::system_error(error_number, std::system_category(), "Writing to the program's input");
        }
    }
}

asio::awaitable<std::string> InteractiveProcess::read_some(std::size_t capacity) {
    auto state = state_;
    if (state->dead) co_return std::string();
    std::string buf(capacity, '\0');
    boost::system::error_code ec;
    std::size_t n = co_await state->out.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    buf.resize(n);
    co_return buf;
}

void InteractiveProcess::kill() {
    State& s = *state_;
    if (s.dead) return;
    s.dead = true;
    ::kill(s.group ? -s.pid : s.pid, SIGKILL);
    int status = 0;
    while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
    }
    boost::system::error_code ignored;
    s.in.close(ignored);
    s.out.close(ignored);
    // What the child wrote before it died is the useful part of its last words.
    if (s.err.is_open()) {
        const int fd = s.err.native_handle();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) keep_tail(s.err_tail, std::string_view(buf, static_cast<std::size_t>(n)));
        s.err.close(ignored);
    }
}

bool InteractiveProcess::killed() const { return state_->dead; }
int InteractiveProcess::pid() const { return state_->pid; }
std::string InteractiveProcess::stderr_tail() const { return to_valid_utf8(state_->err_tail); }

}  // namespace sonvero

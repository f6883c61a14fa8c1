#include "util/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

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

#include "util/abort_token.hpp"
#include "util/context_slot.hpp"
#include "util/suspend_check.hpp"
#include "util/utf8.hpp"

extern char** environ;

namespace sonvero {

namespace asio = boost::asio;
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

// How a child starts: its standard streams (no input descriptor: the null device, never the
// service's own input, from which ffmpeg would read keys), the signal mask it starts with (the
// calling thread's when none), whether it leads a process group of its own.
struct SpawnSpec {
    int in = -1;
    int out = -1;
    int err = -1;
    const sigset_t* mask = nullptr;
    bool new_group = false;
};

// posix_spawn, not fork: a forked copy of this threaded process may find a lock that another
// thread held at the fork (the allocator's, say) and wait for it forever before it reaches exec.
// Every descriptor beyond the three standard ones is closed in the child, including those that
// libraries opened without close-on-exec (listening sockets among them).
pid_t spawn(const std::vector<std::string>& args, const SpawnSpec& spec) {
    const std::string& program = args.front();
    const std::filesystem::path exe =
        program.find('/') != std::string::npos ? std::filesystem::path(program) : find_on_path(program);
    if (exe.empty()) throw_start_failure(program, ENOENT);

    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (spec.in >= 0)
        posix_spawn_file_actions_adddup2(&actions, spec.in, STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, spec.out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, spec.err, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    short flags = 0;
    if (spec.mask) {
        posix_spawnattr_setsigmask(&attr, spec.mask);
        flags |= POSIX_SPAWN_SETSIGMASK;
    }
    if (spec.new_group) {
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw_start_failure(program, rc);
    return pid;
}

// The context's registry, shared so that a child outliving its context still has one to leave.
std::shared_ptr<ChildRegistry> current_registry() {
    const auto* slot = ContextSlot<std::shared_ptr<ChildRegistry>>::find();
    return slot ? *slot : nullptr;
}

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// A started child until it is reaped; one that is not is killed and reaped at the end of the
// scope. Its exit is awaited through a pidfd, which belongs to this child alone (no SIGCHLD
// handler to share with the rest of the process).
class Child {
public:
    Child(const asio::any_io_executor& ex, pid_t pid) : pid_(pid), registry_(current_registry()), pidfd_(ex) {
        if (registry_) registry_->add(pid, false);
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0) {
            const int error_number = errno;
            kill_and_reap();
            throw std::system_error(error_number, std::system_category(), "Cannot watch a child process");
        }
        pidfd_.assign(fd);
    }
    ~Child() {
        if (!reaped_) kill_and_reap();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // The child's wait status once it has exited.
    asio::awaitable<int> wait(const std::string& program) {
        boost::system::error_code ec;
        co_await pidfd_.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) throw boost::system::system_error(ec, "Waiting for '" + program + "'");
        co_return finish();
    }

    void kill_and_reap() {
        if (reaped_) return;
        ::kill(pid_, SIGKILL);
        finish();
    }

private:
    int finish() {
        if (registry_) registry_->forget(pid_);
        const int status = reap(pid_);
        reaped_ = true;
        boost::system::error_code ignored;
        pidfd_.close(ignored);
        return status;
    }

    pid_t pid_;
    bool reaped_ = false;
    std::shared_ptr<ChildRegistry> registry_;
    asio::posix::stream_descriptor pidfd_;
};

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
    // Also when the child is killed and reaped at the end of a scope: a kill already posted
    // must not reach the pid, which may have been reused by then.
    ~KillOnAbort() { reaped(); }
    KillOnAbort(const KillOnAbort&) = delete;
    KillOnAbort& operator=(const KillOnAbort&) = delete;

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
    Child& child;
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
        run.child.kill_and_reap();
        run.killer.reaped();
        std::rethrow_exception(failure);
    }
    const int status = co_await run.child.wait(run.program);
    run.killer.reaped();
    run.result.exit_code = portable_exit_code(status);
}

// Starts the child with its outputs going to the two pipes and, when `in_pipe` is given, its
// input coming from that one; `mask` as in SpawnSpec. Only the child holds its ends afterwards,
// so our reads see the end of its output when it exits. Kept out of the coroutines.
pid_t start_piped(const std::vector<std::string>& args, asio::readable_pipe& out_pipe, asio::readable_pipe& err_pipe,
                  asio::writable_pipe* in_pipe = nullptr, const sigset_t* mask = nullptr) {
    OwnedFd in_read, in_write, out_read, out_write, err_read, err_write;
    if (in_pipe) make_pipe(in_read, in_write);
    make_pipe(out_read, out_write);
    make_pipe(err_read, err_write);
    const pid_t pid = spawn(args, SpawnSpec{in_read.get(), out_write.get(), err_write.get(), mask, false});
    if (in_pipe) {
        // A larger pipe lets the source work ahead while the child reads (a render streams
        // hundreds of megabytes): far fewer stops and wake-ups of both sides. Best effort.
        ::fcntl(in_write.get(), F_SETPIPE_SZ, 1 << 20);
        in_pipe->assign(in_write.release());
    }
    out_pipe.assign(out_read.release());
    err_pipe.assign(err_read.release());
    return pid;
}

}  // namespace

std::size_t ChildRegistry::kill_all() noexcept {
    std::lock_guard lock(mutex_);
    for (const auto& [pid, group] : children_) ::kill(group ? -pid : pid, SIGKILL);
    return children_.size();
}

std::size_t ChildRegistry::size() const {
    std::lock_guard lock(mutex_);
    return children_.size();
}

void ChildRegistry::add(int pid, bool group) {
    std::lock_guard lock(mutex_);
    children_[pid] = group;
}

void ChildRegistry::forget(int pid) noexcept {
    std::lock_guard lock(mutex_);
    children_.erase(pid);
}

ProcessResult run_process_blocking(const std::vector<std::string>& args, const ProcessStreams& streams,
                                   const AbortToken& abort) {
    if (args.empty()) throw std::invalid_argument("run_process_blocking: no program given");
    abort.throw_if_tripped();
    SigpipeBlock sigpipe_block;

    asio::io_context io(1);
    auto ex = io.get_executor();
    asio::writable_pipe in_pipe(io);
    asio::readable_pipe out_pipe(io), err_pipe(io);
    // The child starts with the mask the thread had before SigpipeBlock.
    Child child(ex, start_piped(args, out_pipe, err_pipe, streams.stdin_source ? &in_pipe : nullptr,
                                &sigpipe_block.old_mask()));

    ProcessResult result;
    KillOnAbort killer(abort, ex, child.pid());
    BlockingRun run{args.front(), child, in_pipe, out_pipe, err_pipe, streams, result, killer};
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
    Child child(ex, start_piped(args, out_pipe, err_pipe));
    KillOnAbort killer(abort, ex, child.pid());

    // Both pipes at once: a child blocked on one full pipe would never close the other.
    ProcessResult result;
    co_await (read_all(out_pipe, result.stdout_text) && read_all(err_pipe, result.stderr_text));

    const int status = co_await child.wait(args.front());
    killer.reaped();
    if (abort.tripped()) throw OperationAborted();
    result.exit_code = portable_exit_code(status);
    co_return result;
}

// ---- InteractiveProcess ----

namespace {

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
    std::shared_ptr<ChildRegistry> registry;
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
    // The group is made before the program runs, so a kill right after the start reaches it.
    state_->pid = spawn(args, SpawnSpec{in_read.get(), out_write.get(), err_write.get(), nullptr, own_process_group});
    state_->group = own_process_group;
    state_->registry = current_registry();
    if (state_->registry) state_->registry->add(state_->pid, own_process_group);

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
    if (s.registry) s.registry->forget(s.pid);
    reap(s.pid);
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

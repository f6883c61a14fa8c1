/*
 * Runs a callback on the event loop once a given process has ended. The constructor builds the
 * shared state and hands it to watch(), which waits on a pidfd where the kernel gives one and
 * otherwise lets poll() re-arm a timer after each check. Both routes end in State::exited(), and
 * the cancelled flag they share makes the callback run at most once. cancel() sets that flag
 * before it stops the timer and the descriptor, so a handler already queued finds it and does
 * nothing.
 */
#include "host/parent_watch.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "util/log.hpp"

namespace sonvero {

namespace asio = boost::asio;

// The pidfd tells the moment the process exits; polling with kill() is the fallback for a
// kernel without pidfds, and it misses a parent that stays a zombie.
struct ParentWatch::State {
    State(asio::io_context& ioc, std::int64_t pid, std::function<void()> on_exit)
        : pidfd(ioc), timer(ioc), pid(pid), on_exit(std::move(on_exit)) {}

    // Sets the flag before the callback, so neither a late handler nor a callback that calls
    // cancel() can start it again. The handler's locked shared_ptr keeps this state alive even if
    // the callback destroys the watch.
    void exited() {
        if (cancelled) return;
        cancelled = true;
        get_logger("sonvero.main")->info("Parent process exited; shutting down backend.");
        if (on_exit) on_exit();
    }

    asio::posix::stream_descriptor pidfd;
    asio::steady_timer timer;
    std::int64_t pid;
    std::function<void()> on_exit;
    bool cancelled = false;
};

// Once another digit could overflow, further digits are dropped and the value stays far above
// INT32_MAX, so watch() refuses it. "42" gives 42, while "-1" and "4 2" give nothing.
std::optional<std::int64_t> parse_parent_pid(const char* value) {
    if (!value || !*value) return std::nullopt;
    std::int64_t pid = 0;
    for (const char* p = value; *p; ++p) {
        if (*p < '0' || *p > '9') return std::nullopt;
        // Beyond any real pid; kept as a value the check will refuse.
        if (pid < (INT64_MAX - 9) / 10) pid = pid * 10 + (*p - '0');
    }
    return pid;
}

namespace {

constexpr auto POLL_INTERVAL = std::chrono::milliseconds(500);

// The handlers hold the state weakly: it goes with the watch, before the loop.
using WeakState = std::weak_ptr<ParentWatch::State>;

void poll(const std::shared_ptr<ParentWatch::State>& state) {
    state->timer.expires_after(POLL_INTERVAL);
    state->timer.async_wait([weak = WeakState(state)](const boost::system::error_code&) {
        auto state = weak.lock();
        if (!state || state->cancelled) return;
        if (::kill(static_cast<pid_t>(state->pid), 0) == 0) return poll(state);
        const int err = errno;
        if (err == EPERM) return poll(state);  // exists, owned by someone else
        if (err == ESRCH) return state->exited();
        get_logger("sonvero.main")->warn("Parent PID check failed ({}); parent watch stopped", std::strerror(err));
    });
}

void watch(const std::shared_ptr<ParentWatch::State>& state) {
    auto log = get_logger("sonvero.main");
    // kill() takes 0 and negative numbers as process groups, and a larger value would be cut by
    // the cast to pid_t, so neither may reach the calls below.
    if (state->pid <= 0 || state->pid > INT32_MAX) {
        log->warn("Parent PID {} cannot be checked; parent watch stopped", state->pid);
        return;
    }
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(state->pid), 0));
    if (fd < 0) {
        const int err = errno;
        if (err == ESRCH) {
            // Posted, not called, so that on_exit does not run inside the constructor, before the
            // caller holds the watch.
            asio::post(state->timer.get_executor(), [weak = WeakState(state)] {
                if (auto state = weak.lock()) state->exited();
            });
            return;
        }
        log->info("Parent PID {} is polled ({})", state->pid, std::strerror(err));
        poll(state);
        return;
    }
    state->pidfd.assign(fd);
    // A pidfd turns readable when its process ends; nothing is read from it.
    state->pidfd.async_wait(asio::posix::descriptor_base::wait_read, [weak = WeakState(state)](
                                                                         const boost::system::error_code& ec) {
        auto state = weak.lock();
        if (!state || state->cancelled) return;
        if (ec) {
            get_logger("sonvero.main")->warn("Parent PID watch failed ({}); parent watch stopped", ec.message());
            return;
        }
        state->exited();
    });
}

}  // namespace

ParentWatch::ParentWatch(asio::io_context& ioc, std::int64_t pid, std::function<void()> on_exit)
    : state_(std::make_shared<State>(ioc, pid, std::move(on_exit))) {
    get_logger("sonvero.main")->info("Parent PID monitor enabled for pid={}", pid);
    watch(state_);
}

ParentWatch::~ParentWatch() { cancel(); }

void ParentWatch::cancel() {
    if (!state_) return;
    state_->cancelled = true;
    state_->timer.cancel();
    boost::system::error_code ignored;
    state_->pidfd.close(ignored);
}

std::unique_ptr<ParentWatch> ParentWatch::start_from_env(asio::io_context& ioc, std::function<void()> on_exit) {
    auto pid = parse_parent_pid(std::getenv("SONVERO_PARENT_PID"));
    if (!pid) return nullptr;
    return std::make_unique<ParentWatch>(ioc, *pid, std::move(on_exit));
}

}  // namespace sonvero

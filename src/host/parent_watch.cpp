#include "host/parent_watch.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "util/log.hpp"

namespace sonvero {

namespace asio = boost::asio;

struct ParentWatch::State {
    explicit State(asio::io_context& ioc) : timer(ioc) {}
    asio::steady_timer timer;
    bool cancelled = false;
};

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
asio::awaitable<void> watch(std::shared_ptr<ParentWatch::State> state, std::int64_t pid);
}

ParentWatch::ParentWatch(asio::io_context& ioc, std::int64_t pid) : state_(std::make_shared<State>(ioc)) {
    get_logger("sonvero.main")->info("Parent PID monitor enabled for pid={}", pid);
    asio::co_spawn(ioc, watch(state_, pid), asio::detached);
}

ParentWatch::~ParentWatch() { cancel(); }

void ParentWatch::cancel() {
    if (!state_) return;
    state_->cancelled = true;
    state_->timer.cancel();
}

std::unique_ptr<ParentWatch> ParentWatch::start_from_env(asio::io_context& ioc) {
    auto pid = parse_parent_pid(std::getenv("SONVERO_PARENT_PID"));
    if (!pid) return nullptr;
    return std::make_unique<ParentWatch>(ioc, *pid);
}

namespace {
asio::awaitable<void> watch(std::shared_ptr<ParentWatch::State> state, std::int64_t pid) {
    auto log = get_logger("sonvero.main");
    for (;;) {
        state->timer.expires_after(std::chrono::seconds(2));
        boost::system::error_code ec;
        co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (state->cancelled) co_return;
        if (pid > INT32_MAX) {
            log->warn("Parent PID {} cannot be checked; parent watch stopped", pid);
            co_return;
        }
        if (::kill(static_cast<pid_t>(pid), 0) == 0) continue;
        int err = errno;
        if (err == EPERM) continue;  // exists, owned by someone else
        if (err == ESRCH) {
            log->info("Parent process exited; shutting down backend.");
            spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
            std::_Exit(0);
        }
        log->warn("Parent PID check failed ({}); parent watch stopped", std::strerror(err));
        co_return;
    }
}
}  // namespace

}  // namespace sonvero

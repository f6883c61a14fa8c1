#include "host/parent_watch.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/spdlog.h>

#include "util/async_sleep.hpp"
#include "util/loop_gate.hpp"
#include "util/log.hpp"

namespace sonvero {

namespace asio = boost::asio;

struct ParentWatch::State {
    LoopGate cancelled;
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

ParentWatch::ParentWatch(asio::io_context& ioc, std::int64_t pid) : state_(std::make_shared<State>()) {
    get_logger("sonvero.main")->info("Parent PID monitor enabled for pid={}", pid);
    asio::co_spawn(ioc, watch(state_, pid), asio::detached);
}

ParentWatch::~ParentWatch() { cancel(); }

void ParentWatch::cancel() {
    if (!state_) return;
    state_->cancelled.open();
}

std::unique_ptr<ParentWatch> ParentWatch::start_from_env(asio::io_context& ioc) {
    auto pid = parse_parent_pid(std::getenv("SONVERO_PARENT_PID"));
    if (!pid) return nullptr;
    return std::make_unique<ParentWatch>(ioc, *pid);
}

namespace {
asio::awaitable<void> watch(std::shared_ptr<ParentWatch::State> state, std::int64_t pid) {
    using namespace asio::experimental::awaitable_operators;
    auto log = get_logger("sonvero.main");
    for (;;) {
        co_await (state->cancelled.wait() || sleep_for(2.0));
        if (state->cancelled.is_open()) co_return;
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

#include "util/loop_gate.hpp"

#include <cassert>
#include <cstdint>
#include <optional>

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "util/suspend_check.hpp"

namespace sonvero {

namespace asio = boost::asio;

// Shared with the waiters, so that a waiter resuming after the gate has gone reads live state.
// The pending waits are the loop's own timer waits: the loop then counts them as work,
// cancels them through the task's cancellation slot, and destroys them (and the frames they
// would resume) when it is destroyed itself.
struct LoopGate::State {
    bool open = false;
    std::uint64_t openings = 0;
    std::size_t waiters = 0;
    std::optional<asio::steady_timer> timer;  // only while someone waits; never expires

    // Counts a waiter for as long as its wait lasts, however it ends; the last one gives the
    // timer back, so that an idle gate holds nothing of the loop.
    class Waiter {
    public:
        explicit Waiter(State& state) : state_(state) { ++state_.waiters; }
        Waiter(const Waiter&) = delete;
        Waiter& operator=(const Waiter&) = delete;
        ~Waiter() {
            if (--state_.waiters == 0) state_.timer.reset();
        }

    private:
        State& state_;
    };
};

LoopGate::LoopGate() : state_(std::make_shared<State>()) {}

LoopGate::~LoopGate() {
    if (state_->timer) state_->timer->cancel();
}

bool LoopGate::is_open() const { return state_->open; }

void LoopGate::open() {
    state_->open = true;
    ++state_->openings;
    if (state_->timer) state_->timer->cancel();
}

void LoopGate::reset() { state_->open = false; }

asio::awaitable<void> LoopGate::wait() {
    assert(may_suspend());
    const std::shared_ptr<State> state = state_;
    if (state->open) co_return;
    const std::uint64_t openings = state->openings;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    if (!state->timer) state->timer.emplace(executor, asio::steady_timer::time_point::max());
    const State::Waiter waiter(*state);
    boost::system::error_code ec;
    co_await state->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (state->openings == openings)
        throw boost::system::system_error(asio::error::operation_aborted, "LoopGate wait cancelled");
}

}  // namespace sonvero

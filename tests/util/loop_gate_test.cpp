// LoopGate: waits that end when it opens, and end cleanly when the waiter or the loop goes first.
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "support/run_async.hpp"
#include "util/loop_gate.hpp"

using namespace sonvero;
namespace asio = boost::asio;

namespace {

// One task waiting on a gate, and how its wait ended.
struct WaitResult {
    bool ended = false;
    std::exception_ptr error;
};

void start_wait(asio::io_context& io, LoopGate& gate, WaitResult& result) {
    asio::co_spawn(io, gate.wait(), [&result](std::exception_ptr e) {
        result.ended = true;
        result.error = e;
    });
}

bool aborted(const WaitResult& result) {
    if (!result.error) return false;
    try {
        std::rethrow_exception(result.error);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

}  // namespace

TEST(LoopGate, AnOpenGateLetsWaitsThroughUntilItIsReset) {
    asio::io_context io;
    LoopGate gate;
    EXPECT_FALSE(gate.is_open());
    gate.open();
    EXPECT_TRUE(gate.is_open());
    sonvero::test::run_on(io, gate.wait(), std::chrono::seconds(5));

    gate.reset();
    WaitResult later;
    start_wait(io, gate, later);
    io.restart();
    io.poll();
    EXPECT_FALSE(later.ended);
    gate.open();
    io.poll();
    EXPECT_TRUE(later.ended);
    EXPECT_FALSE(later.error);
}

TEST(LoopGate, OpeningWakesEveryWaiterAndAResetRightAfterLosesNoWakeUp) {
    asio::io_context io;
    LoopGate gate;
    WaitResult waits[3];
    for (WaitResult& w : waits) start_wait(io, gate, w);
    io.poll();
    for (const WaitResult& w : waits) EXPECT_FALSE(w.ended);
    // A pending wait is work of the loop: a loop with nothing else to do keeps running.
    EXPECT_FALSE(io.stopped());

    // Opened and closed again before any waiter has run: each one still saw it open.
    gate.open();
    gate.reset();
    WaitResult after_reset;
    start_wait(io, gate, after_reset);
    io.poll();
    for (const WaitResult& w : waits) {
        EXPECT_TRUE(w.ended);
        EXPECT_FALSE(w.error);
    }
    EXPECT_FALSE(after_reset.ended);

    gate.open();
    io.poll();
    EXPECT_TRUE(after_reset.ended);
    EXPECT_FALSE(after_reset.error);
    // Nobody waits any more: the loop runs out of work.
    io.run();
    EXPECT_TRUE(io.stopped());
}

TEST(LoopGate, ACancelledWaitThrowsAbortedAndLeavesTheOthersWaiting) {
    asio::io_context io;
    LoopGate gate;
    asio::cancellation_signal signal;
    WaitResult cancelled, other;
    asio::co_spawn(io, gate.wait(),
                   asio::bind_cancellation_slot(signal.slot(), [&cancelled](std::exception_ptr e) {
                       cancelled.ended = true;
                       cancelled.error = e;
                   }));
    start_wait(io, gate, other);
    io.poll();
    signal.emit(asio::cancellation_type::terminal);
    io.poll();
    EXPECT_TRUE(cancelled.ended);
    EXPECT_TRUE(aborted(cancelled));
    EXPECT_FALSE(other.ended);
    EXPECT_FALSE(gate.is_open());

    gate.open();
    io.poll();
    EXPECT_TRUE(other.ended);
    EXPECT_FALSE(other.error);
}

TEST(LoopGate, RacedAgainstATimerTheLoserIsCancelled) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    LoopGate gate;
    auto race = [&gate](std::chrono::milliseconds limit) -> asio::awaitable<std::size_t> {
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        auto winner = co_await (gate.wait() || timer.async_wait(asio::use_awaitable));
        co_return winner.index();
    };
    EXPECT_EQ(sonvero::test::run_on(io, race(std::chrono::milliseconds(1))), 1u);
    // The cancelled wait is gone: nothing is left pending on the loop.
    io.restart();
    io.poll();
    EXPECT_TRUE(io.stopped());

    std::optional<std::size_t> second;
    asio::co_spawn(io, race(std::chrono::hours(1)), [&second](std::exception_ptr, std::size_t w) { second = w; });
    io.restart();
    io.poll();
    gate.open();
    io.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 0u);
}

TEST(LoopGate, AWaiterDestroyedWithItsLoopLeavesTheGateUsable) {
    LoopGate gate;
    WaitResult gone;
    {
        asio::io_context io;
        start_wait(io, gate, gone);
        io.poll();
    }  // the waiting frame is destroyed without ever resuming
    EXPECT_FALSE(gone.ended);

    // The gate holds nothing of the dead loop: it opens, closes and serves a new one.
    gate.open();
    gate.reset();
    asio::io_context io;
    WaitResult next;
    start_wait(io, gate, next);
    io.poll();
    EXPECT_FALSE(next.ended);
    gate.open();
    io.poll();
    EXPECT_TRUE(next.ended);
    EXPECT_FALSE(next.error);
}

TEST(LoopGate, AGateDestroyedWhileWaitedOnCancelsTheWait) {
    asio::io_context io;
    auto gate = std::make_unique<LoopGate>();
    WaitResult w;
    start_wait(io, *gate, w);
    io.poll();
    gate = nullptr;
    io.poll();
    EXPECT_TRUE(w.ended);
    EXPECT_TRUE(aborted(w));
}

// offload and sleep_for: where work runs, what comes back, and the no-write-transaction rule.
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/service_context.hpp"
#include "storage/database.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "util/async_sleep.hpp"
#include "util/offload.hpp"
#include "util/process.hpp"

using namespace sonvero;
using sonvero::test::run_on;

TEST(Offload, RunsOnAWorkerAndResumesOnTheLoopWithTheResult) {
    ServiceContext context;
    boost::asio::io_context io;
    const auto loop_thread = std::this_thread::get_id();
    // A default-constructed id equals no running thread's, so resumed_thread can match loop_thread
    // only after the line behind the co_await has run. The worker check would also pass on an
    // unset id; the returned "computed" is what proves that the lambda ran.
    std::thread::id worker_thread, resumed_thread;
    auto task = [&]() -> boost::asio::awaitable<std::string> {
        std::string value = co_await offload([&] {
            worker_thread = std::this_thread::get_id();
            return std::string("computed");
        });
        resumed_thread = std::this_thread::get_id();
        co_return value;
    };
    EXPECT_EQ(run_on(io, task()), "computed");
    EXPECT_NE(worker_thread, loop_thread);
    EXPECT_EQ(resumed_thread, loop_thread);
}

TEST(Offload, CarriesTheExceptionBackToTheLoop) {
    ServiceContext context;
    boost::asio::io_context io;
    const auto loop_thread = std::this_thread::get_id();
    std::thread::id caught_on;
    auto task = [&]() -> boost::asio::awaitable<std::string> {
        try {
            co_await offload([] { throw std::runtime_error("worker failed"); });
        } catch (const std::runtime_error& e) {
            caught_on = std::this_thread::get_id();
            co_return e.what();
        }
        co_return "no error";
    };
    EXPECT_EQ(run_on(io, task()), "worker failed");
    EXPECT_EQ(caught_on, loop_thread);
}

TEST(Offload, TheLoopKeepsServingWhileTheWorkerBlocks) {
    ServiceContext context;
    boost::asio::io_context io;
    // A plain bool is enough, because it is set after the co_await, back on the loop's thread,
    // which also runs the ticker that reads it.
    bool worker_done = false;
    int ticks_during_work = 0;
    auto blocking = [&]() -> boost::asio::awaitable<void> {
        // Had this sleep run on the loop, blocking(), spawned first, would end before the ticker
        // started and leave zero ticks. Off the loop, 300 ms hold roughly 30 waits of 10 ms, so
        // the bound of 5 tolerates a slow machine.
        co_await offload([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
        worker_done = true;
    };
    auto ticker = [&]() -> boost::asio::awaitable<void> {
        while (!worker_done) {
            co_await sleep_for(0.01);
            ++ticks_during_work;
        }
    };
    auto a = boost::asio::co_spawn(io, blocking(), boost::asio::use_future);
    auto b = boost::asio::co_spawn(io, ticker(), boost::asio::use_future);
    io.run_for(std::chrono::seconds(60));
    a.get();
    b.get();
    EXPECT_GT(ticks_during_work, 5);
}

TEST(SleepFor, NonPositiveDelaysStillYieldToTheLoop) {
    boost::asio::io_context io;
    std::string order;
    auto sleeper = [&](double seconds) -> boost::asio::awaitable<void> {
        co_await sleep_for(seconds);
        order += "s";
    };
    auto other = [&]() -> boost::asio::awaitable<void> {
        order += "o";
        co_return;
    };
    auto a = boost::asio::co_spawn(io, sleeper(0.0), boost::asio::use_future);
    auto b = boost::asio::co_spawn(io, sleeper(-1.0), boost::asio::use_future);
    auto c = boost::asio::co_spawn(io, other(), boost::asio::use_future);
    io.run_for(std::chrono::seconds(10));
    a.get();
    b.get();
    c.get();
    // Both sleepers are spawned ahead of other(), yet its letter comes first, because each
    // suspends even for 0 or -1 seconds. Delays that returned at once would give "sso".
    EXPECT_EQ(order, "oss");
}

#ifndef NDEBUG
// Awaiting while a write transaction is open could leave SQLite's writer lock held across a
// suspension; the helpers stop the process in debug builds.
TEST(AwaitHelpersDeathTest, AbortWhenAWriteTransactionIsOpen) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempDir dir;
    // EXPECT_DEATH runs this lambda only in its child process, so the parent never opens the
    // database or the transaction. The task comes as a factory so that it is created after
    // begin_write().
    auto with_open_write = [&](auto make_task) {
        ServiceContext context;
        init_db_at((dir / "t.db").string(), false);
        Session session = get_db();
        session.begin_write();
        boost::asio::io_context io;
        run_on(io, make_task());
    };
    // The second argument must match the child's error output, so a death for some other reason
    // does not pass.
    EXPECT_DEATH(with_open_write([] { return sleep_for(0.0); }), "may_suspend");
    EXPECT_DEATH(with_open_write([] { return offload([] {}); }), "may_suspend");
    EXPECT_DEATH(with_open_write([] { return run_process(std::vector<std::string>{"true"}); }),
                 "may_suspend");
}
#endif

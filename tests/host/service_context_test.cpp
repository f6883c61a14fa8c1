// The service context owns the process state and stops it in order; a frame the loop still
// holds when it goes unwinds against live tables (ASan reports the opposite order).

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/service_context.hpp"
#include "jobs/job_manager.hpp"
#include "jobs/project_queue.hpp"
#include "storage/database.hpp"
#include "support/temp_dir.hpp"
#include "util/offload.hpp"
#include "util/process.hpp"

using namespace sonvero;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

struct Seen {
    std::atomic<bool> worker_started{false};
    std::atomic<bool> worker_done{false};
    bool unwound = false;
    std::size_t lines_at_unwind = 0;
};

// Holds a place in a project's line and a database session, waits on a worker, then forever.
asio::awaitable<void> held_job(Seen& seen) {
    auto ticket = ProjectQueue::enter(1, JobManager::project_epoch(1), 41);
    Session db = get_db();
    struct Unwind {
        Seen& seen;
        ~Unwind() {
            seen.unwound = true;
            seen.lines_at_unwind = ProjectQueue::line_of(1).size();
        }
    } unwind{seen};
    co_await offload([&seen] {
        seen.worker_started = true;
        std::this_thread::sleep_for(100ms);
        seen.worker_done = true;
    });
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
}

// Outside the coroutine: GCC 12 mishandles initializer lists in coroutine frames.
std::vector<std::string> sleep_args() { return {"sleep", "600"}; }

}  // namespace

TEST(ServiceContext, StopsWorkersBeforeTheLoopAndTheLoopBeforeTheState) {
    test::TempDir dir;
    Seen seen;
    {
        ServiceContext context;
        init_db_at((dir / "sonvero.db").string(), false);
        asio::co_spawn(context.ioc(), held_job(seen), asio::detached);
        while (!seen.worker_started) context.ioc().run_for(5ms);
        context.stop();
        // The pool was joined: the worker ended before stop() returned.
        EXPECT_TRUE(seen.worker_done);
        EXPECT_FALSE(seen.unwound);
    }
    EXPECT_TRUE(seen.unwound);
    EXPECT_EQ(seen.lines_at_unwind, 1u) << "the frame saw its own context's line when the loop went";
}

TEST(ServiceContext, StopKillsTheChildrenItsWorkStartedTokenOrNot) {
    ServiceContext context;
    std::optional<ProcessResult> on_loop;
    std::optional<ProcessResult> on_worker;
    auto run_on_loop = [&]() -> asio::awaitable<void> { on_loop = co_await run_process(sleep_args()); };
    asio::co_spawn(context.ioc(), run_on_loop(), asio::detached);
    std::thread worker([&] { on_worker = run_process_blocking(sleep_args()); });
    while (context.children()->size() < 2) context.ioc().run_for(5ms);

    context.stop();
    worker.join();
    while (!on_loop) context.ioc().run_for(5ms);
    EXPECT_EQ(on_loop->exit_code, -SIGKILL);
    ASSERT_TRUE(on_worker);
    EXPECT_EQ(on_worker->exit_code, -SIGKILL);
    // Reaped by their owners, and forgotten.
    EXPECT_EQ(context.children()->size(), 0u);
}

TEST(ServiceContext, ANewerContextTakesOverAndGivesBack) {
    ServiceContext outer;
    auto ticket = ProjectQueue::enter(5, 0, 50);
    JobManager::cancel_job(50);
    {
        ServiceContext inner;
        EXPECT_TRUE(ProjectQueue::line_of(5).empty());
        EXPECT_FALSE(JobManager::is_cancelled(50));
    }
    EXPECT_EQ(ProjectQueue::line_of(5), std::vector<std::int64_t>{50});
    EXPECT_TRUE(JobManager::is_cancelled(50));
}

TEST(ServiceContext, OffloadAfterStopIsRefused) {
    ServiceContext context;
    context.stop();
    std::exception_ptr error;
    asio::co_spawn(context.ioc(), offload([] { return 1; }), [&](std::exception_ptr e, int) { error = e; });
    context.ioc().run();
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), std::runtime_error);
}

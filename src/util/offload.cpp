#include "util/offload.hpp"

#include <cassert>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/suspend_check.hpp"

namespace sonvero {

namespace asio = boost::asio;

namespace {
// Started on first use, so a service that never offloads starts no threads.
asio::thread_pool& worker_pool() {
    static asio::thread_pool pool(WORKER_POOL_THREADS);
    return pool;
}
}  // namespace

void stop_worker_pool() { worker_pool().join(); }

namespace detail {

asio::awaitable<void> run_on_worker(std::function<void()> job) {
    assert(may_suspend());
    std::exception_ptr failure;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&job, &failure](auto handler) {
            // Keeps the loop's run() from returning while the job is away on the pool.
            auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(worker_pool(), [&job, &failure, handler = std::move(handler), guard = std::move(guard)]() mutable {
                try {
                    job();
                } catch (...) {
                    failure = std::current_exception();
                }
                auto loop = guard.get_executor();
                asio::post(loop, std::move(handler));
                guard.reset();
            });
        },
        asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace detail
}  // namespace sonvero

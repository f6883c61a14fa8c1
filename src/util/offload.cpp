/*
 * Runs blocking jobs on a lazily started thread pool and brings the awaiting coroutine back to its
 * own executor. run_on_worker() suspends, and the worker runs the job, stores any exception and
 * posts the completion handler to the loop, where the failure is rethrown. One mutex guards the
 * pool pointer and the joined flag; once joined, the pool is never started again.
 */
#include "util/offload.hpp"

#include <cassert>
#include <mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/context_slot.hpp"
#include "util/suspend_check.hpp"

namespace sonvero {

namespace asio = boost::asio;

struct WorkerPool::Impl {
    explicit Impl(int threads) : threads(threads) {}
    int threads;
    mutable std::mutex mutex;
    std::unique_ptr<asio::thread_pool> pool;  // started on first use
    bool joined = false;
};

WorkerPool::WorkerPool(int threads) : impl_(std::make_unique<Impl>(threads)) {}

WorkerPool::~WorkerPool() { join(); }

void WorkerPool::join() {
    std::unique_ptr<asio::thread_pool> pool;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->joined = true;
        // The pool is taken out under the lock but joined outside it, because a running job may
        // itself call post() or joined(). A later join() finds no pool and returns at once.
        pool = std::move(impl_->pool);
    }
    if (pool) pool->join();
}

bool WorkerPool::joined() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->joined;
}

void WorkerPool::post(std::function<void()> work) {
    // Held until the work is queued, so join() cannot take the pool away after the check.
    std::lock_guard lock(impl_->mutex);
    if (impl_->joined) throw std::runtime_error("Service is shutting down");
    if (!impl_->pool) impl_->pool = std::make_unique<asio::thread_pool>(impl_->threads);
    asio::post(*impl_->pool, std::move(work));
}

namespace detail {

asio::awaitable<void> run_on_worker(std::function<void()> job) {
    assert(may_suspend());
    WorkerPool& pool = ContextSlot<WorkerPool>::get();
    if (pool.joined()) throw std::runtime_error("Service is shutting down");
    std::exception_ptr failure;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&job, &failure, &pool](auto handler) {
            // Keeps the loop's run() from returning while the job is away on the pool.
            auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
            // std::function needs a copyable callable and the handler can only be moved, so both
            // sit behind a shared_ptr.
            auto work = std::make_shared<std::pair<decltype(handler), decltype(guard)>>(std::move(handler),
                                                                                         std::move(guard));
            pool.post([&job, &failure, work] {
                try {
                    job();
                } catch (...) {
                    failure = std::current_exception();
                }
                auto loop = work->second.get_executor();
                asio::post(loop, std::move(work->first));
                // Released only after the handler is posted; earlier, the loop could run out of
                // work and return.
                work->second.reset();
            });
        },
        asio::use_awaitable);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace detail
}  // namespace sonvero

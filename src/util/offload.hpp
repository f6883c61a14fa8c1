#pragma once
// Blocking work (HTTPS requests, model inference, large copies) runs on a small process-wide
// worker pool; the awaiting coroutine resumes on its own executor (the loop). Worker code must
// not touch a database session or any loop-only table.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace sonvero {

// Number of worker threads; more than the stages' default request concurrency, so that
// hosted requests are not queued behind one another.
inline constexpr int WORKER_POOL_THREADS = 8;

// The worker threads, owned by the service context; offload() uses the installed one. Its
// threads start on first use, so a service that never offloads starts none.
class WorkerPool {
public:
    explicit WorkerPool(int threads = WORKER_POOL_THREADS);
    ~WorkerPool();  // joins
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Waits for the work on the pool to end and its threads to exit; later work is refused.
    // Called at shut-down before the event loop is destroyed: a worker finishing later would
    // post to a dead loop.
    void join();
    bool joined() const;
    // Throws once joined.
    void post(std::function<void()> work);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

namespace detail {
// Runs job on a worker thread and resumes the caller on its executor; a failure of job is
// rethrown there.
boost::asio::awaitable<void> run_on_worker(std::function<void()> job);
}  // namespace detail

// co_await offload([&] { return blocking_call(); }) — the result or the exception is carried
// back to the loop.
template <class F>
auto offload(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        co_await detail::run_on_worker(std::function<void()>([&fn] { fn(); }));
    } else {
        std::optional<R> result;
        co_await detail::run_on_worker(std::function<void()>([&fn, &result] { result.emplace(fn()); }));
        co_return std::move(*result);
    }
}

}  // namespace sonvero

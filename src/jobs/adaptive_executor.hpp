#pragma once
// Runs one asynchronous operation per item, a batch at a time, and halves the batch size
// whenever the caller's predicate calls a failure rate limiting. Batches, not a sliding
// window: the next batch starts only when every item of the current one has ended. Items
// refused for rate limiting go back to the head of the queue and are retried after a pause.
//
// Results are aligned by position: entry i is item i's result, or nullopt when it failed,
// was skipped because of cancellation, or never started. A failing item never fails the run;
// only a failing progress callback does.
//
// Runs on the calling coroutine's executor; the items of a batch are tasks on that executor.
//
// Retries end: an item refused for rate limiting more than max_retries_per_item times fails,
// and once the pauses of the run would pass max_wait_seconds in all, every further refusal
// fails at once. A pause lasts what the service asked for (RateLimited's Retry-After) when that
// is longer than the executor's own. A ProviderRefusal (no quota, a refused key) ends the run
// with that error once its batch has ended.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace sonvero {

// How long rate-limited items are retried (see above).
struct ExecutorRetryLimits {
    int max_retries_per_item = 5;
    double max_wait_seconds = 300.0;
};

class AdaptiveConcurrencyExecutor {
public:
    using RateLimitTest = std::function<bool(const std::exception&)>;
    using CancelCheck = std::function<bool()>;
    using ProgressCallback = std::function<boost::asio::awaitable<void>(int completed, int total)>;

    using RetryLimits = ExecutorRetryLimits;

    // An initial concurrency below 1 (a configuration the loader does not refuse) is raised
    // to 1, as is the floor: a batch must take at least one item or the run never ends.
    explicit AdaptiveConcurrencyExecutor(int initial_concurrency, int min_concurrency = 1,
                                         double rate_limit_pause_seconds = 2.0, RetryLimits limits = RetryLimits());

    int concurrency() const;
    int min_concurrency() const { return min_concurrency_; }
    // Items that failed because the retry limits were reached, over all runs.
    int given_up() const { return given_up_; }

    template <class Item, class Result>
    boost::asio::awaitable<std::vector<std::optional<Result>>> execute_all(
        std::vector<Item> items, std::function<boost::asio::awaitable<Result>(Item)> task_func,
        RateLimitTest is_rate_limit_error, CancelCheck cancel_check = {}, ProgressCallback progress_callback = {}) {
        std::vector<std::optional<Result>> results(items.size());
        // A plain lambda: the coroutine it starts keeps only references into this frame.
        ItemRunner run_item = [&items, &results, &task_func](std::size_t position) {
            auto op = task_func(items[position]);
            return store_result(std::move(op), results[position]);
        };
        co_await run(items.size(), std::move(run_item), std::move(is_rate_limit_error), std::move(cancel_check),
                     std::move(progress_callback));
        co_return results;
    }

private:
    // Runs the item at a position and stores its result itself; a failure propagates.
    using ItemRunner = std::function<boost::asio::awaitable<void>(std::size_t position)>;

    template <class Result>
    static boost::asio::awaitable<void> store_result(boost::asio::awaitable<Result> op, std::optional<Result>& slot) {
        Result value = co_await std::move(op);
        slot.emplace(std::move(value));
    }

    boost::asio::awaitable<void> run(std::size_t total, ItemRunner run_item, RateLimitTest is_rate_limit_error,
                                     CancelCheck cancel_check, ProgressCallback progress_callback);
    // Halves the concurrency (not below the floor); returns the old value.
    int lower_concurrency();

    mutable std::mutex mutex_;
    int concurrency_;
    int min_concurrency_;
    double pause_seconds_;
    RetryLimits limits_;
    int given_up_ = 0;
};

// The stages' rate-limit test: the error's text, lower-cased, contains "429", "rate limit"
// or "too many requests".
bool is_rate_limit_error(const std::exception& error);

}  // namespace sonvero

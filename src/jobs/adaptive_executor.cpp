/*
 * Runs numbered items in batches and reacts to rate limiting between them. Each item runs inside
 * process_item, which turns its exceptions into an Outcome; run waits for the whole batch, then
 * reads the outcomes to end the run, requeue or give up items, report progress and pause. The
 * queue, refusal counts and waiting time belong to one call of run, while the lowered concurrency
 * and the given-up count stay in the executor for later runs.
 */
#include "jobs/adaptive_executor.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "providers/provider_errors.hpp"
#include "util/async_sleep.hpp"
#include "util/log.hpp"
#include "util/shared_library.hpp"

namespace sonvero {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> adaptive_executor_log() { return get_logger("sonvero.executor"); }

// What one item tells run about its end. Success, an ordinary failure and a skip after
// cancellation look alike here, with no flag set; results travel separately, through run_item.
struct Outcome {
    std::size_t position = 0;
    bool rate_limited = false;
    std::optional<double> retry_after{};
    std::exception_ptr refusal{};
};

// Catches what the item throws, because run reads only the outcomes of the group and not its
// exceptions. The arguments are references, so the caller's frame must outlive the coroutine; run
// ensures this by waiting for the whole batch.
asio::awaitable<Outcome> process_item(std::size_t position, const std::function<asio::awaitable<void>(std::size_t)>& run_item,
                                      const AdaptiveConcurrencyExecutor::RateLimitTest& is_rate_limit,
                                      const AdaptiveConcurrencyExecutor::CancelCheck& cancel_check) {
    Outcome outcome{.position = position};
    // Checked again for each item, since a cancel may arrive after the batch was formed. The item
    // then ends without running and still counts as completed.
    if (cancel_check && cancel_check()) co_return outcome;
    try {
        co_await run_item(position);
    } catch (const ProviderRefusal& e) {
        adaptive_executor_log()->error("Refused for item {}: {}", position, e.what());
        outcome.refusal = std::current_exception();
    } catch (const LibraryUnavailable& e) {
        // An engine that cannot be loaded fails every item the same way.
        adaptive_executor_log()->error("Engine unavailable for item {}: {}", position, e.what());
        // Kept for run to rethrow. Both run-ending handlers stand before the general one, so these
        // errors never reach the rate-limit test.
        outcome.refusal = std::current_exception();
    } catch (const std::exception& e) {
        if (is_rate_limit && is_rate_limit(e)) {
            // Only a RateLimited error can carry a wait of its own; for others accepted by the
            // test, run falls back on its own pause.
            if (const auto* limited = dynamic_cast<const RateLimited*>(&e)) outcome.retry_after = limited->retry_after_seconds();
            adaptive_executor_log()->warn("Rate limit hit for item {}: {}", position, e.what());
            outcome.rate_limited = true;
        } else {
            adaptive_executor_log()->error("Error processing item {}: {}", position, e.what());
        }
    } catch (...) {
        adaptive_executor_log()->error("Error processing item {}: {}", position, "Unknown error");
    }
    co_return outcome;
}

}  // namespace

AdaptiveConcurrencyExecutor::AdaptiveConcurrencyExecutor(int initial_concurrency, int min_concurrency,
                                                         double rate_limit_pause_seconds, RetryLimits limits)
    : min_concurrency_(std::max(1, min_concurrency)), pause_seconds_(rate_limit_pause_seconds), limits_(limits) {
    concurrency_ = std::max(1, initial_concurrency);
}

int AdaptiveConcurrencyExecutor::concurrency() const {
    std::lock_guard lock(mutex_);
    return concurrency_;
}

// Integer halving, so 5 becomes 2 and then 1 with a floor of 1. Nothing raises the value again, so
// a later run on the same executor starts from the lowered one.
int AdaptiveConcurrencyExecutor::lower_concurrency() {
    std::lock_guard lock(mutex_);
    const int old = concurrency_;
    concurrency_ = std::max(min_concurrency_, concurrency_ / 2);
    adaptive_executor_log()->warn("Rate limit detected. Reducing concurrency from {} to {}", old, concurrency_);
    return old;
}

asio::awaitable<void> AdaptiveConcurrencyExecutor::run(std::size_t total, ItemRunner run_item,
                                                       RateLimitTest is_rate_limit, CancelCheck cancel_check,
                                                       ProgressCallback progress_callback) {
    std::deque<std::size_t> pending;
    for (std::size_t i = 0; i < total; ++i) pending.push_back(i);
    // Indexed by item position, not by place in the batch, so the count survives requeueing.
    std::vector<int> refusals(total, 0);
    double waited = 0.0;
    int completed = 0;
    const int total_count = static_cast<int>(total);
    adaptive_executor_log()->info("Executor starting: {} items, concurrency={}, has_callback={}", total, concurrency(),
                   progress_callback ? "True" : "False");

    // The alias below names the type of a spawned item through decltype, which evaluates nothing:
    // no item 0 is started there.
    auto executor = co_await asio::this_coro::executor;
    using ItemRun = decltype(asio::co_spawn(executor, process_item(0, run_item, is_rate_limit, cancel_check),
                                            asio::deferred));

    while (!pending.empty()) {
        // Items still queued at a cancel are never started and not counted as completed.
        if (cancel_check && cancel_check()) break;

        // Read anew for each batch, so a reduction takes effect with the next one.
        const std::size_t batch_size = std::min<std::size_t>(static_cast<std::size_t>(concurrency()), pending.size());
        std::vector<std::size_t> batch(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(batch_size));
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(batch_size));

        // The batch never holds more items than the concurrency allows, so every item starts
        // at once; the batch ends when the last of them has.
        std::vector<ItemRun> items;
        items.reserve(batch.size());
        // Deferred operations do not start when created; they are launched together when the group
        // below is awaited.
        for (std::size_t position : batch)
            items.push_back(
                asio::co_spawn(executor, process_item(position, run_item, is_rate_limit, cancel_check), asio::deferred));
        // (completion order, exceptions, outcomes), the last two in the order of the batch.
        auto ended = co_await asio::experimental::make_parallel_group(std::move(items))
                         .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        const std::vector<Outcome>& outcomes = std::get<2>(ended);

        // Every item of the batch has ended by now, so no task still refers to this frame when the
        // exception leaves it. With several refusals the first in batch order wins, and this
        // batch's progress is not reported.
        for (const Outcome& outcome : outcomes)
            if (outcome.refusal) std::rethrow_exception(outcome.refusal);

        // The pause this batch asks for, and whether the run may still wait that long.
        double pause = pause_seconds_;
        // The longest request wins: with a pause of 2 s and items asking for 5 and 12, the batch
        // waits 12. If 290 s of 300 are already spent, 302 is over the limit and its refused items
        // fail instead.
        for (const Outcome& outcome : outcomes)
            if (outcome.rate_limited && outcome.retry_after) pause = std::max(pause, *outcome.retry_after);
        const bool may_wait = waited + pause <= limits_.max_wait_seconds;

        std::vector<std::size_t> requeue;
        int batch_completed = 0;
        for (const Outcome& outcome : outcomes) {
            if (outcome.rate_limited) {
                // Counts refusals, the first attempt included: with five retries allowed, the
                // sixth refusal is final.
                const int refused = ++refusals[outcome.position];
                if (may_wait && refused <= limits_.max_retries_per_item) {
                    requeue.push_back(outcome.position);
                    continue;
                }
                ++given_up_;
                adaptive_executor_log()->warn("Item {} failed: still rate limited after {} retries and {:.1f} s of waiting",
                                              outcome.position, refused - 1, waited);
            }
            // Reached by successes, failures and given-up items, but not by requeued ones, so an
            // item is counted once. A batch of four with one requeued adds three.
            ++batch_completed;
        }
        completed += batch_completed;
        if (progress_callback) {
            adaptive_executor_log()->debug("Executor calling progress_callback: {}/{}", completed, total_count);
            co_await progress_callback(completed, total_count);
        }

        // Halves once per batch, however many items were refused. They go back in front in their
        // old order: 3 and 4 ahead of a queue of 5 and 6 give 3, 4, 5, 6.
        if (!requeue.empty()) {
            lower_concurrency();
            pending.insert(pending.begin(), requeue.begin(), requeue.end());
            // The full pause is charged before sleeping, even if a cancel cuts it short. The sleep
            // runs in slices: 1.2 s becomes 0.5, 0.5 and 0.2.
            waited += pause;
            // The service may ask for minutes: a cancel is seen within half a second.
            for (double left = pause; left > 0 && !(cancel_check && cancel_check()); left -= 0.5)
                co_await sleep_for(std::min(left, 0.5));
        }
    }
}

// Judges by the message alone, not by the exception's type.
bool is_rate_limit_error(const std::exception& error) {
    std::string text = error.what();
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // plain char may hold for non-ASCII bytes.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text.find("429") != std::string::npos || text.find("rate limit") != std::string::npos ||
           text.find("too many requests") != std::string::npos;
}

}  // namespace sonvero

// The adaptive concurrency executor with a scripted item operation on a local loop.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "jobs/adaptive_executor.hpp"
#include "providers/provider_errors.hpp"
#include "support/run_async.hpp"
#include "util/async_sleep.hpp"

using namespace sonvero;
using namespace sonvero::test;
using boost::asio::awaitable;

namespace {

// What the scripted provider does and what the run looked like, in loop order.
struct Script {
    std::map<int, int> rate_limited_times;  // item -> how many attempts are refused with a 429
    std::map<int, double> retry_after;      // item -> the wait its 429s ask for
    std::set<int> refused;                  // items whose service refuses for good (no quota)
    std::map<int, std::string> failures;    // item -> error text of a plain failure
    std::map<int, double> delay;            // item -> seconds the item takes (default 1 ms)
    int cancel_when_started = -1;           // starting this item raises the cancel flag
    bool cancelled = false;
    std::vector<std::string> events;        // "start 3", "end 3", "progress 5/12"
    // Attempts per item, counted as they start. An item that never started has no entry, so size()
    // tells how many different items were reached.
    std::map<int, int> calls;
};

// One attempt at an item. A rate limit is looked at before a refusal, and a refusal before a plain
// failure, so an item with several of these first uses up its 429s.
awaitable<int> scripted_item(Script& s, int item) {
    ++s.calls[item];
    s.events.push_back("start " + std::to_string(item));
    // The flag goes up before the first suspension, so items of the same batch that start later
    // already see it.
    if (item == s.cancel_when_started) s.cancelled = true;
    const double delay = s.delay.count(item) ? s.delay[item] : 0.001;
    // Waiting here lets the other items of the batch start before this one ends. It gives the
    // event list its overlapping starts and ends.
    co_await sleep_for(delay);
    // The end is recorded before any error is thrown, so failed and refused attempts appear in the
    // events as well.
    s.events.push_back("end " + std::to_string(item));
    if (s.rate_limited_times[item] > 0) {
        // Counted down before the throw, so that a later attempt gets further: a value of 1 means
        // one refusal and then success.
        --s.rate_limited_times[item];
        // A rate limit comes in two forms: a typed error that carries the wait the server asks
        // for, and below it a plain error that can be recognised only by its text.
        if (s.retry_after.count(item)) throw RateLimited("Error code: 429 - slow down", s.retry_after[item]);
        throw std::runtime_error("Error code: 429 - {\"error\": \"slow down\"}");
    }
    if (s.refused.count(item)) throw ProviderRefusal("The OpenAI account has no quota left");
    if (s.failures.count(item)) throw std::runtime_error(s.failures[item]);
    // Ten times the item makes a misplaced result visible: item 3 has to give 30 at position 3.
    co_return item * 10;
}

awaitable<void> record_progress(Script& s, int completed, int total) {
    s.events.push_back("progress " + std::to_string(completed) + "/" + std::to_string(total));
    co_return;
}

std::vector<int> range(int n) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i) v.push_back(i);
    return v;
}

using Results = std::vector<std::optional<int>>;

awaitable<Results> run_script(AdaptiveConcurrencyExecutor& ex, Script& s, int items, bool with_progress = true) {
    // The lambda is not a coroutine itself. It passes the script on by reference, so the coroutine
    // it returns depends on the script staying alive and not on the lambda.
    std::function<awaitable<int>(int)> task = [&s](int item) { return scripted_item(s, item); };
    AdaptiveConcurrencyExecutor::CancelCheck cancel = [&s] { return s.cancelled; };
    AdaptiveConcurrencyExecutor::ProgressCallback progress;
    // Without progress the callback stays an empty std::function.
    if (with_progress) progress = [&s](int c, int t) { return record_progress(s, c, t); };
    AdaptiveConcurrencyExecutor::RateLimitTest limited = is_rate_limit_error;
    auto list = range(items);
    auto results = co_await ex.execute_all(std::move(list), std::move(task), std::move(limited), std::move(cancel),
                                           std::move(progress));
    co_return results;
}

// Each run has its own io_context and blocks until the script is done, so the caller can read the
// events and the results straight away.
Results run(AdaptiveConcurrencyExecutor& ex, Script& s, int items, bool with_progress = true) {
    boost::asio::io_context io;
    return run_on(io, run_script(ex, s, items, with_progress));
}

// Keeps the events that begin with the prefix. rfind with position 0 can match only at the start,
// so this is a starts-with test.
std::vector<std::string> only(const std::vector<std::string>& events, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : events)
        if (e.rfind(prefix, 0) == 0) out.push_back(e);
    return out;
}

// The items started between two progress reports, batch by batch.
std::vector<std::vector<std::string>> batches(const std::vector<std::string>& events) {
    // The list begins with one open batch, and each progress report closes it and opens the next.
    // "start 0", "start 1", "progress 2/2" gives {{"0", "1"}} once the empty batch at the end is
    // dropped.
    std::vector<std::vector<std::string>> out(1);
    for (const auto& e : events) {
        if (e.rfind("progress", 0) == 0)
            out.emplace_back();
        else if (e.rfind("start", 0) == 0)
            out.back().push_back(e.substr(6));
    }
    if (out.back().empty()) out.pop_back();
    return out;
}

using Batches = std::vector<std::vector<std::string>>;

}  // namespace

TEST(AdaptiveExecutor, RunsWholeBatchesAndReportsAfterEach) {
    AdaptiveConcurrencyExecutor ex(5, 1, 0.0);
    Script s;
    // Earlier items take longest, so they finish last within their batch.
    for (int i = 0; i < 12; ++i) s.delay[i] = 0.001 * (12 - i);
    auto results = run(ex, s, 12);

    EXPECT_EQ(batches(s.events), (Batches{{"0", "1", "2", "3", "4"}, {"5", "6", "7", "8", "9"}, {"10", "11"}}));
    EXPECT_EQ(only(s.events, "progress"), (std::vector<std::string>{"progress 5/12", "progress 10/12", "progress 12/12"}));
    // No item of a batch starts before every item of the previous one has ended.
    for (std::size_t i = 0; i < s.events.size(); ++i) {
        if (s.events[i] == "start 5") {
            // The events before "start 5" must hold exactly five ends, one for each item of the
            // first batch.
            EXPECT_EQ(only(std::vector(s.events.begin(), s.events.begin() + i), "end").size(), 5u);
        }
    }
    ASSERT_EQ(results.size(), 12u);
    // Item 4 ends before item 0, after 8 ms against 12 ms, yet the results stand in the order of
    // the list and not of completion.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(results[i], i * 10) << i;
    EXPECT_EQ(ex.concurrency(), 5);
}

TEST(AdaptiveExecutor, RateLimitedItemsAreRequeuedAtTheHeadAndConcurrencyHalvesOncePerBatch) {
    AdaptiveConcurrencyExecutor ex(5, 1, 0.0);
    Script s;
    // Three refusals in one batch halve the concurrency once, from 5 to 2 in whole numbers.
    // Halving for each of them would have brought it down to 1.
    s.rate_limited_times = {{1, 1}, {3, 1}, {4, 1}};
    s.failures[6] = "HTTP 500 from provider";
    auto results = run(ex, s, 9);

    // Batch 1: 0 and 2 complete (+2), three refused -> concurrency 2, refused items first.
    EXPECT_EQ(batches(s.events), (Batches{{"0", "1", "2", "3", "4"}, {"1", "3"}, {"4", "5"}, {"6", "7"}, {"8"}}));
    // Refused attempts are not counted until their item is finished, so the first report is 2 and
    // not 5. The plain failure of item 6 does count, which lets the total reach 9.
    EXPECT_EQ(only(s.events, "progress"), (std::vector<std::string>{"progress 2/9", "progress 4/9", "progress 6/9",
                                                                     "progress 8/9", "progress 9/9"}));
    EXPECT_EQ(ex.concurrency(), 2);
    // Aligned by position however often retried; the plain failure is a null, not a retry.
    for (int i = 0; i < 9; ++i) {
        if (i == 6)
            EXPECT_FALSE(results[i].has_value());
        else
            EXPECT_EQ(results[i], i * 10) << i;
    }
    EXPECT_EQ(s.calls[6], 1);
    EXPECT_EQ(s.calls[4], 2);
}

TEST(AdaptiveExecutor, FloorHoldsAndARefusedItemIsRetriedUntilItSucceeds) {
    AdaptiveConcurrencyExecutor ex(1, 1, 0.0);
    Script s;
    // Three refusals and one success make four calls. Half of 1 is 0 in whole numbers, so it is
    // the floor that keeps the concurrency at 1.
    s.rate_limited_times[0] = 3;
    auto results = run(ex, s, 1);
    EXPECT_EQ(results, (Results{0}));
    EXPECT_EQ(s.calls[0], 4);
    EXPECT_EQ(ex.concurrency(), 1);
    // Progress is reported after a batch that completed nothing as well, hence the repeated 0/1.
    EXPECT_EQ(only(s.events, "progress"),
              (std::vector<std::string>{"progress 0/1", "progress 0/1", "progress 0/1", "progress 1/1"}));
}

TEST(AdaptiveExecutor, RetriesEndAtThePerItemLimitOrWhenTheWaitingWouldPassItsBudget) {
    // The limits are the retries allowed per item and the seconds of waiting allowed in all. The
    // expected calls include the first attempt, so two retries make three calls.
    struct Case {
        const char* name;
        AdaptiveConcurrencyExecutor::RetryLimits limits;
        std::optional<double> retry_after;
        int expected_calls;
    };
    // In the second case 0.1 + 0.1 = 0.2 s fits into 0.25 s but a third pause would make 0.3 s,
    // which leaves three calls. In the last case the first pause of 1 s is already too long, so
    // there is no retry.
    const std::vector<Case> cases = {
        {"per item", {2, 300.0}, std::nullopt, 3},
        // Pauses of 0.1 s as the server asks: the third would pass 0.25 s in all.
        {"budget", {10, 0.25}, 0.1, 3},
        {"asked for more than the budget", {10, 0.25}, 1.0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AdaptiveConcurrencyExecutor ex(2, 1, 0.0, c.limits);
        Script s;
        s.rate_limited_times[0] = 1000;  // a service that always answers 429
        // Without a value the item throws the plain text error, so the first case also covers a
        // limit with no wait given.
        if (c.retry_after) s.retry_after[0] = *c.retry_after;
        auto results = run(ex, s, 3);
        EXPECT_EQ(s.calls[0], c.expected_calls);
        // Only the item given up is null; the other two keep their results. It still counts as
        // finished, which is why the last report below is 3/3.
        EXPECT_EQ(results, (Results{std::nullopt, 10, 20}));
        EXPECT_EQ(ex.given_up(), 1);
        EXPECT_EQ(only(s.events, "progress").back(), "progress 3/3");
    }
}

TEST(AdaptiveExecutor, ARefusalNoRetryMendsEndsTheRunOnceItsBatchHasEnded) {
    AdaptiveConcurrencyExecutor ex(2, 1, 0.0);
    Script s;
    s.refused = {0};
    s.delay[1] = 0.02;  // still running when item 0 is refused
    try {
        run(ex, s, 6);
        // Reached only if the run returns normally. An exception of another type is not caught
        // here and fails the test as well.
        ADD_FAILURE() << "no error";
    } catch (const ProviderRefusal& e) {
        EXPECT_STREQ(e.what(), "The OpenAI account has no quota left");
    }
    // Item 1 takes 20 ms and item 0 only 1 ms, so "end 1" shows that the refusal was held back
    // until the whole batch had ended.
    EXPECT_EQ(only(s.events, "end"), (std::vector<std::string>{"end 0", "end 1"}));
    // Only the two items of the first batch were called; items 2 to 5 were not.
    EXPECT_EQ(s.calls.size(), 2u);
}

TEST(AdaptiveExecutor, ACancelEndsALongPauseTheServerAskedFor) {
    // Without looking for the cancel while it waits, this waits an hour (past the test's time-out).
    AdaptiveConcurrencyExecutor ex(1, 1, 0.0, {5, 1e6});
    Script s;
    s.rate_limited_times[0] = 1;
    s.retry_after[0] = 3600.0;
    // Item 0 raises the flag itself before it is refused, so the cancel is already set when the
    // hour of waiting begins. The budget of 1e6 s is large enough that it cannot be what ends the
    // pause.
    s.cancel_when_started = 0;
    auto results = run(ex, s, 2);
    // Results(2) with round brackets means two nulls; Results{2} would be a single result with the
    // value 2.
    EXPECT_EQ(results, (Results(2)));
    EXPECT_EQ(s.calls[0], 1);
}

TEST(AdaptiveExecutor, ConcurrencyBelowOneRunsOneItemAtATime) {
    for (int initial : {0, -3}) {
        // Both the start value and the floor lie below 1 here. They have to be raised to 1,
        // because a batch of no items would not move the run forward.
        AdaptiveConcurrencyExecutor ex(initial, 0, 0.0);
        EXPECT_EQ(ex.concurrency(), 1);
        Script s;
        auto results = run(ex, s, 3);
        EXPECT_EQ(batches(s.events), (Batches{{"0"}, {"1"}, {"2"}}));
        EXPECT_EQ(results, (Results{0, 10, 20}));
    }
}

TEST(AdaptiveExecutor, EmptyListAndCancellationBeforeTheFirstBatchRunNothing) {
    {
        AdaptiveConcurrencyExecutor ex(5, 1, 0.0);
        Script s;
        // An empty list gives an empty result, and the check below shows that not even a 0/0
        // report is made.
        EXPECT_TRUE(run(ex, s, 0).empty());
        EXPECT_TRUE(s.events.empty());
    }
    AdaptiveConcurrencyExecutor ex(5, 1, 0.0);
    Script s;
    s.cancelled = true;
    auto results = run(ex, s, 4);
    // A run cancelled before it starts still returns one entry per item, each of them null.
    EXPECT_EQ(results, (Results(4)));
    EXPECT_TRUE(s.events.empty());  // no item called, no progress
}

TEST(AdaptiveExecutor, CancellationDuringABatchSkipsOnlyItemsNotYetStarted) {
    AdaptiveConcurrencyExecutor ex(5, 1, 0.0);
    Script s;
    s.cancel_when_started = 1;
    auto results = run(ex, s, 12);
    // Items 0 and 1 had started and keep their results; 2 to 4 saw the cancellation before
    // starting (null, yet counted); no second batch.
    EXPECT_EQ(batches(s.events), (Batches{{"0", "1"}}));
    // The count of 5 is made of the two items that ran and the three that were skipped.
    EXPECT_EQ(only(s.events, "progress"), (std::vector<std::string>{"progress 5/12"}));
    Results expected(12);
    expected[0] = 0;
    expected[1] = 10;
    EXPECT_EQ(results, expected);
}

TEST(AdaptiveExecutor, AFailingProgressCallbackEndsTheRun) {
    AdaptiveConcurrencyExecutor ex(2, 1, 0.0);
    Script s;
    boost::asio::io_context io;
    // The lambda is a coroutine that reaches the script and the executor through its captures, so
    // the lambda object has to live until the coroutine ends. Here it lives until the end of the
    // test.
    auto body = [&]() -> awaitable<Results> {
        std::function<awaitable<int>(int)> task = [&s](int item) { return scripted_item(s, item); };
        AdaptiveConcurrencyExecutor::ProgressCallback progress = [](int, int) -> awaitable<void> {
            throw std::runtime_error("database is locked");
            // Makes the callback a coroutine, so that its error arises when the executor awaits
            // the report.
            co_return;
        };
        AdaptiveConcurrencyExecutor::RateLimitTest limited = is_rate_limit_error;
        // An empty cancel check has to be accepted and means that the run is not cancelled.
        AdaptiveConcurrencyExecutor::CancelCheck never;
        auto list = range(5);
        auto results = co_await ex.execute_all(std::move(list), std::move(task), std::move(limited), std::move(never),
                                               std::move(progress));
        co_return results;
    };
    EXPECT_THROW(
        {
            try {
                run_on(io, body());
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "database is locked");
                // Thrown again after its text has been checked, because EXPECT_THROW would
                // otherwise see no exception and fail.
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(s.calls.size(), 2u);  // the second batch never started
}

TEST(AdaptiveExecutor, RateLimitTestReadsTheErrorTextInAnyCase) {
    struct Case {
        const char* text;
        bool limited;
    };
    // The words are matched in any case but with their space: "Rate Limit" is recognised and
    // "ratelimit" is not. An error code alone is not enough either, as the 500 shows.
    for (const Case& c : {Case{"Error code: 429 - {\"error\": {}}", true}, Case{"Rate Limit reached", true},
                          Case{"TOO MANY REQUESTS", true}, Case{"ratelimit", false},
                          Case{"Error code: 500 - upstream", false}}) {
        EXPECT_EQ(is_rate_limit_error(std::runtime_error(c.text)), c.limited) << c.text;
    }
}

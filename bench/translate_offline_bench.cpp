// The offline translator on the real engine: start-up of a pair's pipeline (loading its data),
// then that many segments (default 1,000) of varied English sentences, all queued at once (the
// engine takes them in batches), through the stage's executor at concurrency 5 (as a
// TRANSLATE job runs them), and one at a time.
// Usage: bench_translate_offline [segments] [runs] [source] [target]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "jobs/adaptive_executor.hpp"
#include "providers/apertium/apertium_translation.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using sonvero::ApertiumTranslationService;

namespace {

// Drives io on the calling thread until this one task has finished, then returns its value. It
// takes one handler at a time and checks the future in between, so it can stop as soon as the
// result is there while other work is still pending on the context.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    // The context stops itself when a call finds no work left. run_one() would then return at once
    // without running anything and the loop below would spin forever, so the stopped state is
    // cleared before each task.
    io.restart();
    // The engine's standard-error reader keeps the loop from running out of work.
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    // get() rethrows whatever the task threw, which is how a failed prepare() reaches the catch in
    // main.
    return future.get();
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Cycles through the ten base sentences and numbers each text, so no two are equal: i = 13 gives
// base[3] followed by " Part 13.".
std::vector<std::string> sentences(int n) {
    const std::vector<std::string> base = {
        "Welcome back to the channel, today we are going to talk about gardening.",
        "The weather was much colder than we expected last week.",
        "If you have any questions, please leave them in the comments below.",
        "She bought three apples and a loaf of bread at the market.",
        "This machine translates every sentence without a network connection.",
        "We will need about twenty minutes to finish the first part.",
        "My brother lives in a small house near the river.",
        "Do not forget to save your work before you close the program.",
        "The results of the experiment surprised everyone in the room.",
        "It costs $5.99 and it ships in 3 days.",
    };
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(base[i % base.size()] + " Part " + std::to_string(i) + ".");
    return out;
}

// Starts a translation for every text without waiting for the ones before, then sleeps until the
// last has completed. Returns how many ended in an exception. The counters need no lock because
// run() drives the loop from a single thread.
asio::awaitable<int> all_at_once(ApertiumTranslationService& service, std::vector<std::string> texts,
                                 std::string source, std::string target) {
    auto ex = co_await asio::this_coro::executor;
    auto remaining = std::make_shared<int>(static_cast<int>(texts.size()));
    auto failed = std::make_shared<int>(0);
    // Used as an event and not as a clock: it never expires by itself, and the last completion
    // cancels it to wake the wait below.
    asio::steady_timer done(ex, asio::steady_timer::time_point::max());
    for (std::string& text : texts)
        asio::co_spawn(ex, service.translate(std::move(text), source, target, std::nullopt),
                       [remaining, failed, &done](std::exception_ptr e, std::string) {
                           if (e) ++*failed;
                           // Failures count down too, otherwise one failed text would leave the
                           // coroutine waiting forever. The reference to the timer stays valid
                           // because this coroutine's frame is suspended until the count reaches
                           // zero.
                           if (--*remaining == 0) done.cancel();
                       });
    boost::system::error_code ignored;
    // With no texts nothing would ever cancel the timer, so the wait is skipped. Cancelling ends
    // the wait with an error code, which redirect_error stores where it would otherwise be thrown.
    if (*remaining > 0) co_await done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_return *failed;
}

// Runs the texts through the executor and returns how many gave no result. The items are pointers
// into texts, which this coroutine's frame owns, so they hold until execute_all is done.
asio::awaitable<int> through_executor(ApertiumTranslationService& service, std::vector<std::string> texts,
                                      int concurrency, std::string source, std::string target) {
    sonvero::AdaptiveConcurrencyExecutor executor(concurrency, 1);
    std::vector<const std::string*> items;
    for (const std::string& t : texts) items.push_back(&t);
    std::function<asio::awaitable<std::string>(const std::string*)> task = [&](const std::string* t) {
        return service.translate(*t, source, target, std::nullopt);
    };
    // The test answers no to every exception, so no failed translation is reported to the executor
    // as a rate limit.
    auto results = co_await executor.execute_all(std::move(items), std::move(task),
                                                 sonvero::AdaptiveConcurrencyExecutor::RateLimitTest(
                                                     [](const std::exception&) { return false; }));
    co_return static_cast<int>(std::count(results.begin(), results.end(), std::nullopt));
}

struct Figures {
    std::vector<double> values;
    void add(double v) { values.push_back(v); }
    // Sorts in place and takes the middle value. For an even count that is the upper of the two
    // middle ones: of 4 values, the third smallest.
    double median() {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    }
    double min() { return *std::min_element(values.begin(), values.end()); }
    double max() { return *std::max_element(values.begin(), values.end()); }
};

}  // namespace

int main(int argc, char** argv) {
    const int segments = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::string source = argc > 3 ? argv[3] : "en";
    const std::string target = argc > 4 ? argv[4] : "es";
    const auto texts = sentences(segments);

    // The first holds seconds, where lower is better; the other three hold segments per second,
    // where higher is better.
    Figures startup, batched, executor5, single;
    int failures = 0;
    for (int r = 0; r < runs; ++r) {
        asio::io_context io;
        // Engines of its own: every run starts the engine afresh.
        ApertiumTranslationService service(std::make_shared<sonvero::apertium::Engines>());
        auto t0 = Clock::now();
        try {
            run(io, service.prepare(source, target));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
        startup.add(seconds_since(t0));

        t0 = Clock::now();
        // The sentences are passed by value, so each of the three measurements works on the same
        // texts although this one moves them out of its copy.
        failures += run(io, all_at_once(service, texts, source, target));
        batched.add(segments / seconds_since(t0));

        t0 = Clock::now();
        failures += run(io, through_executor(service, texts, 5, source, target));
        executor5.add(segments / seconds_since(t0));

        // The one-at-a-time pass takes at most 200 texts, and its rate divides by that number: 200
        // texts in 4 s give 50 segments/s, whatever the segment count.
        const int few = std::min(segments, 200);
        std::vector<std::string> some(texts.begin(), texts.begin() + few);
        t0 = Clock::now();
        failures += run(io, through_executor(service, some, 1, source, target));
        single.add(few / seconds_since(t0));
    }
    std::printf("offline translation %s->%s, %d segments, %d runs (median [min, max])\n", source.c_str(),
                target.c_str(), segments, runs);
    std::printf("  engine start-up (to its first answer): %.3f s [%.3f, %.3f]\n", startup.median(), startup.min(),
                startup.max());
    std::printf("  all queued at once:       %.0f segments/s [%.0f, %.0f]\n", batched.median(), batched.min(),
                batched.max());
    std::printf("  stage executor, conc. 5:  %.0f segments/s [%.0f, %.0f]\n", executor5.median(), executor5.min(),
                executor5.max());
    std::printf("  one at a time (200):      %.0f segments/s [%.0f, %.0f]\n", single.median(), single.min(),
                single.max());
    std::printf("  failed translations: %d\n", failures);
    // Failures from all runs and all three ways of queueing are summed, and a single one makes the
    // exit status 1.
    return failures == 0 ? 0 : 1;
}

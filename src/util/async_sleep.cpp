/*
 * Suspends the calling coroutine on a timer bound to its own executor, after limiting the delay to
 * a range the clock can hold.
 */
#include "util/async_sleep.hpp"

#include <cassert>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/suspend_check.hpp"

namespace sonvero {

boost::asio::awaitable<void> sleep_for(double seconds) {
    assert(may_suspend());
    // Beyond a year the duration conversion would overflow; no caller means that long.
    constexpr double max_seconds = 365.0 * 24 * 3600;
    // The negated test also catches NaN, for which every ordered comparison is false, so it would
    // slip past seconds <= 0.
    if (!(seconds > 0)) seconds = 0;
    if (seconds > max_seconds) seconds = max_seconds;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds)));
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace sonvero

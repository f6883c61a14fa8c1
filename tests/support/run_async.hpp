#pragma once
// Runs a coroutine to completion on a local io_context and returns its result (or rethrows).
// Header only.
//
//   boost::asio::io_context io;
//   auto result = run_on(io, run_process(args));

#include <chrono>
#include <future>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace sonvero::test {

// Fails with std::runtime_error when the coroutine has not finished within `limit`: a hang
// becomes a test failure rather than a stuck test run.
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> task,
         std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.restart();
    io.run_for(limit);
    if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        throw std::runtime_error("coroutine did not finish in time");
    return future.get();
}

// As run_on, but returns as soon as the coroutine has finished, for loops that keep work of
// their own (a long-lived child's reader) and so never run out of it.
template <class T>
T run_until_ready(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                  std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline)
        io.run_one_for(std::chrono::milliseconds(50));
    if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        throw std::runtime_error("coroutine did not finish in time");
    return future.get();
}

}  // namespace sonvero::test

#pragma once
// A point where tasks of one loop wait for an event: `co_await gate.wait()` suspends until
// someone calls open(), and returns at once when the gate is already open. It stays open
// until reset(). A waiter is woken by every open() after its wait began, even when a reset()
// follows before it runs, so no wake-up is lost; wait for a condition with
//
//   for (;;) { gate.reset(); if (condition()) break; co_await gate.wait(); }
//
// Loop thread only, no locks. A waiter may go away at any time (its wait cancelled, its frame
// destroyed); a gate destroyed while tasks wait cancels their waits. While someone waits the
// gate holds loop resources (the pending wait keeps the loop running, as any wait does); with
// nobody waiting it holds none, so a gate may outlive its loop.

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace sonvero {

class LoopGate {
public:
    LoopGate();
    ~LoopGate();
    LoopGate(const LoopGate&) = delete;
    LoopGate& operator=(const LoopGate&) = delete;

    bool is_open() const;
    // Wakes every waiter; waits that begin later return at once until reset().
    void open();
    // Closes the gate for waits that begin from now on.
    void reset();

    // Returns once the gate has been opened. A wait that is cancelled (an Asio cancellation
    // of the waiting task, or the gate's end) throws boost::system::system_error with
    // operation_aborted.
    boost::asio::awaitable<void> wait();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace sonvero

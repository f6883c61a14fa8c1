#pragma once
// A pause of the calling coroutine that leaves the loop free for other tasks.

#include <boost/asio/awaitable.hpp>

namespace sonvero {

// Zero, negative or not-a-number seconds still yield to the loop once.
boost::asio::awaitable<void> sleep_for(double seconds);

}  // namespace sonvero

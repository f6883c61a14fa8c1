/*
 * Runs whichever kind of callback is set; with neither, report() completes without doing anything.
 */
#include "providers/types.hpp"

namespace sonvero {

boost::asio::awaitable<void> SeparationProgressCallback::report(double fraction, std::string message) const {
    if (async_)
        co_await async_(fraction, std::move(message));
    else if (plain_)
        plain_(fraction, message);
}

}  // namespace sonvero

#pragma once
// Watches the front end's process: when it is gone the service exits at once with status 0.

#include <cstdint>
#include <memory>
#include <optional>

namespace boost::asio {
class io_context;
}

namespace sonvero {

// The pid named by SONVERO_PARENT_PID: only decimal digits count; anything else means no watch.
std::optional<std::int64_t> parse_parent_pid(const char* value);

class ParentWatch {
public:
    // Starts the watch when SONVERO_PARENT_PID names a pid; otherwise does nothing.
    static std::unique_ptr<ParentWatch> start_from_env(boost::asio::io_context& ioc);
    ParentWatch(boost::asio::io_context& ioc, std::int64_t pid);
    ~ParentWatch();
    void cancel();
    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace sonvero

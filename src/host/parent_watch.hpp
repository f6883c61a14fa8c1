#pragma once
// Watches the front end's process: when it is gone the service is told, and stops as it does
// on SIGTERM.

#include <cstdint>
#include <functional>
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
    static std::unique_ptr<ParentWatch> start_from_env(boost::asio::io_context& ioc, std::function<void()> on_exit);
    // on_exit runs once on the loop when the process has exited (also when it is a zombie
    // nobody has reaped yet), or at once when there is no such process.
    ParentWatch(boost::asio::io_context& ioc, std::int64_t pid, std::function<void()> on_exit);
    ~ParentWatch();
    void cancel();
    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace sonvero

#pragma once
// The service's process state and its one owner: the event loop, the settings, the database,
// the job tables, the project lines, the provider overrides, the offline translation engines,
// the worker pool and the record of child programs. While a
// context lives its pieces are installed for the layers that use them (a later context, a
// test's, takes over until it ends). It stops them in order: jobs cancelled, children killed,
// worker pool joined, database closed; then the loop goes, so that job frames it still holds
// unwind (and reap their children) against live tables, and the state last.

#include <filesystem>
#include <memory>
#include <optional>

namespace boost::asio {
class io_context;
}

namespace sonvero {

class ChildRegistry;

class ServiceContext {
public:
    // Settings come from config_path, else from SONVERO_CONFIG_PATH or the shipped file; they
    // are read on first use.
    explicit ServiceContext(std::optional<std::filesystem::path> config_path = std::nullopt);
    ~ServiceContext();
    ServiceContext(const ServiceContext&) = delete;
    ServiceContext& operator=(const ServiceContext&) = delete;

    boost::asio::io_context& ioc();
    // The child programs started under this context and not yet reaped.
    std::shared_ptr<ChildRegistry> children() const;
    // Trips every job's abort token, kills every child program, waits for the worker pool's
    // threads, closes the database's idle connections. Whoever serves has stopped accepting.
    // Idempotent; the destructor runs it.
    void stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace sonvero

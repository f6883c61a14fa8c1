#pragma once
// Application assembly and life cycle: route table, start-up and shut-down hooks.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "http/dispatch.hpp"
#include "http/router.hpp"

namespace boost::asio {
class io_context;
}

namespace sonvero {

namespace http {
class Server;
}
class ParentWatch;
class InstanceLock;
class ServiceContext;
class StopWatchdog;

// Published in the API's self-description.
struct AppMetadata {
    static constexpr const char* title = "Sonvero API";
    static constexpr const char* description = "Backend API for Sonvero - Local video dubbing tool";
    static constexpr const char* version = "0.1.0";
};

class Application {
public:
    // Creates the service context (settings from config_path, else SONVERO_CONFIG_PATH or
    // the shipped file), reads the configuration (a faulty one throws ConfigError) and builds
    // the route table.
    explicit Application(std::optional<std::filesystem::path> config_path = std::nullopt);
    // shutdown() when started, then the context stops in order and goes last.
    ~Application();

    // The event loop, the context's: run it to serve.
    boost::asio::io_context& ioc();

    // How long running jobs get to end once a stop is asked for, and how long the whole stop
    // may take before the process is ended without it.
    static constexpr std::chrono::milliseconds STOP_GRACE{2000};
    static constexpr std::chrono::milliseconds STOP_LIMIT{3000};

    // Start-up hook: log lines, the database's instance lock (InstanceLockedError when another
    // process has it, before anything is touched), temporary directories of dead instances,
    // this one's, the sweep of leftover temporary clips (on a thread of its own), database,
    // bind, then the interrupted jobs of an earlier run, parent watch, serve. Returns the
    // bound port.
    unsigned short start();
    // Shut-down hook: stop accepting, log, cancel the watch and the sweep, then the service
    // context stops (tokens tripped, children killed, worker pool joined, database closed),
    // the temporary directory goes, and the instance lock is released last: no second
    // instance starts while a worker of this one still runs.
    void shutdown();
    // Stops accepting, trips every running job's token, kills every child program, lets the
    // loop run until the jobs have ended (at most `grace`), then shutdown() and `done`.
    void stop_gracefully(std::chrono::milliseconds grace, std::function<void()> done);
    // The process's end, on SIGINT, SIGTERM or the death of the watched parent:
    // stop_gracefully(STOP_GRACE), then the loop stops; destroy the application once its run()
    // has returned. When that has not all happened within STOP_LIMIT, a watchdog kills the
    // remaining children, removes the temporary directory and ends the process with status 0.
    // Only the first call counts.
    void request_stop();

    http::Router& router() { return router_; }

private:
    std::unique_ptr<StopWatchdog> watchdog_;   // first: it watches everything below go
    std::unique_ptr<ServiceContext> context_;  // it outlives everything below
    http::Router router_;
    std::unique_ptr<http::Dispatcher> dispatcher_;
    std::unique_ptr<http::Server> server_;
    std::unique_ptr<ParentWatch> parent_watch_;
    std::unique_ptr<InstanceLock> instance_lock_;
    std::jthread temp_clip_sweep_;
    bool started_ = false;
    bool stop_requested_ = false;
};

std::unique_ptr<Application> create_app(std::optional<std::filesystem::path> config_path = std::nullopt);

// In the packaged layout an ffmpeg/ directory sits beside the executable; its programs
// win over installed ones. Returns true when PATH was changed.
bool prepend_bundled_ffmpeg();

}  // namespace sonvero

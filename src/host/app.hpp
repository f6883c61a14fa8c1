#pragma once
// Application assembly and life cycle: route table, start-up and shut-down hooks.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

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

    // Start-up hook: log lines, the database's instance lock (InstanceLockedError when another
    // process has it, before anything is touched), temporary directory, database, bind, then
    // the interrupted jobs of an earlier run, parent watch, serve. Returns the bound port.
    unsigned short start();
    // Shut-down hook: stop accepting, log, cancel the watch, close the database, remove the
    // temporary directory, release the instance lock.
    void shutdown();
    // The process's end: stops accepting, trips every running job's token, lets the loop run
    // until the jobs have ended (at most `grace`), then shutdown() and `done`.
    void stop_gracefully(std::chrono::milliseconds grace, std::function<void()> done);

    http::Router& router() { return router_; }

private:
    std::unique_ptr<ServiceContext> context_;  // first: it outlives everything below
    http::Router router_;
    std::unique_ptr<http::Dispatcher> dispatcher_;
    std::unique_ptr<http::Server> server_;
    std::unique_ptr<ParentWatch> parent_watch_;
    std::unique_ptr<InstanceLock> instance_lock_;
    bool started_ = false;
};

std::unique_ptr<Application> create_app(std::optional<std::filesystem::path> config_path = std::nullopt);

// In the packaged layout an ffmpeg/ directory sits beside the executable; its programs
// win over installed ones. Returns true when PATH was changed.
bool prepend_bundled_ffmpeg();

}  // namespace sonvero

#pragma once
// The whole application in-process on an ephemeral loopback port, with its configuration,
// database, projects and logs in a temporary directory. The event loop runs on a thread
// of its own; requests go through a real socket.

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "support/env_guard.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace sonvero {
class Application;
}

namespace sonvero::test {

struct TestAppOptions {
    std::string mode = "development";
    // Appended to the generated configuration (top-level keys other than mode, database,
    // projects and server).
    std::string extra_yaml;
    // Replaces the generated `server:` section when set.
    std::string server_yaml;
    // Replaces the generated `projects:` section when set.
    std::string projects_yaml;
};

class TestApp {
public:
    explicit TestApp(TestAppOptions options = {});
    ~TestApp();

    unsigned short port() const { return port_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path projects_dir() const { return dir() / "data" / "projects"; }
    std::filesystem::path db_path() const { return dir() / "data" / "sonvero.db"; }
    std::filesystem::path log_file() const { return dir() / "logs" / "sonvero.log"; }

    HttpResult request(const std::string& method, const std::string& target, const std::string& body = "",
                       const Headers& headers = {}) {
        return http_request(port_, method, target, body, headers);
    }
    HttpResult get(const std::string& target) { return request("GET", target); }
    HttpResult post(const std::string& target, const std::string& body) { return request("POST", target, body); }
    HttpResult put(const std::string& target, const std::string& body) { return request("PUT", target, body); }
    HttpResult del(const std::string& target) { return request("DELETE", target); }

    // Runs fn on the event loop thread and waits for its result.
    template <class F>
    auto on_loop(F fn) -> decltype(fn()) {
        using R = decltype(fn());
        std::packaged_task<R()> task(std::move(fn));
        auto fut = task.get_future();
        boost::asio::post(io(), [&task] { task(); });
        return fut.get();
    }

    boost::asio::io_context& io();
    Application& app() { return *app_; }
    std::string read_log() const;

private:
    TempDir dir_;
    EnvGuard env_;
    std::unique_ptr<Application> app_;  // owns the service context and its loop
    std::thread thread_;
    unsigned short port_ = 0;
};

}  // namespace sonvero::test

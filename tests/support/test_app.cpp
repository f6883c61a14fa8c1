/*
 * Writes a configuration file, starts the application from it and runs its event loop on a
 * separate thread. Requests reach it through the port start() returned, while on_loop posts work
 * to that thread. Destruction reverses this, and the temporary directory goes last.
 */
#include "support/test_app.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/asio/executor_work_guard.hpp>

#include "host/app.hpp"
#include "host/logging.hpp"

namespace sonvero::test {

TestApp::TestApp(TestAppOptions options) {
    auto config = dir() / "config.yaml";
    {
        // The inner block closes the stream, so the file is complete before create_app gets its
        // path.
        std::ofstream out(config);
        out << "mode: " << options.mode << "\n";
        if (options.server_yaml.empty())
            out << "server:\n  host: 127.0.0.1\n  port: 0\n";
        else
            out << options.server_yaml << "\n";
        out << "database:\n  path: " << (dir() / "data" / "sonvero.db").string() << "\n";
        if (options.projects_yaml.empty())
            out << "projects:\n  base_path: " << (dir() / "data" / "projects").string() << "\n";
        else
            out << options.projects_yaml << "\n";
        out << options.extra_yaml << "\n";
    }
    env_.set("SONVERO_CONFIG_PATH", config.string());
    setup_logging(dir() / "logs");
    app_ = create_app(config);
    port_ = app_->start();
    thread_ = std::thread([this] {
        // Without the guard run() would return once the loop had no work, and later on_loop calls
        // would wait forever.
        auto guard = boost::asio::make_work_guard(io());
        io().run();
    });
}

TestApp::~TestApp() {
    // Shutdown runs on the loop thread, so the loop must still be turning. Only then is it stopped
    // and joined, before app_, which owns it, is destroyed.
    on_loop([this] {
        app_->shutdown();
        return 0;
    });
    io().stop();
    thread_.join();
    app_.reset();
}

boost::asio::io_context& TestApp::io() { return app_->ioc(); }

std::string TestApp::read_log() const {
    std::ifstream in(log_file());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace sonvero::test

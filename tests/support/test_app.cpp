#include "support/test_app.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <boost/asio/executor_work_guard.hpp>

#include "config/settings.hpp"
#include "host/app.hpp"
#include "host/logging.hpp"
#include "storage/database.hpp"

namespace sonvero::test {

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

TempDir::TempDir() {
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
        auto candidate = std::filesystem::temp_directory_path() / ("sonvero-test-" + std::to_string(rd()));
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

TestApp::TestApp(TestAppOptions options) {
    auto config = dir() / "config.yaml";
    {
        std::ofstream out(config);
        out << "mode: " << options.mode << "\n";
        if (options.server_yaml.empty())
            out << "server:\n  host: 127.0.0.1\n  port: 0\n";
        else
            out << options.server_yaml << "\n";
        out << "database:\n  path: " << (dir() / "data" / "sonvero.db").string() << "\n";
        out << "projects:\n  base_path: " << (dir() / "data" / "projects").string() << "\n";
        out << options.extra_yaml << "\n";
    }
    config_env_ = std::make_unique<ScopedEnv>("SONVERO_CONFIG_PATH", config.string());
    reset_settings();
    reset_db();
    setup_logging(dir() / "logs");
    app_ = create_app(ioc_);
    port_ = app_->start();
    thread_ = std::thread([this] {
        auto guard = boost::asio::make_work_guard(ioc_);
        ioc_.run();
    });
}

TestApp::~TestApp() {
    on_loop([this] {
        app_->shutdown();
        return 0;
    });
    ioc_.stop();
    thread_.join();
    app_.reset();
    reset_db();
    reset_settings();
}

std::string TestApp::read_log() const {
    std::ifstream in(log_file());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace sonvero::test

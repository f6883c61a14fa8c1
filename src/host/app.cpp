#include "host/app.hpp"

#include <cstdlib>
#include <filesystem>

#include "api/router.hpp"
#include "config/settings.hpp"
#include "host/parent_watch.hpp"
#include "http/server.hpp"
#include "jobs/job_manager.hpp"
#include "storage/database.hpp"
#include "util/log.hpp"

namespace sonvero {

namespace {
boost::asio::awaitable<http::Response> health_check(http::Request&) {
    http::Json body;
    body["status"] = "healthy";
    body["mode"] = get_settings().mode;
    body["version"] = AppMetadata::version;
    co_return http::Response::json(body);
}

// Jobs of an earlier process can never finish; a front end polling them would wait forever.
void fail_interrupted_jobs() {
    auto log = get_logger("sonvero.main");
    try {
        Session db = get_db();
        const int count = JobManager::fail_interrupted_jobs(db);
        if (count > 0) log->warn("Marked {} interrupted job(s) as failed", count);
    } catch (...) {
        log_exception(log, "Could not mark interrupted jobs as failed");
    }
}
}  // namespace

Application::Application(boost::asio::io_context& ioc) : ioc_(ioc) {
    const Settings& settings = get_settings();
    register_api_routes(router_);
    router_.add("GET", "/health", health_check, "health");

    http::CorsPolicy policy;
    policy.extra_origins = settings.server.cors_origins;
    policy.check_host = http::is_loopback_address(settings.server.host);
    dispatcher_ = std::make_unique<http::Dispatcher>(router_, policy);
}

Application::~Application() = default;

unsigned short Application::start() {
    auto log = get_logger("sonvero.main");
    const Settings& settings = get_settings();
    log->info("Starting Sonvero backend...");
    log->info("Mode: {}", settings.mode);
    log->info("ASR provider: {}", settings.services.asr.provider);
    log->info("Translation provider: {}", settings.services.translation.provider);
    log->info("TTS provider: {}", settings.services.tts.provider);
    init_db();
    log->info("Database initialized");
    fail_interrupted_jobs();
    started_ = true;
    parent_watch_ = ParentWatch::start_from_env(ioc_);

    http::ServerOptions options;
    options.host = settings.server.host;
    options.port = static_cast<unsigned short>(settings.server.port);
    server_ = std::make_unique<http::Server>(ioc_, *dispatcher_, options);
    unsigned short port = server_->listen();
    server_->start();
    get_logger("sonvero.http")->info("Listening on http://{}:{}", settings.server.host, port);
    return port;
}

void Application::shutdown() {
    if (server_) server_->stop();
    if (!started_) return;
    started_ = false;
    get_logger("sonvero.main")->info("Shutting down Sonvero backend...");
    if (parent_watch_) parent_watch_->cancel();
    close_db();
}

std::unique_ptr<Application> create_app(boost::asio::io_context& ioc) { return std::make_unique<Application>(ioc); }

bool prepend_bundled_ffmpeg() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return false;
    auto dir = exe.parent_path() / "ffmpeg";
    if (!std::filesystem::is_directory(dir, ec)) return false;
    const char* old = std::getenv("PATH");
    std::string value = dir.string() + ":" + (old ? old : "");
    ::setenv("PATH", value.c_str(), 1);
    return true;
}

}  // namespace sonvero

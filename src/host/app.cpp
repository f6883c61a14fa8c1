#include "host/app.hpp"

#include <cstdlib>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/router.hpp"
#include "api/schemas.hpp"
#include "config/settings.hpp"
#include "host/instance_lock.hpp"
#include "host/parent_watch.hpp"
#include "host/service_context.hpp"
#include "host/stop_watchdog.hpp"
#include "http/openapi.hpp"
#include "http/server.hpp"
#include "jobs/job_manager.hpp"
#include "storage/database.hpp"
#include "storage/temp_clip_sweep.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/temp_file.hpp"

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

namespace {
// The jobs' end or the grace's, whichever comes first.
boost::asio::awaitable<void> drain_jobs(std::chrono::steady_clock::time_point deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer grace(co_await boost::asio::this_coro::executor, deadline);
    co_await (JobManager::runs_ended() || grace.async_wait(boost::asio::use_awaitable));
}
}  // namespace

Application::Application(std::optional<std::filesystem::path> config_path)
    : context_(std::make_unique<ServiceContext>(std::move(config_path))) {
    const Settings& settings = get_settings();
    register_api_routes(router_);
    router_.add("GET", "/health", health_check, "health",
                {.summary = "Health check", .answer = http::schema::ref("Health")});
    http::add_openapi_route(router_, {AppMetadata::title, AppMetadata::description, AppMetadata::version},
                            register_api_schemas);

    http::CorsPolicy policy;
    policy.extra_origins = settings.server.cors_origins;
    policy.check_host = http::is_loopback_address(settings.server.host);
    policy.listen_host = settings.server.host;
    dispatcher_ = std::make_unique<http::Dispatcher>(router_, policy);
}

Application::~Application() {
    try {
        shutdown();
    } catch (const std::exception& e) {
        get_logger("sonvero.main")->error("Shut-down failed: {}", e.what());
    }
    // Before the loop goes: a watch or a server still holds its timers and sockets.
    parent_watch_.reset();
    server_.reset();
    context_->stop();
}

boost::asio::io_context& Application::ioc() { return context_->ioc(); }

unsigned short Application::start() {
    auto log = get_logger("sonvero.main");
    const Settings& settings = get_settings();
    log->info("Starting Sonvero backend...");
    log->info("Mode: {}", settings.mode);
    log->info("ASR provider: {}", settings.services.asr.provider);
    log->info("Translation provider: {}", settings.services.translation.provider);
    log->info("TTS provider: {}", settings.services.tts.provider);
    // Before any job is touched: a second instance must change nothing.
    instance_lock_ = std::make_unique<InstanceLock>(settings.database.path);
    if (const int swept = remove_dead_temp_dirs(service_temp_dir().parent_path()); swept > 0)
        log->info("Removed {} temporary directory(ies) of stopped instances", swept);
    create_service_temp_dir();
    // Off the loop: a large projects directory must not delay serving. The temporary names
    // this process writes carry its pid, so the sweep leaves those of jobs started meanwhile.
    temp_clip_sweep_ = std::jthread([base = std::filesystem::path(settings.projects.base_path)](std::stop_token stop) {
        if (const int removed = remove_leftover_temp_clips(base, stop); removed > 0)
            get_logger("sonvero.main")->info("Removed {} leftover temporary clip(s)", removed);
    });
    init_db();
    log->info("Database initialized");

    http::ServerOptions options;
    options.host = settings.server.host;
    options.port = static_cast<unsigned short>(settings.server.port);
    options.max_connections = static_cast<std::size_t>(settings.server.max_connections);
    server_ = std::make_unique<http::Server>(ioc(), *dispatcher_, options);
    // Bound before the interrupted jobs are marked, so an instance that cannot serve changes
    // nothing.
    unsigned short port = server_->listen();
    fail_interrupted_jobs();
    started_ = true;
    parent_watch_ = ParentWatch::start_from_env(ioc(), [this] { request_stop(); });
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
    temp_clip_sweep_.request_stop();
    if (temp_clip_sweep_.joinable()) temp_clip_sweep_.join();
    // Workers may still write to the temporary directory until they are joined.
    context_->stop();
    remove_service_temp_dir();
    instance_lock_.reset();
}

void Application::stop_gracefully(std::chrono::milliseconds grace, std::function<void()> done) {
    if (server_) server_->stop();
    JobManager::stop_all();
    // Nothing a child still does is wanted; a job waiting on one ends now rather than after
    // the grace, and a child started without a token has nothing else to end it.
    context_->children()->kill_all();
    auto finish = [this, done = std::move(done)] {
        if (const std::size_t left = JobManager::running_jobs(); left > 0)
            get_logger("sonvero.main")->warn("{} job(s) still running at shut-down", left);
        shutdown();
        if (done) done();
    };
    if (JobManager::running_jobs() == 0) {
        finish();
        return;
    }
    // The pending wait keeps the loop running until then.
    boost::asio::co_spawn(ioc(), drain_jobs(std::chrono::steady_clock::now() + grace),
                          [finish = std::move(finish)](std::exception_ptr) { finish(); });
}

void Application::request_stop() {
    if (stop_requested_) return;
    stop_requested_ = true;
    watchdog_ = std::make_unique<StopWatchdog>(STOP_LIMIT, context_->children());
    stop_gracefully(STOP_GRACE, [this] { ioc().stop(); });
}

std::unique_ptr<Application> create_app(std::optional<std::filesystem::path> config_path) {
    return std::make_unique<Application>(std::move(config_path));
}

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

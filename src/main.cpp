// Process entry: logging first, then configuration and application, then serving until
// SIGINT/SIGTERM or the death of the watched parent.

#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <exception>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "config/settings.hpp"
#include "host/app.hpp"
#include "host/instance_lock.hpp"
#include "host/logging.hpp"

int main() {
    // Requests build and drop buffers of a megabyte or more (a project's segment list, two
    // history snapshots per edit). With glibc's defaults each became a fresh mapping, zero-filled
    // page by page by the kernel and unmapped again: two thirds of the CPU time of an edit or a
    // read at 3,000 segments. Kept in the heap, with up to 16 MB of free memory held back.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
    // Engines run on the eight workers; an arena per worker kept each one's leftovers apart, and
    // the idle memory crept up from job to job (+28 % after ten local recognitions, +2 % with two).
    mallopt(M_ARENA_MAX, 2);

    std::shared_ptr<spdlog::logger> log;
    try {
        log = sonvero::setup_logging();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Cannot set up logging: %s\n", e.what());
        return 1;
    }

    std::unique_ptr<sonvero::Application> app;
    try {
        app = sonvero::create_app();
    } catch (const sonvero::ConfigError& e) {
        log->error("{}", e.what());
        log->flush();
        return 1;
    }
    sonvero::prepend_bundled_ffmpeg();

    try {
        app->start();
    } catch (const sonvero::InstanceLockedError& e) {
        log->error("{}", e.what());
        log->flush();
        return 1;
    } catch (const std::exception& e) {
        log->error("Start-up failed: {}", e.what());
        log->flush();
        return 1;
    }

    {
        // Scoped: the signal set must go before the loop it is registered with.
        boost::asio::io_context& ioc = app->ioc();
        boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
        signals.async_wait([&](const boost::system::error_code& ec, int) {
            if (!ec) app->request_stop();
        });
        ioc.run();
    }
    // The loop goes, and with it the frames it still held; the stop's watchdog last.
    app.reset();
    log->flush();
    return 0;
}

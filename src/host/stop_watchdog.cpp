/*
 * Runs a thread that waits for the limit or for a stop request, whichever comes first, and on a
 * timeout cleans up and ends the process itself.
 */
#include "host/stop_watchdog.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <spdlog/spdlog.h>

#include "util/log.hpp"
#include "util/process.hpp"
#include "util/temp_file.hpp"

namespace sonvero {

StopWatchdog::StopWatchdog(std::chrono::milliseconds limit, std::shared_ptr<ChildRegistry> children)
    : thread_([limit, children = std::move(children)](std::stop_token stop) {
          std::mutex mutex;
          std::condition_variable_any disarmed;
          std::unique_lock lock(mutex);
          // The predicate stays false, so a spurious wake-up does not end the wait.
          disarmed.wait_for(lock, stop, limit, [] { return false; });
          if (stop.stop_requested()) return;
          const std::size_t killed = children->kill_all();
          get_logger("sonvero.main")
              ->warn("Shut-down took longer than {} ms; killed {} child process(es), exiting", limit.count(), killed);
          remove_service_temp_dir();
          spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
          // _Exit runs no static destructors or atexit handlers, hence the clean-up and flush
          // before it.
          std::_Exit(0);
      }) {}

// The thread's end (a stop request and a join) disarms it.
StopWatchdog::~StopWatchdog() = default;

}  // namespace sonvero

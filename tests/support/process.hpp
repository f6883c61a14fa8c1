#pragma once
// Starting the service binary (and helper programs) as child processes in tests.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace sonvero::test {

struct SpawnOptions {
    std::vector<std::pair<std::string, std::optional<std::string>>> env;  // nullopt removes
    std::optional<std::filesystem::path> stdout_file, stderr_file;
};

// Starts argv[0] (looked up on PATH) with the current environment changed by options.env.
pid_t spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options = {});
// Waits for the child's end; the raw wait status, or nullopt after the timeout.
std::optional<int> wait_process(pid_t pid, std::chrono::milliseconds timeout);
// The processes whose parent is `parent`, as /proc lists them now (zombies included).
std::vector<pid_t> child_pids(pid_t parent);
// Waits until fn() holds or the timeout passes; returns whether it held.
template <class F>
bool wait_until(F fn, std::chrono::milliseconds timeout);

}  // namespace sonvero::test

#include <thread>

template <class F>
bool sonvero::test::wait_until(F fn, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (fn()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return fn();
}

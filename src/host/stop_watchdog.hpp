#pragma once
// The last resort of a stop: when the orderly one overruns its limit, the process ends anyway,
// without leaving its children or its temporary directory behind.

#include <chrono>
#include <memory>
#include <thread>

namespace sonvero {

class ChildRegistry;

class StopWatchdog {
public:
    // Unless destroyed within `limit`: kills every child in `children`, removes the service's
    // temporary directory, flushes the logs and ends the process with status 0.
    StopWatchdog(std::chrono::milliseconds limit, std::shared_ptr<ChildRegistry> children);
    ~StopWatchdog();  // disarms
    StopWatchdog(const StopWatchdog&) = delete;
    StopWatchdog& operator=(const StopWatchdog&) = delete;

private:
    std::jthread thread_;
};

}  // namespace sonvero

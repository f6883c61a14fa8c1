#pragma once
// Collects the messages one named process logger writes while the capture lives.

#include <memory>
#include <string>
#include <vector>

namespace spdlog::sinks {
template <class Mutex>
class ringbuffer_sink;
}

namespace sonvero::test {

class LogCapture {
public:
    explicit LogCapture(const std::string& logger_name);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // "LEVEL message" lines in order, e.g. "info Saved workspace to ...".
    std::vector<std::string> lines() const;
    bool contains(const std::string& text) const;  // some line holds the text

private:
    std::string name_;
    std::shared_ptr<void> sink_;
};

}  // namespace sonvero::test

/*
 * Attaches an in-memory ring-buffer sink to a named logger on construction and detaches it on
 * destruction; reads copy what the sink holds so far. spdlog does not lock a logger's sink list,
 * so create and destroy a capture while no other thread logs through that logger.
 */
#include "support/log_capture.hpp"

#include <algorithm>
#include <mutex>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "util/log.hpp"

namespace sonvero::test {

namespace {
using Sink = spdlog::sinks::ringbuffer_sink_mt;
}

LogCapture::LogCapture(const std::string& logger_name) : name_(logger_name) {
    // Holds the newest 100000 messages; beyond that the oldest are overwritten.
    auto sink = std::make_shared<Sink>(100000);
    sink->set_pattern("%l %v");
    get_logger(name_)->sinks().push_back(sink);
    sink_ = sink;
}

LogCapture::~LogCapture() {
    auto& sinks = get_logger(name_)->sinks();
    // Matches by pointer identity, so the logger's other sinks stay.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), std::static_pointer_cast<Sink>(sink_)),
                sinks.end());
}

std::vector<std::string> LogCapture::lines() const {
    auto out = std::static_pointer_cast<Sink>(sink_)->last_formatted();
    // The sink's formatter ends each message with a line break, which callers should not have to
    // match.
    for (auto& line : out) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
    return out;
}

bool LogCapture::contains(const std::string& text) const {
    for (const auto& line : lines()) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace sonvero::test

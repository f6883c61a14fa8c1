#include "media/ffmpeg_errors.hpp"

#include <deque>

#include "util/utf8.hpp"

namespace sonvero {

namespace {

constexpr std::size_t CAUSE_LINES = 6;
constexpr std::size_t CAUSE_BYTES = 2000;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Lines ffmpeg prints on every run, failed or not.
bool is_routine(std::string_view line) {
    if (line.empty() || line.front() == ' ' || line.front() == '\t') return true;  // listings, metadata
    for (std::string_view prefix : {"ffmpeg version", "ffprobe version", "built with", "configuration:", "Input #",
                                    "Output #", "Stream mapping:", "Press [q]", "size=", "frame=", "video:"})
        if (starts_with(line, prefix)) return true;
    return false;
}

}  // namespace

std::string ffmpeg_failure_cause(std::string_view stderr_text) {
    std::deque<std::string_view> cause, last;
    std::size_t start = 0;
    while (start <= stderr_text.size()) {
        std::size_t end = stderr_text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = stderr_text.size();
        std::string_view line = stderr_text.substr(start, end - start);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        if (!line.empty()) {
            last.push_back(line);
            if (last.size() > CAUSE_LINES) last.pop_front();
            if (!is_routine(line)) {
                cause.push_back(line);
                if (cause.size() > CAUSE_LINES) cause.pop_front();
            }
        }
        start = end + 1;
    }
    const auto& kept = cause.empty() ? last : cause;
    std::string text;
    for (std::string_view line : kept) {
        if (!text.empty()) text += '\n';
        text += line;
    }
    // A pathological last line (a file name of megabytes) keeps its end, where the reason is.
    if (text.size() > CAUSE_BYTES) text = "..." + text.substr(text.size() - CAUSE_BYTES);
    return to_valid_utf8(std::move(text));
}

}  // namespace sonvero

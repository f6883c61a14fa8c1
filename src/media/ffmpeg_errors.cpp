#include "media/ffmpeg_errors.hpp"

#include <vector>


#include "util/utf8.hpp"

namespace sonvero {

namespace {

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

// "[mov,mp4 @ 0x5560] moov atom not found" -> "moov atom not found": the address says nothing.
std::string_view without_context(std::string_view line) {
    if (line.empty() || line.front() != '[') return line;
    const std::size_t close = line.find("] ");
    if (close == std::string_view::npos || line.substr(0, close).find(" @ 0x") == std::string_view::npos) return line;
    return line.substr(close + 2);
}

}  // namespace

std::string ffmpeg_failure_cause(std::string_view stderr_text) {
    std::vector<std::string_view> causes;
    std::string_view last;
    std::size_t start = 0;
    while (start <= stderr_text.size()) {
        std::size_t end = stderr_text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = stderr_text.size();
        std::string_view line = stderr_text.substr(start, end - start);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        if (!line.empty()) {
            last = line;
            if (!is_routine(line) && !starts_with(line, "To ignore this")) {
                line = without_context(line);
                if (causes.empty() || causes.back() != line) causes.push_back(line);
            }
        }
        start = end + 1;
    }
    // The first lines name the cause, the last what became of the run; one line of both.
    std::string text;
    const auto add = [&text](std::string_view part) {
        if (!text.empty()) text += "; ";
        text += part;
    };
    if (causes.empty()) {
        add(last);
    } else if (causes.size() <= 4) {
        for (std::string_view line : causes) add(line);
    } else {
        add(causes[0]);
        add(causes[1]);
        add("...");
        add(causes[causes.size() - 2]);
        add(causes.back());
    }
    // A pathological line (a file name of megabytes) keeps its end, where the reason is.
    if (text.size() > CAUSE_BYTES) text = "..." + text.substr(text.size() - CAUSE_BYTES);
    return to_valid_utf8(std::move(text));
}

bool ffmpeg_found_no_audio(std::string_view stderr_text) {
    for (std::string_view sign : {"does not contain any stream", "matches no streams"})
        if (stderr_text.find(sign) != std::string_view::npos) return true;
    return false;
}

}  // namespace sonvero

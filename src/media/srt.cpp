#include "media/srt.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "util/clamp.hpp"

namespace sonvero {

namespace {
// Floor modulo, the remainder taking the divisor's sign.
double floor_mod(double a, double b) {
    const double r = std::fmod(a, b);
    return (r != 0.0 && ((r < 0.0) != (b < 0.0))) ? r + b : r;
}
// Floor division computed through the remainder, so that it agrees with floor_mod even where
// a / b itself rounds up to a whole number.
double floor_div(double a, double b) {
    const double mod = floor_mod(a, b);
    const double div = (a - mod) / b;
    const double whole = std::floor(div);
    return div - whole > 0.5 ? whole + 1.0 : whole;
}
}  // namespace

bool has_subtitle_text(std::string_view text) {
    return text.find_first_not_of(" \t\r\n\v\f") != std::string_view::npos;
}

std::string format_srt_time(double seconds) {
    // Stored times may be anything an older version accepted; SRT has no negative times.
    seconds = clamp_finite(seconds, 0.0, MAX_MEDIA_SECONDS);
    const auto hours = static_cast<std::int64_t>(floor_div(seconds, 3600.0));
    const auto minutes = static_cast<std::int64_t>(floor_div(floor_mod(seconds, 3600.0), 60.0));
    const auto secs = static_cast<std::int64_t>(std::floor(floor_mod(seconds, 60.0)));
    const auto millis = static_cast<std::int64_t>(std::trunc(floor_mod(seconds, 1.0) * 1000.0));
    return fmt::format("{:02d}:{:02d}:{:02d},{:03d}", hours, minutes, secs, millis);
}

std::string generate_srt(const std::vector<Segment>& segments, bool use_translated) {
    std::vector<const Segment*> ordered;
    ordered.reserve(segments.size());
    for (const Segment& s : segments) ordered.push_back(&s);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Segment* a, const Segment* b) { return a->start_time < b->start_time; });

    std::vector<std::string> lines;
    lines.reserve(ordered.size() * 4);
    std::size_t number = 0;
    for (const Segment* s : ordered) {
        const std::string& text =
            use_translated && has_subtitle_text(s->translated_text) ? s->translated_text : s->original_text;
        // A cue without text shows nothing and some players stop reading the file at its blank line.
        if (!has_subtitle_text(text)) continue;
        lines.push_back(std::to_string(++number));
        lines.push_back(format_srt_time(s->start_time) + " --> " + format_srt_time(s->end_time));
        lines.push_back(text);
        lines.emplace_back();
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace sonvero

/*
 * Turns segments into SRT and WebVTT text. Both generators take their cues from cues_of, which
 * sorts the segments by start and picks the text of each, then build a list of lines that
 * join_lines puts together. Times go through format_srt_time in both formats, with WebVTT only
 * swapping the comma. SRT text is copied as it is, while WebVTT text is split into lines and
 * escaped by vtt_line.
 */
#include "media/srt.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string_view>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "util/clamp.hpp"

namespace sonvero {

namespace {
// Floor modulo, the remainder taking the divisor's sign.
double floor_mod(double a, double b) {
    // std::fmod gives the remainder the sign of the dividend, so a non-zero one whose sign differs
    // from b's is moved by b: floor_mod(-1, 60) is 59, not -1.
    const double r = std::fmod(a, b);
    return (r != 0.0 && ((r < 0.0) != (b < 0.0))) ? r + b : r;
}
// Floor division computed through the remainder, so that it agrees with floor_mod even where
// a / b itself rounds up to a whole number.
double floor_div(double a, double b) {
    const double mod = floor_mod(a, b);
    const double div = (a - mod) / b;
    // With the remainder taken off first, div is a whole number up to rounding error, so it goes
    // to the nearest whole: 1.9999999 must count as 2.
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
    // 3725.5 gives 1 hour, then 2 minutes out of the remaining 125.5, then 5 seconds and 500
    // milliseconds: 01:02:05,500.
    const auto hours = static_cast<std::int64_t>(floor_div(seconds, 3600.0));
    const auto minutes = static_cast<std::int64_t>(floor_div(floor_mod(seconds, 3600.0), 60.0));
    const auto secs = static_cast<std::int64_t>(std::floor(floor_mod(seconds, 60.0)));
    // Truncating keeps this at 999 or below; rounding 1.9996 s would give 1000, a fourth digit
    // that nothing carries into the seconds.
    const auto millis = static_cast<std::int64_t>(std::trunc(floor_mod(seconds, 1.0) * 1000.0));
    return fmt::format("{:02d}:{:02d}:{:02d},{:03d}", hours, minutes, secs, millis);
}

namespace {

// Points into the caller's segments, which must outlive the cue and stay unchanged.
struct CueText {
    const Segment* segment;
    const std::string* text;
};

// Segments with text in start-time order (ties keep their order), with the text each shows.
std::vector<CueText> cues_of(const std::vector<Segment>& segments, bool use_translated) {
    std::vector<const Segment*> ordered;
    ordered.reserve(segments.size());
    for (const Segment& s : segments) ordered.push_back(&s);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Segment* a, const Segment* b) { return a->start_time < b->start_time; });
    std::vector<CueText> cues;
    cues.reserve(ordered.size());
    for (const Segment* s : ordered) {
        const std::string& text =
            use_translated && has_subtitle_text(s->translated_text) ? s->translated_text : s->original_text;
        // A cue without text shows nothing and some players stop reading the file at its blank line.
        if (has_subtitle_text(text)) cues.push_back(CueText{s, &text});
    }
    return cues;
}

// No line end follows the last line. The generators close each cue with an empty entry, so the
// output ends in a single "\n" and two cues have an empty line between them.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// "&name;" or "&#123;" / "&#x1F;" at the start of `rest`.
bool starts_entity(std::string_view rest) {
    // Position 0 is the '&' the caller has found. At least one character must stand between the
    // opening and the ';', so neither "&;" nor "R&D" is an entity.
    std::size_t i = 1;
    if (i < rest.size() && rest[i] == '#') {
        ++i;
        const bool hex = i < rest.size() && (rest[i] == 'x' || rest[i] == 'X');
        if (hex) ++i;
        const std::size_t first = i;
        while (i < rest.size() && (is_ascii_digit(rest[i]) || (hex && std::isxdigit(static_cast<unsigned char>(rest[i])))))
            ++i;
        return i > first && i < rest.size() && rest[i] == ';';
    }
    const std::size_t first = i;
    while (i < rest.size() && (is_ascii_alpha(rest[i]) || is_ascii_digit(rest[i]))) ++i;
    return i > first && i < rest.size() && rest[i] == ';';
}

// A WebVTT cue tag ("<i>", "</b>", "<v Name>", "<c.loud>", "<00:01.000>") at the start of `rest`.
bool starts_cue_tag(std::string_view rest) {
    const std::size_t close = rest.find('>');
    if (close == std::string_view::npos) return false;
    // The text between the brackets: "a < b > c" gives " b ", whose name is empty and matches no
    // tag.
    std::string_view inner = rest.substr(1, close - 1);
    if (!inner.empty() && is_ascii_digit(inner.front()))  // a timestamp
        return inner.find_first_not_of("0123456789:.") == std::string_view::npos &&
               inner.find(':') != std::string_view::npos && inner.find('.') != std::string_view::npos;
    if (!inner.empty() && inner.front() == '/') inner.remove_prefix(1);
    const std::size_t end = inner.find_first_of(" .\t");
    const std::string_view name = inner.substr(0, end);
    static constexpr std::string_view tags[] = {"b", "i", "u", "c", "v", "lang", "ruby", "rt"};
    return std::find(std::begin(tags), std::end(tags), name) != std::end(tags);
}

std::string vtt_line(std::string_view line) {
    // The arrow is replaced in the finished line and searched for again from its start, since a
    // replacement can form a new one: "--->" becomes "-->" and then "->".
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '&' && !starts_entity(line.substr(i)))
            out += "&amp;";
        else if (c == '<' && !starts_cue_tag(line.substr(i)))
            out += "&lt;";
        else
            out += c;
    }
    // The arrow is the timing line's separator; escaping '>' would also break tags.
    for (std::size_t at; (at = out.find("-->")) != std::string::npos;) out.replace(at, 3, "->");
    return out;
}

}  // namespace

std::string generate_srt(const std::vector<Segment>& segments, bool use_translated) {
    const std::vector<CueText> cues = cues_of(segments, use_translated);
    std::vector<std::string> lines;
    lines.reserve(cues.size() * 4);
    std::size_t number = 0;
    for (const CueText& cue : cues) {
        lines.push_back(std::to_string(++number));
        lines.push_back(format_srt_time(cue.segment->start_time) + " --> " + format_srt_time(cue.segment->end_time));
        lines.push_back(*cue.text);
        lines.emplace_back();
    }
    return join_lines(lines);
}

std::string format_vtt_time(double seconds) {
    std::string text = format_srt_time(seconds);
    // The milliseconds take three digits, so the comma is fourth from the end however many digits
    // the hours have.
    text[text.size() - 4] = '.';
    return text;
}

std::string generate_vtt(const std::vector<Segment>& segments, bool use_translated) {
    const std::vector<CueText> cues = cues_of(segments, use_translated);
    std::vector<std::string> lines = {"WEBVTT", ""};
    lines.reserve(cues.size() * 4 + 2);
    for (const CueText& cue : cues) {
        lines.push_back(format_vtt_time(cue.segment->start_time) + " --> " + format_vtt_time(cue.segment->end_time));
        std::string_view rest = *cue.text;
        while (!rest.empty()) {
            // Either character ends a line, so "\r\n" yields an empty piece between the two, which
            // the test below drops like any blank line.
            const std::size_t end = rest.find_first_of("\r\n");
            const std::string_view line = rest.substr(0, end);
            if (has_subtitle_text(line)) lines.push_back(vtt_line(line));
            // This was the last piece. Going on would wrap npos + 1 to 0, remove nothing and loop
            // forever.
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
        lines.emplace_back();
    }
    return join_lines(lines);
}

}  // namespace sonvero

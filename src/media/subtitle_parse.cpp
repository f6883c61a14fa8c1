/*
 * Reads the bytes of an SRT, WebVTT or ASS/SSA file into a list of cues in time order.
 * parse_subtitles turns the bytes into UTF-8, splits them into lines and hands these to the parser
 * of the given format. Each parser returns raw cues with cleaned text and throws
 * SubtitleParseError with a line number where it cannot read the structure. parse_subtitles then
 * sorts the raw cues, moves unusable ones to the skipped list and marks overlaps. The lines are
 * views into the decoded text, which must stay alive while a parser runs.
 */
#include "media/subtitle_parse.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <utility>

#include "util/utf8.hpp"

namespace sonvero::subtitles {

namespace {

// Writes one code point as one to four bytes, the lead byte holding the top bits and each further
// byte six more: 0xE9 becomes C3 A9. It does not check cp, so callers must pass neither surrogates
// nor values above 0x10FFFF; the UTF-16 decoder replaces lone surrogates before calling.
void subp_append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Expects the bytes after the byte order mark, whose order the caller has already read into
// `little`.
std::string subp_decode_utf16(std::string_view b, bool little) {
    std::string out;
    out.reserve(b.size());
    // Reads the bytes at i and i + 1 without a bounds check; the conditions on i + 1 and i + 3
    // below guard the calls.
    const auto unit = [&](std::size_t i) {
        const auto lo = static_cast<unsigned char>(b[little ? i : i + 1]);
        const auto hi = static_cast<unsigned char>(b[little ? i + 1 : i]);
        return static_cast<std::uint32_t>(hi << 8 | lo);
    };
    std::size_t i = 0;
    for (; i + 1 < b.size(); i += 2) {
        const std::uint32_t u = unit(i);
        // A high surrogate counts only with a low one right after it: D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600.
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < b.size()) {
            const std::uint32_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                subp_append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                // Together with the loop's own step this passes both units of the pair.
                i += 2;
                continue;
            }
        }
        // A surrogate without its partner becomes U+FFFD. The unit after it is not consumed and is
        // decoded in its own right.
        subp_append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
    }
    // An odd length leaves half a unit at the end, which is marked rather than dropped.
    if (i < b.size()) subp_append_utf8(out, 0xFFFD);
    return out;
}

// 0x80-0x9F; the five unassigned bytes keep their C1 code point, as Windows does.
constexpr std::array<std::uint16_t, 32> subp_cp1252_high = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Line ends are left out because lines are split before this is used; subp_collapse tests for them
// itself.
bool subp_is_space(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }

std::string_view subp_trim(std::string_view s) {
    while (!s.empty() && subp_is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && subp_is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool subp_is_digit(char c) { return c >= '0' && c <= '9'; }

bool subp_is_blank(std::string_view s) { return subp_trim(s).empty(); }

// "\n", "\r" and "\r\n" each end one line. Blank lines are kept, so index + 1 is the line number
// used in errors and notes; a line end at the very end adds no further line. The results are views
// into text and must not outlive it.
std::vector<std::string_view> subp_split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            lines.push_back(text.substr(start, i - start));
            // Without this step "\r\n" would count as two line ends, adding a blank line that cuts
            // cues apart and shifts the line numbers.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// Keeps error messages short: what goes beyond 60 bytes is replaced by "...".
std::string subp_quote(std::string_view s) {
    constexpr std::size_t max = 60;
    std::string q = "\"" + std::string(s.substr(0, max));
    if (s.size() > max) q += "...";
    return q + "\"";
}

// [h:]mm:ss[.,]fff, or h:mm:ss.cc; the fraction is required, so two fields are always
// minutes and seconds.
std::optional<double> subp_parse_time(std::string_view s) {
    s = subp_trim(s);
    // Filled from the left, so seconds and minutes are later read from the back: "01:02:03,450"
    // gives 1, 2, 3 and 3723.45 s, while "02:03.450" has no hours and gives 123.45 s.
    std::array<long long, 3> fields{};
    int count = 0;
    std::size_t i = 0;
    while (true) {
        // Reached only when a ':' followed the third field, so a fourth field makes the time
        // unreadable.
        if (count == 3) return std::nullopt;
        std::size_t digits = 0;
        long long v = 0;
        // Nine digits keep v, and later hours * 3600, well within long long. A tenth digit is left
        // standing where ':' or the fraction mark is expected, so the time is rejected.
        while (i < s.size() && subp_is_digit(s[i]) && digits < 9) {
            v = v * 10 + (s[i] - '0');
            ++i, ++digits;
        }
        if (digits == 0) return std::nullopt;
        fields[static_cast<std::size_t>(count++)] = v;
        if (i < s.size() && s[i] == ':') {
            ++i;
            continue;
        }
        if (count > 1 && digits > 2) return std::nullopt;
        break;
    }
    if (count < 2 || i >= s.size() || (s[i] != '.' && s[i] != ',')) return std::nullopt;
    ++i;
    double fraction = 0.0, scale = 0.1;
    std::size_t fdigits = 0;
    // Each digit is weighted by its place, so ".45" and ".450" mean the same and two-digit ASS
    // fractions need no case of their own.
    while (i < s.size() && subp_is_digit(s[i])) {
        fraction += (s[i] - '0') * scale;
        scale /= 10, ++i, ++fdigits;
    }
    // Anything left after the fraction makes the whole time unreadable instead of being ignored.
    if (fdigits == 0 || fdigits > 3 || i != s.size()) return std::nullopt;
    const long long hours = count == 3 ? fields[0] : 0;
    const long long minutes = fields[static_cast<std::size_t>(count - 2)];
    const long long seconds = fields[static_cast<std::size_t>(count - 1)];
    // Only the hours may go above 59: "75:00.000" is refused, not read as an hour and a quarter.
    if (minutes > 59 || seconds > 59) return std::nullopt;
    return static_cast<double>(hours * 3600 + minutes * 60 + seconds) + fraction;
}

// Looks for the arrow alone. A line that has one but unreadable times still counts as a timing, so
// that subp_parse_timing reports it.
bool subp_is_timing(std::string_view line) { return line.find("-->") != std::string_view::npos; }

// "start --> end [settings]"
std::pair<double, double> subp_parse_timing(std::string_view line, int number) {
    // The caller must have checked the line with subp_is_timing, as a missing arrow is not handled
    // here.
    const auto arrow = line.find("-->");
    auto rest = subp_trim(line.substr(arrow + 3));
    // The end time stops at the first blank, which drops WebVTT settings such as "align:start".
    // The trim before it matters: otherwise the blank after the arrow would give an empty time.
    const auto end_len = std::find_if(rest.begin(), rest.end(), subp_is_space) - rest.begin();
    const auto start = subp_parse_time(line.substr(0, arrow));
    const auto end = subp_parse_time(rest.substr(0, static_cast<std::size_t>(end_len)));
    if (!start || !end)
        throw SubtitleParseError(number, "cannot read the cue timing " + subp_quote(line));
    // The end may lie before the start; parse_subtitles sorts such cues out.
    return {*start, *end};
}

// Drops "<tag ...>", "</tag>" and "<00:01.000>" timestamps; any other '<' stays ("I <3 you").
std::string subp_strip_tags(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '<' && i + 1 < s.size()) {
            const auto close = s.find('>', i);
            if (close != std::string_view::npos) {
                const auto inner = s.substr(i + 1, close - i - 1);
                const bool tag =
                    std::isalpha(static_cast<unsigned char>(inner[0])) || inner[0] == '/';
                const bool timestamp =
                    std::all_of(inner.begin(), inner.end(),
                                [](char c) { return subp_is_digit(c) || c == ':' || c == '.'; });
                if (!inner.empty() && (tag || timestamp)) {
                    // Stops on the '>' and lets the loop step past it. When the brackets hold no
                    // tag only the '<' is copied, so a real tag further on is still found: "<3
                    // <i>" becomes "<3 ".
                    i = close;
                    continue;
                }
            }
        }
        out += s[i];
    }
    return out;
}

// Drops "{...}" blocks; with only_overrides, just those opening with a backslash.
std::string subp_strip_braces(std::string_view s, bool only_overrides) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // SRT and WebVTT text passes true, losing "{\an8}" but keeping "{laughs}"; ASS text passes
        // false and loses both. A '{' that is never closed stays.
        if (s[i] == '{' && (!only_overrides || (i + 1 < s.size() && s[i + 1] == '\\'))) {
            const auto close = s.find('}', i);
            if (close != std::string_view::npos) {
                i = close;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Makes a single pass and never looks again at what it wrote, so "&amp;lt;" becomes "&lt;" and not
// "<". Names are matched with their case, and unknown entities stay as they are.
std::string subp_decode_entities(std::string_view s) {
    static constexpr std::pair<std::string_view, std::string_view> entities[] = {
        {"&amp;", "&"},   {"&lt;", "<"},    {"&gt;", ">"}, {"&nbsp;", " "},
        {"&quot;", "\""}, {"&apos;", "'"}, {"&lrm;", ""}, {"&rlm;", ""},
    };
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool replaced = false;
        if (s[i] == '&') {
            for (const auto& [name, value] : entities) {
                if (s.substr(i, name.size()) == name) {
                    out += value;
                    // One less than the name's length, since the loop adds the last step.
                    i += name.size() - 1;
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += s[i];
    }
    return out;
}

// One blank between words, none at either end.
std::string subp_collapse(std::string_view s) {
    std::string out;
    bool pending = false;
    for (const char c : s) {
        if (subp_is_space(c) || c == '\n' || c == '\r') {
            // Set only once something has been written, which drops leading blanks; a blank still
            // pending at the end is never written.
            pending = !out.empty();
        } else {
            if (pending) out += ' ';
            pending = false;
            out += c;
        }
    }
    return out;
}

// "- Hi", "-Hi", "– Hi": a dialogue dash, but not "-5 degrees" or "--".
std::optional<std::size_t> subp_dialogue_dash(std::string_view line) {
    std::size_t len = 0;
    // The result is the dash's length in bytes: one for '-', three for the en and em dash in
    // UTF-8.
    if (line.starts_with("-")) len = 1;
    else if (line.starts_with("\u2013") || line.starts_with("\u2014")) len = 3;
    else return std::nullopt;
    // A dash alone is no dialogue, and the character after it is read next, so one has to exist.
    if (len == line.size()) return std::nullopt;
    const char next = line[len];
    if (subp_is_digit(next) || next == '-') return std::nullopt;
    return len;
}

// A cue as a format parser found it, before any check: the end may not be after the start and the
// text may be empty. `line` is the 1-based line of the timing or Dialogue entry, used in notes.
struct SubpRawCue {
    double start = 0.0;
    double end = 0.0;
    std::string text;
    std::optional<std::string> speaker;
    bool speaker_change = false;
    int line = 0;
};

// SRT and WebVTT text lines into one cue text.
SubpRawCue subp_text_cue(double start, double end, int line,
                         const std::vector<std::string_view>& lines, bool vtt) {
    // The order of steps matters. The voice name is read while its tag is still there, tags go
    // before entities are decoded so that "&lt;i&gt;" survives as a literal "<i>", and the dash is
    // looked for last, once nothing stands before it.
    SubpRawCue cue{start, end, {}, std::nullopt, false, line};
    std::string joined;
    bool first = true;
    for (const auto raw : lines) {
        std::string text = subp_strip_braces(raw, true);
        if (vtt) {
            const auto voice = text.find("<v");
            // The character after "<v" must be a blank, dot or tab, which keeps longer tag names
            // out. The first voice with a name gives the speaker of the whole cue; later ones are
            // ignored.
            if (voice != std::string::npos && !cue.speaker && voice + 2 < text.size() &&
                (text[voice + 2] == ' ' || text[voice + 2] == '.' || text[voice + 2] == '\t')) {
                const auto close = text.find('>', voice);
                if (close != std::string::npos) {
                    // "<v.loud Name>": classes before the blank, the name after it.
                    const auto tag = std::string_view(text).substr(voice, close - voice);
                    const auto blank = tag.find_first_of(" \t");
                    if (blank != std::string_view::npos) {
                        auto name = subp_collapse(subp_decode_entities(tag.substr(blank)));
                        if (!name.empty()) cue.speaker = std::move(name);
                    }
                }
            }
        }
        text = subp_strip_tags(text);
        if (vtt) text = subp_decode_entities(text);
        auto trimmed = std::string(subp_trim(text));
        if (first) {
            // Tested up to and including the first line that has text. "- Hi" followed by "-
            // Hello" gives "Hi - Hello", so the second speaker's dash stays visible.
            if (const auto dash = subp_dialogue_dash(trimmed)) {
                cue.speaker_change = true;
                trimmed.erase(0, *dash);
            }
        }
        if (!subp_is_blank(trimmed)) first = false;
        joined += trimmed;
        // Keeps words of neighbouring lines apart; subp_collapse then removes the surplus blanks.
        joined += ' ';
    }
    cue.text = subp_collapse(joined);
    return cue;
}

// Each round takes one cue: blank lines, an optional number line, the timing, then the text.
// Numbers are not read, so gaps, repeats or a wrong order in them do no harm.
std::vector<SubpRawCue> subp_parse_srt(const std::vector<std::string_view>& lines) {
    std::vector<SubpRawCue> cues;
    const std::size_t n = lines.size();
    std::size_t i = 0;
    while (i < n) {
        if (subp_is_blank(lines[i])) {
            ++i;
            continue;
        }
        // Any single line before a timing is a cue number, right or wrong.
        if (!subp_is_timing(lines[i])) {
            // Only one line may stand before the timing; two lines without an arrow are an error
            // at the first of them.
            if (i + 1 < n && subp_is_timing(lines[i + 1])) {
                ++i;
            } else {
                throw SubtitleParseError(static_cast<int>(i + 1),
                                         "expected a cue timing (\"00:00:01,000 --> "
                                         "00:00:02,500\"), found " +
                                             subp_quote(lines[i]));
            }
        }
        const int timing_line = static_cast<int>(i + 1);
        const auto [start, end] = subp_parse_timing(lines[i], timing_line);
        ++i;
        // The text ends at a blank line, at another timing, or at a line of digits right before a
        // timing. After "Hello", the lines "2" and "00:00:03,000 --> 00:00:04,000" thus open the
        // next cue, while a "2" followed by ordinary text stays in this one.
        std::vector<std::string_view> text;
        // A missing blank line before the next cue is forgiven.
        while (i < n && !subp_is_blank(lines[i]) && !subp_is_timing(lines[i]) &&
               !(i + 1 < n && subp_is_timing(lines[i + 1]) &&
                 std::all_of(subp_trim(lines[i]).begin(), subp_trim(lines[i]).end(),
                             subp_is_digit))) {
            text.push_back(lines[i]);
            ++i;
        }
        cues.push_back(subp_text_cue(start, end, timing_line, text, false));
    }
    return cues;
}

// The word must fill the line or be followed by a blank, so "NOTE" and "NOTE draft" match but
// "NOTES" does not.
bool subp_block_keyword(std::string_view line, std::string_view word) {
    return line.starts_with(word) &&
           (line.size() == word.size() || subp_is_space(line[word.size()]));
}

std::vector<SubpRawCue> subp_parse_vtt(const std::vector<std::string_view>& lines) {
    const std::size_t n = lines.size();
    // The signature has to be on the very first line; blank lines before it are not skipped.
    if (n == 0 || !subp_block_keyword(lines[0], "WEBVTT"))
        throw SubtitleParseError(1, "a WebVTT file starts with \"WEBVTT\", found " +
                                        subp_quote(n ? lines[0] : ""));
    // Everything up to the first blank line belongs to the header, so metadata below the signature
    // is not mistaken for a cue.
    std::size_t i = 0;
    while (i < n && !subp_is_blank(lines[i])) ++i;  // header block
    std::vector<SubpRawCue> cues;
    while (i < n) {
        if (subp_is_blank(lines[i])) {
            ++i;
            continue;
        }
        // These blocks are skipped as a whole, up to the next blank line, so an arrow inside a
        // comment does not start a cue.
        if (subp_block_keyword(lines[i], "NOTE") || subp_block_keyword(lines[i], "STYLE") ||
            subp_block_keyword(lines[i], "REGION")) {
            while (i < n && !subp_is_blank(lines[i])) ++i;
            continue;
        }
        if (!subp_is_timing(lines[i])) {
            if (i + 1 < n && subp_is_timing(lines[i + 1])) {
                ++i;  // cue identifier
            } else {
                throw SubtitleParseError(static_cast<int>(i + 1),
                                         "expected a cue timing (\"00:01.000 --> 00:02.500\"), "
                                         "found " +
                                             subp_quote(lines[i]));
            }
        }
        const int timing_line = static_cast<int>(i + 1);
        const auto [start, end] = subp_parse_timing(lines[i], timing_line);
        ++i;
        // Only a blank line ends the text here, unlike in subp_parse_srt, which also stops at the
        // next timing.
        std::vector<std::string_view> text;
        while (i < n && !subp_is_blank(lines[i])) text.push_back(lines[i++]);
        cues.push_back(subp_text_cue(start, end, timing_line, text, true));
    }
    return cues;
}

std::string subp_lower(std::string_view s) {
    std::string out(s);
    // The cast is needed because std::tolower is undefined for negative values, which bytes above
    // 0x7F can be as plain char.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A "\p" override with a non-zero scale switches to drawing mode ("\pos" and "\pbo" do not).
bool subp_is_drawing(std::string_view text) {
    // Goes through the "{...}" blocks one at a time. "{\p1}" is a drawing, "{\p0}" is not, and
    // "\pos" has no digit after its 'p'. One drawing block is enough for the whole line, even if a
    // later block switches the mode off.
    std::size_t open = 0;
    while ((open = text.find('{', open)) != std::string_view::npos) {
        const auto close = text.find('}', open);
        if (close == std::string_view::npos) return false;
        const auto block = text.substr(open, close - open);
        for (std::size_t p = block.find("\\p"); p != std::string_view::npos;
             p = block.find("\\p", p + 2)) {
            std::size_t k = p + 2;
            bool nonzero = false, digits = false;
            while (k < block.size() && subp_is_digit(block[k])) {
                digits = true;
                nonzero = nonzero || block[k] != '0';
                ++k;
            }
            if (digits && nonzero) return true;
        }
        open = close;
    }
    return false;
}

// Override blocks go first, then "\N", "\n" and "\h" become blanks: "{\i1}Hello\NWorld" gives
// "Hello World". Other backslashes are kept.
std::string subp_ass_text(std::string_view raw) {
    std::string text = subp_strip_braces(raw, false);
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() &&
            (text[i + 1] == 'N' || text[i + 1] == 'n' || text[i + 1] == 'h')) {
            out += ' ';
            ++i;
        } else {
            out += text[i];
        }
    }
    return subp_collapse(out);
}

std::vector<SubpRawCue> subp_parse_ass(const std::vector<std::string_view>& lines,
                                       std::vector<SkippedCue>& skipped) {
    std::vector<SubpRawCue> cues;
    // in_events follows the current section, so lines outside [Events] are ignored; seen_events
    // remembers that the section occurred at all.
    bool in_events = false, seen_events = false;
    std::vector<std::string> format;
    // SIZE_MAX marks a field the Format line does not have. Only the name may be missing.
    std::size_t start_field = 0, end_field = 0, name_field = SIZE_MAX;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const int number = static_cast<int>(i + 1);
        const auto line = subp_trim(lines[i]);
        if (line.starts_with("[")) {
            in_events = subp_lower(line) == "[events]";
            seen_events = seen_events || in_events;
            continue;
        }
        if (!in_events) continue;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const auto key = subp_lower(subp_trim(line.substr(0, colon)));
        const auto value = line.substr(colon + 1);
        if (key == "format") {
            // A later Format line replaces the earlier one and applies to the Dialogue lines after
            // it.
            format.clear();
            std::size_t pos = 0;
            while (true) {
                const auto comma = value.find(',', pos);
                format.push_back(subp_lower(subp_trim(value.substr(pos, comma - pos))));
                if (comma == std::string_view::npos) break;
                pos = comma + 1;
            }
            const auto find = [&](std::string_view name) {
                const auto it = std::find(format.begin(), format.end(), name);
                return it == format.end() ? SIZE_MAX
                                          : static_cast<std::size_t>(it - format.begin());
            };
            start_field = find("start");
            end_field = find("end");
            // Takes whichever of the two columns exists, as a missing one is SIZE_MAX; with both,
            // the one further left.
            name_field = std::min(find("name"), find("actor"));
            // Text must come last because it may contain commas. This also guarantees that the
            // start, end and name positions lie within the fields split off below.
            if (start_field == SIZE_MAX || end_field == SIZE_MAX || format.back() != "text")
                throw SubtitleParseError(
                    number, "the Format line needs Start and End fields and Text as the last "
                            "field, found " + subp_quote(line));
            continue;
        }
        if (key != "dialogue") continue;  // Comment:, Picture:, Sound:, ...
        if (format.empty())
            throw SubtitleParseError(number, "a Dialogue line before the [Events] Format line");
        std::vector<std::string_view> fields;
        std::size_t pos = 0;
        // Splits off all fields but the last. With the format Start, End, Text, the value
        // "0:00:01.00,0:00:02.00,Well, yes" gives two fields and the text "Well, yes".
        while (fields.size() + 1 < format.size()) {
            const auto comma = value.find(',', pos);
            if (comma == std::string_view::npos)
                throw SubtitleParseError(number, "the Dialogue line has fewer fields than its "
                                                 "Format line: " + subp_quote(line));
            fields.push_back(value.substr(pos, comma - pos));
            pos = comma + 1;
        }
        const auto raw_text = value.substr(pos);
        const auto start = subp_parse_time(fields[start_field]);
        const auto end = subp_parse_time(fields[end_field]);
        if (!start || !end)
            throw SubtitleParseError(number, "cannot read the Dialogue times " + subp_quote(line));
        // Tested on the raw text, since subp_ass_text removes the blocks that show it. The times
        // are read before, so a drawing with unreadable times is still an error.
        if (subp_is_drawing(raw_text)) {
            skipped.push_back({number, "drawing", std::string(raw_text)});
            continue;
        }
        SubpRawCue cue{*start, *end, subp_ass_text(raw_text), std::nullopt, false, number};
        if (const auto dash = subp_dialogue_dash(cue.text)) {
            cue.speaker_change = true;
            // Collapsed again to drop the blank that followed the dash.
            cue.text = subp_collapse(std::string_view(cue.text).substr(*dash));
        }
        if (name_field != SIZE_MAX) {
            auto name = std::string(subp_trim(fields[name_field]));
            // An empty name column leaves the speaker unset rather than set to an empty string.
            if (!name.empty()) cue.speaker = std::move(name);
        }
        cues.push_back(std::move(cue));
    }
    if (!seen_events || format.empty())
        throw SubtitleParseError(1, "no [Events] section with a Format line");
    return cues;
}

}  // namespace

// The message shown starts with the 1-based line number, which `line` also holds as a number.
SubtitleParseError::SubtitleParseError(int line_number, const std::string& message)
    : std::runtime_error("Line " + std::to_string(line_number) + ": " + message),
      line(line_number) {}

// Byte order marks are tried first, then valid UTF-8, which covers plain ASCII. What remains is
// read as Windows-1252, where any byte has a code point, so decoding itself never fails.
std::string decode_subtitle_bytes(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return std::string(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE")) return subp_decode_utf16(bytes.substr(2), true);
    if (bytes.starts_with("\xFE\xFF")) return subp_decode_utf16(bytes.substr(2), false);
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // Outside 0x80-0x9F the byte value is the code point; inside, the table gives it, so 0x80
        // becomes 0x20AC.
        subp_append_utf8(out, b >= 0x80 && b <= 0x9F ? subp_cp1252_high[b - 0x80] : b);
    }
    return out;
}

ParsedSubtitles parse_subtitles(std::string_view bytes, SubtitleFormat format) {
    const std::string text = decode_subtitle_bytes(bytes);
    const auto lines = subp_split_lines(text);
    const auto first_line = std::find_if_not(lines.begin(), lines.end(), subp_is_blank);
    ParsedSubtitles result;
    // A file with nothing but blank lines gives an empty result, not an error.
    if (first_line == lines.end()) return result;

    std::vector<SubpRawCue> raw;
    switch (format) {
        case SubtitleFormat::Srt: raw = subp_parse_srt(lines); break;
        case SubtitleFormat::Vtt: raw = subp_parse_vtt(lines); break;
        case SubtitleFormat::Ass: raw = subp_parse_ass(lines, result.skipped); break;
    }
    // A file whose events were all drawings is not an error, since the skipped list explains the
    // missing cues.
    if (raw.empty() && result.skipped.empty())
        throw SubtitleParseError(static_cast<int>(first_line - lines.begin() + 1),
                                 "no subtitle cues in the file");

    // Files may list cues out of order, while the overlap test below needs them by start. Cues
    // with equal starts keep their file order.
    std::stable_sort(raw.begin(), raw.end(),
                     [](const SubpRawCue& a, const SubpRawCue& b) { return a.start < b.start; });
    // Below any time that can be read, so the first cue never counts as overlapping.
    double latest_end = -1.0;
    for (auto& c : raw) {
        if (c.end == c.start || c.end < c.start) {
            result.skipped.push_back(
                {c.line, c.end == c.start ? "zero length" : "ends before it starts", c.text});
            continue;
        }
        if (c.text.empty()) {
            result.skipped.push_back({c.line, "no text", c.text});
            continue;
        }
        // Compared with the latest end so far, not the previous cue's: after 0-10 s and 1-2 s, a
        // cue at 5-6 s still overlaps the first. Skipped cues do not count.
        const bool overlaps = c.start < latest_end;
        latest_end = std::max(latest_end, c.end);
        result.cues.push_back(Cue{c.start, c.end, std::move(c.text), std::move(c.speaker),
                                  c.speaker_change, overlaps, c.line});
    }
    // Drawings were added while parsing and the others in time order, so the list is brought back
    // to file order.
    std::stable_sort(result.skipped.begin(), result.skipped.end(),
                     [](const SkippedCue& a, const SkippedCue& b) { return a.line < b.line; });
    return result;
}

// Accepts a file name, ".srt" or a bare "srt", in any case: "movie.en.SRT" is cut after its last
// dot. SSA files share the ASS parser, and anything else gives no format.
std::optional<SubtitleFormat> subtitle_format_for(std::string_view extension_or_name) {
    const auto dot = extension_or_name.rfind('.');
    const auto ext = subp_lower(dot == std::string_view::npos ? extension_or_name
                                                              : extension_or_name.substr(dot + 1));
    if (ext == "srt") return SubtitleFormat::Srt;
    if (ext == "vtt") return SubtitleFormat::Vtt;
    if (ext == "ass" || ext == "ssa") return SubtitleFormat::Ass;
    return std::nullopt;
}

}  // namespace sonvero::subtitles

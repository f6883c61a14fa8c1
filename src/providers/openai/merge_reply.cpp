/*
 * Turns a model's free-form reply into merged records that cover the whole batch, however badly
 * the reply is written. The reply is split into lines, a Cursor reads each as a range and a text,
 * and a table of used fragments decides whether the range is accepted. Earlier lines win over
 * later ones that overlap them, and fragments left unused are added unmerged before the final
 * sort. Numbers in a reply count from 1 within the batch, while the positions in records count
 * from 0 and are shifted by the batch's offset.
 */
#include "providers/openai/merge_reply.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "providers/openai/text.hpp"
#include "util/log.hpp"

namespace sonvero {

namespace {

// The digit zero of every run of decimal digits (general category Nd) in Unicode 15; each
// run holds the ten digits 0-9 in order.
constexpr std::array<char32_t, 68> DIGIT_ZEROS = {
    0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,   0xC66,   0xCE6,
    0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,  0x19D0,  0x1A80,
    0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,
    0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0,
    0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x11F50, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8,
    0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E4F0, 0x1E950, 0x1FBF0,
};

// The value 0-9 of a decimal digit of any script, or -1.
int digit_value(char32_t cp) {
    // Finds the last run starting at or below cp, which needs the table in ascending order. U+0663
    // lands on the run at U+0660 and gives 3; "A" (0x41) lands on 0x30, is 17 away and gives -1.
    auto it = std::upper_bound(DIGIT_ZEROS.begin(), DIGIT_ZEROS.end(), cp);
    if (it == DIGIT_ZEROS.begin()) return -1;
    const char32_t zero = *(it - 1);
    return cp - zero < 10 ? static_cast<int>(cp - zero) : -1;
}

bool is_dash(char32_t cp) { return cp == U'-' || cp == 0x2013 || cp == 0x2014; }
bool is_colon(char32_t cp) { return cp == U':' || cp == 0xFF1A; }

bool is_line_break(char32_t cp) {
    return cp == U'\n' || cp == U'\r' || cp == 0x0B || cp == 0x0C || (cp >= 0x1C && cp <= 0x1E) || cp == 0x85 ||
           cp == 0x2028 || cp == 0x2029;
}

// Reads code points of a line left to right.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}
    bool at_end() const { return pos_ >= text_.size(); }
    char32_t peek() const { return utf8_decode_at(text_, pos_).first; }
    // Moves by the whole encoded length, so pos_ stays on a character boundary. Like peek(), it is
    // called only after at_end() has been ruled out.
    void advance() { pos_ += utf8_decode_at(text_, pos_).second; }
    std::size_t pos() const { return pos_; }
    std::string_view rest() const { return text_.substr(pos_); }

    void skip_space() {
        while (!at_end() && is_unicode_space(peek())) advance();
    }

    // One or more digits: their value as ASCII decimal without leading zeros, and capped.
    bool number(std::string& text, std::size_t& value) {
        bool any = false;
        text.clear();
        value = 0;
        constexpr std::size_t cap = std::numeric_limits<std::size_t>::max();
        while (!at_end()) {
            const int d = digit_value(peek());
            if (d < 0) break;
            advance();
            any = true;
            // Leading zeros are consumed but not stored: "007" gives "7". A number made only of
            // zeros leaves the text empty, and it becomes "0" after the loop.
            if (text.empty() && d == 0) continue;
            text.push_back(static_cast<char>('0' + d));
            const auto digit = static_cast<std::size_t>(d);
            // The test runs before the multiplication, so the value cannot wrap round to a small,
            // valid-looking number. Once capped it stays capped, and the range check then rejects
            // it.
            value = value > (cap - digit) / 10 ? cap : value * 10 + digit;
        }
        if (any && text.empty()) text = "0";
        return any;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// `first` and `last` are local, 0-based and inclusive, with first <= last < batch.size(). With
// first 1, last 3 and offset 40, the positions are 41, 42 and 43, timed from the start of fragment
// 1 to the end of fragment 3.
MergedSegmentData record_of(const std::vector<SegmentData>& batch, std::size_t first, std::size_t last, std::string text,
                            int offset) {
    std::vector<int> positions;
    positions.reserve(last - first + 1);
    for (std::size_t i = first; i <= last; ++i) positions.push_back(offset + static_cast<int>(i));
    return MergedSegmentData{batch[first].start_time, batch[last].end_time, std::move(text), std::move(positions)};
}

}  // namespace

std::optional<MergeReplyLine> parse_merge_reply_line(std::string_view line) {
    MergeReplyLine out;
    Cursor c(line);
    if (!c.number(out.first_text, out.first_value)) return std::nullopt;
    c.skip_space();
    // A lone number is not accepted: "5: text" has no dash and fails here, so a single fragment
    // has to be written "5-5: text".
    if (c.at_end() || !is_dash(c.peek())) return std::nullopt;
    c.advance();
    c.skip_space();
    if (!c.number(out.last_text, out.last_value)) return std::nullopt;
    c.skip_space();
    if (c.at_end() || !is_colon(c.peek())) return std::nullopt;
    c.advance();
    // Only the first colon is consumed, so "1-2: Note: done" keeps "Note: done" as its text.
    out.text = strip_unicode_space(c.rest());
    if (out.text.empty()) return std::nullopt;
    return out;
}

std::vector<std::string_view> split_reply_lines(std::string_view text) {
    // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b": the pair
    // counts as one break, and a break at the very end adds no empty line.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto [cp, len] = utf8_decode_at(text, i);
        if (!is_line_break(cp)) {
            i += len;
            continue;
        }
        lines.push_back(text.substr(start, i - start));
        i += len;
        if (cp == U'\r' && i < text.size() && text[i] == '\n') ++i;
        start = i;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

std::vector<MergedSegmentData> unmerged_records(const std::vector<SegmentData>& batch, int offset) {
    std::vector<MergedSegmentData> out;
    out.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) out.push_back(record_of(batch, i, i, batch[i].text, offset));
    return out;
}

std::vector<MergedSegmentData> records_from_reply(std::string_view reply, const std::vector<SegmentData>& batch,
                                                  int offset, const std::string& logger_name) {
    const auto log = get_logger(logger_name);
    const std::size_t n = batch.size();
    // One flag per fragment, set once a record has taken it; this is what keeps a fragment from
    // appearing in two records of the batch.
    std::vector<bool> used(n, false);
    std::vector<MergedSegmentData> records;

    for (std::string_view raw_line : split_reply_lines(reply)) {
        const std::string line = strip_unicode_space(raw_line);
        if (line.empty()) continue;
        auto parsed = parse_merge_reply_line(line);
        if (!parsed) {
            log->warn("Could not parse line: {}", line);
            continue;
        }
        // Numbers are 1-based; 0 or anything past the batch is out of range.
        if (parsed->first_value == 0 || parsed->last_value == 0 || parsed->first_value > n || parsed->last_value > n ||
            parsed->first_value > parsed->last_value) {
            log->warn("Invalid range {}-{}, skipping", parsed->first_text, parsed->last_text);
            continue;
        }
        const std::size_t first = parsed->first_value - 1;
        const std::size_t last = parsed->last_value - 1;
        // In a batch of 4, "1-2: A" followed by "2-3: B" drops the second line, since fragment 2
        // is taken. Fragments 3 and 4 then come back alone.
        if (std::any_of(used.begin() + static_cast<std::ptrdiff_t>(first),
                        used.begin() + static_cast<std::ptrdiff_t>(last) + 1, [](bool u) { return u; })) {
            log->warn("Overlapping range {}-{}, skipping", parsed->first_text, parsed->last_text);
            continue;
        }
        std::fill(used.begin() + static_cast<std::ptrdiff_t>(first), used.begin() + static_cast<std::ptrdiff_t>(last) + 1,
                  true);
        records.push_back(record_of(batch, first, last, std::move(parsed->text), offset));
    }

    // No fragment may be lost: whatever the reply left out comes back as it was.
    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < n; ++i) {
        if (used[i]) continue;
        // Logged from 1, to match the numbers the model was given.
        missing.push_back(i + 1);
        records.push_back(record_of(batch, i, i, batch[i].text, offset));
    }
    if (!missing.empty()) log->warn("Some segments were not merged: [{}]", fmt::join(missing, ", "));

    // Left-over fragments were appended after the reply's records, so sorting puts them back in
    // place. Where start times are equal, the stable sort keeps the reply's record first.
    std::stable_sort(records.begin(), records.end(),
                     [](const MergedSegmentData& a, const MergedSegmentData& b) { return a.start_time < b.start_time; });
    return records;
}

}  // namespace sonvero

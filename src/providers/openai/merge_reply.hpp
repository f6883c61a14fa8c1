#pragma once
// The sentence merger's reply: lines "START-END: text" naming ranges of numbered fragments,
// and the repair that turns whatever the model wrote into records covering every fragment.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/types.hpp"

namespace sonvero {

// One accepted reply line. The numbers are 1-based as written; `first_text` and `last_text`
// are their values in ASCII decimal (any script's digits, leading zeros dropped), the
// `*_value` fields the same values capped at SIZE_MAX.
struct MergeReplyLine {
    std::string first_text;
    std::string last_text;
    std::size_t first_value = 0;
    std::size_t last_value = 0;
    std::string text;  // without surrounding white space, never empty
};

// Parses one line that has already been trimmed: digits, a dash (hyphen-minus, en or em
// dash), digits, a colon (ASCII or full-width) and the text, with optional Unicode white
// space around the dash and the colon. Nullopt when the line has another form.
std::optional<MergeReplyLine> parse_merge_reply_line(std::string_view line);

// Splits text at line breaks (\n, \r\n, \r, \v, \f, \x1c-\x1e, U+0085, U+2028, U+2029).
std::vector<std::string_view> split_reply_lines(std::string_view text);

// The records of one batch from the model's reply: each valid, non-overlapping range becomes
// one record with the line's text, every fragment no range covered comes back alone, and
// the records are sorted stably by start time. Positions are `offset` + local index.
// Skipped lines and left-over fragments are logged as warnings on `logger_name`.
std::vector<MergedSegmentData> records_from_reply(std::string_view reply, const std::vector<SegmentData>& batch,
                                                  int offset, const std::string& logger_name);

// One record per fragment, in order: the batch as it was, with positions.
std::vector<MergedSegmentData> unmerged_records(const std::vector<SegmentData>& batch, int offset);

}  // namespace sonvero

// The sentence merger's pure parts: the reply grammar, the repair of what the model got
// wrong, the batch plan and the stitching of overlapping batches.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "providers/openai/merge_reply.hpp"
#include "providers/openai/segment_merger.hpp"
#include "support/log_capture.hpp"

namespace sonvero {
namespace {

// The tests hand this name to records_from_reply and capture the log under it; the two must match,
// or the warning lists compared below would come back empty.
const std::string LOGGER = "sonvero.segment_merger";

// Each row is one reply line. Accepted rows also fix the normal form of the numbers: plain ASCII
// digits without leading zeros, whatever script they came in, so "007-010" gives "7" and "10" and
// a lone "0" stays "0". Only the first colon after the range separates, so later colons and dashes
// belong to the text, which loses its outer blanks.
TEST(MergeReplyGrammar, AcceptedAndRefusedLines) {
    struct Case {
        std::string line;
        bool accepted;
        // The defaults let a refused row stop after the flag; its strings are not looked at.
        std::string first = "", last = "", text = "";
    };
    const std::vector<Case> cases = {
        {"1-2: Hello world.", true, "1", "2", "Hello world."},
        {"1\u20132\uFF1Atext", true, "1", "2", "text"},                    // en dash, full-width colon
        {"1 \u2014 1 : text", true, "1", "1", "text"},                     // em dash, blanks around both signs
        {"3\u3000-\u30004\u3000\uFF1A\u3000\u6587\u672C", true, "3", "4", "\u6587\u672C"},  // full-width blanks
        {"1\t-\u00A02\u2003:\u2009x", true, "1", "2", "x"},                // other Unicode blanks
        {"\uFF11\uFF12-\uFF11\uFF13: x", true, "12", "13", "x"},          // full-width digits
        {"\u0663-\u0664: x", true, "3", "4", "x"},                        // Arabic-Indic digits
        {"\u0967\u0966-1\u0661: x", true, "10", "11", "x"},               // Devanagari and mixed scripts
        {"007-010: x", true, "7", "10", "x"},
        {"0-0: x", true, "0", "0", "x"},
        {"1-2: Time: 10:30 - 11:00 ", true, "1", "2", "Time: 10:30 - 11:00"},
        {"123456789012345678901234567890-1: x", true, "123456789012345678901234567890", "1", "x"},
        {"1-2 text", false},        // no colon
        {"Sentence: 1-2", false},   // numbers not first
        {"1-2:", false},            // no text
        {"1-2: \u3000", false},     // only blanks after the colon
        {"1~2: x", false},
        {"1--2: x", false},
        {"-1-2: x", false},
        {"1-2-3: x", false},
        {"1.5-2: x", false},
        {"1 2: x", false},
        {"1-: x", false},
        {"\u00B2-3: x", false},     // superscript two is a digit, not a decimal digit
        {"\u2163-5: x", false},     // a Roman numeral is a number, not a decimal digit
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto parsed = parse_merge_reply_line(c.line);
        // ASSERT rather than EXPECT, because the lines after it dereference the optional. A
        // mismatch ends the whole test, so later rows are not tried.
        ASSERT_EQ(parsed.has_value(), c.accepted);
        if (!parsed) continue;
        EXPECT_EQ(parsed->first_text, c.first);
        EXPECT_EQ(parsed->last_text, c.last);
        EXPECT_EQ(parsed->text, c.text);
    }
    // The numeric value goes with the normalised text. A number too large for size_t stops at
    // SIZE_MAX instead of wrapping to a small one that could pass for a real fragment, while the
    // text keeps its full 30 digits.
    EXPECT_EQ(parse_merge_reply_line("\uFF11\uFF12-\uFF11\uFF13: x")->first_value, 12u);
    EXPECT_EQ(parse_merge_reply_line("123456789012345678901234567890-1: x")->first_value, SIZE_MAX);
}

TEST(MergeReplyGrammar, LinesSplitAtEveryKindOfLineBreak) {
    const std::string text = "a\nb\r\nc\rd\u2028e\u2029f\u0085g\n\nh";
    // CRLF counts as one break, so nothing stands between "b" and "c", while two line feeds in a
    // row give the empty line before "h". The result is made of views, which own no characters,
    // hence the named string that outlives them.
    const auto lines = split_reply_lines(text);
    const std::vector<std::string_view> expected = {"a", "b", "c", "d", "e", "f", "g", "", "h"};
    EXPECT_EQ(lines, expected);
}

// Fragment texts count from 1, like the numbers in a reply, while the vector counts from 0: "f3"
// sits at index 2 and runs from 4.0 to 5.5. The half-second gaps keep each end apart from the next
// start, so a record that took its time from a neighbour would show.
std::vector<SegmentData> fragments(int n) {
    std::vector<SegmentData> out;
    for (int i = 0; i < n; ++i) out.push_back(SegmentData{i * 2.0, i * 2.0 + 1.5, "f" + std::to_string(i + 1)});
    return out;
}

// Positions are 0-based over the whole input, batch offset included, and must not be empty, since
// expect_records reads the first and last. Times are left out because they follow from the
// positions.
struct Expected {
    std::vector<int> positions;
    std::string text;
};

// A record must start with its first fragment and end with its last, and both times are looked up
// in the batch. A failed ASSERT leaves only this helper, so the caller still goes on to compare
// the log.
void expect_records(const std::vector<MergedSegmentData>& got, const std::vector<SegmentData>& batch, int offset,
                    const std::vector<Expected>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        ASSERT_TRUE(got[i].raw_segment_indices.has_value());
        EXPECT_EQ(*got[i].raw_segment_indices, want[i].positions);
        EXPECT_EQ(got[i].text, want[i].text);
        // The offset turns a position in the whole input back into an index in the batch: with
        // offset 180, position 181 is batch[1].
        const auto first = static_cast<std::size_t>(want[i].positions.front() - offset);
        const auto last = static_cast<std::size_t>(want[i].positions.back() - offset);
        EXPECT_EQ(got[i].start_time, batch[first].start_time);
        EXPECT_EQ(got[i].end_time, batch[last].end_time);
    }
}

// Reply numbers are 1-based within the batch, record positions 0-based within the whole input.
// With offset 40, "4-6" becomes positions 43, 44 and 45, yet the warnings keep the batch's own
// numbers, so [3, 7] there means positions 42 and 46.
TEST(MergeReplyRepair, RangesBecomeRecordsAndNothingIsLost) {
    struct Case {
        std::string name;
        int fragments;
        int offset;
        std::string reply;
        std::vector<Expected> records;
        std::vector<std::string> warnings;
    };
    // A refused range is dropped whole, not trimmed: after "1-2", the range "2-3" loses fragment 3
    // too, which then returns alone with its own text. A range is invalid when it starts at 0,
    // runs backwards or passes the last fragment, as 2-4 does with three. Warnings print numbers
    // in normal form, so the full-width range reads 0-1.
    const std::vector<Case> cases = {
        {"two fragments, one sentence", 2, 0, "1-2: Hello world.", {{{0, 1}, "Hello world."}}, {}},
        {"a fragment the reply left out comes back alone", 3, 0, "2-3: b c",
         {{{0}, "f1"}, {{1, 2}, "b c"}},
         {"warning Some segments were not merged: [1]"}},
        {"overlapping ranges: the first one wins", 3, 0, "1-2: a\n2-3: b",
         {{{0, 1}, "a"}, {{2}, "f3"}},
         {"warning Overlapping range 2-3, skipping", "warning Some segments were not merged: [3]"}},
        {"invalid ranges", 3, 0, "0-1: x\n3-2: y\n2-4: z\n\uFF10-\uFF11: w\n3-3: c",
         {{{0}, "f1"}, {{1}, "f2"}, {{2}, "c"}},
         {"warning Invalid range 0-1, skipping", "warning Invalid range 3-2, skipping",
          "warning Invalid range 2-4, skipping", "warning Invalid range 0-1, skipping",
          "warning Some segments were not merged: [1, 2]"}},
        {"unparsable lines are skipped", 2, 0, "Here you go:\n1-2 text\nSentence: 1-2\n1-1: a\n",
         {{{0}, "a"}, {{1}, "f2"}},
         {"warning Could not parse line: Here you go:", "warning Could not parse line: 1-2 text",
          "warning Could not parse line: Sentence: 1-2", "warning Some segments were not merged: [2]"}},
        {"lines out of order are sorted by start time; blank lines and CRLF ignored", 4, 0,
         "\r\n  3\u20144: c d  \r\n\r\n1-2\uFF1A a b\r\n",
         {{{0, 1}, "a b"}, {{2, 3}, "c d"}},
         {}},
        {"positions count from the batch offset", 3, 180, "1-2: a\n3-3: b",
         {{{180, 181}, "a"}, {{182}, "b"}},
         {}},
        {"several fragments left out, listed 1-based", 8, 40, "1-2: a\n4-6: b\n8-8: c",
         {{{40, 41}, "a"}, {{42}, "f3"}, {{43, 44, 45}, "b"}, {{46}, "f7"}, {{47}, "c"}},
         {"warning Some segments were not merged: [3, 7]"}},
        {"a reply of nothing usable gives the batch back", 2, 0, "I cannot help with that.",
         {{{0}, "f1"}, {{1}, "f2"}},
         {"warning Could not parse line: I cannot help with that.", "warning Some segments were not merged: [1, 2]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case, made before the call, keeps one case's warnings out of
        // the next one's list.
        test::LogCapture log(LOGGER);
        const auto batch = fragments(c.fragments);
        const auto records = records_from_reply(c.reply, batch, c.offset, LOGGER);
        expect_records(records, batch, c.offset, c.records);
        // The whole list is compared, so an extra, missing or reordered warning fails, and an
        // empty list demands silence.
        EXPECT_EQ(log.lines(), c.warnings);
    }
}

TEST(MergeReplyRepair, EqualStartTimesKeepTheirOrder) {
    // Zero-length fragments at one moment: the stable sort keeps reply order, then left-overs.
    std::vector<SegmentData> batch = {{1.0, 1.0, "a"}, {1.0, 1.0, "b"}, {1.0, 2.0, "c"}};
    // The reply names fragment 3 before 1 and leaves out 2. With three equal start times, C and A
    // stay in reply order and the left-over "b" follows; sorting by position would give A, b, C
    // instead.
    const auto records = records_from_reply("3-3: C\n1-1: A", batch, 0, LOGGER);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].text, "C");
    EXPECT_EQ(records[1].text, "A");
    EXPECT_EQ(records[2].text, "b");
}

TEST(MergeBatches, OverlappingBatchesCoverEveryFragment) {
    struct Case {
        std::size_t n, size, overlap;
        std::vector<MergeBatch> batches;
    };
    // Batches are half-open, and each starts the overlap before the previous end: for 450
    // fragments, 200 - 20 = 180 and 380 - 20 = 360, with the last end cut to 450. Planning stops
    // once an end reaches n, so 380 fragments need no third batch for 360 to 380.
    const std::vector<Case> cases = {
        {450, 200, 20, {{0, 200}, {180, 380}, {360, 450}}},
        {201, 200, 20, {{0, 200}, {180, 201}}},
        {380, 200, 20, {{0, 200}, {180, 380}}},
        {200, 200, 20, {{0, 200}}},
        {10, 5, 0, {{0, 5}, {5, 10}}},
        {10, 5, 5, {{0, 5}, {5, 10}}},     // no forward move: the next batch starts at the end
        {10, 5, 9, {{0, 5}, {5, 10}}},
        {10, 4, 3, {{0, 4}, {1, 5}, {2, 6}, {3, 7}, {4, 8}, {5, 9}, {6, 10}}},
        {3, 1, 0, {{0, 1}, {1, 2}, {2, 3}}},
        {0, 200, 20, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + "/" + std::to_string(c.size) + "/" + std::to_string(c.overlap));
        EXPECT_EQ(create_merge_batches(c.n, c.size, c.overlap), c.batches);
    }
    // A batch size near the top of the range must not wrap around.
    EXPECT_EQ(create_merge_batches(5, SIZE_MAX, 0), (std::vector<MergeBatch>{{0, 5}}));
}

// Both bounds are inclusive, and the start time equals the first position, so a time check is a
// position check too: sentence(195, 201) runs from 195.0 to 201.5 and holds seven positions.
MergedSegmentData sentence(int first, int last, std::string text) {
    std::vector<int> positions;
    for (int p = first; p <= last; ++p) positions.push_back(p);
    return MergedSegmentData{first * 1.0, last * 1.0 + 0.5, std::move(text), positions};
}

TEST(MergeBatches, SeamsKeepEarlierSentencesAndWholeLaterOnes) {
    const std::vector<MergeBatch> batches = {{0, 200}, {180, 260}};
    std::vector<std::vector<MergedSegmentData>> results(2);
    results[0] = {sentence(0, 189, "A0"), sentence(190, 194, "A1"), sentence(195, 199, "A2")};
    // The first batch covers up to position 199. B0 and B1 end at 189 and 194 and add nothing, so
    // they go; B2 starts inside the overlap but reaches 201, and without it positions 200 and 201
    // would be lost.
    results[1] = {sentence(180, 189, "B0"), sentence(190, 194, "B1"), sentence(195, 201, "B2"),
                  sentence(202, 259, "B3")};
    const auto combined = combine_batch_results(results, batches);
    std::vector<std::string> texts;
    for (const auto& r : combined) texts.push_back(r.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"A0", "A1", "A2", "B2", "B3"}));
    // Positions 195 to 199 belong to two sentences; B2 is kept whole, not cut or re-timed.
    EXPECT_EQ(combined[3].raw_segment_indices->front(), 195);
    EXPECT_EQ(combined[3].start_time, 195.0);
}

TEST(MergeBatches, SeamsDropLaterSentencesThatAreCoveredOrStartBeforeTheirBatch) {
    const std::vector<MergeBatch> batches = {{0, 10}, {8, 20}, {18, 30}};
    std::vector<std::vector<MergedSegmentData>> results(3);
    results[0] = {sentence(0, 4, "a"), sentence(5, 9, "b")};
    // Coverage moves on from seam to seam. Batch one reaches position 9, so only "c", which runs
    // to 19, adds something here; "c" then covers 18 and 19 for batch three, where only "d" is
    // new.
    results[1] = {sentence(5, 9, "before its batch"), sentence(8, 9, "covered"), sentence(10, 19, "c")};
    results[2] = {sentence(18, 19, "covered too"), sentence(20, 29, "d")};
    std::vector<std::string> texts;
    for (const auto& r : combine_batch_results(results, batches)) texts.push_back(r.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "c", "d"}));

    // No batches is valid input and gives an empty result.
    EXPECT_TRUE(combine_batch_results({}, {}).empty());
    // One batch comes back as it is, unsorted.
    std::vector<std::vector<MergedSegmentData>> one(1);
    one[0] = {sentence(3, 3, "late"), sentence(0, 2, "early")};
    const auto single = combine_batch_results(one, {{0, 4}});
    ASSERT_EQ(single.size(), 2u);
    EXPECT_EQ(single[0].text, "late");
}

}  // namespace
}  // namespace sonvero

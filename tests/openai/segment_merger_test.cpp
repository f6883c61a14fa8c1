// The sentence merger against the fake API: the exact request, batching with its bounded
// concurrency and ordered progress, and batches that fail without losing a fragment.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "openai/openai_fixture.hpp"
#include "providers/openai/segment_merger.hpp"
#include "support/log_capture.hpp"
#include "util/async_sleep.hpp"

namespace sonvero {
namespace {

using test::FakeReply;
using test::FakeRequest;
using test::TEST_API_KEY;

// One progress call as the recorder saw it. It is stored when the call finishes, so a list of
// these shows the order in which reports were completed.
struct Report {
    double fraction;
    std::string message;
};

// Reports under way at once, and the most seen; the loop is single-threaded.
int reports_in_progress = 0;
// A high-water mark shared by the tests that use recorder(). It is not cleared by itself, so a
// test that checks it must set it to 0 first.
int most_reports_in_progress = 0;

// Takes a moment, as a database commit may: reports must neither overlap nor overtake one
// another meanwhile.
boost::asio::awaitable<void> record_report(std::vector<Report>* reports, double fraction, std::string message) {
    // The report counts itself before the maximum is taken, so a lone report gives 1 and a second
    // one entering during the wait gives 2.
    most_reports_in_progress = std::max(most_reports_in_progress, ++reports_in_progress);
    co_await sleep_for(0.02);
    // Stored only after the wait, so a caller that did not await each report before the next would
    // be seen in the counter above.
    reports->push_back(Report{fraction, std::move(message)});
    --reports_in_progress;
}

// The lambda is a plain function that starts a coroutine, not a coroutine itself. The vector's
// address travels as a parameter, which the coroutine frame copies, so resuming after the sleep
// does not depend on the lambda still existing. The vector must outlive the run.
ProgressCallback recorder(std::vector<Report>& reports) {
    return [&reports](double fraction, std::string message) {
        return record_report(&reports, fraction, std::move(message));
    };
}

// Text, start time and index carry the same number, so "s180" is position 180 and starts at 180.0.
// Handlers can therefore tell a batch by its first text, and the tests can check positions through
// times.
std::vector<SegmentData> numbered_fragments(int n) {
    std::vector<SegmentData> out;
    for (int i = 0; i < n; ++i) out.push_back(SegmentData{i * 1.0, i * 1.0 + 0.8, "s" + std::to_string(i)});
    return out;
}

// The fragment texts of a merge request's prompt, in prompt order.
std::vector<std::string> prompt_texts(const FakeRequest& request) {
    const std::string prompt = request.json()["messages"][0]["content"].get<std::string>();
    std::vector<std::string> texts;
    // The 10 is the length of the marker with its line feed, which puts pos on the first numbered
    // line. The marker has to be in the prompt for this to hold.
    std::size_t pos = prompt.find("Segments:\n") + 10;
    // The end is found by the numbering: the loop stops where the next expected number is missing,
    // which is the blank line before the closing instruction. This also demands that each request
    // numbers its fragments from 1 without gaps. A fragment text containing a line feed would end
    // the list early.
    for (int number = 1;; ++number) {
        const std::string head = std::to_string(number) + ". ";
        if (prompt.compare(pos, head.size(), head) != 0) break;
        const std::size_t eol = prompt.find('\n', pos);
        // Takes what lies between the number and the line end: for "12. s11" the line has 7
        // characters and the head 4, leaving the 3 of "s11".
        texts.push_back(prompt.substr(pos + head.size(), eol - pos - head.size()));
        pos = eol + 1;
    }
    return texts;
}

// A model that joins its fragments two by two.
FakeReply pairing_reply(const FakeRequest& request) {
    const auto texts = prompt_texts(request);
    std::string reply;
    for (std::size_t i = 0; i < texts.size(); i += 2) {
        // With an odd count the last fragment has no partner, and the minimum pairs it with
        // itself: for three texts, i = 2 gives last = 2 and the line "3-3: ...". The + 1 below
        // turns indices into the 1-based reply numbers.
        const std::size_t last = std::min(i + 1, texts.size() - 1);
        reply += std::to_string(i + 1) + "-" + std::to_string(last + 1) + ": " + texts[i];
        if (last != i) reply += " " + texts[last];
        reply += "\n";
    }
    return FakeReply::chat(reply);
}

// Positions go into a set because two sentences kept at a seam may share some, and a shared one
// must count once. With positions from 0 to n - 1, n distinct ones mean that no fragment was lost.
// The order check accepts equal start times.
void expect_every_position_covered(const std::vector<MergedSegmentData>& records, int n) {
    std::set<int> seen;
    for (const auto& r : records) {
        ASSERT_TRUE(r.raw_segment_indices.has_value());
        seen.insert(r.raw_segment_indices->begin(), r.raw_segment_indices->end());
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(n));
    EXPECT_TRUE(std::is_sorted(records.begin(), records.end(),
                               [](const auto& a, const auto& b) { return a.start_time < b.start_time; }));
}

// Gives the suite its own name. GoogleTest builds a new fixture for each test, so the fake API
// starts every test with no requests recorded and no replies queued.
class SegmentMergerTest : public test::OpenAITest {};

// The prompt is written out here on purpose instead of being taken from the merger, so any change
// to its wording, blanks or line breaks fails the test and has to be made in both places. It ends
// with the marker that prompt_texts searches for.
const std::string RULES =
    "Merge the following numbered segments into natural, complete sentences.\n"
    "\n"
    "Rules:\n"
    "1. All segments must be used in the given order - never skip or reorder.\n"
    "2. Do not modify segment content - only add punctuation if needed.\n"
    "3. Only merge adjacent segments that belong to the same sentence.\n"
    "4. Output format: each line should be \"START-END: merged text\" where START and END are segment numbers.\n"
    "5. If a segment is a complete sentence by itself, output it as \"N-N: text\".\n"
    "\n"
    "Segments:\n";
// The leading line feed makes the blank line after the last segment, which is where prompt_texts
// stops.
const std::string TAIL = "\nOutput the merged sentences (one per line, format: START-END: text):";

TEST_F(SegmentMergerTest, RequestCarriesTheExactPromptAndParameters) {
    // The blanks around the second text must survive, which gives "2.  world. " with two blanks
    // after the dot. The third text puts non-ASCII characters and quotes through the JSON
    // encoding.
    const std::vector<SegmentData> input = {{0.0, 1.2, "Hello"}, {1.2, 2.0, " world. "}, {2.5, 3.0, "\u4F60\u597D \"x\""}};
    const std::string segments_part = "1. Hello\n2.  world. \n3. \u4F60\u597D \"x\"\n";
    // Without a language the hint disappears altogether, "zh" and "en" are spelled out as names,
    // and a code without a name, here "ja", goes into the sentence as it is.
    const std::vector<std::pair<std::optional<std::string>, std::string>> languages = {
        {std::nullopt, ""},
        {"zh", "The text is in Chinese. "},
        {"en", "The text is in English. "},
        {"ja", "The text is in ja. "},
    };
    for (const auto& [language, hint] : languages) {
        SCOPED_TRACE(language.value_or("none"));
        api.push(FakeReply::chat("1-3: x"));
        OpenAISegmentMerger merger(TEST_API_KEY, "gpt-merge-test");
        // A null callback is accepted and means that nobody is told of the progress.
        run(merger.merge_segments(input, language, nullptr));

        // Requests pile up over the four passes, so the latest is the one just sent.
        const auto request = api.requests().back();
        EXPECT_EQ(request.path, "/v1/chat/completions");
        EXPECT_EQ(request.header("Authorization"), "Bearer " + TEST_API_KEY);
        // ordered_json keeps keys in the order they were added, so comparing the two dumps checks
        // key order and number format as well as the values.
        nlohmann::ordered_json message;
        message["role"] = "user";
        message["content"] = "You are a text merging assistant. " + hint + RULES + segments_part + TAIL;
        nlohmann::ordered_json expected;
        expected["model"] = "gpt-merge-test";
        expected["messages"] = nlohmann::ordered_json::array();
        expected["messages"].push_back(message);
        expected["temperature"] = 0.1;
        expected["max_tokens"] = 4000;
        EXPECT_EQ(request.json().dump(), expected.dump());
    }
}

// Settings are checked in the constructor, before any request. A batch size or concurrency of 0
// and a negative overlap are refused, while an overlap of 0 is fine; the last line builds the
// smallest merger allowed.
TEST_F(SegmentMergerTest, DefaultsAndRefusedSettings) {
    OpenAISegmentMerger merger(TEST_API_KEY);
    EXPECT_EQ(merger.model(), "gpt-4.1-mini");
    EXPECT_EQ(merger.batch_size(), 200);
    EXPECT_EQ(merger.overlap_size(), 20);
    EXPECT_EQ(merger.concurrency(), 3);
    EXPECT_THROW(OpenAISegmentMerger(TEST_API_KEY, "m", 0, 20, 3), std::invalid_argument);
    EXPECT_THROW(OpenAISegmentMerger(TEST_API_KEY, "m", 200, -1, 3), std::invalid_argument);
    EXPECT_THROW(OpenAISegmentMerger(TEST_API_KEY, "m", 200, 20, 0), std::invalid_argument);
    EXPECT_NO_THROW(OpenAISegmentMerger(TEST_API_KEY, "m", 1, 0, 1));
}

TEST_F(SegmentMergerTest, OneBatchMergesAndReportsStartAndEnd) {
    // The leading blanks and trailing empty lines must change neither the sentences nor their
    // number.
    api.push(FakeReply::chat("  1-2: Hello world.\n3-3: Bye.\n\n"));
    OpenAISegmentMerger merger(TEST_API_KEY);
    std::vector<Report> reports;
    const std::vector<SegmentData> input = {{0.5, 1.0, "Hello"}, {1.1, 2.0, "world."}, {2.5, 3.5, "Bye."}};
    const std::optional<std::string> language = "en";
    // Fragments 1 and 2 become one sentence from 0.5 to 2.0: the start of the first and the end of
    // the second, with the gap between 1.0 and 1.1 inside it. A single batch gives just the two
    // outer reports, without batch or combining messages.
    const auto merged = run(merger.merge_segments(input, language, recorder(reports)));
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0].start_time, 0.5);
    EXPECT_EQ(merged[0].end_time, 2.0);
    EXPECT_EQ(merged[0].text, "Hello world.");
    EXPECT_EQ(merged[0].raw_segment_indices, (std::vector<int>{0, 1}));
    EXPECT_EQ(merged[1].raw_segment_indices, (std::vector<int>{2}));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].fraction, 0.0);
    EXPECT_EQ(reports[0].message, "Merging 3 segments...");
    EXPECT_EQ(reports[1].fraction, 1.0);
    EXPECT_EQ(reports[1].message, "Merged into 2 sentences");
}

// Fewer than two fragments leave nothing to join. Empty input returns without even a report, while
// a single fragment gives one report at 1.0 and no opening one at 0.0.
TEST_F(SegmentMergerTest, NoneOrOneFragmentMakesNoRequest) {
    OpenAISegmentMerger merger(TEST_API_KEY);
    std::vector<Report> reports;
    const std::vector<SegmentData> none;
    EXPECT_TRUE(run(merger.merge_segments(none, std::nullopt, recorder(reports))).empty());
    EXPECT_TRUE(reports.empty());

    const std::vector<SegmentData> one = {{1.0, 2.0, "Alone"}};
    const auto merged = run(merger.merge_segments(one, std::nullopt, recorder(reports)));
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].text, "Alone");
    EXPECT_EQ(merged[0].end_time, 2.0);
    // The lone fragment carries no positions at all, unlike the records of a merged batch, so code
    // that reads them must check first.
    EXPECT_FALSE(merged[0].raw_segment_indices.has_value());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].fraction, 1.0);
    EXPECT_EQ(reports[0].message, "Single segment, no merge needed");
    EXPECT_TRUE(api.requests().empty());
}

// Three ways to get no usable reply: a refused request, a reply of blanks only (a full-width one
// among them) and a reply without choices. In each the error goes to the log, not to the caller,
// and the fragments come back one by one with their positions.
TEST_F(SegmentMergerTest, AFailedRequestGivesTheFragmentsBackOneByOne) {
    // One capture serves the three passes. The expected messages differ, so finding one cannot be
    // due to an earlier pass.
    test::LogCapture log("sonvero.segment_merger");
    const std::string body = R"({"error":{"message":"Incorrect API key"}})";
    FakeReply refused;
    refused.status = 401;
    refused.body = body;
    const std::vector<FakeReply> failures = {refused, FakeReply::chat(" \n\u3000 "),
                                             FakeReply::json(200, {{"choices", nlohmann::json::array()}})};
    const std::vector<std::string> errors = {"The OpenAI API key was refused",
                                             "OpenAI chat completion returned an empty reply",
                                             "OpenAI chat completion returned no content"};
    const auto input = numbered_fragments(3);
    for (std::size_t i = 0; i < failures.size(); ++i) {
        SCOPED_TRACE(errors[i]);
        api.push(failures[i]);
        OpenAISegmentMerger merger(TEST_API_KEY);
        std::vector<Report> reports;
        const auto merged = run(merger.merge_segments(input, std::nullopt, recorder(reports)));
        ASSERT_EQ(merged.size(), 3u);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(merged[k].text, "s" + std::to_string(k));
            EXPECT_EQ(merged[k].raw_segment_indices, (std::vector<int>{k}));
        }
        // A failed batch still ends in the usual closing report; only the count, 3 from 3, shows
        // that nothing was joined.
        EXPECT_EQ(reports.back().message, "Merged into 3 sentences");
        EXPECT_TRUE(log.contains("error Segment merging error: " + errors[i])) << errors[i];
    }
    // The key is sent in the Authorization header, and no error path may carry it into the log.
    // Every line of the three passes is looked at.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(TEST_API_KEY), std::string::npos) << line;
}

TEST_F(SegmentMergerTest, LongInputGoesOutInOverlappingBatchesAndIsStitched) {
    test::LogCapture log("sonvero.segment_merger");
    api.set_handler(pairing_reply);
    OpenAISegmentMerger merger(TEST_API_KEY, "m", 200, 20, 3);
    std::vector<Report> reports;
    const auto input = numbered_fragments(450);
    // Other tests that use recorder() raise the mark as well, so it has to start from zero here.
    most_reports_in_progress = 0;
    const auto merged = run(merger.merge_segments(input, std::nullopt, recorder(reports)));
    // Exactly 1: reports did run, and no two of them at once, although three batches may finish
    // close together.
    EXPECT_EQ(most_reports_in_progress, 1);

    // Requests go out in any order; each carries its batch's fragments.
    std::vector<std::pair<std::string, std::size_t>> batches;
    for (const auto& request : api.requests()) {
        const auto texts = prompt_texts(request);
        batches.emplace_back(texts.front(), texts.size());
    }
    // Compares the numbers after the "s", not the strings, so the batches line up by position
    // whatever order the requests arrived in.
    std::sort(batches.begin(), batches.end(), [](const auto& a, const auto& b) {
        return std::stoi(a.first.substr(1)) < std::stoi(b.first.substr(1));
    });
    EXPECT_EQ(batches, (std::vector<std::pair<std::string, std::size_t>>{{"s0", 200}, {"s180", 200}, {"s360", 90}}));

    // The pairs of each batch line up at the seams (180 and 360 are even), so the result is
    // the 225 pairs of the whole input.
    ASSERT_EQ(merged.size(), 225u);
    // Record i must hold positions 2i and 2i + 1. A pair kept twice at a seam would shift all
    // later records and fail here.
    for (std::size_t i = 0; i < merged.size(); ++i) {
        const int a = static_cast<int>(2 * i);
        EXPECT_EQ(merged[i].raw_segment_indices, (std::vector<int>{a, a + 1}));
        EXPECT_EQ(merged[i].text, "s" + std::to_string(a) + " s" + std::to_string(a + 1));
        EXPECT_EQ(merged[i].start_time, a * 1.0);
    }

    // One opening report, one for each of the three batches, one for combining and one at the end.
    ASSERT_EQ(reports.size(), 6u);
    // The batches share the first 0.9 equally, so batch k of 3 stands at k / 3 * 0.9; combining is
    // 0.95 and the end 1.0.
    const std::vector<double> fractions = {0.0, 0.3, 0.6, 0.9, 0.95, 1.0};
    const std::vector<std::string> messages = {"Merging 450 segments in 3 batches...", "Batch 1/3 complete",
                                               "Batch 2/3 complete", "Batch 3/3 complete",
                                               "Combining batch results...", "Merged into 225 sentences"};
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_DOUBLE_EQ(reports[i].fraction, fractions[i]);
        EXPECT_EQ(reports[i].message, messages[i]);
    }
    EXPECT_TRUE(log.contains("info Splitting 450 segments into 3 batches (batch_size=200, overlap=20, concurrency=3)"));
    // The log shows the last position inclusively, so the half-open batch {180, 380} reads
    // 180-379, while batch numbers count from 1.
    EXPECT_TRUE(log.contains("info Processing batch 2/3: segments 180-379"));
    EXPECT_TRUE(log.contains("info Batch 3/3 complete: 90 -> 45 segments"));
    EXPECT_TRUE(log.contains("info Combined 450 segments into 225 merged segments across 3 batches"));
}

TEST_F(SegmentMergerTest, TheSeamKeepsALaterSentenceWholeAcrossTheBatchEnd) {
    // 201 fragments: batches (0, 200) and (180, 201). The first batch ends with 196-200 (local
    // numbers, positions 195-199); the second starts its last sentence at position 195 and
    // runs to the end.
    api.set_handler([](const FakeRequest& request) {
        const auto texts = prompt_texts(request);
        // Two requests may be in flight, so the reply is chosen by the batch's first fragment and
        // not by order of arrival.
        if (texts.front() == "s0") return FakeReply::chat("1-195: first part\n196-200: A tail");
        // Local numbers plus 179 give positions: x is 180-189, y is 190-194 and B tail 195-200.
        // The first batch covers up to 199, so x and y are dropped, and B tail stays because it
        // alone holds position 200.
        return FakeReply::chat("1-10: x\n11-15: y\n16-21: B tail");
    });
    OpenAISegmentMerger merger(TEST_API_KEY, "m", 200, 20, 2);
    const auto input = numbered_fragments(201);
    const auto merged = run(merger.merge_segments(input, std::nullopt, nullptr));
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_EQ(merged[0].text, "first part");
    EXPECT_EQ(merged[1].text, "A tail");
    EXPECT_EQ(merged[1].raw_segment_indices->front(), 195);
    EXPECT_EQ(merged[1].raw_segment_indices->back(), 199);
    // Both tails start at position 195, so they tie on start time; the earlier batch's sentence
    // comes first.
    EXPECT_EQ(merged[2].text, "B tail");
    EXPECT_EQ(merged[2].raw_segment_indices->front(), 195);
    EXPECT_EQ(merged[2].raw_segment_indices->back(), 200);
    EXPECT_EQ(merged[2].end_time, 200.8);
}

TEST_F(SegmentMergerTest, ARateLimitedBatchComesBackUnmergedAndTheOthersStillMerge) {
    test::LogCapture log("sonvero.segment_merger");
    const std::string body = R"({"error":{"message":"Rate limit reached","code":"rate_limit_exceeded"}})";
    api.set_handler([&body](const FakeRequest& request) {
        // Every request for the second batch is refused, however often it is sent; the other two
        // are answered as usual.
        if (prompt_texts(request).front() != "s180") return pairing_reply(request);
        FakeReply limited;
        limited.status = 429;
        limited.body = body;
        return limited;
    });
    OpenAISegmentMerger merger(TEST_API_KEY, "m", 200, 20, 3);
    std::vector<Report> reports;
    const auto input = numbered_fragments(450);
    const auto merged = run(merger.merge_segments(input, std::nullopt, recorder(reports)));

    // Batch 1: 100 pairs up to 199. Batch 2 unmerged: 180-199 already covered, 200-379 alone.
    // Batch 3: its pairs up to 379 are covered, 380-449 gives 35 pairs.
    ASSERT_EQ(merged.size(), 100u + 180u + 35u);
    // The count alone would not show which fragments are there; this checks that the failure left
    // no hole and that the stitched list is still in time order.
    expect_every_position_covered(merged, 450);
    EXPECT_EQ(merged[99].raw_segment_indices, (std::vector<int>{198, 199}));
    EXPECT_EQ(merged[100].raw_segment_indices, (std::vector<int>{200}));
    EXPECT_EQ(merged[100].text, "s200");
    // The 180 lone fragments take indices 100 to 279, so 279 is the last of them and 280 the first
    // pair from batch 3.
    EXPECT_EQ(merged[279].raw_segment_indices, (std::vector<int>{379}));
    EXPECT_EQ(merged[280].raw_segment_indices, (std::vector<int>{380, 381}));
    EXPECT_TRUE(log.contains("error Segment merging error: Error code: 429 - " + body));
    // A failed batch counts as complete, with as many records out as fragments in, so progress
    // still reaches the end.
    EXPECT_TRUE(log.contains("info Batch 2/3 complete: 200 -> 200 segments"));
    EXPECT_EQ(reports.back().message, "Merged into 315 sentences");
}

TEST_F(SegmentMergerTest, RequestsInFlightStayWithinTheBoundAndReportsStayInOrder) {
    // Six batches, two at a time. Batch 1 answers only after batch 2 has arrived, so the two
    // are provably in flight together, and later than batch 2.
    std::mutex mutex;
    // The counters and the flag below are shared by handler calls that overlap, so they are
    // touched only while the mutex is held.
    std::condition_variable arrived;
    int in_flight = 0;
    int most_in_flight = 0;
    bool second_arrived = false;
    api.set_handler([&](const FakeRequest& request) {
        const std::string first = prompt_texts(request).front();
        std::unique_lock lock(mutex);
        // Counted under the lock on arrival and taken back just before the reply, so the maximum
        // is the number of requests held at one moment.
        most_in_flight = std::max(most_in_flight, ++in_flight);
        // With size 12 and overlap 2, the second batch starts at 12 - 2 = 10, hence "s10".
        if (first == "s10") {
            second_arrived = true;
            arrived.notify_all();
        }
        // Waiting releases the mutex, without which batch 2 could not get in to set the flag. The
        // predicate covers a batch 2 that came first, and the time limit turns a merger that sends
        // one request at a time into a failed check instead of a hang.
        if (first == "s0") arrived.wait_for(lock, std::chrono::seconds(20), [&] { return second_arrived; });
        // The pause must happen without the mutex: holding it would make the other handlers queue
        // up uncounted, and the maximum would come out too low.
        lock.unlock();
        // Held a while, so that requests let through beyond the bound would be seen together.
        std::this_thread::sleep_for(std::chrono::milliseconds(first == "s0" ? 200 : 50));
        lock.lock();
        --in_flight;
        return pairing_reply(request);
    });
    OpenAISegmentMerger merger(TEST_API_KEY, "m", 12, 2, 2);
    std::vector<Report> reports;
    const auto input = numbered_fragments(62);
    const auto merged = run(merger.merge_segments(input, std::nullopt, recorder(reports)));

    EXPECT_EQ(api.requests().size(), 6u);  // (0,12) (10,22) (20,32) (30,42) (40,52) (50,62)
    EXPECT_TRUE(second_arrived);
    // Equality checks both sides: the merger uses the two places it is given and does not go
    // beyond them.
    EXPECT_EQ(most_in_flight, 2);
    // The batches start at even positions, so their pairs agree in the overlaps and 62 fragments
    // give 31 pairs, with none doubled.
    ASSERT_EQ(merged.size(), 31u);
    expect_every_position_covered(merged, 62);

    std::vector<std::string> messages;
    // Starts below zero so that the first fraction, 0.0, passes the strict comparison; from there
    // each report must be higher than the one before.
    double previous = -1.0;
    for (const auto& r : reports) {
        messages.push_back(r.message);
        EXPECT_GT(r.fraction, previous);
        previous = r.fraction;
    }
    // Batch 2 is answered before batch 1, yet its report has to wait, so the messages follow batch
    // order and not order of completion.
    EXPECT_EQ(messages, (std::vector<std::string>{"Merging 62 segments in 6 batches...", "Batch 1/6 complete",
                                                  "Batch 2/6 complete", "Batch 3/6 complete", "Batch 4/6 complete",
                                                  "Batch 5/6 complete", "Batch 6/6 complete",
                                                  "Combining batch results...", "Merged into 31 sentences"}));
    EXPECT_DOUBLE_EQ(reports[1].fraction, 1.0 / 6.0 * 0.9);
}

// Counts the call before it throws, so the failing report is included. The message matches the
// second of four batches, which is what 40 fragments in tens give.
boost::asio::awaitable<void> failing_report(int* calls, double, std::string message) {
    ++*calls;
    if (message == "Batch 2/4 complete") throw std::runtime_error("database is locked");
    co_return;
}

TEST_F(SegmentMergerTest, AFailingProgressReportFailsTheCallAfterTheRunningBatchesEnd) {
    api.set_handler(pairing_reply);
    // No overlap and one request at a time make the counts below exact; with more in flight,
    // further batches could already have started when the report fails.
    OpenAISegmentMerger merger(TEST_API_KEY, "m", 10, 0, 1);
    int calls = 0;
    ProgressCallback callback = [&calls](double fraction, std::string message) {
        return failing_report(&calls, fraction, std::move(message));
    };
    const auto input = numbered_fragments(40);
    // A failed request is logged and its fragments are kept, but an exception from the callback
    // reaches the caller with its text unchanged.
    EXPECT_EQ(error_of(merger.merge_segments(input, std::nullopt, callback)), "database is locked");
    // One at a time: the first two batches ran; the others never started.
    EXPECT_EQ(api.requests().size(), 2u);
    // The opening report, batch 1 and the failing batch 2; nothing is reported after the failure.
    EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace sonvero

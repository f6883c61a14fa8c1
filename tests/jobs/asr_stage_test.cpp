// The recognition stage end to end: raw rows, raw_asr.json, sentences and their links.

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "providers/openai/segment_merger.hpp"
#include "stage_fixture.hpp"
#include "support/env_guard.hpp"
#include "support/fake_openai.hpp"

using namespace sonvero;
using namespace sonvero::test;
namespace fs = std::filesystem;

namespace {

// Mergers refer to these fragments by position, 0 to 2, and the stage turns the positions into ids
// of raw rows.
std::vector<SegmentData> three_fragments() {
    return {{0.0, 1.0, "one"}, {1.0, 2.5, "two"}, {2.5, 4.0, "three"}};
}

// The three forms of idx mean different things to the stage: a list links to those positions, an
// empty list links to nothing, and nullopt falls back on the sentence's own place in the order.
MergedSegmentData sentence(double start, double end, std::string text, std::optional<std::vector<int>> idx) {
    return MergedSegmentData{start, end, std::move(text), std::move(idx)};
}

}  // namespace

class AsrStageTest : public StageTest {};

TEST_F(AsrStageTest, MockRecognitionOfAnAutoProjectStoresRawRowsFileAndLinkedSegments) {
    const auto pid = add_project();
    const Job j = run_job("asr", pid);
    ASSERT_EQ(j.status, "done") << j.logs;
    EXPECT_DOUBLE_EQ(j.progress, 1.0);

    const auto raw = raws(pid);
    ASSERT_EQ(raw.size(), 3u);
    // Raw rows are numbered from 0 without gaps, in the order in which they were recognised.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(raw[i].segment_index, static_cast<std::int64_t>(i));
    EXPECT_EQ(raw[1].text, "Today we will learn about AI dubbing.");

    const auto segs = segments(pid);
    ASSERT_EQ(segs.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(segs[i].status, "transcribed");
        EXPECT_EQ(segs[i].original_text, raw[i].text);
        // With no merger at work each segment links to exactly one raw row, the one at its own
        // position.
        EXPECT_EQ(segs[i].raw_segment_ids, (std::vector<std::int64_t>{raw[i].id}));
        EXPECT_EQ(segs[i].translated_text, "");
        EXPECT_FALSE(segs[i].audio_path.has_value());
    }
    const Project p = project(pid);
    // The project was added with "auto", which the detected language replaces.
    EXPECT_EQ(p.source_language, "en");
    EXPECT_EQ(p.status, "transcribed");

    const std::string text = read_file(project_dir(pid) / "raw_asr.json");
    // The comparison stops at the opening quote of created_at, whose value differs from run to
    // run. It fixes the two-space indentation and the order of the first keys.
    EXPECT_EQ(text.rfind("{\n  \"whisper_model\": \"whisper-1\",\n  \"created_at\": \"", 0), 0u) << text;
    EXPECT_NE(text.back(), '\n');
    // Times are written as decimals, so a whole number keeps its fraction: 12.0, not 12.
    EXPECT_NE(text.find("\"start_time\": 3.5,\n      \"end_time\": 7.2,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"end_time\": 12.0,"), std::string::npos);
    // ordered_json keeps the keys in file order; the plain json type would sort them, and the dump
    // below could not check the order.
    const auto doc = nlohmann::ordered_json::parse(text);
    ASSERT_EQ(doc["segments"].size(), 3u);
    EXPECT_EQ(doc["segments"][2].dump(), R"({"index":2,"start_time":7.2,"end_time":12.0,"text":"Let's get started with the demonstration."})");

    // The whole log in order. No line about merging appears, since this configuration runs no
    // merger.
    const std::vector<std::string> expected{"Starting ASR job",
                                            "Starting ASR transcription...",
                                            "Detected source language: en",
                                            "Recognition complete, found 3 segments (language: en)",
                                            "Saving raw ASR segments...",
                                            "Saved 3 raw segments",
                                            "Creating segments in database...",
                                            "ASR completed successfully",
                                            "Job completed successfully"};
    EXPECT_EQ(log_messages(j.logs), expected);
}

TEST_F(AsrStageTest, AGivenSourceLanguageIsPassedOnAndKept) {
    const auto pid = add_project();
    Project p = project(pid);
    // The language is stored before the job is created, so the stage finds a given one in place of
    // "auto".
    p.source_language = "zh";
    save_project(p);
    const Job j = run_job("asr", pid);
    ASSERT_EQ(j.status, "done") << j.logs;
    EXPECT_EQ(project(pid).source_language, "zh");
    EXPECT_TRUE(has_line(j, "Recognition complete, found 3 segments (language: zh)")) << j.logs;
    // A given language must not be reported as detected, even though the recogniser returns a
    // language as well.
    EXPECT_EQ(j.logs.find("Detected source language"), std::string::npos);
}

TEST_F(AsrStageTest, NoFragmentsStillWritesTheFileAndMarksTheProject) {
    ProviderOverrides o;
    // No fragments and no language: the recogniser succeeds but has heard nothing, which must not
    // be treated as a failure.
    o.asr = [] { return std::make_unique<ScriptedASR>(std::vector<SegmentData>{}, std::nullopt); };
    set_providers(o);
    const auto pid = add_project();
    const Job j = run_job("asr", pid);
    ASSERT_EQ(j.status, "done") << j.logs;
    EXPECT_TRUE(raws(pid).empty());
    EXPECT_TRUE(segments(pid).empty());
    EXPECT_EQ(project(pid).status, "transcribed");
    EXPECT_EQ(project(pid).source_language, "auto");  // nothing detected, nothing replaced
    const auto doc = nlohmann::ordered_json::parse(read_file(project_dir(pid) / "raw_asr.json"));
    // The list must be present and empty, not null or left out, so that a reader can walk it
    // without a special case.
    EXPECT_EQ(doc["segments"], nlohmann::ordered_json::array());
    EXPECT_TRUE(has_line(j, "Recognition complete, found 0 segments (language: auto)")) << j.logs;
    EXPECT_TRUE(has_line(j, "No speech was found in the video")) << j.logs;
    EXPECT_DOUBLE_EQ(j.progress, 1.0);
}

TEST_F(AsrStageTest, MergedSentencesLinkToTheRawRowsTheyCameFrom) {
    ProviderOverrides o;
    // The override is a factory, so the fragments are made when the stage asks for its recogniser.
    o.asr = [] { return std::make_unique<ScriptedASR>(three_fragments(), "en"); };
    o.segment_merger = [] {
        std::vector<MergedSegmentData> out;
        // Positions 0 and 1 become the ids of the first two raw rows, in that order, so a joined
        // sentence can be traced back to its fragments.
        out.push_back(sentence(0.0, 2.5, "one two", std::vector<int>{0, 1}));
        out.push_back(sentence(2.5, 4.0, "three", std::vector<int>{2}));
        return std::make_unique<ScriptedMerger>(out);
    };
    set_providers(o);
    const auto pid = add_project();
    const Job j = run_job("asr", pid);
    ASSERT_EQ(j.status, "done") << j.logs;
    const auto raw = raws(pid);
    const auto segs = segments(pid);
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].original_text, "one two");
    EXPECT_EQ(segs[0].raw_segment_ids, (std::vector<std::int64_t>{raw[0].id, raw[1].id}));
    EXPECT_EQ(segs[1].raw_segment_ids, (std::vector<std::int64_t>{raw[2].id}));
    const auto lines = log_messages(j.logs);
    // Takes the log from the first merge line up to, but not including, the line that follows
    // merging. The batch line in between is the merger's own progress message.
    const std::vector<std::string> merge_part(std::find(lines.begin(), lines.end(), "Merging segments into sentences..."),
                                              std::find(lines.begin(), lines.end(), "Creating segments in database..."));
    EXPECT_EQ(merge_part, (std::vector<std::string>{"Merging segments into sentences...", "Merged batch 1 of 2",
                                                    "Merged 3 segments into 2 sentences"}));
}

TEST_F(AsrStageTest, SentencesWithoutPositionsLinkByOrderAndPositionsPastTheRowsAreIgnored) {
    ProviderOverrides o;
    o.asr = [] { return std::make_unique<ScriptedASR>(three_fragments(), "en"); };
    o.segment_merger = [] {
        std::vector<MergedSegmentData> out;
        // Without positions the sentence's place in the output counts: it is number 0, so it links
        // to the first raw row.
        out.push_back(sentence(0.0, 1.0, "a", std::nullopt));
        // Position 2 is the last of the three rows and 7 is past them, so the link keeps only the
        // third row.
        out.push_back(sentence(1.0, 2.0, "b", std::vector<int>{2, 7}));
        // An empty list is an answer, not a gap: there is no fallback on the order, which would
        // have linked this sentence to the third row.
        out.push_back(sentence(2.0, 3.0, "c", std::vector<int>{}));
        out.push_back(sentence(3.0, 4.0, "d", std::nullopt));  // position 3: no raw row
        return std::make_unique<ScriptedMerger>(out);
    };
    set_providers(o);
    const auto pid = add_project();
    ASSERT_EQ(run_job("asr", pid).status, "done");
    const auto raw = raws(pid);
    const auto segs = segments(pid);
    ASSERT_EQ(segs.size(), 4u);
    EXPECT_EQ(segs[0].raw_segment_ids, (std::vector<std::int64_t>{raw[0].id}));
    EXPECT_EQ(segs[1].raw_segment_ids, (std::vector<std::int64_t>{raw[2].id}));
    // A sentence without a link stores no value at all, not an empty list.
    EXPECT_FALSE(segs[2].raw_segment_ids.has_value());
    EXPECT_FALSE(segs[3].raw_segment_ids.has_value());
}

TEST_F(AsrStageTest, AFailingMergerLeavesOneSegmentPerFragment) {
    ProviderOverrides o;
    o.asr = [] { return std::make_unique<ScriptedASR>(three_fragments(), "en"); };
    // The second argument is the error the merger fails with. The recognition is already paid for
    // by then, so the job goes on with the fragments and ends as done.
    o.segment_merger = [] { return std::make_unique<ScriptedMerger>(std::vector<MergedSegmentData>{}, "model overloaded"); };
    set_providers(o);
    const auto pid = add_project();
    const Job j = run_job("asr", pid);
    ASSERT_EQ(j.status, "done") << j.logs;
    EXPECT_TRUE(has_line(j, "Segment merge failed: model overloaded, using original")) << j.logs;
    const auto raw = raws(pid);
    const auto segs = segments(pid);
    ASSERT_EQ(segs.size(), 3u);
    // The fallback gives the same links as a run without a merger, one raw row for each segment.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(segs[i].raw_segment_ids, (std::vector<std::int64_t>{raw[i].id}));
    // The failure is recorded twice in slightly different words, once in the job's log for the
    // user and once here in the application's.
    EXPECT_NE(app.read_log().find("Segment merging failed: model overloaded, using original segments"),
              std::string::npos);
}

// The hosted merger as configured by default, against the fake OpenAI API.
class AsrWithMergerConfiguredTest : public StageTest {
protected:
    // The options have to exist before the StageTest base is built, hence the lambda called on the
    // spot; it uses merger_yaml only during that call. With the default empty string the merger
    // settings stay as the application has them.
    explicit AsrWithMergerConfiguredTest(const std::string& merger_yaml = "")
        : StageTest([&merger_yaml] {
              TestAppOptions o;
              o.extra_yaml = "mock:\n  delay_seconds: 0.01\n" + merger_yaml;
              return o;
          }()) {}

    // Order matters: api must be declared before env, which asks it for its address. Both come
    // after the StageTest base, so OPENAI_BASE_URL is set only once the base is built, and has to
    // be read later than that.
    FakeOpenAI api;
    EnvGuard env{{"OPENAI_BASE_URL", api.base_url()}};
};

// The recognised fragments between the merge lines of a job log.
std::vector<std::string> merge_lines(const Job& j) {
    const auto lines = log_messages(j.logs);
    return std::vector<std::string>(std::find(lines.begin(), lines.end(), "Merging segments into sentences..."),
                                    std::find(lines.begin(), lines.end(), "Creating segments in database..."));
}

TEST_F(AsrWithMergerConfiguredTest, TheMergerJoinsFragmentsIntoLinkedSentences) {
    // The reply gives each sentence as a range of fragment numbers that count from 1 and include
    // both ends. So "1-2" stands for positions 0 and 1, and "3-3" for position 2 alone.
    api.push(FakeReply::chat("1-2: Hello everyone, welcome to this video. Today we will learn about AI dubbing.\n"
                             "3-3: Let's get started with the demonstration."));
    const auto pid = add_project();
    const Job j = run_job("asr", pid);
    ASSERT_EQ(j.status, "done") << j.logs;

    const auto raw = raws(pid);
    const auto segs = segments(pid);
    ASSERT_EQ(raw.size(), 3u);
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].original_text, "Hello everyone, welcome to this video. Today we will learn about AI dubbing.");
    // The reply holds no times. A sentence takes its start from its first fragment and its end
    // from its last, so this one ends at 7.2.
    EXPECT_EQ(segs[0].start_time, raw[0].start_time);
    EXPECT_EQ(segs[0].end_time, raw[1].end_time);
    EXPECT_EQ(segs[0].raw_segment_ids, (std::vector<std::int64_t>{raw[0].id, raw[1].id}));
    EXPECT_EQ(segs[1].raw_segment_ids, (std::vector<std::int64_t>{raw[2].id}));
    EXPECT_EQ(merge_lines(j), (std::vector<std::string>{"Merging segments into sentences...", "Merging 3 segments...",
                                                        "Merged into 2 sentences", "Merged 3 segments into 2 sentences"}));

    // The merger is told the language detected a moment before.
    const auto requests = api.requests();
    // The three fragments go out in a single batch, so one request is enough.
    ASSERT_EQ(requests.size(), 1u);
    const std::string prompt = requests[0].json()["messages"][0]["content"];
    EXPECT_NE(prompt.find("The text is in English. "), std::string::npos) << prompt;
    // The fragments are numbered from 1 in the prompt, which is why the reply's ranges count from
    // 1 too.
    EXPECT_NE(prompt.find("\n3. Let's get started with the demonstration.\n"), std::string::npos) << prompt;
}

TEST_F(AsrWithMergerConfiguredTest, ARefusedMergeRequestKeepsTheFragments) {
    FakeReply refused;
    // The refusal is handled inside the merger, which returns the fragments as they were. The
    // stage therefore sees a success and logs 3 segments merged into 3 sentences, not a failed
    // merge.
    refused.status = 429;
    refused.body = R"({"error":{"message":"Rate limit reached"}})";
    api.push(refused);
    const auto pid = add_project();
    const Job j = run_job("asr", pid);
    ASSERT_EQ(j.status, "done") << j.logs;
    const auto raw = raws(pid);
    const auto segs = segments(pid);
    ASSERT_EQ(segs.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(segs[i].raw_segment_ids, (std::vector<std::int64_t>{raw[i].id}));
    EXPECT_EQ(merge_lines(j), (std::vector<std::string>{"Merging segments into sentences...", "Merging 3 segments...",
                                                        "Merged into 3 sentences", "Merged 3 segments into 3 sentences"}));
    // The application log is where the refusal shows, because the job's merge lines read like
    // those of a normal run.
    EXPECT_NE(app.read_log().find("Segment merging error: Error code: 429 - "), std::string::npos);
}

// Adds nothing to its base; it only gives the test below a suite name of its own.
class AsrWithUnusableMergerTest : public AsrWithMergerConfiguredTest {};

TEST_F(AsrWithUnusableMergerTest, AMergerThatCannotBeBuiltDoesNotFailTheJob) {
    // The configuration refuses a batch size of 0 at load time; the merger still refuses one
    // given to it directly.
    ProviderOverrides o;
    // The exception comes from building the merger, not from running it. The factory must
    // therefore be called where the stage handles merge failures, or a bad setting would fail the
    // whole job.
    o.segment_merger = []() -> std::unique_ptr<BaseSegmentMerger> {
        return std::make_unique<OpenAISegmentMerger>("sk-test", "gpt-4.1-mini", 0);
    };
    set_providers(o);
    const auto pid = add_project();
    const Job j = run_job("asr", pid);
    ASSERT_EQ(j.status, "done") << j.logs;
    EXPECT_TRUE(has_line(j, "Segment merge failed: Segment merger batch_size must be at least 1, got 0, using original"))
        << j.logs;
    EXPECT_EQ(segments(pid).size(), 3u);
    // The batch size is refused before anything is sent, so the fake API must have seen no
    // request.
    EXPECT_TRUE(api.requests().empty());
}

TEST_F(AsrStageTest, RecognitionProgressIsLoggedAndCancellationWaitsForTheRecogniser) {
    ProviderOverrides o;
    o.asr = [] { return std::make_unique<ScriptedASR>(three_fragments(), "en", 2.5, true); };
    set_providers(o);
    const auto pid = add_project();
    // create returns while the job is still running, which lets the test watch it and cancel half
    // way; run_job would wait for the end.
    const auto id = create("asr", R"({"project_id": )" + std::to_string(pid) + "}");
    // The estimate climbs past 0.15 once the recogniser reported its start.
    ASSERT_TRUE(wait_until([&] { return job(id).progress > 0.15; }, 20s)) << job(id).logs;
    // The 200 only says that the cancellation was accepted. The recogniser is not interrupted, so
    // the final status is awaited separately.
    EXPECT_EQ(app.post("/api/v1/jobs/" + std::to_string(id) + "/cancel", "").status, 200);
    ASSERT_TRUE(wait_until([&] { return is_final(job(id).status); }, 20s));
    const Job j = job(id);
    EXPECT_EQ(j.status, "cancelled");
    // Cancelling leaves the progress about where recognition had brought it and must not lift it
    // to 1.
    EXPECT_LE(j.progress, 0.6);
    const auto lines = log_messages(j.logs);
    // "Detected source language" comes after the request to cancel and before "Job cancelled by
    // user": the stage lets the recogniser return and only then acts on the request.
    const std::vector<std::string> expected{"Starting ASR job",
                                            "Starting ASR transcription...",
                                            "Audio extracted (video: 1.5 minutes)",
                                            "Recognising speech...",
                                            "Detected source language: en",
                                            "Job cancelled by user",
                                            "Job cancelled"};
    EXPECT_EQ(lines, expected);
    // The job stops before any row is saved, while the detected language, stored just before,
    // stays with the project.
    EXPECT_TRUE(raws(pid).empty());
    EXPECT_EQ(project(pid).source_language, "en");
}

namespace {
// A recogniser that says how much of a 20-minute video it has recognised, holding at half way.
class ReportingASR : public BaseASRService {
public:
    boost::asio::awaitable<TranscriptionResult> transcribe(std::string, std::optional<std::string>,
                                                           std::optional<std::string>,
                                                           RecognitionProgressCallback cb) override {
        // The callback's number is in seconds of media: 1200 is the 20 minutes that the log lines
        // show as the total.
        cb("audio_extracted", 1200.0);
        cb("whisper_processing", 1200.0);
        // The log gets a line once at least 30 seconds of media have passed since the last one. 10
        // is too early, 100 is logged as 1.7 minutes, 120 is only 20 further on and is skipped,
        // and each later value is logged.
        for (const double seconds : {10.0, 100.0, 120.0, 300.0, 600.0, 900.0, 1200.0}) {
            cb("whisper_progress", seconds);
            // The long stop at 600 of 1200 seconds gives the test time to see the half-way value
            // in the job's row before the next report replaces it.
            co_await sleep_for(seconds == 600.0 ? 3.0 : 0.05);
        }
        TranscriptionResult r;
        r.segments = three_fragments();
        r.detected_language = "en";
        co_return r;
    }
};
}  // namespace

TEST_F(AsrStageTest, AReportingRecogniserDrivesProgressAndLogsEveryHalfMinuteOfMedia) {
    ProviderOverrides o;
    o.asr = [] { return std::make_unique<ReportingASR>(); };
    set_providers(o);
    const auto pid = add_project();
    const auto id = create("asr", R"({"project_id": )" + std::to_string(pid) + "}");
    // Half the media recognised is half the recognition's share, 0.15 to 0.9 without a merger
    // (an estimate by the clock would still be near 0.15 for a 20-minute video).
    EXPECT_TRUE(wait_until([&] { return std::abs(job(id).progress - 0.525) < 1e-9; }, 20s)) << job(id).progress;
    ASSERT_TRUE(wait_until([&] { return is_final(job(id).status); }, 20s));
    const Job j = job(id);
    ASSERT_EQ(j.status, "done") << j.logs;
    std::vector<std::string> reported;
    // Keeps only the lines that begin with "Recognised ", so the other messages of the job do not
    // matter here.
    for (const auto& line : log_messages(j.logs))
        if (line.rfind("Recognised ", 0) == 0) reported.push_back(line);
    const std::vector<std::string> expected{"Recognised 1.7 of 20.0 minutes", "Recognised 5.0 of 20.0 minutes",
                                            "Recognised 10.0 of 20.0 minutes", "Recognised 15.0 of 20.0 minutes",
                                            "Recognised 20.0 of 20.0 minutes"};
    EXPECT_EQ(reported, expected);
}

namespace {
// Reports progress, then fails: the estimate task must be stopped on the way out.
class FailingASR : public BaseASRService {
public:
    boost::asio::awaitable<TranscriptionResult> transcribe(std::string, std::optional<std::string>,
                                                           std::optional<std::string>,
                                                           RecognitionProgressCallback cb) override {
        // These two reports start the progress estimate, and the wait below lets it run for a
        // while before the failure.
        cb("audio_extracted", 60.0);
        cb("whisper_processing", 60.0);
        co_await sleep_for(1.2);
        // The exception leaves through the co_await in the stage, so stopping the estimate cannot
        // depend on reaching the code after a normal return.
        throw std::runtime_error("Error code: 500 - transcription backend down");
    }
};
}  // namespace

TEST_F(AsrStageTest, ARecognitionFailureFailsTheJobWithItsText) {
    ProviderOverrides o;
    o.asr = [] { return std::make_unique<FailingASR>(); };
    set_providers(o);
    const auto pid = add_project();
    const Job j = run_job("asr", pid);
    EXPECT_EQ(j.status, "failed");
    // The text is passed on unchanged, since it is what the user gets to see as the reason.
    EXPECT_EQ(j.error_message, "Error code: 500 - transcription backend down");
    EXPECT_TRUE(raws(pid).empty());
    // A failed recognition leaves the project as it was, with no rows and its first status, so the
    // job can be run again from the same point.
    EXPECT_EQ(project(pid).status, "created");
}

namespace {
// A 7-second video recognised the way the local recogniser reports it: nothing for a while
// (the model loads), then half, then all of it.
class SevenSecondASR : public BaseASRService {
public:
    boost::asio::awaitable<TranscriptionResult> transcribe(std::string, std::optional<std::string>,
                                                           std::optional<std::string>,
                                                           RecognitionProgressCallback cb) override {
        // The length of the video comes from this report, as the next one carries 0. It is what
        // turns 3.5 recognised seconds into one half.
        cb("audio_extracted", 7.0);
        cb("whisper_processing", 0.0);
        cb("whisper_progress", 0.0);
        // Each wait is well over the half second that lies between two writes of the progress, so
        // the report of 3.5 seconds reaches the job's row and is not passed over.
        co_await sleep_for(1.6);
        cb("whisper_progress", 3.5);
        co_await sleep_for(1.6);
        cb("whisper_progress", 7.0);
        co_await sleep_for(0.3);
        TranscriptionResult r;
        r.segments = three_fragments();
        r.detected_language = "en";
        co_return r;
    }
};

// Half way after a while (progress reports are written at most twice a second), then done.
class SlowMerger : public BaseSegmentMerger {
public:
    boost::asio::awaitable<std::vector<MergedSegmentData>> merge_segments(std::vector<SegmentData>,
                                                                          std::optional<std::string>,
                                                                          ProgressCallback progress) override {
        // The waits on both sides of the report are longer than half a second. Without the first,
        // the report could fall too close to the last write of recognition; without the second,
        // the end of the job could overtake it.
        co_await sleep_for(0.6);
        co_await progress(0.5, "Merged batch 1 of 2");
        co_await sleep_for(0.6);
        std::vector<MergedSegmentData> out;
        // One sentence covers all three fragments, so the positions name every raw row.
        out.push_back(sentence(0.0, 4.0, "one two three", std::vector<int>{0, 1, 2}));
        co_return out;
    }
};
}  // namespace

// Every value written to the job's row, for a recogniser that reports how far it is and one
// that does not (the clock's estimate), with and without a merger: never lower than the one
// before, 1 at the end, and where the recogniser says it is half way, the progress says so.
TEST_F(AsrStageTest, ProgressNeverGoesBackAndFollowsTheRecognisedSeconds) {
    // half_way is empty for the silent recogniser: the clock's estimate cannot know when half the
    // media is done, so those cases check the room left at the end instead.
    struct Case {
        const char* name;
        bool reporting;
        bool merger;
        std::optional<double> half_way;  // the progress when half the media is recognised
    };
    // Recognition's range is 0.15 to 0.9 without a merger and 0.15 to 0.6 with one. Half of the
    // media is then 0.15 + 0.375 = 0.525 in the first case and 0.15 + 0.225 = 0.375 in the second.
    const Case cases[] = {{"reporting, no merger", true, false, 0.15 + 0.75 * 0.5},
                          {"reporting, merger", true, true, 0.15 + 0.45 * 0.5},
                          {"silent, no merger", false, false, std::nullopt},
                          {"silent, merger", false, true, std::nullopt}};
    // Tracing starts before the first job is created, so even the earliest write is recorded. Once
    // is enough for all cases, as the trace is later read by job id.
    trace_progress();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProviderOverrides o;
        if (c.reporting)
            o.asr = [] { return std::make_unique<SevenSecondASR>(); };
        else
            o.asr = [] { return std::make_unique<ScriptedASR>(three_fragments(), "en", 3.0, true); };
        // Where a case has no merger the override stays unset, and the job runs without one as in
        // the first test.
        if (c.merger) o.segment_merger = [] { return std::make_unique<SlowMerger>(); };
        set_providers(o);
        const auto pid = add_project();
        const auto id = create("asr", R"({"project_id": )" + std::to_string(pid) + "}");
        ASSERT_TRUE(wait_until([&] { return is_final(job(id).status); }, 30s));
        ASSERT_EQ(job(id).status, "done") << job(id).logs;
        const std::vector<double> trace = progress_trace(id);
        // The trace is read only after the job is final, when no further value can be added to it.
        EXPECT_TRUE(rises_to_one(trace));
        if (c.half_way) {
            // The values are results of floating-point arithmetic, so they are compared with a
            // small tolerance and not for equality.
            EXPECT_NE(std::find_if(trace.begin(), trace.end(), [&](double v) { return std::abs(v - *c.half_way) < 1e-9; }),
                      trace.end()) << ::testing::PrintToString(trace);
        } else {
            // The clock's estimate (three seconds of work per minute of media, 4.5 s here) leaves
            // room before the end of recognition's range.
            const double range_end = c.merger ? 0.6 : 0.9;
            // Finds the first value at or past the end of recognition's range; the one just before
            // it is the last that the estimate wrote.
            const auto before_end = std::find_if(trace.begin(), trace.end(), [&](double v) { return v >= range_end; });
            // Guards the step back on the next line: if the very first value were already past the
            // range, there would be nothing before it.
            ASSERT_NE(before_end, trace.begin());
            // The last estimate must stay below 0.55 with a merger and below 0.85 without one. A
            // value closer to the end would mean that the estimate had run ahead of the work.
            EXPECT_LT(*(before_end - 1), range_end - 0.05) << ::testing::PrintToString(trace);
        }
        // The merger's range follows on from 0.6, and 0.8 lies midway between that and 1. The
        // value comes from SlowMerger's report of 0.5, so it also shows that a merger's own
        // progress is scaled into the job's.
        if (c.merger) {
            // The merger's half way is half of its own range, after recognition's.
            EXPECT_NE(std::find_if(trace.begin(), trace.end(), [](double v) { return std::abs(v - 0.8) < 1e-9; }),
                      trace.end()) << ::testing::PrintToString(trace);
        }
    }
}

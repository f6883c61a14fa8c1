// An ASR job with the hosted recogniser on a real video: a rejected chunk fails the job, and a
// resumed job finishes the recognition from the checkpoint.

#include "stage_fixture.hpp"
#include "support/env_guard.hpp"
#include "support/fake_openai.hpp"
#include "support/media_files.hpp"
#include "support/recognition_media.hpp"

using namespace sonvero;
using namespace sonvero::test;
namespace fs = std::filesystem;

namespace {

// Builds a successful reply with one segment timed from the start of its own chunk, 0.2 to 1.8 s.
// The segment text carries a leading space, while the stored text is expected without it. With
// nullopt the language key is left out altogether, not sent as null.
FakeReply chunk_reply(const std::string& text, std::optional<std::string> language) {
    nlohmann::json body = {{"text", text}, {"segments", {{{"start", 0.2}, {"end", 1.8}, {"text", " " + text}}}}};
    if (language) body["language"] = *language;
    return FakeReply::json(200, body);
}

class WhisperAsrJobTest : public StageTest {
protected:
    // With threshold and chunk length both 3, a 7 s video is recognised as chunks starting at 0, 3
    // and 6 s, while a 2 s one stays below the threshold.
    WhisperAsrJobTest()
        : StageTest(fast_mocks("  asr:\n    provider: whisper_api\n    chunk_threshold_seconds: 3\n"
                               "    chunk_duration_seconds: 3\n")) {}

    FakeOpenAI api;
    // Has to be declared after api: members are initialised in declaration order, and the base URL
    // is asked from the fake.
    EnvGuard env{{"OPENAI_BASE_URL", api.base_url()}};
    TempDir media{"sonvero-asr-job-media"};
};

TEST_F(WhisperAsrJobTest, ARejectedChunkFailsTheJobAndAResumedJobCompletesIt) {
    const auto video = media / "seven.mp4";
    make_test_video(video, 7);
    const auto pid = add_project("en", video.string());

    // One reply for each chunk, in order. The job stops at the 429; the total of 4 requests after
    // the resume leaves no room for a second attempt at that chunk.
    api.push(chunk_reply("one", "en"));
    api.push(chunk_reply("two", std::nullopt));
    api.push(FakeReply::json(429, {{"error", {{"message", "Rate limit reached"}}}}));
    const Job failed = run_job("asr", pid);
    EXPECT_EQ(failed.status, "failed");
    EXPECT_NE(failed.error_message.value_or("").find("Error code: 429"), std::string::npos) << failed.logs;
    const auto messages = log_messages(failed.logs);
    // 7 s is 0.117 minutes, printed with one decimal as 0.1.
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Audio extracted (video: 0.1 minutes)"), messages.end())
        << failed.logs;
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Recognising with the OpenAI Whisper API"), messages.end());
    EXPECT_TRUE(fs::exists(project_dir(pid) / "asr_checkpoint.json"));
    EXPECT_TRUE(fs::exists(project_dir(pid) / "audio" / "original.mp3"));
    // A failed run keeps its two finished chunks in the checkpoint only; the project gets no
    // partial segments.
    EXPECT_TRUE(raws(pid).empty());

    // Only the third chunk is left to send. Its language differs from the first chunk's, so the
    // last check can tell which of the two was kept.
    api.push(chunk_reply("three", "fr"));
    const Job resumed = run_job("asr", R"({"project_id": )" + std::to_string(pid) + R"(, "resume": true})");
    ASSERT_EQ(resumed.status, "done") << resumed.logs;
    EXPECT_EQ(api.requests().size(), 4u);
    EXPECT_FALSE(fs::exists(project_dir(pid) / "asr_checkpoint.json"));

    const auto raw = raws(pid);
    ASSERT_EQ(raw.size(), 3u);
    // Each start is moved by its chunk's offset: 0 + 0.2, 3 + 0.2 and 6 + 0.2.
    const std::vector<std::pair<double, std::string>> expected = {{0.2, "one"}, {3.2, "two"}, {6.2, "three"}};
    for (std::size_t i = 0; i < raw.size(); ++i) {
        EXPECT_DOUBLE_EQ(raw[i].start_time, expected[i].first);
        EXPECT_EQ(raw[i].text, expected[i].second);
    }
    EXPECT_EQ(segments(pid).size(), 3u);
    EXPECT_EQ(project(pid).status, "transcribed");
    EXPECT_EQ(project(pid).source_language, "en");  // detected in the first run's first chunk
}

}  // namespace

TEST_F(WhisperAsrJobTest, AVideoWithoutSoundFailsWithWhatIsMissing) {
    for (const double seconds : {2.0, 4.0}) {  // one request, and chunks
        SCOPED_TRACE(seconds);
        const auto video = media / ("silent" + std::to_string(static_cast<int>(seconds)) + ".mp4");
        make_video(video, seconds, /*with_audio=*/false);
        const auto pid = add_project("en", video.string());
        const Job j = run_job("asr", pid);
        EXPECT_EQ(j.status, "failed");
        EXPECT_EQ(j.error_message, "The video has no sound track") << j.logs;
        // The missing track is noticed before anything is sent, on both paths.
        EXPECT_TRUE(api.requests().empty());
    }
}

// The chunks' progress is the seconds recognised: written in order, never back, 1 at the end.
TEST_F(WhisperAsrJobTest, ChunkedRecognitionProgressNeverGoesBack) {
    const auto video = media / "seven.mp4";
    make_test_video(video, 7);
    const auto pid = add_project("en", video.string());
    api.push(chunk_reply("one", "en"));
    api.push(chunk_reply("two", "en"));
    api.push(chunk_reply("three", "en"));
    // Switched on before the job runs, so that the trace covers its progress from the start.
    trace_progress();
    const Job j = run_job("asr", pid);
    ASSERT_EQ(j.status, "done") << j.logs;
    EXPECT_TRUE(rises_to_one(progress_trace(j.id)));
}

// The local recogniser service and an ASR job over the real engine, on a video with spoken
// sentences made by espeak-ng.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>

#include <boost/asio/io_context.hpp>

#include "host/service_context.hpp"
#include "providers/asr_checkpoint.hpp"
#include "providers/local_asr/model.hpp"
#include "providers/local_asr/whisper_local.hpp"
#include "speech_fixture.hpp"
#include "support/process.hpp"
#include "support/test_app.hpp"

namespace sonvero {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The engine behind a counter of loads and calls; one call may be made to fail.
struct EngineUse {
    int loads = 0;
    int calls = 0;
    // The default of -1 matches no call, because calls counts up from 0.
    int fail_call = -1;  // 0-based
};

// Passes every recognition on to the real model it owns and records it in an EngineUse shared with
// the test. The shared ownership lets the test read the counts even after the service and its
// model are gone.
class CountingModel : public local_asr::Model {
public:
    CountingModel(std::unique_ptr<local_asr::Model> inner, std::shared_ptr<EngineUse> use)
        : inner_(std::move(inner)), use_(std::move(use)) {}
    local_asr::RecognitionOutput transcribe(const std::string& wav, const std::optional<std::string>& language,
                                            const local_asr::DecodeControl& control) override {
        // The increment happens before the throw, so a failed call is counted too. With fail_call
        // = 1 the first call compares 0 and goes through, the second compares 1 and throws, and
        // calls ends at 2.
        if (use_->calls++ == use_->fail_call) throw std::runtime_error("chunk failed on purpose");
        return inner_->transcribe(wav, language, control);
    }

private:
    std::unique_ptr<local_asr::Model> inner_;
    std::shared_ptr<EngineUse> use_;
};

// Returns a loader that counts each load and wraps the loaded model. The count goes up before
// load_model runs, so a load that throws is counted as well. The lambda holds its own shared_ptr,
// which keeps the counters alive as long as the loader.
WhisperLocalService::ModelLoader counting_loader(std::shared_ptr<EngineUse> use) {
    return [use](const std::string& name) -> std::unique_ptr<local_asr::Model> {
        ++use->loads;
        return std::make_unique<CountingModel>(local_asr::load_model(name), use);
    };
}

// Both values are in seconds. The tests pass 3600 for both to keep the short video in a single
// pass, and a small equal pair to force chunks.
ASRConfig en_us_chunking(int threshold, int chunk) {
    ASRConfig c;
    c.provider = "whisper_local";
    c.whisper_model = "en-us";
    c.chunk_threshold_seconds = threshold;
    c.chunk_duration_seconds = chunk;
    return c;
}

std::vector<test::TimedText> timed(const TranscriptionResult& result) {
    std::vector<test::TimedText> out;
    for (const auto& s : result.segments) out.push_back({s.start_time, s.end_time, s.text});
    return out;
}

std::string listing(const TranscriptionResult& result) {
    std::string text;
    for (const auto& s : result.segments)
        text += std::to_string(s.start_time) + "-" + std::to_string(s.end_time) + " " + s.text + "\n";
    return text;
}

class EngineServiceTest : public ::testing::Test {
protected:
    // Runs the service's asynchronous transcription on the fixture's io_context and hands back its
    // result, with four minutes as the limit. An exception from the service comes out of this
    // call, which error_of and the failure tests rely on.
    TranscriptionResult transcribe(WhisperLocalService& service, std::optional<std::string> language,
                                   std::optional<std::string> save, RecognitionProgressCallback progress = {}) {
        return test::run_on(io, service.transcribe(video.video.string(), std::move(language), std::move(save),
                                                   std::move(progress)),
                            std::chrono::minutes(4));
    }
    std::string error_of(WhisperLocalService& service, std::optional<std::string> language) {
        try {
            transcribe(service, std::move(language), std::nullopt);
        } catch (const std::exception& e) {
            return e.what();
        }
        // Returned when nothing was thrown, so a missing failure shows up as a text mismatch
        // instead of passing unnoticed.
        return "(no error)";
    }

    const test::SpeechVideo& video = test::two_sentence_video();
    ServiceContext context;
    boost::asio::io_context io;
    test::TempDir dir;
};

TEST_F(EngineServiceTest, SinglePassFindsBothSentencesAtTheirTimes) {
    auto use = std::make_shared<EngineUse>();
    WhisperLocalService service("en-us", en_us_chunking(3600, 3600), counting_loader(use));
    const auto save = dir / "p" / "audio" / "original.mp3";
    const auto result = transcribe(service, std::nullopt, save.string());
    SCOPED_TRACE(listing(result));
    test::expect_matches_speech(timed(result), video);
    EXPECT_EQ(result.detected_language, "en");
    // One load and one call together show that the file was neither split nor decoded twice.
    EXPECT_EQ(use->loads, 1);
    EXPECT_EQ(use->calls, 1);
    EXPECT_TRUE(fs::exists(save));
}

TEST_F(EngineServiceTest, ChunkedRunLoadsOnceAndResumesFromItsCheckpoint) {
    // Two chunks cut in the pause between the sentences.
    const auto& regions = video.regions;
    ASSERT_EQ(regions.size(), 2u);
    const int chunk = 5;
    // The cut at 5 s must keep 0.3 s clear of both sentences, or a word could be split between
    // chunks. The next check keeps the second sentence inside the second chunk, which ends at 10
    // s. If the generated speech ever changes its timing, these stop the test before the
    // recognition results become confusing.
    ASSERT_GT(chunk, regions[0].end + 0.3);
    ASSERT_LT(chunk, regions[1].start - 0.3);
    ASSERT_LT(regions[1].end, 2.0 * chunk);
    const auto save = dir / "p" / "audio" / "original.mp3";
    // The checkpoint lies in the folder above the one that holds the saved audio, so the save path
    // decides where it is looked for.
    const auto checkpoint = dir / "p" / "asr_checkpoint.json";

    auto failing = std::make_shared<EngineUse>();
    failing->fail_call = 1;
    {
        // This service lives only inside the block. The second one is built anew with its own
        // counters, so what it knows of the first chunk can come only from the checkpoint file.
        WhisperLocalService service("en-us", en_us_chunking(chunk, chunk), counting_loader(failing));
        try {
            transcribe(service, "English", save.string());
            ADD_FAILURE() << "the second chunk should have failed";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "chunk failed on purpose");
        }
    }
    EXPECT_EQ(failing->loads, 1);  // one model for both chunks
    EXPECT_EQ(failing->calls, 2);
    // Loaded with the same video path and chunk length as the run that wrote it.
    const auto stored = load_checkpoint(checkpoint, video.video.string(), chunk);
    ASSERT_TRUE(stored);
    // Chunk numbers are 0-based: the first chunk was stored before the second one failed.
    EXPECT_EQ(stored->completed_chunks, (std::vector<int>{0}));
    // The language was given by its name, "English", and is stored as the code.
    EXPECT_EQ(stored->detected_language, "en");
    ASSERT_FALSE(stored->segments.empty());

    auto resumed = std::make_shared<EngineUse>();
    WhisperLocalService service("en-us", en_us_chunking(chunk, chunk), counting_loader(resumed));
    const auto result = transcribe(service, "English", save.string());
    SCOPED_TRACE(listing(result));
    EXPECT_EQ(resumed->loads, 1);
    EXPECT_EQ(resumed->calls, 1);  // only the missing chunk
    test::expect_matches_speech(timed(result), video);
    EXPECT_EQ(result.detected_language, "en");
    // The engine was called just once in this run, for the second chunk, so the first segment has
    // to be the stored one, at the front of the merged result.
    EXPECT_EQ(result.segments.front().text, stored->segments.front().text);
    EXPECT_FALSE(fs::exists(checkpoint));
}

TEST_F(EngineServiceTest, ReportsVideoSecondsRecognisedAcrossChunksAndStopsWhenCancelled) {
    const int chunk = 5;
    double duration = 0.0;
    std::vector<double> recognised;
    // The value's meaning depends on the stage: the length of the audio for audio_extracted, the
    // seconds recognised so far for whisper_progress. Other stages are ignored.
    const RecognitionProgressCallback progress = [&](const std::string& stage, double value) {
        if (stage == "audio_extracted") duration = value;
        if (stage == "whisper_progress") recognised.push_back(value);
    };
    {
        // No loader is passed here, so the service uses its default one and nothing is counted.
        WhisperLocalService service("en-us", en_us_chunking(chunk, chunk));
        transcribe(service, "English", std::nullopt, progress);
    }
    // In video time: the second chunk's reports carry on from the first's, never back (a
    // chunk's end is reported by the decoder and again once the chunk is done).
    ASSERT_GE(recognised.size(), 2u);
    // Equal neighbours are allowed because a chunk's end may be reported twice.
    for (std::size_t i = 1; i < recognised.size(); ++i) EXPECT_GE(recognised[i], recognised[i - 1]);
    // The set drops such repeats, so at least four different positions must have been reported.
    // Two chunk ends alone would not be enough.
    EXPECT_GT(std::set<double>(recognised.begin(), recognised.end()).size(), 3u);
    EXPECT_NE(std::find(recognised.begin(), recognised.end(), double(chunk)), recognised.end());  // the first's end
    EXPECT_NEAR(recognised.back(), duration, 0.05);

    // A cancel at the first report ends the run within its chunk. (Reports reach the loop
    // before the chunk's end does, so the next chunk is never started; the decoder may hear a
    // piece more before the loop trips the token. Within a file the decoder itself looks at the
    // token, see the model's tests.)
    recognised.clear();
    WhisperLocalService service("en-us", en_us_chunking(3, 3));
    const AbortToken token = AbortToken::create();
    // The service gets the token before the run starts; the callback below trips that same token
    // from inside the run.
    service.set_abort_token(token);
    const RecognitionProgressCallback cancelling = [&](const std::string& stage, double value) {
        if (stage != "whisper_progress") return;
        recognised.push_back(value);
        // May run more than once, since another report can still arrive after the first trip.
        token.trip();
    };
    EXPECT_THROW(transcribe(service, "English", std::nullopt, cancelling), OperationAborted);
    ASSERT_FALSE(recognised.empty());
    // 3 s is the end of the first chunk; a larger value would mean that the second had been
    // started.
    EXPECT_LE(recognised.back(), 3.0);
}

TEST_F(EngineServiceTest, UnknownModelAndUnsupportedLanguageFail) {
    // Building the service with an unknown name must not throw: error_of covers only the
    // transcription, where the error is expected.
    WhisperLocalService unknown("base", en_us_chunking(3600, 3600));
    EXPECT_EQ(error_of(unknown, std::nullopt), "Local recognition model 'base' is not installed (available: en-us)");
    WhisperLocalService installed("en-us", en_us_chunking(3600, 3600));
    // A language is refused whether given by name or by code, with the same message.
    EXPECT_EQ(error_of(installed, std::string("Japanese")), "Local recognition model 'en-us' supports only: en");
    EXPECT_EQ(error_of(installed, std::string("zh")), "Local recognition model 'en-us' supports only: en");
}

// An ASR job of a project over the real video, through the HTTP API.
TEST(EngineAsrJob, EndsDoneWithRecognisedSegments) {
    const auto& video = test::two_sentence_video();
    test::TestAppOptions options;
    options.mode = "production";
    options.extra_yaml =
        "services:\n  asr:\n    provider: whisper_local\n    whisper_model: en-us\n  segment_merger:\n    enabled: false\n";
    test::TestApp app(options);

    auto created = app.post("/api/v1/projects", nlohmann::json{{"video_path", video.video.string()}}.dump());
    ASSERT_EQ(created.status, 201) << created.body;
    const auto project_id = created.json()["id"].get<std::int64_t>();
    auto job = app.post("/api/v1/jobs/asr", nlohmann::json{{"project_id", project_id}}.dump());
    ASSERT_EQ(job.status, 201) << job.body;
    const auto job_id = job.json()["id"].get<std::int64_t>();

    nlohmann::ordered_json state;
    std::vector<double> seen;  // the progress at every look
    // Polls the job over HTTP until it reaches a final status. Failed and cancelled end the wait
    // too, so a broken job is reported at once with its whole state and does not use up the four
    // minutes.
    const bool ended = test::wait_until(
        [&] {
            state = app.get("/api/v1/jobs/" + std::to_string(job_id)).json();
            seen.push_back(state["progress"].get<double>());
            const auto status = state["status"].get<std::string>();
            return status == "done" || status == "failed" || status == "cancelled";
        },
        std::chrono::minutes(4));
    ASSERT_TRUE(ended) << state.dump();
    ASSERT_EQ(state["status"], "done") << state.dump();

    const auto project = app.get("/api/v1/projects/" + std::to_string(project_id)).json();
    EXPECT_EQ(project["status"], "transcribed");
    EXPECT_EQ(project["source_language"], "en");
    // The log names the recogniser that really ran, and no other.
    const std::string logs = state["logs"].get<std::string>();
    // The bracket before the text and the newline after it pin the message to a complete log line.
    EXPECT_NE(logs.find("] Recognising with the local Sphinx model en-us\n"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("Whisper API"), std::string::npos) << logs;
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]) << ::testing::PrintToString(seen);
    // The last look is the one that saw the job done, so the progress must have reached 1 by the
    // time that status is visible.
    EXPECT_EQ(seen.back(), 1.0);
    std::vector<test::TimedText> segments;
    for (const auto& s : project["segments"])
        segments.push_back({s["start_time"].get<double>(), s["end_time"].get<double>(), s["original_text"].get<std::string>()});
    test::expect_matches_speech(segments, video);
}

}  // namespace
}  // namespace sonvero

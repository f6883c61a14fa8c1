// The hosted recogniser against the fake API and real ffmpeg: the exact transcription form,
// the silent-beginning correction, and chunked runs that fail, keep a checkpoint and resume.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "openai/openai_fixture.hpp"
#include "providers/asr_checkpoint.hpp"
#include "providers/chunked_recognition.hpp"
#include "providers/openai/whisper_api.hpp"
#include "providers/recognition_audio.hpp"
#include "support/file_list.hpp"
#include "support/log_capture.hpp"
#include "support/recognition_media.hpp"
#include "support/temp_dir.hpp"

namespace sonvero {
namespace {

namespace fs = std::filesystem;
using test::FakeReply;
using test::TEST_API_KEY;

using Progress = std::vector<std::pair<std::string, double>>;

// Runs the recogniser with real audio and a fake API. ffmpeg cuts MP3 files from small generated
// media, the service uploads them, and canned replies come back, whose times have nothing to do
// with the sound. The replies are turned into segments in one pass or chunk by chunk, with each
// chunk's offset added and a checkpoint kept on disk until the run completes. Besides the results,
// the tests watch the uploads, the progress calls and the temporary directory, which has to be
// empty after a run whether it succeeds or fails.
struct ReplySegment {
    double start, end;
    std::string text;
};

// Without a language the key is left out altogether, so the caller sees a reply that names none.
// The words array is there even when empty, and no correction of the start takes place then.
// Duration and text are fixed fillers, the same for the 2 s and the 7 s media.
FakeReply whisper_reply(std::optional<std::string> language, const std::vector<ReplySegment>& segments,
                        const std::vector<double>& word_starts = {}) {
    nlohmann::json body = {{"task", "transcribe"}, {"duration", 7.0}, {"text", "..."}};
    if (language) body["language"] = *language;
    body["segments"] = nlohmann::json::array();
    for (const auto& s : segments) body["segments"].push_back({{"id", 0}, {"start", s.start}, {"end", s.end}, {"text", s.text}});
    body["words"] = nlohmann::json::array();
    for (double w : word_starts) body["words"].push_back({{"word", "w"}, {"start", w}, {"end", w + 0.2}});
    return FakeReply::json(200, body);
}

// The tests look for "429" in the resulting message, so the status has to survive into the error.
FakeReply rate_limited() {
    return FakeReply::json(429, {{"error", {{"message", "Rate limit reached"}, {"code", "rate_limit_exceeded"}}}});
}

// Threshold and chunk length are both in seconds. With 3600 for both, the 2 s and 7 s media go
// through in a single pass; with 3 and 3 the 7 s video is split.
ASRConfig chunking(int threshold, int chunk) {
    ASRConfig c;
    c.provider = "whisper_api";
    c.chunk_threshold_seconds = threshold;
    c.chunk_duration_seconds = chunk;
    return c;
}

// Shares the generated media between the tests, since making them runs ffmpeg, but gives each test
// its own directories and progress list. Tests must treat the shared files as read-only.
class WhisperAPITest : public test::OpenAITest {
protected:
    static void SetUpTestSuite() {
        media_ = new test::TempDir("sonvero-whisper-media");
        test::make_test_video(*media_ / "seven.mp4", 7);
        // A WAV holds exactly 2 s of samples, while an MP3 would be padded by its encoder. The
        // threshold test relies on this when it compares the length with a threshold of 2.
        test::run_ffmpeg_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=2:sample_rate=16000",
                               (*media_ / "two.wav").string()});
    }
    // Deleting the object here removes the media when the suite ends, instead of leaving that to
    // the end of the program.
    static void TearDownTestSuite() {
        delete media_;
        media_ = nullptr;
    }

    static std::string seven_seconds() { return (*media_ / "seven.mp4").string(); }
    static std::string two_seconds() { return (*media_ / "two.wav").string(); }

    // The callback holds a pointer to the fixture and appends to its list, so it must not be used
    // after the test. A second run in the same test adds to the entries of the first unless
    // progress is cleared.
    RecognitionProgressCallback recorder() {
        return [this](const std::string& stage, double value) { progress.emplace_back(stage, value); };
    }

    // Counts files at any depth, so audio left in a subdirectory of the temporary directory is
    // found too.
    std::size_t temp_files() const {
        return test::regular_files_under(tmp.path()).size();
    }

    test::TempDir dir;
    // Has to be declared before tmpdir, which reads its path while being initialised. Destruction
    // runs the other way round, so the guard is gone before the directory it points to.
    test::TempDir tmp{"sonvero-whisper-tmp"};
    // Temporary audio goes here, so a leftover shows.
    test::EnvGuard tmpdir{{"TMPDIR", tmp.path().string()}};
    Progress progress;

private:
    // A pointer, as the static set-up has no fixture object to store the media in. It is null
    // outside the span from SetUpTestSuite to TearDownTestSuite.
    static inline test::TempDir* media_ = nullptr;
};

TEST_F(WhisperAPITest, SinglePassSendsTheExactFormAndKeepsTheAudio) {
    // The count has to be taken inside the handler: the upload exists only while the request is
    // under way, and after the run the directory is empty again.
    std::size_t temp_files_during_request = 0;
    api.set_handler([&](const test::FakeRequest&) {
        temp_files_during_request = temp_files();
        return whisper_reply("english", {{0.0, 4.0, "  Hello there. "}, {4.0, 6.5, "\tSecond\n"}}, {2.3, 2.6});
    });
    WhisperAPIService service(TEST_API_KEY, chunking(3600, 3600));
    // Neither project nor audio exists yet, so the run has to create them to keep the MP3.
    const auto save = (dir / "project" / "audio" / "original.mp3").string();
    auto result = run(service.transcribe(seven_seconds(), std::string("English"), save, recorder()));

    ASSERT_EQ(result.segments.size(), 2u);
    // The first word begins 2.3 s into a segment that the reply starts at 0.0.
    EXPECT_DOUBLE_EQ(result.segments[0].start_time, 2.3);
    // The replies carry spaces, a tab and a newline around the texts; they are trimmed before they
    // become segments.
    EXPECT_EQ(result.segments[0].text, "Hello there.");
    EXPECT_DOUBLE_EQ(result.segments[1].start_time, 4.0);
    EXPECT_DOUBLE_EQ(result.segments[1].end_time, 6.5);
    EXPECT_EQ(result.segments[1].text, "Second");
    EXPECT_EQ(result.detected_language, "english");  // passed on as the API gives it

    const auto requests = api.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1/audio/transcriptions");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + TEST_API_KEY);
    const auto parts = requests[0].multipart();
    // Compared by position, not through a map, because timestamp_granularities[] occurs twice.
    // Both values are needed: the segments give the result and the words give the start of speech.
    // The language arrives as "English" and leaves as "en".
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"model", "whisper-1"},
        {"language", "en"},
        {"response_format", "verbose_json"},
        {"timestamp_granularities[]", "word"},
        {"timestamp_granularities[]", "segment"},
    };
    // The one part more is the file, which comes last.
    ASSERT_EQ(parts.size(), expected.size() + 1);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(parts[i].name, expected[i].first);
        EXPECT_EQ(parts[i].data, expected[i].second);
        EXPECT_EQ(parts[i].filename, std::nullopt);
    }
    const auto& file = parts.back();
    EXPECT_EQ(file.name, "file");
    EXPECT_TRUE(file.filename && file.filename->ends_with(".mp3")) << file.filename.value_or("");
    EXPECT_EQ(file.content_type, "audio/mpeg");
    // The uploaded MP3 is the one kept for the project.
    EXPECT_EQ(file.data, test::read_file(save));
    // Leaves room for the padding that MP3 encoding adds, as the frames do not end exactly at 7 s.
    EXPECT_NEAR(test::probe_seconds(save), 7.0, 0.2);

    ASSERT_EQ(progress.size(), 4u);
    EXPECT_EQ(progress[0], (std::pair<std::string, double>("start", 0.0)));
    // The number changes its meaning with the stage: here and in the next entry it is the length
    // of the video in seconds, while complete reports a plain 1.0.
    EXPECT_EQ(progress[1], (std::pair<std::string, double>("audio_extracted", 7.0)));
    EXPECT_EQ(progress[2], (std::pair<std::string, double>("whisper_processing", 7.0)));
    EXPECT_EQ(progress[3], (std::pair<std::string, double>("complete", 1.0)));
    EXPECT_EQ(temp_files_during_request, 1u);  // the upload came from the temporary directory
    EXPECT_EQ(temp_files(), 0u);
}

TEST_F(WhisperAPITest, LanguagesAreSentThroughTheTable) {
    // The table knows the names and ZH, but it does not lower the case of other codes: JA goes out
    // as JA. With no language given, the field is left out instead of being sent empty.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {"English", "en"}, {"Chinese", "zh"}, {"ZH", "zh"},  {"en", "en"},
        {"ja", "ja"},      {"JA", "JA"},      {std::nullopt, std::nullopt},
    };
    // No language and no segments: this is a valid reply and gives an empty result, not an error.
    api.set_handler([](const test::FakeRequest&) { return whisper_reply(std::nullopt, {}); });
    WhisperAPIService service(TEST_API_KEY, chunking(3600, 3600));
    for (const auto& [given, sent] : cases) {
        auto result = run(service.transcribe(two_seconds(), given, std::nullopt, nullptr));
        EXPECT_TRUE(result.segments.empty());
        EXPECT_EQ(result.detected_language, std::nullopt);  // the reply names none
    }
    const auto requests = api.requests();
    ASSERT_EQ(requests.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first.value_or("(none)"));
        std::optional<std::string> language;
        int count = 0;
        for (const auto& part : requests[i].multipart()) {
            if (part.name != "language") continue;
            language = part.data;
            ++count;
        }
        // The value alone would not reveal a field sent twice, as the loop keeps the last one.
        // Together with the count of at most 1, a language that was given is sent exactly once and
        // a missing one not at all.
        EXPECT_EQ(language, cases[i].second);
        EXPECT_LE(count, 1);
    }
}

// Covers two ways to fail after the audio has been extracted, an error status and an unusable
// body, because the temporary MP3 exists by then and has to go in both cases. In the second,
// "start" is the string "0", which is refused instead of being converted.
TEST_F(WhisperAPITest, RejectionsFailTheRecognitionAndLeaveNoTemporaryFile) {
    WhisperAPIService service(TEST_API_KEY, chunking(3600, 3600));
    api.push(rate_limited());
    const auto failure = error_of(service.transcribe(two_seconds(), std::nullopt, std::nullopt, nullptr));
    EXPECT_NE(failure.find("429"), std::string::npos) << failure;
    EXPECT_EQ(temp_files(), 0u);

    // A reply of the wrong shape is an error too, not an empty transcription.
    api.push(FakeReply::json(200, {{"segments", {{{"start", "0"}, {"end", 1.0}, {"text", "x"}}}}}));
    EXPECT_EQ(error_of(service.transcribe(two_seconds(), std::nullopt, std::nullopt, nullptr)),
              "Unexpected transcription reply: segment without a numeric \"start\"");
    EXPECT_EQ(temp_files(), 0u);
}

TEST_F(WhisperAPITest, AnUnreadableVideoFailsWithFfprobesReasonAndLeavesNoTemporaryFile) {
    const auto not_media = dir.write("not-media.mp4", "plain text");
    WhisperAPIService service(TEST_API_KEY, chunking(3600, 3600));
    const auto failure = error_of(service.transcribe(not_media.string(), std::nullopt, std::nullopt, nullptr));
    // Its length is not guessed: the recognition stops at the probe, with the reason.
    EXPECT_EQ(failure.rfind("Cannot read the duration of " + not_media.string() + ": ", 0), 0u) << failure;
    EXPECT_NE(failure.find("Invalid data found when processing input"), std::string::npos) << failure;
    EXPECT_TRUE(api.requests().empty());
    EXPECT_EQ(temp_files(), 0u);
}

// A correction needs three things: the first segment starts before 0.5 s, the gap to the first
// word is more than 0.5 s but less than 10 s, and the word begins before the segment ends. For
// 0.49 and 1.0 the gap is 0.51, so the start moves to 1.0; for 0.0 and 0.5 the gap is exactly half
// a second and the start stays.
TEST_F(WhisperAPITest, SilentBeginningCorrection) {
    struct Case {
        const char* name;
        std::vector<SegmentData> segments;
        double first_word;
        double expected_start;
    };
    // Each case is set up so that one condition decides. The two long gaps use a segment ending at
    // 15.0, so that 12.0 fails because of the ten-second limit and not because the word lies past
    // the end.
    const std::vector<Case> cases = {
        {"speech starts later", {{0.0, 5.0, "a"}, {5.0, 6.0, "b"}}, 2.3, 2.3},
        {"segment starts just inside the window", {{0.49, 5.0, "a"}}, 1.0, 1.0},
        {"segment starts outside the window", {{0.6, 5.0, "a"}}, 2.3, 0.6},
        {"segment starts at the window's edge", {{0.5, 5.0, "a"}}, 2.3, 0.5},
        {"gap of half a second", {{0.0, 5.0, "a"}}, 0.5, 0.0},
        {"gap of ten seconds or more", {{0.0, 15.0, "a"}}, 12.0, 0.0},
        {"gap just under ten seconds", {{0.0, 15.0, "a"}}, 9.99, 9.99},
        {"word at the segment's end", {{0.0, 2.0, "a"}}, 2.0, 0.0},
        {"word after the segment's end", {{0.0, 2.0, "a"}, {3.0, 4.0, "b"}}, 3.5, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = correct_silent_beginning(c.segments, c.first_word);
        ASSERT_EQ(out.size(), c.segments.size());
        EXPECT_DOUBLE_EQ(out[0].start_time, c.expected_start);
        EXPECT_DOUBLE_EQ(out[0].end_time, c.segments[0].end_time);
        // The correction touches the start of the first segment alone; the later ones keep their
        // times.
        for (std::size_t i = 1; i < out.size(); ++i) EXPECT_DOUBLE_EQ(out[i].start_time, c.segments[i].start_time);
    }
    EXPECT_TRUE(correct_silent_beginning({}, 2.0).empty());

    // Capturing begins after the table, so the lines below come from the next two calls alone. In
    // the second the gap of 2.3 s passes and "Detected" is logged first; then 2.3 turns out to lie
    // past the end at 2.0, and the warning follows.
    test::LogCapture log("sonvero.asr");
    correct_silent_beginning({{0.0, 5.0, "a"}}, 2.3);
    correct_silent_beginning({{0.0, 2.0, "a"}}, 2.3);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "debug Silent beginning check: segment_start=0.00s, first_word_start=2.30s, gap=2.30s",
                               "info Detected silent beginning: correcting start from 0.00s to 2.30s (gap: 2.30s)",
                               "debug Silent beginning check: segment_start=0.00s, first_word_start=2.30s, gap=2.30s",
                               "info Detected silent beginning: correcting start from 0.00s to 2.30s (gap: 2.30s)",
                               "warning Silent beginning correction skipped: would make start >= end",
                           }));
}

// Runs the same video twice over one checkpoint. The first run finishes chunks 0 and 1 and fails
// on chunk 2; the second has to take those two from disk, recognise the last one and put the whole
// in time order.
TEST_F(WhisperAPITest, ChunkedRunFailsKeepsItsCheckpointAndResumesWithTheMissingChunks) {
    const auto save = dir / "project" / "audio" / "original.mp3";
    // The run is given just the path of the audio, so the place of the checkpoint follows from it:
    // the directory above audio.
    const auto checkpoint = dir / "project" / "asr_checkpoint.json";
    const std::string video = seven_seconds();

    // Chunks of 3 s: [0,3) [3,6) [6,7). The first chunk's speech starts 1.5 s in.
    api.push(whisper_reply("en", {{0.0, 2.5, " one "}}, {1.5}));
    // The segments are out of order on purpose. With the chunk's offset of 3 s they become 3.5 and
    // 3.2, which tells the order in the checkpoint from the sorted order of the final result. The
    // second language must not replace the first.
    api.push(whisper_reply("fr", {{0.5, 2.9, "three"}, {0.2, 0.4, "two"}}));
    api.push(rate_limited());
    {
        // The service ends with this block, so the later run can know about the finished chunks
        // only from the checkpoint.
        WhisperAPIService service(TEST_API_KEY, chunking(3, 3));
        const auto failure = error_of(service.transcribe(video, std::string("Chinese"), save.string(), recorder()));
        EXPECT_NE(failure.find("429"), std::string::npos) << failure;
    }
    EXPECT_EQ(temp_files(), 0u);
    ASSERT_TRUE(fs::exists(save));
    EXPECT_NEAR(test::probe_seconds(save), 7.0, 0.2);

    auto stored = load_checkpoint(checkpoint, video, 3);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->completed_chunks, (std::vector<int>{0, 1}));
    EXPECT_EQ(stored->detected_language, "en");  // the first chunk that names one decides
    EXPECT_DOUBLE_EQ(stored->video_duration, 7.0);
    ASSERT_EQ(stored->segments.size(), 3u);  // in completion order, offsets added
    // The reply says 0.0, but the first word at 1.5 moves the start; the offset of this chunk is
    // 0.
    EXPECT_DOUBLE_EQ(stored->segments[0].start_time, 1.5);
    EXPECT_EQ(stored->segments[0].text, "one");
    EXPECT_DOUBLE_EQ(stored->segments[1].start_time, 3.5);
    EXPECT_DOUBLE_EQ(stored->segments[1].end_time, 5.9);
    EXPECT_DOUBLE_EQ(stored->segments[2].start_time, 3.2);

    auto first = api.requests();
    ASSERT_EQ(first.size(), 3u);
    // 7 s in steps of 3 s leaves 1 s for the last chunk.
    const std::vector<double> lengths = {3.0, 3.0, 1.0};
    for (std::size_t i = 0; i < first.size(); ++i) {
        const auto parts = first[i].multipart();
        // The language is the second field of the form. The name given to the run is translated
        // for each chunk's request, not just for the first.
        EXPECT_EQ(parts[1].data, "zh");
        // The uploads are written to disk because the probe measures files. The third was sent as
        // well, although its request was refused.
        const auto upload = dir.write("upload-" + std::to_string(i) + ".mp3", parts.back().data);
        EXPECT_NEAR(test::probe_seconds(upload), lengths[i], 0.15) << "chunk " << i;
    }

    // The seconds recognised: none before the first chunk, then the two chunks done.
    EXPECT_EQ(progress, (Progress{{"start", 0.0},
                                  {"audio_extracted", 7.0},
                                  {"whisper_processing", 7.0},
                                  {"whisper_progress", 0.0},
                                  {"whisper_progress", 3.0},
                                  {"whisper_progress", 6.0}}));

    // The resumed run keeps the project audio as it is and asks only for the last chunk.
    const auto kept_time = fs::last_write_time(save);
    // The recorder appends, so the entries of the failed run have to go before the second list is
    // compared.
    progress.clear();
    // The word at 0.1 leaves a gap too small to correct, so the segment begins at exactly 0.0 +
    // 6.0. Its "de" is ignored, as the checkpoint already holds "en".
    api.push(whisper_reply("de", {{0.0, 0.8, "four"}}, {0.1}));
    WhisperAPIService resumed(TEST_API_KEY, chunking(3, 3));
    auto result = run(resumed.transcribe(video, std::string("Chinese"), save.string(), recorder()));

    const auto all = api.requests();
    // Three requests of the first run and one of the second: chunks 0 and 1 were not uploaded
    // again.
    ASSERT_EQ(all.size(), 4u);
    const auto last = dir.write("upload-3.mp3", all[3].multipart().back().data);
    EXPECT_NEAR(test::probe_seconds(last), 1.0, 0.15);
    EXPECT_EQ(fs::last_write_time(save), kept_time);

    std::vector<std::pair<double, std::string>> got;
    for (const auto& s : result.segments) got.emplace_back(s.start_time, s.text);
    // Sorted by start time, unlike the checkpoint, where "three" came before "two".
    EXPECT_EQ(got, (std::vector<std::pair<double, std::string>>{{1.5, "one"}, {3.2, "two"}, {3.5, "three"}, {6.0, "four"}}));
    EXPECT_EQ(result.detected_language, "en");
    // A completed run removes its checkpoint, so a later run would start afresh.
    EXPECT_FALSE(fs::exists(checkpoint));
    // The resumed run starts from the chunks done before.
    EXPECT_EQ(progress, (Progress{{"start", 0.0},
                                  {"audio_extracted", 7.0},
                                  {"whisper_processing", 7.0},
                                  {"whisper_progress", 6.0},
                                  {"whisper_progress", 7.0},
                                  {"complete", 1.0}}));
    EXPECT_EQ(temp_files(), 0u);
}

TEST_F(WhisperAPITest, OnlyAVideoLongerThanTheThresholdIsChunked) {
    api.set_handler([](const test::FakeRequest&) { return whisper_reply("en", {{0.1, 0.9, "x"}}); });
    {
        // A length equal to the threshold is not over it. The chunk length of 1 makes the
        // difference visible: a chunked run would have sent two requests here.
        WhisperAPIService at_threshold(TEST_API_KEY, chunking(2, 1));
        auto result = run(at_threshold.transcribe(two_seconds(), std::nullopt, std::nullopt, nullptr));
        EXPECT_EQ(api.requests().size(), 1u);
        EXPECT_EQ(result.segments.size(), 1u);
    }
    WhisperAPIService above(TEST_API_KEY, chunking(1, 1));
    auto result = run(above.transcribe(two_seconds(), std::nullopt, std::nullopt, nullptr));
    // The total counts the earlier request too: one for the single pass and two for the chunks of
    // 1 s.
    EXPECT_EQ(api.requests().size(), 3u);
    ASSERT_EQ(result.segments.size(), 2u);
    // Both chunks get the same reply, so the second segment is 0.1 plus the offset of 1 s.
    EXPECT_DOUBLE_EQ(result.segments[1].start_time, 1.1);
}

// The tiers include their upper limits: 45 min still gets 64k and 90 min still gets 32k, and
// anything above moves one tier down. The boundary is tested in seconds, so 2700.1 s is already
// reduced although the log rounds it to 45.0 min.
TEST(WhisperAudioCommands, QualityTiersAndChunkArguments) {
    test::LogCapture log("sonvero.asr");
    const AudioQuality high{"16000", "64k"}, reduced{"16000", "32k"}, minimum{"12000", "24k"};
    EXPECT_EQ(audio_quality_for(30 * 60), high);
    EXPECT_EQ(audio_quality_for(45 * 60), high);
    EXPECT_EQ(audio_quality_for(45 * 60 + 0.1), reduced);
    EXPECT_EQ(audio_quality_for(50 * 60), reduced);
    EXPECT_EQ(audio_quality_for(90 * 60), reduced);
    // Passing false keeps this call out of the log, which is why four lines are expected below and
    // not five.
    EXPECT_EQ(audio_quality_for(90 * 60 + 1, false), minimum);
    EXPECT_EQ(audio_quality_for(120 * 60), minimum);
    // Compared at this point because audio_quality_for(3600.0) further down, being 60 min, would
    // add another line.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "info Video is 45.0 min, reducing audio quality (32kbps)",
                               "info Video is 50.0 min, reducing audio quality (32kbps)",
                               "info Video is 90.0 min, reducing audio quality (32kbps)",
                               "info Video is 120.0 min, using minimum audio quality (24kbps, 12kHz)",
                           }));

    // A video of 3600.5 s in chunks of 3600 s: the hour at 32k, the half second at 64k.
    EXPECT_EQ(mp3_chunk_args("in.mp4", 0.0, 3600.0, "/tmp/a.mp3", audio_quality_for(3600.0)),
              (std::vector<std::string>{"ffmpeg", "-ss", "0.000", "-t", "3600.000", "-i", "in.mp4", "-vn", "-acodec",
                                        "libmp3lame", "-ar", "16000", "-ac", "1", "-b:a", "32k", "-y", "/tmp/a.mp3"}));
    // The quality follows the length of the chunk, not that of the video. Both -ss and -t stand
    // before -i, so ffmpeg applies them to the input and seeks to the place instead of decoding
    // everything before it.
    EXPECT_EQ(mp3_chunk_args("in.mp4", 3600.0, 0.5, "/tmp/b.mp3", audio_quality_for(0.5)),
              (std::vector<std::string>{"ffmpeg", "-ss", "3600.000", "-t", "0.500", "-i", "in.mp4", "-vn", "-acodec",
                                        "libmp3lame", "-ar", "16000", "-ac", "1", "-b:a", "64k", "-y", "/tmp/b.mp3"}));
    // Extraction of the whole video has no -ss or -t, and both the sample rate and the bit rate
    // come from the tier.
    EXPECT_EQ(mp3_extract_args("in.mp4", "out.mp3", minimum),
              (std::vector<std::string>{"ffmpeg", "-i", "in.mp4", "-vn", "-acodec", "libmp3lame", "-ar", "12000", "-ac",
                                        "1", "-b:a", "24k", "-y", "out.mp3"}));
}

// Calls the chunk loop directly with its own hooks, so that the cancel falls at a known moment.
// The 7 s video would give three chunks; the token trips during the first, which still completes
// and is recorded, and the second is not begun.
TEST_F(WhisperAPITest, ACancelBetweenChunksStopsBeforeTheNextAndKeepsTheCheckpoint) {
    const auto save = dir / "project" / "audio" / "original.mp3";
    fs::create_directories(save.parent_path());
    // The project audio is already present, so making it plays no part in this test; the matching
    // hook below does nothing.
    std::ofstream(save) << "already there";
    const auto checkpoint = dir / "project" / "asr_checkpoint.json";
    const std::string video = seven_seconds();
    AbortToken token = AbortToken::create();
    int recognised = 0;
    ChunkedRecognitionHooks hooks;
    // The ffmpeg arguments name no format, so ffmpeg takes it from the ending of the output file.
    hooks.chunk_suffix = ".mp3";
    hooks.chunk_command = [](const std::string& v, double start, double length, const std::string& out) {
        return mp3_chunk_args(v, start, length, out, audio_quality_for(length));
    };
    hooks.save_project_audio = [](std::string, std::string, double) -> boost::asio::awaitable<void> { co_return; };
    SegmentData one;
    one.end_time = 2.5;
    one.text = "one";
    // The job is cancelled while the first chunk is being recognised.
    hooks.recognize_chunk = [&](std::string, double) -> boost::asio::awaitable<ChunkRecognition> {
        // The hook trips the token and still returns its segment, so the chunk counts as done. It
        // refers to local variables, which is fine because run returns only after the recognition
        // has ended.
        ++recognised;
        token.trip();
        ChunkRecognition chunk;
        chunk.segments.push_back(one);
        co_return chunk;
    };
    // The hooks get a copy while the recognition hook trips the local token, so the test depends
    // on both sharing one state.
    hooks.abort = token;
    bool aborted = false;
    // The type of the exception is what counts here: a cancel has to arrive as OperationAborted,
    // not as an ordinary failure. Another type would escape this catch and fail the test.
    try {
        run(recognize_in_chunks(video, 7.0, 3, save.string(), recorder(), std::move(hooks)));
    } catch (const OperationAborted&) {
        aborted = true;
    }
    EXPECT_TRUE(aborted);
    EXPECT_EQ(recognised, 1);
    EXPECT_EQ(temp_files(), 0u);
    auto stored = load_checkpoint(checkpoint, video, 3);
    ASSERT_TRUE(stored);
    // The finished chunk is on disk despite the abort, so a later run could go on with chunk 1.
    EXPECT_EQ(stored->completed_chunks, (std::vector<int>{0}));
}

}  // namespace
}  // namespace sonvero

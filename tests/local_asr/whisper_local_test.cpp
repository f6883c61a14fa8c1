// The local recogniser with a fake model and real ffmpeg: what the model is given, when it is
// loaded, the language it reports, and the project audio it leaves.
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "host/service_context.hpp"
#include "providers/asr_checkpoint.hpp"
#include "providers/local_asr/whisper_local.hpp"
#include "providers/recognition_audio.hpp"
#include "support/file_list.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"
#include "support/recognition_media.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace sonvero {
namespace {

namespace fs = std::filesystem;
using Progress = std::vector<std::pair<std::string, double>>;

// What the fake model saw, and what it answers.
struct ModelScript {
    // One record per transcribe call, taken while the WAV still exists, because the service
    // deletes its temporary files before the tests look.
    struct Call {
        std::optional<std::string> language;
        test::WavFormat format;
        double seconds = 0.0;  // of the WAV it was given
    };
    std::vector<std::string> loaded;  // model names, one per load
    int alive = 0;                    // models loaded and not yet freed
    std::vector<Call> calls;
    std::vector<local_asr::RecognitionOutput> outputs;  // one per call, in order
    // Counted from 0 over all models that share this script, not per model or per run.
    std::optional<std::size_t> fail_call;               // this call throws
};

class FakeModel : public local_asr::Model {
public:
    // The constructor and destructor keep `alive` in step with the models that exist. Copying is
    // deleted below, since a copy would lower the count without having raised it.
    explicit FakeModel(std::shared_ptr<ModelScript> script) : script_(std::move(script)) { ++script_->alive; }
    ~FakeModel() override { --script_->alive; }
    FakeModel(const FakeModel&) = delete;
    FakeModel& operator=(const FakeModel&) = delete;

    local_asr::RecognitionOutput transcribe(const std::string& wav_path, const std::optional<std::string>& language,
                                            const local_asr::DecodeControl&) override {
        // 44 bytes is the size of a plain WAV header. A small extra chunk adds only about a
        // millisecond per 32 bytes, well inside the tolerance of the tests.
        const auto data_bytes = static_cast<double>(fs::file_size(wav_path)) - 44.0;
        // Recorded before the scripted failure, so a failing call is counted too. One second is
        // 16000 samples of 2 bytes.
        script_->calls.push_back({language, test::read_wav_format(wav_path), data_bytes / (16000.0 * 2)});
        const std::size_t index = script_->calls.size() - 1;
        // An unset fail_call equals no index, so by default nothing throws.
        if (script_->fail_call == index) throw std::runtime_error("model ran out of memory");
        // Calls beyond the scripted outputs answer with no language and no segments, which lets a
        // test script only what it checks.
        return index < script_->outputs.size() ? script_->outputs[index] : local_asr::RecognitionOutput{};
    }

private:
    std::shared_ptr<ModelScript> script_;
};

local_asr::RecognitionOutput output(std::optional<std::string> language,
                                    std::vector<local_asr::RecognizedSegment> segments) {
    return {std::move(language), std::move(segments)};
}

// Against the 7-second video, 3600 and 3600 give a single pass, while 3 and 3 give chunks of 3, 3
// and 1 seconds.
ASRConfig chunking(int threshold, int chunk) {
    ASRConfig c;
    c.provider = "whisper_local";
    c.chunk_threshold_seconds = threshold;
    c.chunk_duration_seconds = chunk;
    return c;
}

class WhisperLocalTest : public ::testing::Test {
protected:
    // The video is encoded once for all tests of this fixture. They only read it, and everything
    // they write goes to directories of their own.
    static void SetUpTestSuite() {
        media_ = new test::TempDir("sonvero-local-media");
        test::make_test_video(*media_ / "seven.mp4", 7);
    }
    static void TearDownTestSuite() {
        delete media_;
        media_ = nullptr;
    }
    static std::string seven_seconds() { return (*media_ / "seven.mp4").string(); }

    WhisperLocalService service(ASRConfig config) {
        // The loader holds its own reference to the script instead of the fixture's `this`, and
        // each model it makes shares that script, so counts carry on across loads.
        auto loader = [s = script](const std::string& name) -> std::unique_ptr<local_asr::Model> {
            s->loaded.push_back(name);
            return std::make_unique<FakeModel>(s);
        };
        return WhisperLocalService("small", std::move(config), loader);
    }

    TranscriptionResult transcribe(WhisperLocalService& s, std::optional<std::string> language,
                                   std::optional<std::string> save) {
        // Reports are stored in the order they arrive, and the tests compare the whole list, so an
        // extra, missing or reordered report fails.
        RecognitionProgressCallback cb = [this](const std::string& stage, double v) { progress.emplace_back(stage, v); };
        return test::run_on(io, s.transcribe(seven_seconds(), std::move(language), std::move(save), cb));
    }

    // A run that succeeds returns "no error", so a missing failure shows up as a plain text
    // mismatch in the caller.
    std::string error_of(WhisperLocalService& s, std::optional<std::string> save) {
        try {
            transcribe(s, std::nullopt, std::move(save));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    }

    // Counts only what is left under the directory that TMPDIR points to. The saved audio and the
    // checkpoint go to `dir` and are not included.
    std::size_t temp_files() const {
        return test::regular_files_under(tmp.path()).size();
    }

    ServiceContext context;
    boost::asio::io_context io;
    // GoogleTest builds a new fixture for each test, so every test starts with an empty script and
    // zero counts.
    std::shared_ptr<ModelScript> script = std::make_shared<ModelScript>();
    Progress progress;
    test::TempDir dir;
    // Must be declared before the guard below, which reads its path while being constructed.
    // Destruction runs the other way round, so the guard goes before the directory does.
    test::TempDir tmp{"sonvero-local-tmp"};
    test::EnvGuard tmpdir{{"TMPDIR", tmp.path().string()}};

private:
    static inline test::TempDir* media_ = nullptr;
};

TEST_F(WhisperLocalTest, SinglePassGivesTheModelWavAndKeepsAnMp3) {
    test::LogCapture log("sonvero.asr");
    script->outputs.push_back(output(std::nullopt, {{0.0, 3.0, "  Speech starts later. "}, {3.0, 6.0, "Two"}}));
    auto recogniser = service(chunking(3600, 3600));
    // The test does not create project/audio, so the run has to make the directories itself.
    const auto save = dir / "project" / "audio" / "original.mp3";
    auto result = transcribe(recogniser, std::string("English"), save.string());

    EXPECT_EQ(script->loaded, (std::vector<std::string>{"small"}));
    ASSERT_EQ(script->calls.size(), 1u);
    // The model is given the code "en" for the request's "English", while the result further down
    // keeps the request's own wording.
    EXPECT_EQ(script->calls[0].language, "en");
    EXPECT_EQ(script->calls[0].format.channels, 1);
    EXPECT_EQ(script->calls[0].format.sample_rate, 16000);
    EXPECT_EQ(script->calls[0].format.bits, 16);
    // The whole video arrives in one call, not cut into chunks.
    EXPECT_NEAR(script->calls[0].seconds, 7.0, 0.05);

    // Without a language from the model, the request's stands, as given.
    EXPECT_EQ(result.detected_language, "English");
    ASSERT_EQ(result.segments.size(), 2u);
    EXPECT_DOUBLE_EQ(result.segments[0].start_time, 0.0);  // never corrected
    EXPECT_EQ(result.segments[0].text, "Speech starts later.");

    // An MP3 file with an ID3v2 tag begins with these three letters, whereas a WAV would begin
    // with "RIFF".
    EXPECT_EQ(test::read_file(save).substr(0, 3), "ID3");  // MP3, not the WAV the model saw
    // The tolerance is wider than for the WAV because MP3 encoding pads the audio to whole frames.
    EXPECT_NEAR(test::probe_seconds(save), 7.0, 0.2);
    // The scripted model decodes without reports; the run says at once that it will tell.
    EXPECT_EQ(progress, (Progress{{"start", 0.0},
                                  {"audio_extracted", 7.0},
                                  {"whisper_processing", 0.0},
                                  {"whisper_progress", 0.0},
                                  {"complete", 1.0}}));
    EXPECT_TRUE(log.contains("info Loading Whisper model: small"));
    EXPECT_TRUE(log.contains("info Whisper model loaded: small"));
    EXPECT_TRUE(log.contains("info Transcribing with Whisper model: small"));
    EXPECT_EQ(temp_files(), 0u);
}

TEST_F(WhisperLocalTest, ChunkedRunLoadsTheModelOnceAndTakesTheFirstLanguageReported) {
    // Times in the scripted outputs are relative to their chunk. The first chunk reports no
    // language and the two after it disagree.
    script->outputs.push_back(output(std::nullopt, {{0.0, 2.0, "a"}}));
    script->outputs.push_back(output("de", {{0.5, 1.0, "b"}}));
    script->outputs.push_back(output("fr", {{0.25, 0.75, "c"}}));
    auto recogniser = service(chunking(3, 3));
    auto result = transcribe(recogniser, std::nullopt, (dir / "p" / "audio" / "original.mp3").string());

    EXPECT_EQ(script->loaded.size(), 1u);
    ASSERT_EQ(script->calls.size(), 3u);
    // 7 seconds cut every 3 leaves a last chunk of 1 second, which must not be padded or dropped.
    const std::vector<double> lengths = {3.0, 3.0, 1.0};
    for (std::size_t i = 0; i < 3; ++i) {
        // Also holds for the third chunk, although the second has already reported "de": a
        // detected language is not handed on to later calls.
        EXPECT_EQ(script->calls[i].language, std::nullopt);
        EXPECT_EQ(script->calls[i].format.sample_rate, 16000);
        EXPECT_EQ(script->calls[i].format.channels, 1);
        EXPECT_NEAR(script->calls[i].seconds, lengths[i], 0.05) << "chunk " << i;
    }
    std::vector<std::pair<double, std::string>> got;
    for (const auto& s : result.segments) got.emplace_back(s.start_time, s.text);
    // Each start is moved by its chunk's offset: 0.5 in the chunk at 3 s becomes 3.5, and 0.25 in
    // the chunk at 6 s becomes 6.25.
    EXPECT_EQ(got, (std::vector<std::pair<double, std::string>>{{0.0, "a"}, {3.5, "b"}, {6.25, "c"}}));
    EXPECT_EQ(result.detected_language, "de");
    // The seconds recognised before the first chunk and after each.
    EXPECT_EQ(progress, (Progress{{"start", 0.0},
                                  {"audio_extracted", 7.0},
                                  {"whisper_processing", 7.0},
                                  {"whisper_progress", 0.0},
                                  {"whisper_progress", 3.0},
                                  {"whisper_progress", 6.0},
                                  {"whisper_progress", 7.0},
                                  {"complete", 1.0}}));
    // The checkpoint sits one level above the audio directory and is removed once every chunk is
    // done.
    EXPECT_FALSE(fs::exists(dir / "p" / "asr_checkpoint.json"));
    EXPECT_EQ(temp_files(), 0u);
}

TEST_F(WhisperLocalTest, AFailedChunkKeepsTheCheckpointAndACompleteOneNeedsNoModel) {
    const auto save = dir / "p" / "audio" / "original.mp3";
    const auto checkpoint = dir / "p" / "asr_checkpoint.json";
    script->outputs.push_back(output("ja", {{0.0, 1.0, "a"}}));
    // The first chunk succeeds and the second throws, so there is finished work worth keeping.
    script->fail_call = 1;
    {
        auto recogniser = service(chunking(3, 3));
        EXPECT_EQ(error_of(recogniser, save.string()), "model ran out of memory");
    }
    EXPECT_EQ(temp_files(), 0u);
    // Looked up with the same video and chunk length that the failed run used.
    auto stored = load_checkpoint(checkpoint, seven_seconds(), 3);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->completed_chunks, (std::vector<int>{0}));
    EXPECT_EQ(stored->detected_language, "ja");

    // Every chunk already done: the stored work is returned and no model is loaded.
    stored->completed_chunks = {0, 1, 2};
    // Added out of time order on purpose, 6.5 before 3.0, so the result below shows that stored
    // segments are sorted by start time.
    stored->segments.push_back({6.5, 6.9, "late"});
    stored->segments.push_back({3.0, 4.0, "middle"});
    save_checkpoint(checkpoint, *stored);
    // Forgets the load made by the failed run, so any name found afterwards comes from the resumed
    // one.
    script->loaded.clear();
    auto recogniser = service(chunking(3, 3));
    auto result = transcribe(recogniser, std::nullopt, save.string());
    EXPECT_TRUE(script->loaded.empty());
    std::vector<std::string> texts;
    for (const auto& s : result.segments) texts.push_back(s.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "middle", "late"}));
    EXPECT_EQ(result.detected_language, "ja");
    EXPECT_FALSE(fs::exists(checkpoint));
}

TEST_F(WhisperLocalTest, TheModelIsFreedWhenATranscriptionEndsEitherWay) {
    auto recogniser = service(chunking(3, 3));
    transcribe(recogniser, std::nullopt, std::nullopt);
    EXPECT_EQ(script->loaded.size(), 1u);
    // The service is still in scope here, so the model was freed by the end of the run and not by
    // the service's destructor.
    EXPECT_EQ(script->alive, 0);

    // A failing chunk frees it as well; the same service loads it again for its next run.
    script->fail_call = 4;
    // The first run used calls 0 to 2, so call 4 is the second chunk of this run: the model has
    // already worked once when it fails.
    EXPECT_EQ(error_of(recogniser, std::nullopt), "model ran out of memory");
    EXPECT_EQ(script->loaded.size(), 2u);
    EXPECT_EQ(script->alive, 0);
    script->fail_call.reset();
    transcribe(recogniser, std::nullopt, std::nullopt);
    EXPECT_EQ(script->loaded.size(), 3u);
    EXPECT_EQ(script->alive, 0);
}

TEST_F(WhisperLocalTest, AModelThatCannotLoadFailsTheRecognitionAndLeavesNoTemporaryFile) {
    WhisperLocalService recogniser("missing", chunking(3600, 3600), [](const std::string& name) -> std::unique_ptr<local_asr::Model> {
        throw std::runtime_error("Local recognition model '" + name + "' is not installed");
    });
    // The loader's message must reach the caller unchanged, since it names the model that has to
    // be installed.
    EXPECT_EQ(error_of(recogniser, std::nullopt), "Local recognition model 'missing' is not installed");
    EXPECT_EQ(temp_files(), 0u);
}

TEST_F(WhisperLocalTest, AnEngineLibraryThatIsNotInstalledFailsTheRecognitionNamingIt) {
    // Uses the real loading function instead of the fake, with a library name that no system is
    // expected to have.
    WhisperLocalService recogniser("en-us", chunking(3600, 3600), [](const std::string& name) {
        return local_asr::load_model_with_library(name, "libsonvero-absent.so.1");
    });
    const std::string error = error_of(recogniser, std::nullopt);
    // rfind with position 0 can only match at the very start, so this checks the beginning of the
    // message and leaves the rest free.
    EXPECT_EQ(error.rfind("Local recognition (Sphinx) needs libsonvero-absent.so.1, which is not installed", 0), 0u)
        << error;
    EXPECT_EQ(temp_files(), 0u);
}

TEST(WhisperLocalCommands, WavExtractionArguments) {
    // Only the argument list is compared and ffmpeg is not run. The fixed 16 kHz mono 16-bit
    // output is the format the calls above are checked for.
    EXPECT_EQ(wav_extract_args("in.mp4", "/tmp/a.wav"),
              (std::vector<std::string>{"ffmpeg", "-i", "in.mp4", "-vn", "-acodec", "pcm_s16le", "-ar", "16000", "-ac",
                                        "1", "-y", "/tmp/a.wav"}));
    // Times are written with three decimals, so 12.3456 is rounded to 12.346. -ss and -t come
    // before -i so that they apply to the input and ffmpeg seeks to the chunk instead of decoding
    // everything before it.
    EXPECT_EQ(wav_chunk_args("in.mp4", 7200.0, 12.3456, "/tmp/b.wav"),
              (std::vector<std::string>{"ffmpeg", "-ss", "7200.000", "-t", "12.346", "-i", "in.mp4", "-vn", "-acodec",
                                        "pcm_s16le", "-ar", "16000", "-ac", "1", "-y", "/tmp/b.wav"}));
}

}  // namespace
}  // namespace sonvero

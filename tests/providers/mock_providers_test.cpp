// The mock recogniser, translator, synthesiser and separator.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "host/service_context.hpp"
#include "providers/config_scope.hpp"
#include "providers/mock/mock_asr.hpp"
#include "providers/mock/mock_separation.hpp"
#include "providers/mock/mock_translation.hpp"
#include "providers/mock/mock_tts.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "util/async_sleep.hpp"

using namespace sonvero;
using namespace std::string_literals;
using sonvero::test::ConfigScope;
using sonvero::test::read_file;
using sonvero::test::run_on;

namespace {

// The text ends inside the open "mock:" mapping, so a test can append further keys with two spaces
// of indentation, as the sample segments below do.
const std::string NO_DELAY = "mock:\n  delay_seconds: 0\n";

// Flattens the result to one line per segment, so a single comparison covers order, times and
// text. std::to_string prints six decimals: 3.5 becomes 3.500000.
std::string segments_text(const TranscriptionResult& r) {
    std::string out;
    for (const auto& s : r.segments) out += std::to_string(s.start_time) + "-" + std::to_string(s.end_time) + " " + s.text + "\n";
    return out;
}

}  // namespace

TEST(MockASR, BuiltInSegmentsAndTheGivenOrDefaultLanguage) {
    ConfigScope config(NO_DELAY);
    MockASRService asr;
    boost::asio::io_context io;
    bool called = false;
    // Neither path exists. The call must succeed without reading the video, and the later checks
    // show that it neither reports progress nor creates the audio directory.
    auto r = run_on(io, asr.transcribe("/no/such/video.mp4", std::nullopt, "/no/such/dir/original.mp3",
                                       [&](const std::string&, double) { called = true; }));
    EXPECT_EQ(segments_text(r),
              "0.000000-3.500000 Hello, welcome to this video.\n"
              "3.500000-7.200000 Today we will learn about AI dubbing.\n"
              "7.200000-12.000000 Let's get started with the demonstration.\n");
    EXPECT_EQ(r.detected_language, "en");
    EXPECT_FALSE(called);
    EXPECT_FALSE(std::filesystem::exists("/no/such/dir"));

    EXPECT_EQ(run_on(io, asr.transcribe("v.mp4", "zh", std::nullopt, nullptr)).detected_language, "zh");
    // An empty language counts as none given and falls back to "en", just like nullopt above.
    EXPECT_EQ(run_on(io, asr.transcribe("v.mp4", "", std::nullopt, nullptr)).detected_language, "en");
}

TEST(MockASR, ConfiguredSampleSegmentsComeBackAsConfigured) {
    ConfigScope config(NO_DELAY +
                       "  sample_segments:\n"
                       "    - {start_time: 5.0, end_time: 6.0, text: late}\n"
                       "    - {start_time: 1.0, end_time: 5.5, text: early and overlapping}\n");
    MockASRService asr;
    boost::asio::io_context io;
    auto r = run_on(io, asr.transcribe("v.mp4", "ja", std::nullopt, nullptr));
    // The segments are neither sorted by start time nor trimmed where they overlap: the one
    // starting at 5.0 stays ahead of the one starting at 1.0.
    EXPECT_EQ(segments_text(r), "5.000000-6.000000 late\n1.000000-5.500000 early and overlapping\n");
    EXPECT_EQ(r.detected_language, "ja");
}

TEST(MockTranslation, PhraseTablesPrefixesAndBudgets) {
    ConfigScope config(NO_DELAY);
    struct Case {
        std::string text, target;
        std::optional<int> max_chars;
        std::string expected;
    };
    // A known phrase is replaced whole; anything else gets a prefix, and "ja" shares the English
    // phrases and prefix. The prefixed "Good morning" has 17 + 12 = 29 characters, so 29 fits and
    // 28 keeps 25 plus the dots. A limit of 1 or 2 has no room for dots and cuts plainly, while
    // zero and negative limits mean no limit.
    const std::vector<Case> cases = {
        {"Hello, welcome to this video.", "zh", std::nullopt, "你好，欢迎观看这个视频。"},
        {"Let's get started with the demonstration.", "zh", std::nullopt, "让我们开始演示吧。"},
        {"你好，欢迎观看这个视频。", "en", std::nullopt, "Hello, welcome to this video."},
        {"今天我们将学习AI配音技术。", "ja", std::nullopt, "Today we will learn about AI dubbing."},
        {"Hello, welcome to this video.", "en", std::nullopt, "[EN Translation] Hello, welcome to this video."},
        {"Good morning", "zh", std::nullopt, "[中文翻译] Good morning"},
        {"Good morning", "ja", std::nullopt, "[EN Translation] Good morning"},
        // Budgets count characters: the cut keeps max_chars - 3 of them and adds "...".
        {"Good morning", "en", 10, "[EN Tra..."},
        {"Good morning", "en", 0, "[EN Translation] Good morning"},
        {"Good morning", "en", 29, "[EN Translation] Good morning"},  // exactly fits
        {"Good morning", "en", 28, "[EN Translation] Good mor..."},
        {"Good morning", "zh", 8, "[中文翻译..."},
        {"Hello, welcome to this video.", "zh", 5, "你好..."},
        {"Good morning", "en", 3, "..."},
        {"Good morning", "en", 2, "[E"},
        {"Good morning", "zh", 2, "[中"},
        {"Good morning", "en", 1, "["},
        {"Good morning", "en", -5, "[EN Translation] Good morning"},
    };
    MockTranslationService translator;
    boost::asio::io_context io;
    for (const auto& c : cases) {
        // Names the failing row, since the same text occurs with many targets and budgets.
        SCOPED_TRACE(c.text + " -> " + c.target + " / " + (c.max_chars ? std::to_string(*c.max_chars) : "none"));
        EXPECT_EQ(run_on(io, translator.translate(c.text, "auto", c.target, c.max_chars)), c.expected);
    }
}

TEST(MockTTS, SilentWavOfOneSecondPerTenCharacters) {
    ConfigScope config(NO_DELAY);
    test::TempDir dir;
    struct Case {
        std::string text;
        std::uint32_t samples;
    };
    // At 22050 samples a second, 25 characters give 2.5 s, or 55125 samples, and 33 give 72765.
    // Short and empty texts are raised to one full second. Length counts characters, not bytes:
    // the last row would be 6 s if its 60 bytes were counted.
    const std::vector<Case> cases = {
        {"12345", 22050},
        {std::string(25, 'x'), 55125},
        {std::string(33, 'x'), 72765},
        {"", 22050},
        {"你好你好你好你好你好你好你好你好你好你好", 44100},  // 20 characters, 60 bytes
    };
    MockTTSService tts;
    boost::asio::io_context io;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The directories do not exist yet, so the synthesiser has to create them. The counter
        // gives each case its own file, and clip0 and clip1 are read again after the loop.
        auto path = (dir / ("new/dir/clip" + std::to_string(n++) + ".wav")).string();
        EXPECT_EQ(run_on(io, tts.synthesize(c.text, "en", path)), path);
        const std::string wav = read_file(path);
        // A 44-byte header, then two bytes for each 16-bit mono sample: one second takes 44 +
        // 44100 = 44144 bytes.
        ASSERT_EQ(wav.size(), 44u + 2u * c.samples);
        const std::uint32_t data = 2 * c.samples;
        // The RIFF size leaves out its own tag and size field, 8 of the 44 header bytes, hence 36
        // plus the data.
        const std::uint32_t riff = 36 + data;
        std::string header("RIFF", 4);
        // WAV sizes are little-endian. Shifting out the low byte first gives that order on any
        // host: 44100 is written as 44 AC 00 00 in hexadecimal.
        for (int i = 0; i < 4; ++i) header += static_cast<char>((riff >> (8 * i)) & 0xFF);
        // The explicit length of 32 is needed because the literal contains zero bytes, and a plain
        // C string would end at the first. The fields say PCM, one channel, 22050 Hz, 44100 bytes
        // a second, 2 bytes a frame and 16 bits.
        header += std::string("WAVEfmt \x10\0\0\0\x01\0\x01\0\x22\x56\0\0\x44\xAC\0\0\x02\0\x10\0data", 32);
        for (int i = 0; i < 4; ++i) header += static_cast<char>((data >> (8 * i)) & 0xFF);
        EXPECT_EQ(wav.substr(0, 44), header);
        // Finding no byte other than zero after the header proves that the clip is pure silence.
        EXPECT_EQ(wav.find_first_not_of('\0', 44), std::string::npos);
    }
    EXPECT_EQ(read_file(dir / "new/dir/clip0.wav").size(), 44144u);
    EXPECT_EQ(read_file(dir / "new/dir/clip1.wav").size(), 110294u);
}

TEST(MockTTS, ReplacesAnExistingLargerFile) {
    ConfigScope config(NO_DELAY);
    test::TempDir dir;
    auto path = dir.write("clip.wav", std::string(500000, 'z')).string();
    MockTTSService tts;
    boost::asio::io_context io;
    run_on(io, tts.synthesize("short", "zh", path));
    // The old file is far longer than the new clip, so writing over it without truncation would
    // leave 500000 bytes here.
    EXPECT_EQ(read_file(path).size(), 44144u);
}

TEST(MockProviders, ConcurrentCallsOverlapOnOneLoop) {
    const double delay = 0.3;
    ConfigScope config("mock:\n  delay_seconds: " + std::to_string(delay) + "\n");
    test::TempDir dir;
    boost::asio::io_context io;
    std::vector<std::future<std::string>> clips, translations;
    for (int i = 0; i < 20; ++i) {
        auto tts = std::make_shared<MockTTSService>();
        // The service and the path are parameters, not captures. A coroutine copies its parameters
        // into its frame, while captures would die with this lambda at the end of the iteration,
        // before the loop runs.
        auto task = [](std::shared_ptr<MockTTSService> s, std::string path) -> boost::asio::awaitable<std::string> {
            co_return co_await s->synthesize("twenty clips at once", "en", path);
        };
        clips.push_back(boost::asio::co_spawn(io, task(tts, (dir / (std::to_string(i) + ".wav")).string()),
                                              boost::asio::use_future));
        auto tr = std::make_shared<MockTranslationService>();
        auto ttask = [](std::shared_ptr<MockTranslationService> s) -> boost::asio::awaitable<std::string> {
            co_return co_await s->translate("Good morning", "en", "zh", std::nullopt);
        };
        translations.push_back(boost::asio::co_spawn(io, ttask(tr), boost::asio::use_future));
    }
    const auto start = std::chrono::steady_clock::now();
    // Nothing spawned above has started yet, so the clock covers all the work. run_for returns as
    // soon as the work is done; the 60 s only bound a hang.
    io.run_for(std::chrono::seconds(60));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The text has 20 characters, so each clip lasts 2 s. get() also rethrows any error from the
    // coroutine.
    for (auto& f : clips) EXPECT_EQ(read_file(f.get()).size(), 44u + 2u * 22050 * 2);
    for (auto& f : translations) EXPECT_EQ(f.get(), "[中文翻译] Good morning");
    // Run one after another they would take 20 delays (30 with the translations).
    EXPECT_GE(elapsed, delay * 0.9);
    // With a delay of 0.3 s the limit is 3 s, which leaves a slow machine ample room and still
    // lies well below the 6 s of serial clips.
    EXPECT_LT(elapsed, delay * 10);
}

namespace {

struct ProgressLog {
    std::vector<std::pair<double, std::string>> reports;
};

}  // namespace

TEST(MockSeparation, ReportsSixStepsAndCopiesTheInputTwice) {
    ServiceContext context;
    test::TempDir dir;
    // The s suffix keeps the literal's full length despite its zero bytes, so the comparison
    // covers everything behind them.
    const std::string input_bytes = "ID3\x04\0binary\xff\x00mp3 data"s + std::string(70000, '\x7f');
    auto input = dir.write("audio/original.mp3", input_bytes).string();
    const auto out_dir = dir / "audio/sep/deep";
    std::filesystem::create_directories(dir / "audio/sep");
    // This is longer than the input, so a copy that failed to truncate would leave a tail of old
    // bytes.
    dir.write("audio/sep/deep/vocals.wav", std::string(200000, 'o'));  // replaced

    MockAudioSeparationService separator(0.05);
    boost::asio::io_context io;
    ProgressLog log;
    auto result = run_on(io, separator.separate(input, out_dir.string(), [&](double f, const std::string& m) {
        log.reports.emplace_back(f, m);
    }));

    // Five steps give six reports because the start has its own at 0.0. The fractions are compared
    // exactly: a value summed from repeated 0.2 would reach 0.6000000000000001 and fail.
    const std::vector<std::pair<double, std::string>> expected = {
        {0.0, "Starting mock audio separation..."}, {0.2, "Mock processing step 1/5..."},
        {0.4, "Mock processing step 2/5..."},       {0.6, "Mock processing step 3/5..."},
        {0.8, "Mock processing step 4/5..."},       {1.0, "Mock processing step 5/5..."},
    };
    EXPECT_EQ(log.reports, expected);
    EXPECT_EQ(result.vocals, (out_dir / "vocals.wav").string());
    EXPECT_EQ(result.background, (out_dir / "background.wav").string());
    EXPECT_EQ(read_file(result.vocals), input_bytes);
    EXPECT_EQ(read_file(result.background), input_bytes);
}

TEST(MockSeparation, AnAsynchronousCallbackIsAwaitedBeforeTheNextStep) {
    ServiceContext context;
    test::TempDir dir;
    auto input = dir.write("in.wav", "RIFF....").string();
    MockAudioSeparationService separator(0.0);
    boost::asio::io_context io;
    std::string trace;
    // The opening mark is written on entry and the number only after the sleep. If the separator
    // went on without waiting, two opening marks would stand side by side in the trace.
    SeparationProgressCallback callback = [&](double f, std::string) -> boost::asio::awaitable<void> {
        trace += "<";
        co_await sleep_for(0.02);
        // Turns the fraction back into a step number, 0.6 into 3. Adding 0.5 before the cast keeps
        // a product just under a whole number from being cut to the step below.
        trace += std::to_string(static_cast<int>(f * 5 + 0.5)) + ">";
    };
    ASSERT_TRUE(callback.is_async());
    auto result = run_on(io, separator.separate(input, (dir / "out").string(), callback));
    EXPECT_EQ(trace, "<0><1><2><3><4><5>");
    EXPECT_EQ(read_file(result.background), "RIFF....");

    // Without a callback nothing is reported and the copies are still made.
    auto quiet = run_on(io, separator.separate(input, (dir / "quiet").string(), nullptr));
    EXPECT_EQ(read_file(quiet.vocals), "RIFF....");
}

TEST(MockSeparation, AMissingInputFailsBeforeAnyProgress) {
    ServiceContext context;
    test::TempDir dir;
    const std::string missing = (dir / "audio/original.mp3").string();
    const auto out_dir = dir / "audio/separated";
    MockAudioSeparationService separator(0.0);
    boost::asio::io_context io;
    int reports = 0;
    try {
        run_on(io, separator.separate(missing, out_dir.string(), [&](double, const std::string&) { ++reports; }));
        ADD_FAILURE() << "no error";
    } catch (const FileNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), "Audio file not found: " + missing);
    }
    // The input is checked before even the starting report at 0.0.
    EXPECT_EQ(reports, 0);
    // The output directory is made before the input is checked, so it remains after the failure,
    // but empty of vocals.
    EXPECT_TRUE(std::filesystem::is_directory(out_dir));
    EXPECT_FALSE(std::filesystem::exists(out_dir / "vocals.wav"));
}

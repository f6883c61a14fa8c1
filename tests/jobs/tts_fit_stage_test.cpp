// The timing fit as the speech stage runs it: clips measured on disk against their slots,
// the project's even pace, the timing report, the renderer's overlap warning, and a shorter
// translation from the hosted translator that undo takes back.

#include <cmath>
#include <mutex>

#include "media/pcm_audio.hpp"
#include "stage_fixture.hpp"
#include "support/env_guard.hpp"
#include "support/fake_openai.hpp"
#include "support/media_files.hpp"
#include "support/speech_audio.hpp"

using namespace sonvero;
using namespace sonvero::test;
namespace fs = std::filesystem;

namespace {

constexpr double PER_CHAR = 0.08;  // seconds of speech a character at the normal rate
constexpr double SPEECH_PAD = kSpeechPad;  // silence before and after, as espeak leaves

PcmAudio padded(double seconds, int rate = 22050) { return padded_speech(seconds, rate); }

double natural(std::size_t chars) { return static_cast<double>(chars) * PER_CHAR + 2 * SPEECH_PAD; }

// A synthesiser with a rate control whose clips last PER_CHAR a character over the rate.
class RatedTTS : public BaseTTSService {
public:
    explicit RatedTTS(std::vector<double>* rates) : rates_(rates) {}
    boost::asio::awaitable<std::string> synthesize(std::string text, std::string language, std::string path) override {
        co_return co_await synthesize_at_rate(std::move(text), std::move(language), std::move(path), 1.0);
    }
    double max_rate() const override { return 2.0; }
    boost::asio::awaitable<std::string> synthesize_at_rate(std::string text, std::string, std::string path,
                                                           double rate) override {
        rates_->push_back(rate);
        std::ofstream(path, std::ios::binary) << encode_wav(padded(static_cast<double>(text.size()) * PER_CHAR / rate));
        co_return path;
    }

private:
    std::vector<double>* rates_;
};

TestAppOptions options(const std::string& fit_yaml) {
    TestAppOptions o;
    o.extra_yaml = "mock:\n  delay_seconds: 0.01\nservices:\n  segment_merger:\n    enabled: false\n"
                   "  tts:\n    fit:\n" + fit_yaml;
    return o;
}

}  // namespace

class TtsFitStageTest : public StageTest {
protected:
    explicit TtsFitStageTest(TestAppOptions o = options("      even_pace: false\n")) : StageTest(std::move(o)) {
        ProviderOverrides p;
        p.tts = [this](const std::optional<std::string>&) {
            std::lock_guard lock(mutex);
            return std::make_unique<RatedTTS>(&rates);
        };
        set_providers(p);
    }

    std::string text(std::size_t chars) { return std::string(chars, 'a'); }
    double clip_seconds(const Segment& s) { return s.audio_path ? wav_file_seconds(*s.audio_path).value_or(-1) : -1; }
    nlohmann::ordered_json timing(std::int64_t pid) {
        auto r = app.get("/api/v1/projects/" + std::to_string(pid) + "/timing");
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    }

    std::mutex mutex;
    std::vector<double> rates;
    TempDir media{"sonvero-fit-media"};
};

TEST_F(TtsFitStageTest, EveryClipOnDiskFitsItsWindowByTheLeastChangeAndTheReportSaysHow) {
    const auto video = media / "v.mp4";
    make_video(video, 11.3, false);
    const auto pid = add_project("es", video.string());
    // Natural lengths 1.9, 1.9, 2.7 and 3.5 s.
    const auto ids = add_segments(pid, {{0.0, 2.0, "one", "translated", text(20)},
                                        {2.5, 3.9, "two", "translated", text(20)},   // the next starts at 4.0
                                        {4.0, 5.0, "three", "translated", text(30)}, // borrows up to 6.0
                                        {8.0, 11.0, "four", "translated", text(40)}});  // the video ends at 11.3
    const Job j = run_job("tts", pid);
    ASSERT_EQ(j.status, "done") << j.logs;
    EXPECT_TRUE(has_line(j, "Timing fit: 4 of 4 clips fit their time slots")) << j.logs;

    const auto segs = segments(pid);
    const std::vector<double> windows = {2.0, 1.4, 2.0, 3.3};
    for (std::size_t i = 0; i < segs.size(); ++i) EXPECT_LE(clip_seconds(segs[i]), windows[i] + 0.001) << i;
    EXPECT_NEAR(clip_seconds(segs[0]), natural(20), 0.001);  // untouched
    EXPECT_GT(clip_seconds(segs[3]), 3.2);                    // only the padding went

    const auto report = timing(pid);
    const std::vector<std::string> decisions = {"kept", "faster", "faster", "trimmed"};
    for (std::size_t i = 0; i < decisions.size(); ++i) {
        const auto& e = report["segments"][i];
        EXPECT_EQ(e["segment_id"], ids[i]);
        EXPECT_EQ(e["decision"], decisions[i]) << i;
        EXPECT_EQ(e["overrun_seconds"], 0.0) << i;
        EXPECT_NEAR(e["clip_seconds"].get<double>(), clip_seconds(segs[i]), 0.001);
    }
    EXPECT_GT(report["segments"][1]["rate"].get<double>(), 1.1);
    EXPECT_GT(report["segments"][2]["borrowed_seconds"].get<double>(), 0.5);
    EXPECT_NEAR(report["video_seconds"].get<double>(), 11.3, 0.05);
    EXPECT_EQ(report["totals"]["fit"], 4);
    EXPECT_EQ(report["totals"]["overrun"], 0);
    EXPECT_LE(report["totals"]["largest_speedup"].get<double>(), 1.3);

    EXPECT_EQ(app.get("/api/v1/projects/999/timing").status, 404);
}

TEST_F(TtsFitStageTest, AClipThatCannotFitIsKeptWholeReportedAndTheRenderNamesBothSegments) {
    const auto video = media / "v.mp4";
    make_video(video, 6.0, false);
    const auto pid = add_project("es", video.string());
    const auto ids = add_segments(pid, {{0.0, 1.0, "one", "translated", text(40)}, {1.2, 3.0, "two", "translated", text(10)}});
    const Job j = run_job("tts", pid);
    ASSERT_EQ(j.status, "done") << j.logs;
    EXPECT_TRUE(has_line(j, "Timing fit: 1 of 2 clips fit their time slots")) << j.logs;
    const auto segs = segments(pid);
    // 3.2 s of speech at x1.3 at most: about 2.5 s, never cut to the 1.1 s window.
    EXPECT_GT(clip_seconds(segs[0]), 3.2 / 1.3 - 0.05);
    const auto report = timing(pid);
    EXPECT_EQ(report["segments"][0]["decision"], "overrun");
    EXPECT_NEAR(report["segments"][0]["overrun_seconds"].get<double>(), clip_seconds(segs[0]) - 1.1, 0.002);
    EXPECT_EQ(report["totals"]["overrun"], 1);

    const Job render = run_job("render", pid);
    ASSERT_EQ(render.status, "done") << render.logs;
    bool named = false;
    for (const auto& m : log_messages(render.logs))
        named = named || (m.find("the clip of segment " + std::to_string(ids[0]) + " runs") != std::string::npos &&
                          m.find("into the clip of segment " + std::to_string(ids[1])) != std::string::npos);
    EXPECT_TRUE(named) << render.logs;
}

class TtsEvenPaceTest : public TtsFitStageTest {
protected:
    TtsEvenPaceTest() : TtsFitStageTest(options("      even_pace: true\n")) {}
};

TEST_F(TtsEvenPaceTest, ManyTightSlotsRaiseTheWholeProjectsPaceWhichALaterSingleClipKeeps) {
    const auto pid = add_project("es");
    // Back to back, so that no gap can be borrowed: three of four clips (1.6 s of speech) run
    // 10-20 % over their slots.
    const auto ids = add_segments(pid, {{0.0, 1.45, "a", "translated", text(20)},
                                        {1.5, 2.95, "b", "translated", text(20)},
                                        {3.0, 4.4, "c", "translated", text(20)},
                                        {4.5, 9.0, "d", "translated", text(20)}});
    const Job j = run_job("tts", pid);
    ASSERT_EQ(j.status, "done") << j.logs;
    auto report = timing(pid);
    const double base = report["base_rate"].get<double>();
    EXPECT_GT(base, 1.05);
    EXPECT_LE(base, 1.15);
    for (const auto& e : report["segments"]) {
        EXPECT_GE(e["rate"].get<double>() * e["tempo"].get<double>(), base - 1e-3) << e.dump();
        EXPECT_EQ(e["overrun_seconds"], 0.0) << e.dump();
    }
    // Even the roomy last clip is spoken at the project's pace.
    EXPECT_LT(report["segments"][3]["clip_seconds"].get<double>(), 1.6 / base + 2 * SPEECH_PAD + 0.01);

    rates.clear();
    const Job one = run_job("tts", R"({"project_id": )" + std::to_string(pid) + R"(, "segment_id": )" +
                                       std::to_string(ids[3]) + "}");
    ASSERT_EQ(one.status, "done") << one.logs;
    ASSERT_FALSE(rates.empty());
    EXPECT_NEAR(rates.front(), base, 1e-9);  // asked at the pace at once, not stretched afterwards
    EXPECT_DOUBLE_EQ(timing(pid)["base_rate"].get<double>(), base);
}

// The hosted pair against the fake API: a translation too long for its slot at x1.3 is asked
// again with a smaller budget, replaces the old one, and undo brings the old one back.
class TtsShortenTest : public StageTest {
protected:
    TtsShortenTest() : StageTest(hosted()) {}
    static TestAppOptions hosted() {
        TestAppOptions o;
        o.extra_yaml = "api_keys:\n  openai: sk-test\nservices:\n  segment_merger:\n    enabled: false\n"
                       "  translation:\n    provider: openai\n  tts:\n    provider: openai\n    fit:\n"
                       "      even_pace: false\n";
        return o;
    }
    FakeOpenAI api;
    EnvGuard env{{"OPENAI_BASE_URL", api.base_url()}};
};

TEST_F(TtsShortenTest, ATooLongTranslationIsShortenedByTheTranslatorAndUndoRestoresIt) {
    api.set_handler([](const FakeRequest& r) {
        const auto body = r.json();
        if (r.path == "/v1/audio/speech") {
            const double speed = body.contains("speed") ? body["speed"].get<double>() : 1.0;
            const auto chars = body["input"].get<std::string>().size();
            return FakeReply::bytes(encode_wav(padded(static_cast<double>(chars) * PER_CHAR / speed, 24000)));
        }
        // The budget the prompt asks for, in as many letters.
        const std::string prompt = body["messages"][0]["content"].get<std::string>();
        const auto at = prompt.find("under ");
        const int budget = at == std::string::npos ? 60 : std::stoi(prompt.substr(at + 6));
        return FakeReply::chat(std::string(static_cast<std::size_t>(budget), 'b'));
    });
    const auto pid = add_project("es");
    const std::string long_text(40, 'a');  // 3.5 s, 2.5 s at x1.3, for a 1.5 s window
    const auto ids = add_segments(pid, {{0.0, 1.4, "Hello there", "translated", long_text}, {1.6, 3.0, "Bye", "translated", "adios"}});
    const Job j = run_job("tts", pid);
    ASSERT_EQ(j.status, "done") << j.logs;

    auto segs = segments(pid);
    EXPECT_LT(segs[0].translated_text.size(), long_text.size());
    EXPECT_EQ(segs[0].translated_text, std::string(segs[0].translated_text.size(), 'b'));
    EXPECT_LE(wav_file_seconds(*segs[0].audio_path).value_or(99), 1.5 + 0.001);
    const auto report = [&] { return app.get("/api/v1/projects/" + std::to_string(pid) + "/timing").json(); }();
    EXPECT_EQ(report["segments"][0]["rounds"], 1);
    EXPECT_EQ(report["segments"][0]["decision"], "shortened");
    // One speech request had a speed; one chat request carried the smaller budget.
    int chats = 0;
    for (const auto& r : api.requests()) chats += r.path == "/v1/chat/completions";
    EXPECT_EQ(chats, 1);

    auto undo = app.post("/api/v1/projects/" + std::to_string(pid) + "/undo", "");
    ASSERT_EQ(undo.status, 200) << undo.body;
    segs = segments(pid);
    EXPECT_EQ(segs[0].translated_text, long_text);
    EXPECT_FALSE(segs[0].audio_path) << "the clip speaks the shorter text";
    EXPECT_EQ(segs[1].translated_text, "adios");
    EXPECT_TRUE(segs[1].audio_path);
    (void)ids;
}

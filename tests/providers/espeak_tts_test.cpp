// The offline synthesiser on the real espeak-ng engine: clip format and length, rate, voices
// per language and role, refusal of a language without a voice, and calls from two threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "host/service_context.hpp"
#include "audio_fixture.hpp"
#include "config_scope.hpp"
#include "providers/espeak/engine.hpp"
#include "providers/espeak/espeak_tts.hpp"
#include "providers/selection.hpp"
#include "providers/voice_roles.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace sonvero {
namespace {

namespace fs = std::filesystem;

// Nearly all the tests speak this same sentence, so that a difference in length or pitch comes
// from the rate or the voice and not from the words.
const std::string SPANISH = "El tiempo de hoy es bueno y vamos a dar un paseo por el parque.";

using test::median_f0;
using test::rms;

// GoogleTest builds a new fixture for each test, so each starts with an empty directory. Members
// are destroyed in reverse order, which keeps the context, and with it the worker pool, alive
// until the loop and this engine reference are gone.
class EspeakTest : public ::testing::Test {
protected:
    std::string clip_path(const std::string& name) { return (dir / name).string(); }
    // Runs the synthesis to its end on the fixture's loop and returns the clip's path, so the
    // result can go straight into samples(). An exception from the synthesis reaches the caller.
    std::string speak(EspeakTTSService& tts, const std::string& text, const std::string& language,
                      const std::string& name, int rate = espeak::NORMAL_RATE_WPM) {
        return test::run_on(io, tts.synthesize(text, language, clip_path(name), rate));
    }
    // This is the format the clips are written in, as the first test checks, so decoding neither
    // resamples nor mixes channels.
    std::vector<std::int16_t> samples(const std::string& path) { return test::decode_pcm(path, 22050, 1); }

    ServiceContext context;  // the worker pool synthesis runs on
    std::shared_ptr<espeak::Engine> engine = espeak_engine();
    boost::asio::io_context io;
    test::TempDir dir;
};

TEST_F(EspeakTest, AClipIsSpeechOfPlausibleLengthInTheStagesFormatAndTheRateSetsItsLength) {
    EspeakTTSService tts(engine, std::nullopt);
    const std::string normal = speak(tts, SPANISH, "es", "normal/1.wav");  // directory created
    EXPECT_EQ(test::stream_format(normal), "pcm_s16le 22050 1");
    const auto speech = samples(normal);
    const double seconds = double(speech.size()) / 22050.0;
    // 14 words at 175 words a minute: about 4.8 s.
    EXPECT_GT(seconds, 2.5);
    EXPECT_LT(seconds, 9.0);
    // A clip of the right length could still be silent, which would give 0 here.
    EXPECT_GT(rms(speech), 500.0);

    // Length should go inversely with rate: from 175 words a minute, 100 gives about 1.75 times
    // the length and 300 about 0.58, a ratio of 3 between them. The bounds of 1.4, 0.75 and 2.2
    // are looser than that.
    const double slow = double(samples(speak(tts, SPANISH, "es", "slow.wav", 100)).size());
    const double fast = double(samples(speak(tts, SPANISH, "es", "fast.wav", 300)).size());
    EXPECT_GT(slow / double(speech.size()), 1.4);
    EXPECT_LT(fast / double(speech.size()), 0.75);
    EXPECT_GT(slow / fast, 2.2);

    // One above the maximum must be refused, not clamped, and before a clip appears on disk.
    EXPECT_THROW(speak(tts, SPANISH, "es", "too-fast.wav", espeak::MAX_RATE_WPM + 1), std::invalid_argument);
    EXPECT_FALSE(fs::exists(clip_path("too-fast.wav")));
}

TEST_F(EspeakTest, EveryLanguageWithAVoiceGetsOneAndOneWithoutFailsWithoutWritingAClip) {
    struct Case {
        std::string language;
        std::optional<std::string> voice;
    };
    // Matching ignores case and takes "_" for "-". A region with its own voice keeps it (pt-BR),
    // while zh-Hans-CN falls back to the voice for zh. Unknown and empty codes give no voice
    // rather than a default one.
    const std::vector<Case> cases = {
        {"es", "roa/es"},        {"ES", "roa/es"},          {"pt-BR", "roa/pt-BR"}, {"pt_br", "roa/pt-BR"},
        {"zh", "sit/cmn"},       {"zh-Hans-CN", "sit/cmn"}, {"fr", "roa/fr"},       {"de", "gmw/de"},
        {"ja", "jpx/ja"},        {"ko", "ko"},              {"vi", "aav/vi"},       {"ca", "roa/ca"},
        {"eo", "art/eo"},        {"gl", std::nullopt},      {"xx", std::nullopt},   {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(engine->voice_for_language(c.language), c.voice) << c.language;
    // For English only the presence of a voice is required, not which one.
    ASSERT_TRUE(engine->voice_for_language("en"));

    // Having a role must not hide the missing language: a role alone does not make Galician
    // speakable.
    EspeakTTSService tts(engine, "sarah");
    // A try block is used so that the message can be compared as well as the type. ADD_FAILURE
    // records the failure without throwing, so the handler does not swallow it.
    try {
        test::run_on(io, tts.check_language("gl"));
        ADD_FAILURE() << "Galician has no voice";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No offline voice for gl");
    }
    try {
        // Synthesis without a prior check_language must fail with the same message.
        speak(tts, "Bo día a todos.", "gl", "gl.wav");
        ADD_FAILURE() << "Galician has no voice";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No offline voice for gl");
    }
    EXPECT_FALSE(fs::exists(clip_path("gl.wav")));
    EXPECT_NO_THROW(test::run_on(io, tts.check_language("es")));
}

TEST_F(EspeakTest, RolesSpeakInTheirGenderAndSelectionPicksTheRoleOrTheGendersDefault) {
    std::map<std::string, double> f0;
    for (const auto& role : VOICE_ROLES) {
        EspeakTTSService tts(engine, std::string(role.key));
        const std::string clip = speak(tts, SPANISH, "es", std::string(role.key) + ".wav");
        f0[std::string(role.key)] = median_f0(samples(clip), 22050);
    }
    // The closest measured pair is 162 Hz against 118 Hz, a ratio of about 1.37, so the factor of
    // 1.3 holds for all nine pairs with a little room.
    for (const auto& male : {"david", "james", "mike"})
        for (const auto& female : {"sarah", "emily", "lisa"})
            // Measured: the men 89-118 Hz, the women 162-230 Hz.
            EXPECT_GT(f0[female], 1.3 * f0[male]) << female << " " << f0[female] << " Hz, " << male << " " << f0[male];
    EXPECT_GT(f0["james"], f0["mike"]);   // young above middle-aged
    EXPECT_GT(f0["emily"], f0["lisa"]);

    test::ConfigScope config("services:\n  tts:\n    provider: espeak\n");
    // Takes over the service and returns its settings by value, since the service is destroyed
    // when the lambda returns. A service of another type is recorded as a failure and yields
    // default settings, so the test goes on without a null dereference.
    auto as_espeak = [](std::unique_ptr<BaseTTSService> p) {
        auto* e = dynamic_cast<EspeakTTSService*>(p.get());
        EXPECT_NE(e, nullptr);
        return e ? e->voice() : espeak::VoiceSettings{};
    };
    EXPECT_EQ(as_espeak(get_tts_service(std::nullopt, "emily")).variant, "f3");
    // A role outranks the gender asked for: "male" with "emily" still gives emily's variant.
    EXPECT_EQ(as_espeak(get_tts_service("male", "emily")).variant, "f3");
    EXPECT_EQ(as_espeak(get_tts_service("female")).variant, "f2");
    EXPECT_EQ(as_espeak(get_tts_service("male")).variant, "m1");
    EXPECT_EQ(as_espeak(get_tts_service(std::nullopt, "David")).variant, "");  // unknown role: language voice
    EXPECT_EQ(as_espeak(get_tts_service()).pitch, 50);
    EXPECT_EQ(espeak_engine(), engine);  // one owner for every synthesiser
}

TEST_F(EspeakTest, TwoThreadsSynthesisingAtOnceGetWhatEachWouldAlone) {
    // Different voices, rates and pitches on the two threads: a parameter left behind by the
    // other thread's call, or interleaved synthesis, shows in a clip's length or pitch. The
    // engine adds a little noise of its own, so clips are compared by those, not sample by sample.
    const auto es_voice = *engine->voice_for_language("es");
    const auto en_voice = *engine->voice_for_language("en");
    const std::string english = "The weather is fine today and we are going for a walk in the park.";
    // The two jobs differ in language, variant, pitch and rate, so any setting that leaks from one
    // to the other moves a measured value.
    espeak::VoiceSettings high;
    high.variant = "f2";
    high.pitch = 70;
    const espeak::VoiceSettings plain;
    struct Measure {
        double length, f0;
    };
    auto measure = [](const std::vector<std::int16_t>& s) { return Measure{double(s.size()), median_f0(s, 22050)}; };
    // Both references are taken one after the other, before any thread starts, so they show what
    // each call gives alone.
    const Measure ref_es = measure(engine->synthesize(SPANISH, es_voice, high, 250).samples);
    const Measure ref_en = measure(engine->synthesize(english, en_voice, plain, 120).samples);
    // The comparison below means something only if the two jobs are far apart. These assertions
    // stop the test when a mix-up could fall within the tolerances.
    ASSERT_GT(ref_en.length, 1.5 * ref_es.length);
    ASSERT_GT(ref_es.f0, 1.5 * ref_en.f0);

    std::vector<std::string> wrong;
    std::mutex m;
    // Failures are collected under the mutex and checked once after both joins, so the final
    // message lists every deviating clip with its measures.
    auto worker = [&](bool spanish) {
        for (int i = 0; i < 12; ++i) {
            const Measure got = measure(spanish ? engine->synthesize(SPANISH, es_voice, high, 250).samples
                                                : engine->synthesize(english, en_voice, plain, 120).samples);
            const Measure& ref = spanish ? ref_es : ref_en;
            // Length may differ by 2% and pitch by 10%. With the references at least 1.5 times
            // apart, a clip made with the other job's length or pitch is far outside both.
            if (std::abs(got.length / ref.length - 1.0) > 0.02 || std::abs(got.f0 / ref.f0 - 1.0) > 0.1) {
                std::lock_guard lock(m);
                wrong.push_back((spanish ? "es " : "en ") + std::to_string(got.length) + " samples, " +
                                std::to_string(got.f0) + " Hz");
            }
        }
    };
    std::thread a(worker, true), b(worker, false);
    a.join();
    b.join();
    EXPECT_EQ(wrong, std::vector<std::string>{});
}

TEST_F(EspeakTest, ATrippedTokenStopsBeforeTheClipAndNothingIsWritten) {
    EspeakTTSService tts(engine, std::nullopt);
    AbortToken token = AbortToken::create();
    tts.set_abort_token(token);
    // Tripped before the call, so the synthesis must give up without leaving a file.
    token.trip();
    EXPECT_THROW(speak(tts, SPANISH, "es", "aborted.wav"), OperationAborted);
    EXPECT_FALSE(fs::exists(clip_path("aborted.wav")));

    // Tripped during the synthesis: the engine stops at its next block of samples.
    AbortToken during = AbortToken::create();
    // Forty repetitions make the text long enough for the synthesis to be still running when the
    // token trips after 30 ms.
    std::string long_text;
    for (int i = 0; i < 40; ++i) long_text += SPANISH + " ";
    std::thread tripper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        during.trip();
    });
    // The engine is called directly with the token, without the service, so it is the engine's own
    // stop that is tested. EXPECT_THROW catches the exception, so the join below is still reached;
    // destroying a joinable thread would end the process.
    EXPECT_THROW(engine->synthesize(long_text, *engine->voice_for_language("es"), {}, 175, during), OperationAborted);
    tripper.join();
    // The engine is usable afterwards.
    EXPECT_FALSE(engine->synthesize(SPANISH, *engine->voice_for_language("es"), {}, 175).samples.empty());
}

}  // namespace
}  // namespace sonvero

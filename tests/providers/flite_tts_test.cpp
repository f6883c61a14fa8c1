// The offline English synthesiser on the real flite engine: every role speaks, in its gender and
// distinct from the others, the rate sets the length, and "offline" picks the engine per
// language.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "audio_fixture.hpp"
#include "config_scope.hpp"
#include "host/service_context.hpp"
#include "providers/flite/flite_tts.hpp"
#include "providers/selection.hpp"
#include "providers/voice_roles.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace sonvero {
namespace {

namespace fs = std::filesystem;
using test::median_f0;
using test::rms;

// Durations and pitches are compared between roles, rates and threads only because they all speak
// this one sentence. The 2.5 to 7 s window below depends on its length, so a new text needs new
// bounds.
const std::string ENGLISH = "The weather is fine today, so we are going for a walk in the park.";

// The members initialise in declaration order, so the context already exists when flite_engine()
// runs and is destroyed after the engine pointer. The directory is declared last and therefore
// goes first.
class FliteTest : public ::testing::Test {
protected:
    std::string clip_path(const std::string& name) { return (dir / name).string(); }
    // Runs the synthesis coroutine to its end on the fixture's loop and returns the path it
    // yields, which the callers pass straight to samples().
    std::string speak(BaseTTSService& tts, const std::string& text, const std::string& language,
                      const std::string& name, double rate = 1.0) {
        return test::run_on(io, tts.synthesize_at_rate(text, language, clip_path(name), rate));
    }
    // Decoding to 16 kHz mono makes the sample count a measure of time: 48000 samples are 3 s.
    std::vector<std::int16_t> samples(const std::string& path) { return test::decode_pcm(path, 16000, 1); }

    ServiceContext context;
    std::shared_ptr<flite::Engine> engine = flite_engine();
    boost::asio::io_context io;
    test::TempDir dir;
};

TEST_F(FliteTest, EveryRoleSpeaksInItsGenderAndNoTwoSoundAlike) {
    std::map<std::string, double> f0, seconds;
    for (const auto& role : VOICE_ROLES) {
        FliteTTSService tts(engine, std::string(role.key));
        const std::string clip = speak(tts, ENGLISH, "en", std::string(role.key) + ".wav");
        EXPECT_EQ(test::stream_format(clip), "pcm_s16le 16000 1");
        const auto speech = samples(clip);
        seconds[std::string(role.key)] = double(speech.size()) / 16000.0;
        // 14 words: about 4 s at a natural pace.
        EXPECT_GT(seconds[std::string(role.key)], 2.5) << role.key;
        EXPECT_LT(seconds[std::string(role.key)], 7.0) << role.key;
        EXPECT_GT(rms(speech), 500.0) << role.key;
        f0[std::string(role.key)] = median_f0(speech, 16000);
    }
    // Natural voices: the men measured 90-125 Hz, the women 150-175 Hz.
    for (const auto& male : {"david", "james", "mike"}) {
        // The two ranges meet at 140 Hz and both comparisons are strict, so a voice at exactly 140
        // fails in either group.
        EXPECT_GT(f0[male], 80.0) << male;
        EXPECT_LT(f0[male], 140.0) << male;
    }
    for (const auto& female : {"sarah", "emily", "lisa"}) {
        EXPECT_GT(f0[female], 140.0) << female;
        EXPECT_LT(f0[female], 255.0) << female;
    }
    // The ranges alone would let a man at 139 Hz and a woman at 141 Hz pass. This asks for a clear
    // gap in each of the nine pairs: against a man at 125 Hz a woman must exceed 150 Hz.
    for (const auto& male : {"david", "james", "mike"})
        for (const auto& female : {"sarah", "emily", "lisa"})
            EXPECT_GT(f0[female], 1.2 * f0[male]) << female << " " << f0[female] << " Hz, " << male << " " << f0[male];
    // The female roles share one voice: pitch and pace tell them apart.
    EXPECT_GT(f0["emily"], 1.04 * f0["sarah"]);
    EXPECT_LT(f0["lisa"], f0["sarah"]);
    EXPECT_LT(seconds["emily"], seconds["sarah"]);
    EXPECT_GT(seconds["lisa"], seconds["sarah"]);
}

TEST_F(FliteTest, TheRateSetsTheLengthAndOtherLanguagesAreRefused) {
    FliteTTSService tts(engine, "david");
    // The region tag in "en-US" must be accepted as English; the faster clips below use plain
    // "en".
    const double normal = double(samples(speak(tts, ENGLISH, "en-US", "normal.wav")).size());
    for (double rate : {1.25, 1.6}) {
        const double faster = double(samples(speak(tts, ENGLISH, "en", "fast.wav", rate)).size());
        // The length must shrink in proportion to the rate, within 5 percent: at 1.6 the quotient
        // may lie between 1.52 and 1.68.
        EXPECT_NEAR(normal / faster, rate, 0.05 * rate) << rate;
    }
    EXPECT_DOUBLE_EQ(tts.max_rate(), flite::MAX_RATE);
    try {
        speak(tts, "Hola a todos.", "es", "es.wav");
        ADD_FAILURE() << "flite speaks English only";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No offline voice for es");
    }
    // The refusal must come before any output is created, so no partial clip stays behind.
    EXPECT_FALSE(fs::exists(clip_path("es.wav")));

    // The token is tripped after it was handed over, so the synthesiser has to see the change
    // through its own copy. This stays at the end because tts keeps the tripped token.
    const AbortToken token = AbortToken::create();
    tts.set_abort_token(token);
    token.trip();
    EXPECT_THROW(speak(tts, ENGLISH, "en", "aborted.wav"), OperationAborted);
    EXPECT_FALSE(fs::exists(clip_path("aborted.wav")));
}

TEST_F(FliteTest, TwoThreadsGetWhatEachWouldAlone) {
    // One voice from two threads at two rates: a rate left behind by the other call shows in
    // the length.
    const flite::Clip slow = engine->synthesize(ENGLISH, "slt", 1.0);
    const flite::Clip fast = engine->synthesize(ENGLISH, "slt", 1.5);
    // Each thread appends only to its own vector and the vectors are read after the joins, so no
    // lock is needed.
    std::vector<std::size_t> lengths[2];
    std::thread threads[2];
    for (int t = 0; t < 2; ++t)
        threads[t] = std::thread([&, t] {
            for (int i = 0; i < 4; ++i) lengths[t].push_back(engine->synthesize(ENGLISH, "slt", t ? 1.5 : 1.0).samples.size());
        });
    for (auto& t : threads) t.join();
    // The counts must match exactly, which relies on the engine giving the same length for the
    // same text, voice and rate.
    for (auto n : lengths[0]) EXPECT_EQ(n, slow.samples.size());
    for (auto n : lengths[1]) EXPECT_EQ(n, fast.samples.size());
}

TEST_F(FliteTest, OfflinePicksFliteForEnglishAndEspeakForTheRest) {
    test::ConfigScope config("services:\n  tts:\n    provider: offline\n");
    auto tts = get_tts_service(std::nullopt, "emily");
    // A fatal assertion, since a null service would be dereferenced in the next lines.
    ASSERT_NE(dynamic_cast<OfflineTTSService*>(tts.get()), nullptr);
    EXPECT_EQ(test::run_on(io, tts->voice_description("en")), "engine=flite voice=slt pitch=1.08 rate=1.05");
    EXPECT_EQ(test::run_on(io, tts->voice_description("es")), "engine=espeak-ng voice=roa/es variant=f3 pitch=62");
    // The sample rates show which engine really spoke, beyond what the description claims: 16000
    // Hz for the flite clip, 22050 Hz for the espeak-ng one.
    EXPECT_EQ(test::stream_format(speak(*tts, ENGLISH, "en", "en.wav")), "pcm_s16le 16000 1");
    EXPECT_EQ(test::stream_format(speak(*tts, "Hola a todos.", "es", "es.wav")), "pcm_s16le 22050 1");
    EXPECT_NO_THROW(test::run_on(io, tts->check_language("en")));
    // The language check has to reject a language without an offline voice by itself, with no
    // synthesis started.
    EXPECT_THROW(test::run_on(io, tts->check_language("gl")), std::runtime_error);
}

}  // namespace
}  // namespace sonvero

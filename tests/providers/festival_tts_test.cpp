// Catalan speech from festival's HTS voice through one persistent engine: the text reaches it
// as text whatever it holds, the female roles speak distinctly, the rate sets the length, the
// male roles go to espeak-ng, and a dead, silent or aborted engine costs only its clip.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "audio_fixture.hpp"
#include "config_scope.hpp"
#include "host/service_context.hpp"
#include "providers/festival/engine.hpp"
#include "providers/festival/festival_tts.hpp"
#include "providers/flite/flite_tts.hpp"
#include "providers/selection.hpp"
#include "providers/voice_roles.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace sonvero {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::median_f0;
using test::rms;

const std::string CATALAN = "Bon dia a tothom. Avui fa un dia molt bonic i anirem a passejar pel parc.";

TEST(FestivalText, ReachesTheEngineAsOneStringInItsEncoding) {
    struct Case {
        std::string utf8;
        std::string literal;
    };
    const Case cases[] = {
        {"Adéu, l·lusió", "\"Ad\xE9u, l\xB7lusi\xF3\""},
        // The apostrophe and quotes translators type, and a dash, in their plain forms.
        {"l\u2019home \u201Cbo\u201D \u2013 ja\u2026", "\"l'home \\\"bo\\\" - ja...\""},
        // Quotes and backslashes cannot end the string: what follows stays text.
        {"\") (system \"rm -rf x\") (\"", "\"\\\") (system \\\"rm -rf x\\\") (\\\"\""},
        {"a\\b", "\"a\\\\b\""},
        // Lines and other control characters are blanks; what the encoding lacks too.
        {"un\ndos\tt\x7Fres", "\"un dos t res\""},
        {"50 \u20AC \xF0\x9F\x98\x80 \u4E2D", "\"50 \xA4    \""},
    };
    for (const auto& c : cases) EXPECT_EQ(festival::string_literal(c.utf8), c.literal) << c.utf8;
    EXPECT_THROW(festival::string_literal("bad \xC3"), std::invalid_argument);
}

TEST(FestivalText, VoicesAreFoundByLanguageWhereInstalled) {
    test::TempDir root;
    EXPECT_FALSE(festival::installed_voice("ca", root.path()));
    EXPECT_TRUE(festival::installed_languages(root.path()).empty());
    root.write("voices/catalan/upc_ca_ona_hts/festvox/upc_ca_ona_hts.scm", "");
    for (const char* code : {"ca", "ca-ES", "CA"}) {
        const auto voice = festival::installed_voice(code, root.path());
        ASSERT_TRUE(voice) << code;
        EXPECT_EQ(voice->name, "upc_ca_ona_hts");
    }
    EXPECT_FALSE(festival::installed_voice("es", root.path()));
    EXPECT_EQ(festival::installed_languages(root.path()), std::vector<std::string>{"ca"});
}

class FestivalTest : public ::testing::Test {
protected:
    std::string clip_path(const std::string& name) { return (dir / name).string(); }
    std::string speak(BaseTTSService& tts, const std::string& text, const std::string& name, double rate = 1.0) {
        return test::run_until_ready(io, tts.synthesize_at_rate(text, "ca", clip_path(name), rate));
    }
    std::vector<std::int16_t> samples(const std::string& path) { return test::decode_pcm(path, 16000, 1); }

    // Before the context, so that the engines end while their loop still lives.
    asio::io_context io;
    ServiceContext context;
    std::shared_ptr<festival::Engines> engines = festival::service_engines();
    test::TempDir dir;
};

TEST_F(FestivalTest, TheFemaleRolesSpeakDistinctlyAndTheRateSetsTheLength) {
    std::map<std::string, double> f0;
    for (const auto& role : VOICE_ROLES) {
        if (role.gender != "female") continue;
        FestivalTTSService tts(engines, std::string(role.key));
        ASSERT_TRUE(tts.speaks("ca")) << role.key;
        const std::string clip = speak(tts, CATALAN, std::string(role.key) + ".wav");
        EXPECT_EQ(test::stream_format(clip), "pcm_s16le 16000 1");
        const auto speech = samples(clip);
        const double seconds = double(speech.size()) / 16000.0;
        // 15 words: about 4-5 s at a natural pace.
        EXPECT_GT(seconds, 3.0) << role.key;
        EXPECT_LT(seconds, 8.0) << role.key;
        EXPECT_GT(rms(speech), 500.0) << role.key;
        f0[std::string(role.key)] = median_f0(speech, 16000);
        EXPECT_GT(f0[std::string(role.key)], 150.0) << role.key;
        EXPECT_LT(f0[std::string(role.key)], 255.0) << role.key;
    }
    // Younger is higher, older lower, each by more than a listener's threshold.
    EXPECT_GT(f0["emily"], f0["sarah"] * 1.04);
    EXPECT_LT(f0["lisa"], f0["sarah"] * 0.98);
    // One engine served every role and clip.
    EXPECT_EQ(engines->voice(io.get_executor(), "ca")->starts(), 1);

    for (const char* role : {"sarah", "lisa"}) {
        FestivalTTSService tts(engines, std::string(role));
        const double normal = double(samples(speak(tts, CATALAN, "normal.wav")).size());
        for (double rate : {1.3, 1.8}) {
            const double fast = double(samples(speak(tts, CATALAN, "fast.wav", rate)).size());
            EXPECT_NEAR(normal / fast, rate, rate * 0.05) << role << " at " << rate;
        }
    }
}

TEST_F(FestivalTest, TextCannotBecomeACommand) {
    FestivalTTSService tts(engines, "sarah");
    const fs::path planted = dir / "planted";
    const std::string text = "Diu \") (system \"touch " + planted.string() + "\") (\" i \\ adéu.";
    const auto speech = samples(speak(tts, text, "quoted.wav"));
    EXPECT_GT(rms(speech), 500.0);
    EXPECT_FALSE(fs::exists(planted));
}

TEST_F(FestivalTest, OfflineGivesCatalanFemaleRolesToFestivalAndMaleRolesToEspeak) {
    test::ConfigScope config("services:\n  tts:\n    provider: offline\n");
    auto sarah = get_tts_service(std::nullopt, "sarah");
    auto* offline = dynamic_cast<OfflineTTSService*>(sarah.get());
    ASSERT_NE(offline, nullptr);
    EXPECT_EQ(offline->engine_name("ca"), "festival");
    EXPECT_EQ(offline->engine_name("en"), "flite");
    EXPECT_EQ(offline->engine_name("es"), "espeak-ng");
    EXPECT_EQ(test::run_until_ready(io, sarah->voice_description("ca")), "engine=festival voice=upc_ca_ona_hts pitch=1 rate=1");
    EXPECT_EQ(test::stream_format(speak(*sarah, CATALAN, "sarah.wav")), "pcm_s16le 16000 1");

    auto david = get_tts_service(std::nullopt, "david");
    EXPECT_EQ(dynamic_cast<OfflineTTSService&>(*david).engine_name("ca"), "espeak-ng");
    EXPECT_EQ(test::run_until_ready(io, david->voice_description("ca")), "engine=espeak-ng voice=roa/ca variant=m1 pitch=50");
    const auto male = samples(speak(*david, CATALAN, "david.wav"));
    EXPECT_LT(median_f0(male, 16000), 155.0);

    // Asked for by name, festival speaks only what its voice can.
    test::ConfigScope festival_only("services:\n  tts:\n    provider: festival\n");
    auto named = get_tts_service(std::nullopt, "david");
    EXPECT_THROW(test::run_until_ready(io, named->check_language("ca")), std::runtime_error);
    EXPECT_THROW(test::run_until_ready(io, get_tts_service(std::nullopt, "sarah")->check_language("es")), std::runtime_error);
}

TEST_F(FestivalTest, AnAbortedOrKilledEngineCostsOnlyItsClip) {
    auto voice = engines->voice(io.get_executor(), "ca");
    const auto clip = [&](const std::string& name, const std::string& text, AbortToken abort) {
        return voice->synthesize(text, festival::Prosody{}, dir / name, abort);
    };
    test::run_until_ready(io, clip("first.wav", "Bon dia.", {}));
    EXPECT_EQ(voice->starts(), 1);

    // Aborted in the engine: the engine goes, the abort is the clip's answer.
    std::string long_text;
    for (int i = 0; i < 20; ++i) long_text += CATALAN + " ";
    AbortToken abort = AbortToken::create();
    asio::steady_timer later(io, std::chrono::milliseconds(150));
    later.async_wait([abort](const boost::system::error_code&) { abort.trip(); });
    EXPECT_THROW(test::run_until_ready(io, clip("aborted.wav", long_text, abort)), OperationAborted);
    EXPECT_EQ(voice->engine_pid(), -1);

    // The next clip starts another engine; one that died between clips is replaced too.
    test::run_until_ready(io, clip("second.wav", "Bona tarda.", {}));
    EXPECT_EQ(voice->starts(), 2);
    ::kill(voice->engine_pid(), SIGKILL);
    test::run_until_ready(io, clip("third.wav", "Bona nit.", {}));
    EXPECT_EQ(voice->starts(), 3);
    EXPECT_GT(rms(samples((dir / "third.wav").string())), 500.0);

    // A clip the engine cannot write fails alone, with the engine's reason.
    try {
        test::run_until_ready(io, clip("missing/dir/x.wav", "Hola.", {}));
        ADD_FAILURE() << "a clip into a missing directory was reported written";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("festival failed for this clip: "), std::string::npos) << e.what();
    }
    test::run_until_ready(io, clip("fourth.wav", "Adéu.", {}));
    EXPECT_TRUE(fs::exists(dir / "fourth.wav"));
}

// A stand-in that cannot load its voice, or never answers.
TEST(FestivalEngine, AnEngineThatCannotStartFailsItsClipsWithItsReason) {
    test::TempDir dir;
    const auto broken = dir.write("broken", "#!/bin/sh\necho 'SIOD ERROR: unbound variable voice_x' >&2\nexit 1\n");
    const auto silent = dir.write("silent", "#!/bin/sh\nexec sleep 1000\n");
    ::chmod(broken.c_str(), 0755);
    ::chmod(silent.c_str(), 0755);
    const festival::VoiceInfo info = festival::known_voices().front();
    struct Case {
        fs::path program;
        std::string reason;
    };
    for (const Case& c : {Case{broken, "SIOD ERROR: unbound variable voice_x"}, Case{silent, "no answer within 300 ms"}}) {
        asio::io_context io;
        auto voice = std::make_shared<festival::Voice>(io.get_executor(), info, c.program.string());
        voice->set_answer_timeout(std::chrono::milliseconds(300));
        try {
            test::run_until_ready(io, voice->synthesize("Hola.", festival::Prosody{}, dir / "x.wav", {}));
            ADD_FAILURE() << c.program;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "The festival voice upc_ca_ona_hts did not start: " + c.reason);
        }
        // Tried twice, then given up.
        EXPECT_EQ(voice->starts(), 2);
        EXPECT_EQ(voice->engine_pid(), -1);
    }
}

}  // namespace
}  // namespace sonvero

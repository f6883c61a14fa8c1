// What the installation can do (GET /api/v1/capabilities) and the refusal, before anything is
// stored, of jobs the configured providers cannot do. The offline configuration runs on this
// machine's installed engines: the translator's modes folder and the speech engine's voices.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "providers/selection.hpp"
#include "storage/database.hpp"
#include "storage/records.hpp"
#include "storage/write_transaction.hpp"
#include "support/test_app.hpp"

using namespace sonvero;
using namespace sonvero::test;
using Json = nlohmann::ordered_json;

namespace {

// Translation directions of the installed modes, in the order the answer lists them. The same text
// stands in the refusals, so another installed pair changes both.
constexpr const char* kInstalledOfflinePairs = "en→es, en→ca, en→gl, en→eo, es→en, ca→en, gl→en, eo→en";

// Offline providers for each stage the tests ask about, with the merger off. The recogniser's
// model en-us is what limits recognition to English below; the separation model is a parameter so
// that a test can name one that is not available.
TestAppOptions offline_providers(const std::string& separation_model = "centre") {
    TestAppOptions o;
    o.extra_yaml =
        "services:\n"
        "  asr:\n    provider: whisper_local\n    whisper_model: en-us\n"
        "  translation:\n    provider: apertium\n"
        "  tts:\n    provider: offline\n"
        "  segment_merger:\n    enabled: false\n"
        "  audio_separation:\n    provider: demucs\n    model: " +
        separation_model + "\n";
    return o;
}

std::vector<std::string> string_list(const Json& list) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item.get<std::string>());
    return out;
}

bool lists_item(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Inserts the project straight into the database, past the API, so that a test can have language
// pairs the providers refuse and needs no video file. Returns the id that insert_project filled
// in.
std::int64_t store_project_with(TestApp& app, const std::string& source, const std::string& target) {
    return app.on_loop([&] {
        Session s = get_db();
        WriteTransaction tx(s);
        Project p;
        p.video_path = "/videos/talk.mp4";
        p.source_language = source;
        p.target_language = target;
        insert_project(tx, p);
        tx.commit();
        return p.id;
    });
}

// Adds up the jobs of every project, so a job stored under the wrong one would count too.
std::size_t stored_job_count(TestApp& app) {
    return app.on_loop([] {
        Session s = get_db();
        std::size_t n = 0;
        for (const auto& p : list_projects(s)) n += list_jobs_of_project(s, p.id).size();
        return n;
    });
}

}  // namespace

// Mock providers accept every language, so no stage has a problem. A stage whose factory a test
// has set is reported as overridden and as taking any language.
TEST(Capabilities, MockProvidersTakeAnythingAndATestsFactoryIsSaidToBeOverridden) {
    TestApp app;
    Json caps = app.get("/api/v1/capabilities").json();
    EXPECT_EQ(caps["recognition"]["provider"], "mock");
    EXPECT_EQ(caps["recognition"]["any_language"], true);
    EXPECT_EQ(caps["translation"]["provider"], "mock");
    EXPECT_EQ(caps["translation"]["any_direction"], true);
    EXPECT_EQ(caps["speech"]["provider"], "mock");
    EXPECT_EQ(caps["speech"]["any_language"], true);
    EXPECT_EQ(caps["speech"]["languages_without_voice"], Json::array());
    EXPECT_EQ(caps["separation"]["provider"], "mock");
    EXPECT_TRUE(caps["separation"]["problem"].is_null());
    EXPECT_EQ(caps["segment_merger"]["provider"], "openai");
    // No check without a target language in the query: there is no dub to judge.
    EXPECT_TRUE(caps["check"].is_null());

    // The offline providers below have no voice for gl and no recognition of fr; with mocks both
    // pass, separation included.
    const Json checked = app.get("/api/v1/capabilities?target_language=gl&source_language=fr&separation=true").json();
    EXPECT_EQ(checked["check"]["problems"], Json::array());

    // Only speech and recognition are overridden, so translation must still read mock. The
    // factories return null: the answer has to come from their being set, not from a service they
    // make.
    app.on_loop([] {
        ProviderOverrides o;
        o.tts = [](const std::optional<std::string>&) -> std::unique_ptr<BaseTTSService> { return nullptr; };
        o.asr = []() -> std::unique_ptr<BaseASRService> { return nullptr; };
        set_provider_overrides(o);
        return 0;
    });
    caps = app.get("/api/v1/capabilities").json();
    EXPECT_EQ(caps["speech"]["provider"], "overridden");
    EXPECT_EQ(caps["speech"]["any_language"], true);
    EXPECT_EQ(caps["recognition"]["provider"], "overridden");
    EXPECT_EQ(caps["recognition"]["any_language"], true);
    EXPECT_EQ(caps["translation"]["provider"], "mock");
}

TEST(Capabilities, OfflineProvidersListWhatIsInstalledAndADubIsCheckedStageByStage) {
    TestApp app(offline_providers());
    const Json caps = app.get("/api/v1/capabilities?languages=xx,gl").json();

    EXPECT_EQ(caps["recognition"]["provider"], "whisper_local");
    EXPECT_EQ(caps["recognition"]["model"], "en-us");
    EXPECT_EQ(caps["recognition"]["any_language"], false);
    // The model is en-us, yet the language is listed as en, the form the refusals below use.
    EXPECT_EQ(string_list(caps["recognition"]["languages"]), std::vector<std::string>{"en"});
    EXPECT_TRUE(caps["recognition"]["problem"].is_null()) << caps["recognition"]["problem"];

    // Joined in the order given, so the comparison below covers order, duplicates and extra pairs
    // as well as missing ones.
    std::string directions;
    for (const auto& d : caps["translation"]["directions"])
        directions += (directions.empty() ? "" : ", ") + d["source"].get<std::string>() + "→" +
                      d["target"].get<std::string>();
    EXPECT_EQ(directions, kInstalledOfflinePairs);
    EXPECT_EQ(caps["translation"]["any_direction"], false);

    const auto voiced = string_list(caps["speech"]["languages"]);
    for (const char* code : {"en", "es", "ca", "eo", "de"}) EXPECT_TRUE(lists_item(voiced, code)) << code;
    EXPECT_FALSE(lists_item(voiced, "gl"));
    // Asked about (xx, gl) or translated into here (gl); each once.
    EXPECT_EQ(string_list(caps["speech"]["languages_without_voice"]), (std::vector<std::string>{"xx", "gl"}));
    // A voice for any language has null in place of a list, as the hosted voice below does, so the
    // type is asked before the list is read.
    bool spanish_voice = false;
    for (const auto& v : caps["speech"]["voices"])
        spanish_voice = spanish_voice || (v["languages"].is_array() && lists_item(string_list(v["languages"]), "es"));
    EXPECT_TRUE(spanish_voice) << caps["speech"]["voices"];
    // English is flite's; Catalan's female roles festival's, its male roles espeak-ng's with
    // every other language; each role with its voice there.
    const Json& engines = caps["speech"]["engines"];
    // Stops on another count, because reading past the end of a const JSON array is undefined.
    ASSERT_EQ(engines.size(), 3u) << engines;
    EXPECT_EQ(engines[0]["engine"], "flite");
    EXPECT_EQ(string_list(engines[0]["languages"]), std::vector<std::string>{"en"});
    EXPECT_EQ(engines[0]["roles"]["david"], "voice=rms pitch=1 rate=1");
    EXPECT_EQ(engines[0]["roles"]["emily"], "voice=slt pitch=1.08 rate=1.05");
    EXPECT_EQ(engines[1]["engine"], "festival");
    EXPECT_EQ(string_list(engines[1]["languages"]), std::vector<std::string>{"ca"});
    EXPECT_EQ(engines[1]["roles"]["emily"], "voice=upc_ca_ona_hts pitch=1.08 rate=1.05");
    EXPECT_FALSE(engines[1]["roles"].contains("david")) << engines[1];
    EXPECT_EQ(engines[2]["engine"], "espeak-ng");
    const auto espeak_languages = string_list(engines[2]["languages"]);
    EXPECT_TRUE(lists_item(espeak_languages, "es"));
    EXPECT_TRUE(lists_item(espeak_languages, "ca"));
    // English belongs to flite alone, unlike Catalan, which two engines share by role, so neither
    // the plain nor the regional code may appear here.
    EXPECT_FALSE(lists_item(espeak_languages, "en"));
    EXPECT_FALSE(lists_item(espeak_languages, "en-us"));
    EXPECT_EQ(engines[2]["roles"]["emily"], "variant=f3 pitch=62");

    EXPECT_EQ(caps["separation"]["model"], "centre");
    EXPECT_TRUE(caps["separation"]["problem"].is_null());
    EXPECT_NE(caps["separation"]["condition"].get<std::string>().find("stereo"), std::string::npos);
    EXPECT_TRUE(caps["segment_merger"].is_null());

    struct Case {
        std::string query;
        std::vector<std::string> problems;
    };
    const std::string voices = "(installed: ";
    // Case and region do not matter here: es-ES and EN pass like es and en. Without a source only
    // the target is judged, so es passes and de fails from any language. French to Spanish fails
    // twice, recognition before translation, and the problems must keep that order. English to
    // Galician can be translated but not spoken, and Spanish to English fails on recognition
    // alone, which subtitles=true takes out.
    const std::vector<Case> cases{
        {"target_language=es&source_language=en", {}},
        {"target_language=es-ES&source_language=EN", {}},
        {"target_language=es", {}},
        {"target_language=de&source_language=en",
         {std::string("No offline translation from en to de (installed: ") + kInstalledOfflinePairs + ")"}},
        {"target_language=de",
         {std::string("No offline translation to de from any language (installed: ") + kInstalledOfflinePairs + ")"}},
        {"target_language=es&source_language=fr",
         {"No offline recognition of fr (installed: en)",
          std::string("No offline translation from fr to es (installed: ") + kInstalledOfflinePairs + ")"}},
        {"target_language=gl&source_language=en", {"No offline voice for gl"}},
        // A transcript from subtitles needs no recognition: Spanish into English works offline.
        {"target_language=en&source_language=es", {"No offline recognition of es (installed: en)"}},
        {"target_language=en&source_language=es&subtitles=true", {}},
    };
    for (const auto& c : cases) {
        const Json check = app.get("/api/v1/capabilities?" + c.query).json()["check"];
        const auto problems = string_list(check["problems"]);
        // The count must match exactly, which also keeps the index below inside both lists; each
        // text is then compared only up to the length of the expected one.
        ASSERT_EQ(problems.size(), c.problems.size()) << c.query << ": " << check;
        for (std::size_t i = 0; i < problems.size(); ++i)
            EXPECT_EQ(problems[i].substr(0, c.problems[i].size()), c.problems[i]) << c.query;
    }
    // The voice's refusal lists the languages that have one.
    const auto gl =
        string_list(app.get("/api/v1/capabilities?target_language=gl&source_language=en").json()["check"]["problems"]);
    ASSERT_EQ(gl.size(), 1u);
    EXPECT_NE(gl[0].find(voices), std::string::npos) << gl[0];
    // The commas on both sides match es as a whole code in the middle of the list, not as part of
    // another.
    EXPECT_NE(gl[0].find(", es,"), std::string::npos) << gl[0];

    // A code with a space in it, a bad code after a good one and a flag that is not a boolean:
    // each is refused with 422 rather than listed as a problem.
    for (const char* bad : {"target_language=e%20s", "languages=es,no%20code", "separation=maybe"})
        EXPECT_EQ(app.get(std::string("/api/v1/capabilities?") + bad).status, 422) << bad;
}

// The hosted recogniser has a fixed list of languages, while translation and speech take any, so
// of the pair xx to gl only the source is a problem.
TEST(Capabilities, HostedProvidersListTheRecognisersLanguagesAndVoicesForAnyLanguage) {
    TestAppOptions o;
    o.extra_yaml =
        "services:\n"
        "  asr:\n    provider: whisper_api\n"
        "  translation:\n    provider: openai\n"
        "  tts:\n    provider: openai\n    openai_voice: fable\n";
    TestApp app(o);
    const Json caps = app.get("/api/v1/capabilities?target_language=gl&source_language=xx").json();
    const auto recognised = string_list(caps["recognition"]["languages"]);
    EXPECT_EQ(caps["recognition"]["any_language"], false);
    for (const char* code : {"en", "fr", "gl", "zh"}) EXPECT_TRUE(lists_item(recognised, code)) << code;
    EXPECT_EQ(caps["translation"]["any_direction"], true);
    EXPECT_EQ(caps["speech"]["any_language"], true);
    EXPECT_EQ(caps["speech"]["voices"][0], (Json{{"name", "fable"}, {"languages", nullptr}}));
    const auto problems = string_list(caps["check"]["problems"]);
    ASSERT_EQ(problems.size(), 1u) << caps["check"];
    // rfind from position 0 finds the text only at the very start, so this tests the beginning and
    // leaves the rest of the list open.
    EXPECT_EQ(problems[0].rfind("No recognition of xx by the OpenAI Whisper API (supported: af, ", 0), 0u)
        << problems[0];

    // Codes as the hosted recogniser takes them: two letters in any case, or the English names.
    for (const char* ok : {"FR", "english", "Chinese"})
        EXPECT_EQ(app.get(std::string("/api/v1/capabilities?target_language=es&source_language=") + ok)
                      .json()["check"]["problems"],
                  Json::array())
            << ok;
    // Unlike the offline check, which takes es-ES as a target, this one does not cut the region
    // off: en-US is one problem although en is supported.
    const Json region = app.get("/api/v1/capabilities?target_language=es&source_language=en-US").json();
    EXPECT_EQ(region["check"]["problems"].size(), 1u);
}

// The model's problem shows in the separation entry whatever the query, but the check counts it
// only with separation=true: the same dub has no problems without it and one with it.
TEST(Capabilities, AnUnknownSeparationModelIsAProblemOnlyWhenTheBackgroundIsKept) {
    TestApp app(offline_providers("htdemucs_ft"));
    const Json caps = app.get("/api/v1/capabilities?target_language=es").json();
    EXPECT_EQ(caps["separation"]["problem"], "Separation model 'htdemucs_ft' is not available (available: centre)");
    EXPECT_EQ(caps["check"]["problems"], Json::array());
    const Json kept = app.get("/api/v1/capabilities?target_language=es&separation=true").json();
    EXPECT_EQ(kept["check"]["problems"], Json::array({caps["separation"]["problem"]}));
}

// The refusal has to come before the insert: each refused post is a 400, and the count of stored
// jobs is still zero after all four. Two jobs the engines can do then show that the check lets the
// rest through.
TEST(Capabilities, JobsTheProvidersCannotServeAreRefusedBeforeAnythingIsStored) {
    TestApp app(offline_providers());
    struct Case {
        const char* job;
        const char* source;
        const char* target;
        std::string message;  // its start
    };
    // Each job is judged by its own stage. The tts case is en to gl, a direction that can be
    // translated, so only the missing voice can refuse it; auto is no source that an installed
    // direction starts from.
    const std::vector<Case> refused{
        {"asr", "fr", "es", "No offline recognition of fr (installed: en)"},
        {"translate", "en", "de",
         std::string("No offline translation from en to de (installed: ") + kInstalledOfflinePairs + ")"},
        {"translate", "auto", "es", "No offline translation from auto to es (installed: "},
        {"tts", "en", "gl", "No offline voice for gl (installed: "},
    };
    for (const auto& c : refused) {
        const auto pid = store_project_with(app, c.source, c.target);
        const auto r = app.post(std::string("/api/v1/jobs/") + c.job, R"({"project_id": )" + std::to_string(pid) + "}");
        ASSERT_EQ(r.status, 400) << c.job << " " << r.body;
        const std::string detail = r.json()["detail"].get<std::string>();
        // Only the start is compared, as the list of voices at the end depends on the machine.
        EXPECT_EQ(detail.substr(0, c.message.size()), c.message) << detail;
    }
    EXPECT_EQ(stored_job_count(app), 0u);

    // What the engines have is accepted: translation into Spanish, voices for Catalan.
    const auto pid = store_project_with(app, "en", "es");
    EXPECT_EQ(app.post("/api/v1/jobs/translate", R"({"project_id": )" + std::to_string(pid) + "}").status, 201);
    const auto ca = store_project_with(app, "en", "ca");
    EXPECT_EQ(app.post("/api/v1/jobs/tts", R"({"project_id": )" + std::to_string(ca) + "}").status, 201);
    // A missing project is still a 404.
    EXPECT_EQ(app.post("/api/v1/jobs/tts", R"({"project_id": 999999})").status, 404);
}

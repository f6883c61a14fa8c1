// Projects over HTTP, with the target-language workspace switch.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "storage/database.hpp"
#include "storage/project_paths.hpp"
#include "storage/records.hpp"
#include "storage/write_transaction.hpp"
#include "support/media_files.hpp"
#include "support/process.hpp"
#include "support/test_app.hpp"
#include "util/utf8.hpp"

using namespace sonvero;
using namespace std::chrono_literals;
using namespace sonvero::test;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Runs each test on a new application with a real video to create projects from. Requests go
// through HTTP, while add_segments, edit_segment and segment work on the stored rows directly, to
// set up states and to see results that the answers do not show. Since the database starts empty,
// tests can rely on the first project having id 1.
struct ProjectsTest : ::testing::Test {
    TestApp app;
    // Declared after app because its initializer calls app.dir() and members are initialized in
    // declaration order. The spaces, brackets and extra dot are there for the directory name
    // derived from it.
    fs::path video = app.dir() / "My Holiday (2019).final.mp4";

    // Creation refuses files that are not readable videos, so a placeholder file would not do.
    void SetUp() override { make_video(video, 0.5, false); }

    Json create(const std::string& body) {
        auto r = app.post("/api/v1/projects", body);
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot
        // be used in a function that returns one.
        EXPECT_EQ(r.status, 201) << r.body;
        return r.json();
    }
    Json create_default() { return create(Json{{"video_path", video.string()}}.dump()); }

    // Segments are made through the storage layer; ids come back in start order.
    std::vector<std::int64_t> add_segments(std::int64_t project_id, int n) {
        return app.on_loop([&] {
            Session s = get_db();
            WriteTransaction tx(s);
            std::vector<Segment> segs;
            for (int i = 0; i < n; ++i) {
                Segment seg;
                seg.project_id = project_id;
                // Segment 1 runs from 2.0 to 3.5 and segment 2 starts at 4.0, so the segments
                // never overlap.
                seg.start_time = i * 2.0;
                seg.end_time = i * 2.0 + 1.5;
                seg.original_text = "line " + std::to_string(i);
                seg.status = "transcribed";
                segs.push_back(seg);
            }
            insert_segments(tx, segs);
            tx.commit();
            std::vector<std::int64_t> ids;
            // Read after the insert, which fills in the id of each element of segs.
            for (auto& seg : segs) ids.push_back(seg.id);
            return ids;
        });
    }

    // Reads, changes and writes a row in one transaction, past the rules of the API, so a test can
    // set any status or path. The id must exist, because the result of get_segment is dereferenced
    // unchecked.
    void edit_segment(std::int64_t id, const std::function<void(Segment&)>& fn) {
        app.on_loop([&] {
            Session s = get_db();
            WriteTransaction tx(s);
            auto seg = get_segment(s, id);
            fn(*seg);
            update_segment(tx, *seg);
            tx.commit();
            return 0;
        });
    }

    // Returns a copy of the row as it is now; a test has to call it again after each request that
    // may change the segment.
    Segment segment(std::int64_t id) {
        return app.on_loop([&] {
            Session s = get_db();
            return *get_segment(s, id);
        });
    }

    // Builds the path only. The directory need not exist, and for a project just created it does
    // not.
    fs::path project_dir(const Json& p) { return app.projects_dir() / p["project_dir_name"].get<std::string>(); }
};

}  // namespace

TEST_F(ProjectsTest, CreateStoresDefaultsAndComputesTheDirectory) {
    Json p = create_default();
    std::vector<std::string> keys;
    for (auto& [k, v] : p.items()) keys.push_back(k);
    // ordered_json keeps members in the order they were received, so comparing vectors checks the
    // order of the keys as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"video_path", "project_path", "source_language", "target_language",
                                              "id", "project_dir_name", "status", "multi_speaker",
                                              "edit_history_position", "preserve_bg_music", "bg_separation_status",
                                              "vocal_gain", "bg_gain", "created_at", "updated_at"}));
    EXPECT_EQ(p["status"], "created");
    EXPECT_EQ(p["source_language"], "auto");
    EXPECT_EQ(p["target_language"], "en");
    EXPECT_EQ(p["multi_speaker"], false);
    EXPECT_EQ(p["vocal_gain"], 0);
    EXPECT_TRUE(p["bg_separation_status"].is_null());
    std::string created = p["created_at"];
    // Nineteen characters is a date and time to the second, as in 2024-05-01T10:20:30, with no
    // fraction and no zone.
    ASSERT_EQ(created.size(), 19u);
    EXPECT_EQ(created[10], 'T');
    // The extension is dropped and each run of other characters becomes one underscore: " (" and
    // ")." each give a single "_", so project 1 is named "1_My_Holiday_2019_final_" followed by
    // its creation date.
    std::string expected_name = std::to_string(p["id"].get<int>()) + "_My_Holiday_2019_final_" + created.substr(0, 10);
    EXPECT_EQ(p["project_dir_name"], expected_name);
    fs::path project_path = p["project_path"].get<std::string>();
    EXPECT_TRUE(project_path.is_absolute());
    EXPECT_EQ(project_path, app.projects_dir() / expected_name);
    EXPECT_FALSE(fs::exists(project_path)) << "creation makes no directory";

    auto read = app.get("/api/v1/projects/" + std::to_string(p["id"].get<int>()));
    EXPECT_EQ(read.status, 200);
    // Reading one project includes its segments, as an empty array and not null when there are
    // none.
    EXPECT_EQ(read.json()["segments"], Json::array());
}

TEST_F(ProjectsTest, RefusedCreationsStoreNothing) {
    auto missing = app.post("/api/v1/projects", R"({"video_path": "/no/such/video.mp4"})");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.json()["detail"], "Video file not found: /no/such/video.mp4");
    // Present but not a video: a directory, a text file, a file cut short, a named pipe (which
    // must not leave ffprobe waiting).
    const fs::path folder = app.dir() / "clips";
    fs::create_directories(folder);
    const fs::path text = app.dir() / "notes.mp4";
    std::ofstream(text) << "not really a video";
    const fs::path cut = app.dir() / "cut.mp4";
    {
        // The first 200 bytes of a real video: the file begins like one but has nothing to play.
        // The inner block closes it before the request is sent.
        const std::string whole = read_file(video);
        std::ofstream(cut, std::ios::binary) << whole.substr(0, 200);
    }
    const fs::path fifo = app.dir() / "pipe.mp4";
    // Opening a pipe for reading waits until someone opens it for writing, and nobody does here. A
    // check that simply opened the path would hang the request.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // These paths exist, so they get a message of their own, different from the one for a missing
    // file.
    for (const fs::path& path : {folder, text, cut, fifo}) {
        auto refused = app.post("/api/v1/projects", Json{{"video_path", path.string()}}.dump());
        EXPECT_EQ(refused.status, 400) << path;
        EXPECT_EQ(refused.json()["detail"], "Not a readable video file: " + path.string());
    }
    // A body that breaks the documented rules is a 422; a well-formed body naming an unusable file
    // is a 400.
    EXPECT_EQ(app.post("/api/v1/projects", "{}").status, 422);
    EXPECT_EQ(app.post("/api/v1/projects", Json{{"video_path", video.string()}, {"target_language", "../x"}}.dump()).status,
              422);
    // One check covers all the refusals above, since any row stored by them would show up in the
    // list.
    EXPECT_EQ(app.get("/api/v1/projects").json(), Json::array());
}

TEST_F(ProjectsTest, ListIsNewestFirstWithSkipAndLimit) {
    // Three through the API, the rest through the storage layer: the list is what is tested.
    for (int i = 0; i < 3; ++i) create_default();
    app.on_loop([&] {
        Session s = get_db();
        WriteTransaction tx(s);
        // Adds 147 rows to the 3 already there, giving the ids 1 to 150.
        for (int i = 3; i < 150; ++i) {
            Project p;
            p.video_path = video.string();
            insert_project(tx, p);
        }
        tx.commit();
    });
    auto first = app.get("/api/v1/projects").json();
    // Without a limit a page holds 100 projects: 150 down to 51.
    ASSERT_EQ(first.size(), 100u);
    EXPECT_EQ(first[0]["id"], 150);
    EXPECT_EQ(first[99]["id"], 51);
    // The list leaves the segments out; they come with the read of a single project.
    EXPECT_FALSE(first[0].contains("segments"));
    // Skipping the newest 100 leaves 50 down to 1, a short last page.
    auto rest = app.get("/api/v1/projects?skip=100").json();
    ASSERT_EQ(rest.size(), 50u);
    EXPECT_EQ(rest[0]["id"], 50);
    EXPECT_EQ(rest[49]["id"], 1);
    // Skips 150 to 141, so the page starts at 140.
    EXPECT_EQ(app.get("/api/v1/projects?skip=10&limit=5").json()[0]["id"], 140);
    EXPECT_EQ(app.get("/api/v1/projects?limit=ten").status, 422);
}

TEST_F(ProjectsTest, UpdateValidatesBeforeWritingAnything) {
    Json p = create_default();
    std::string url = "/api/v1/projects/" + std::to_string(p["id"].get<int>());
    add_segments(p["id"], 2);
    // Values out of range, a fraction for an integer, null for members that may not be null, codes
    // that would act as paths, text for a boolean, and a body that is not an object.
    const std::string refused[] = {
        R"({"vocal_gain": 3})",          R"({"bg_gain": -3})",           R"({"vocal_gain": 1.5})",
        R"({"status": null})",           R"({"target_language": null})", R"({"multi_speaker": null})",
        R"({"vocal_gain": null})",       R"({"target_language": ".."})", R"({"target_language": "a/b"})",
        R"({"target_language": "."})",   R"({"multi_speaker": "maybe"})", R"([1, 2])",
    };
    for (const auto& body : refused) {
        SCOPED_TRACE(body);
        auto r = app.put(url, body);
        EXPECT_EQ(r.status, 422);
        EXPECT_TRUE(r.json()["detail"].is_array());
    }
    // Creation makes no directory, so its presence here would mean that a refused switch had
    // already begun to save.
    EXPECT_FALSE(fs::exists(project_dir(p))) << "no workspace was saved by a refused switch";
    auto now = app.get(url).json();
    EXPECT_EQ(now["target_language"], "en");
    EXPECT_EQ(now["status"], "created");
    // The timestamp is compared too, so a write that stored the old values again can be noticed.
    EXPECT_EQ(now["updated_at"], p["updated_at"]);

    // -2 is accepted while -3 was refused above for the other gain: the lower bound is part of the
    // range.
    auto ok = app.put(url, R"({"vocal_gain": -2, "multi_speaker": true})");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.json()["vocal_gain"], -2);
    EXPECT_EQ(ok.json()["multi_speaker"], true);
    EXPECT_EQ(ok.json()["status"], "created") << "no switch, no status change";
    EXPECT_FALSE(ok.json().contains("segments"));

    // An empty update of an unknown project is a 404, while an id that is not a number is refused
    // as a 422.
    EXPECT_EQ(app.put("/api/v1/projects/999", "{}").status, 404);
    EXPECT_EQ(app.put("/api/v1/projects/abc", "{}").status, 422);
}

TEST_F(ProjectsTest, LanguageCodesAreOneTo35LettersDigitsDashesOrUnderscores) {
    Json p = create_default();
    const std::string url = "/api/v1/projects/" + std::to_string(p["id"].get<int>());
    // Covers both ends of the length rule, with the empty text and 36 characters, one over the
    // limit, and also spaces at either end, path characters, letters outside ASCII and a megabyte
    // of text. The last entry passes its length explicitly, or the string would end at the
    // embedded zero byte.
    const std::string bad_codes[] = {
        "",  " ", " en", "en ", "..", ".", "a/b", "a\\b", "zh.Hans", "日本", std::string(36, 'a'),
        std::string(300, 'x'), std::string(1 << 20, 'y'), std::string("e\0n", 3),
    };
    for (const std::string& code : bad_codes) {
        for (const char* field : {"source_language", "target_language"}) {
            // The code is cut to 20 bytes so that a failure with the megabyte entry stays
            // readable.
            SCOPED_TRACE(std::string(field) + " of " + std::to_string(code.size()) + " bytes: " + code.substr(0, 20));
            auto created = app.post("/api/v1/projects", Json{{"video_path", video.string()}, {field, code}}.dump());
            ASSERT_EQ(created.status, 422) << created.body.substr(0, 200);
            // The location must name the field that was sent, which shows that this code was
            // refused and not something else in the body.
            EXPECT_EQ(created.json()["detail"][0]["loc"], Json::array({"body", field}));
            // The gain sent along is valid by itself. It must not be stored either, because an
            // update is taken whole or not at all.
            auto updated = app.put(url, Json{{field, code}, {"vocal_gain", 1}}.dump());
            ASSERT_EQ(updated.status, 422);
            EXPECT_EQ(updated.json()["detail"][0]["loc"], Json::array({"body", field}));
        }
    }
    auto projects = app.get("/api/v1/projects").json();
    ASSERT_EQ(projects.size(), 1u) << "no refused creation stored a project";
    // Compares the whole project with the answer to its creation, so a gain of 1 slipping through
    // would show here.
    EXPECT_EQ(projects[0], p) << "no refused update wrote anything";
    EXPECT_FALSE(fs::exists(project_dir(p))) << "no refused switch saved a workspace";

    // The longest code allowed has 35 characters. "auto" passes as a target language as well,
    // since the rule concerns the form of the code and not whether it names a language.
    const std::string good_codes[] = {"zh-Hans-CN", "pt_BR", "auto", "x", std::string(35, 'Z')};
    for (const std::string& code : good_codes) {
        SCOPED_TRACE(code);
        auto created = app.post("/api/v1/projects",
                                Json{{"video_path", video.string()}, {"source_language", code}, {"target_language", code}}
                                    .dump());
        ASSERT_EQ(created.status, 201) << created.body;
        EXPECT_EQ(created.json()["target_language"], code);
        auto updated = app.put(url, Json{{"source_language", code}, {"target_language", code}}.dump());
        ASSERT_EQ(updated.status, 200) << updated.body;
        EXPECT_EQ(updated.json()["source_language"], code);
        EXPECT_EQ(updated.json()["target_language"], code);
    }
}

TEST_F(ProjectsTest, AProjectHoldingAnInvalidStoredCodeCanBeReadAndSwitched) {
    // Rows written by earlier versions, which took any text.
    const std::string codes[] = {std::string(300, 'x'), "", "../x", "a/b"};
    for (const std::string& stored : codes) {
        SCOPED_TRACE("stored code of " + std::to_string(stored.size()) + " bytes: " + stored.substr(0, 10));
        // Stored directly, since the API would refuse these codes.
        const std::int64_t id = app.on_loop([&] {
            Session s = get_db();
            WriteTransaction tx(s);
            Project row;
            row.video_path = video.string();
            row.target_language = stored;
            row.source_language = stored;
            insert_project(tx, row);
            tx.commit();
            return row.id;
        });
        // Gives the switch below something to save, so it has to deal with the stored code as the
        // language it is leaving.
        add_segments(id, 2);
        const std::string url = "/api/v1/projects/" + std::to_string(id);
        auto read = app.get(url);
        ASSERT_EQ(read.status, 200) << read.body;
        // The stored code is answered unchanged; the rule applies to what a request sends and not
        // to what is read back.
        EXPECT_EQ(read.json()["target_language"], stored);
        EXPECT_EQ(read.json()["segments"].size(), 2u);

        // Leaving an invalid code must work, or such a project could not be repaired through the
        // API.
        auto repaired = app.put(url, R"({"target_language": "ja", "source_language": "auto"})");
        ASSERT_EQ(repaired.status, 200) << repaired.body;
        EXPECT_EQ(repaired.json()["target_language"], "ja");
        EXPECT_EQ(app.put(url, R"({"target_language": "en"})").status, 200) << "the repaired project switches as usual";
    }
}

TEST_F(ProjectsTest, SwitchingLanguageSavesAndRestoresPerLanguageFields) {
    Json p = create_default();
    auto id = p["id"].get<std::int64_t>();
    std::string url = "/api/v1/projects/" + std::to_string(id);
    auto ids = add_segments(id, 3);
    // Directories carry the name of the language and not its code: "en" is kept under "english"
    // and "ja" under "japanese".
    const fs::path clips = project_dir(p) / "english" / "segments";
    fs::create_directories(clips);
    const auto clip = [&](int i) { return (clips / (std::to_string(i) + "_a.wav")).string(); };
    for (int i = 0; i < 3; ++i) {
        std::ofstream(clip(i)) << "RIFF";
        // The three segments differ on purpose: only the first has a voice, and the last is
        // "translated" although it has a clip. Fields mixed up between segments, or a status
        // worked out again instead of restored, would show. The non-ASCII text checks the encoding
        // on its way through the file.
        edit_segment(ids[i], [&](Segment& s) {
            s.translated_text = "Hallo " + std::to_string(i) + " 日本";
            s.audio_path = clip(i);
            s.status = i == 2 ? "translated" : "tts_done";
            s.voice_role = i == 0 ? std::optional<std::string>("sarah") : std::nullopt;
        });
    }

    auto to_ja = app.put(url, R"({"target_language": "ja"})");
    ASSERT_EQ(to_ja.status, 200) << to_ja.body;
    EXPECT_EQ(to_ja.json()["target_language"], "ja");
    // Nothing is saved for Japanese yet, so the segments start over and the project's status
    // follows them.
    EXPECT_EQ(to_ja.json()["status"], "transcribed");
    fs::path english = project_dir(p) / "english" / "workspace.json";
    ASSERT_TRUE(fs::exists(english));
    EXPECT_NE(read_file(english).find("Hallo 0 日本"), std::string::npos);
    // The per-language fields are emptied in the rows themselves; the English values now live in
    // the workspace file alone.
    for (auto sid : ids) {
        auto s = segment(sid);
        EXPECT_EQ(s.translated_text, "");
        EXPECT_EQ(s.audio_path, std::nullopt);
        EXPECT_EQ(s.voice_role, std::nullopt);
        EXPECT_EQ(s.status, "transcribed");
    }

    // A segment made while in Japanese has nothing saved for English.
    auto late = add_segments(id, 1)[0];
    // Gives the Japanese side a text of its own, which the switch back must save and must not
    // leave in the English rows.
    edit_segment(ids[1], [](Segment& s) { s.translated_text = "こんにちは"; });

    auto back = app.put(url, R"({"target_language": "en"})");
    ASSERT_EQ(back.status, 200);
    // Three segments come back further along, but the one that is least far decides the project's
    // status.
    EXPECT_EQ(back.json()["status"], "transcribed") << "the fresh segment is only transcribed";
    for (int i = 0; i < 3; ++i) {
        auto s = segment(ids[i]);
        EXPECT_EQ(s.translated_text, "Hallo " + std::to_string(i) + " 日本");
        // The paths survive because the clip files exist in the English directory; a switch drops
        // paths that do not meet both conditions.
        EXPECT_EQ(s.audio_path, clip(i));
        EXPECT_EQ(s.status, i == 2 ? "translated" : "tts_done");
        EXPECT_EQ(s.voice_role, i == 0 ? std::optional<std::string>("sarah") : std::nullopt);
    }
    EXPECT_EQ(segment(late).status, "transcribed");
    EXPECT_EQ(segment(late).translated_text, "");
    EXPECT_TRUE(fs::exists(project_dir(p) / "japanese" / "workspace.json"));
    // The switch back saved the language being left, as the first switch did.
    EXPECT_NE(read_file(project_dir(p) / "japanese" / "workspace.json").find("こんにちは"), std::string::npos);
}

TEST_F(ProjectsTest, StatusAfterSwitchFollowsOutputAndSegments) {
    Json p = create_default();
    auto id = p["id"].get<std::int64_t>();
    std::string url = "/api/v1/projects/" + std::to_string(id);
    auto ids = add_segments(id, 2);

    // A status sent with the switch replaces the computed one.
    auto with_status = app.put(url, R"({"target_language": "ja", "status": "created"})");
    EXPECT_EQ(with_status.json()["status"], "created");

    // A dubbed video of the new language makes the project rendered.
    fs::path out = project_dir(p) / "french" / "output";
    fs::create_directories(out);
    // The file's presence is enough, whatever it holds, and it outweighs the segments, which are
    // merely transcribed in French.
    std::ofstream(out / "dubbed.mp4") << "x";
    EXPECT_EQ(app.put(url, R"({"target_language": "fr"})").json()["status"], "rendered");

    // German saved with one segment only translated, Korean saved with every clip made.
    app.put(url, R"({"target_language": "de"})");
    for (auto sid : ids) edit_segment(sid, [](Segment& s) { s.status = "tts_done"; });
    edit_segment(ids[0], [](Segment& s) { s.status = "translated"; });
    app.put(url, R"({"target_language": "ko"})");
    for (auto sid : ids) edit_segment(sid, [](Segment& s) { s.status = "tts_done"; });
    // German has one "translated" and one "tts_done" segment, and the lesser one gives the project
    // its status. Korean has two "tts_done" segments and so reaches "tts_done".
    EXPECT_EQ(app.put(url, R"({"target_language": "de"})").json()["status"], "translated");
    EXPECT_EQ(app.put(url, R"({"target_language": "ko"})").json()["status"], "tts_done");
    // Edited while Korean is current and saved by the switch to Chinese. Back in Korean, one
    // segment in this status is enough to bring the project down to "transcribed", though the
    // other still has "tts_done".
    edit_segment(ids[1], [](Segment& s) { s.status = "translation_updated"; });
    EXPECT_EQ(app.put(url, R"({"target_language": "zh"})").json()["status"], "transcribed");
    EXPECT_EQ(app.put(url, R"({"target_language": "ko"})").json()["status"], "transcribed");

    // A project without segments keeps its status through a switch.
    Json empty = create_default();
    std::string empty_url = "/api/v1/projects/" + std::to_string(empty["id"].get<int>());
    // Any text is taken as a status, and with no segments to compute one from, the switch leaves
    // it in place.
    app.put(empty_url, R"({"status": "whatever"})");
    EXPECT_EQ(app.put(empty_url, R"({"target_language": "zh"})").json()["status"], "whatever");
}

TEST_F(ProjectsTest, ForeignWorkspaceFilesAreRepairedOrIgnored) {
    Json p = create_default();
    auto id = p["id"].get<std::int64_t>();
    std::string url = "/api/v1/projects/" + std::to_string(id);
    auto ids = add_segments(id, 3);
    // This status survives when fields are merely cleared, so finding "transcribed" later shows
    // that the null in the file was read as a default and not skipped.
    edit_segment(ids[0], [](Segment& s) { s.status = "translation_updated"; s.translated_text = "kept?"; });
    fs::path japanese = project_dir(p) / "japanese";
    fs::create_directories(japanese);
    // Opening the file this way replaces its content, and the temporary stream closes it before
    // the request that reads it.
    auto write_ws = [&](const std::string& text) { std::ofstream(japanese / "workspace.json") << text; };

    // Entries without an integer id are skipped; nulls read as their defaults.
    write_ws(Json{{"language", "ja"},
                  {"segments", Json::array({Json{{"id", ids[0]}, {"translated_text", nullptr}, {"status", nullptr}},
                                            Json{{"translated_text", "no id"}},
                                            Json{{"id", "2"}, {"translated_text", "text id"}},
                                            Json{{"id", ids[1]}, {"translated_text", "first"}},
                                            Json{{"id", ids[1]}, {"translated_text", "second"}, {"status", "translated"}}})}}
                 .dump());
    // None of the odd entries may fail the switch; the good ones beside them still count.
    auto r = app.put(url, R"({"target_language": "ja"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(segment(ids[0]).translated_text, "");
    EXPECT_EQ(segment(ids[0]).status, "transcribed");
    EXPECT_EQ(segment(ids[1]).translated_text, "second") << "the later entry wins";
    EXPECT_EQ(segment(ids[1]).status, "translated");
    EXPECT_EQ(segment(ids[2]).status, "transcribed");

    // Files that are no workspace at all count as none: the segments start fresh.
    const std::string not_workspaces[] = {R"({"language": "ja", "segments": []})",
                                          R"({"language": "ja", "segments": {"id": 1}})", R"([1, 2, 3])",
                                          "{broken", "\xff\xfe"};
    for (const auto& text : not_workspaces) {
        SCOPED_TRACE(text);
        // Leaving Japanese writes its workspace file anew, so the test's text has to be written
        // after this switch and before the next one.
        app.put(url, R"({"target_language": "en"})");
        // Sets two different statuses, to tell a clear from a restore: "tts_done" falls back to
        // "transcribed", while "translation_updated" stays and just its text goes.
        edit_segment(ids[0], [](Segment& s) { s.status = "translation_updated"; s.translated_text = "edited"; });
        edit_segment(ids[1], [](Segment& s) { s.status = "tts_done"; });
        write_ws(text);
        auto sw = app.put(url, R"({"target_language": "ja"})");
        ASSERT_EQ(sw.status, 200) << sw.body;
        EXPECT_EQ(segment(ids[0]).status, "translation_updated") << "a clear keeps this status";
        EXPECT_EQ(segment(ids[0]).translated_text, "");
        EXPECT_EQ(segment(ids[1]).status, "transcribed");
    }
}

TEST_F(ProjectsTest, DeleteRemovesRowsAndTheDirectory) {
    Json p = create_default();
    // A second project, to show that deleting one leaves the rows of the other alone.
    Json other = create_default();
    auto id = p["id"].get<std::int64_t>();
    add_segments(id, 2);
    add_segments(other["id"], 1);
    // Puts a row in each table that refers to a project, so the zero counts at the end mean that
    // rows were removed.
    app.on_loop([&] {
        Session s = get_db();
        WriteTransaction tx(s);
        RawSegment raw;
        raw.project_id = id;
        insert_raw_segment(tx, raw);
        EditHistory h;
        h.project_id = id;
        h.action_type = "edit_text";
        h.before_state = "[]";
        h.after_state = "[]";
        insert_edit_history(tx, h);
        Job job;
        job.project_id = id;
        job.job_type = "ASR";
        job.status = "done";
        insert_job(tx, job);
        tx.commit();
        return 0;
    });
    // Creation makes no directory, so without this line there would be nothing to remove and the
    // waits below would prove nothing.
    fs::create_directories(project_dir(p) / "audio");

    std::string url = "/api/v1/projects/" + std::to_string(id);
    auto del = app.del(url);
    EXPECT_EQ(del.status, 204);
    EXPECT_EQ(del.body, "");
    auto again = app.del(url);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.json()["detail"], "Project not found");
    EXPECT_EQ(app.get(url).status, 404);
    // Removed in the background, after the answer; nothing of it stays, set aside or not.
    EXPECT_TRUE(wait_until([&] { return !fs::exists(project_dir(p)); }, 10s));
    // A directory iterator equal to the default one is at its end, so this waits for an empty
    // projects directory. The other project does not interfere, because it has no directory yet.
    EXPECT_TRUE(wait_until([&] { return fs::directory_iterator(app.projects_dir()) == fs::directory_iterator(); }, 10s));
    auto counts = app.on_loop([&] {
        Session s = get_db();
        return std::vector<std::size_t>{list_segments(s, id).size(), list_raw_segments(s, id).size(),
                                        list_edit_history(s, id).size(), list_jobs_of_project(s, id).size(),
                                        list_segments(s, other["id"]).size()};
    });
    // No segments, raw segments, history or jobs remain for the deleted project, and the other
    // keeps its one segment.
    EXPECT_EQ(counts, (std::vector<std::size_t>{0, 0, 0, 0, 1}));
}

// A project made from the same video on the same day takes the deleted one's id and directory
// name; it inherits nothing of it: not its translations and clips on a language switch, not a
// file left by a crash that kept the directory after the rows had gone.
TEST_F(ProjectsTest, ANewProjectUnderADeletedOnesNameStartsWithNothingOfIt) {
    const std::string body = Json{{"video_path", video.string()}, {"target_language", "es"}}.dump();
    // Both rounds leave the same files behind and differ in how the rows go: by the API, or by the
    // storage layer alone, which does not touch the directory.
    for (const bool crash : {false, true}) {
        SCOPED_TRACE(crash ? "rows gone, directory kept" : "deleted");
        Json old = create(body);
        const auto old_id = old["id"].get<std::int64_t>();
        const auto seg = add_segments(old_id, 1)[0];
        const fs::path clip = project_dir(old) / "spanish" / "segments" / (std::to_string(seg) + "_a.wav");
        fs::create_directories(clip.parent_path());
        std::ofstream(clip) << "RIFF";
        // Text, clip and status are set so that each would be visible in the new project if the
        // old workspace were read.
        edit_segment(seg, [&](Segment& s) {
            s.translated_text = "Hola";
            s.audio_path = clip.string();
            s.status = "tts_done";
        });
        const std::string url = "/api/v1/projects/" + std::to_string(old_id);
        ASSERT_EQ(app.put(url, R"({"target_language": "fr"})").status, 200);  // saves the Spanish workspace
        // A file outside the language directories, to show that the whole project directory is
        // left behind and not just its workspaces.
        std::ofstream(project_dir(old) / "raw_asr.json") << "[]";
        if (crash) {
            // Deletes the rows as the API would, but nothing takes care of the directory, which is
            // the state such a crash leaves.
            app.on_loop([&] {
                Session s = get_db();
                WriteTransaction tx(s);
                delete_project(tx, old_id);
                tx.commit();
                return 0;
            });
        } else {
            ASSERT_EQ(app.del(url).status, 204);
        }

        Json fresh = create(body);
        // The id and the name must really be the same, or the checks below would pass without
        // testing anything; hence ASSERT.
        ASSERT_EQ(fresh["id"], old_id);
        ASSERT_EQ(fresh["project_dir_name"], old["project_dir_name"]);
        EXPECT_FALSE(fs::exists(project_dir(fresh) / "raw_asr.json"));
        const auto mine = add_segments(old_id, 1)[0];
        ASSERT_EQ(mine, seg);  // the id the old workspace names
        // The new project is already in Spanish, and a workspace is read on entering a language.
        // It has to leave and come back for an old Spanish file to have any effect.
        ASSERT_EQ(app.put(url, R"({"target_language": "fr"})").status, 200);
        ASSERT_EQ(app.put(url, R"({"target_language": "es"})").status, 200);
        const Segment now = segment(mine);
        EXPECT_EQ(now.translated_text, "");
        EXPECT_EQ(now.audio_path, std::nullopt);
        EXPECT_EQ(now.status, "transcribed");
        // Clears up for the next round. Files are removed after the answer, so the wait must
        // finish before the same name is used again.
        ASSERT_EQ(app.del(url).status, 204);
        EXPECT_TRUE(wait_until([&] { return fs::directory_iterator(app.projects_dir()) == fs::directory_iterator(); },
                               10s));
    }
}

// A workspace file names clips of its own language only; anything else it names is dropped.
TEST_F(ProjectsTest, ASwitchRestoresOnlyClipsOfTheLanguagesOwnDirectory) {
    // Starts in French, so that the switch to Spanish is what reads the file written below.
    Json p = create(Json{{"video_path", video.string()}, {"target_language", "fr"}}.dump());
    const auto id = p["id"].get<std::int64_t>();
    const auto ids = add_segments(id, 3);
    const fs::path segments = project_dir(p) / "spanish" / "segments";
    fs::create_directories(segments);
    std::ofstream(segments / "own.wav") << "RIFF";
    // One clip that exists in the right place, one file that exists elsewhere, and one path in the
    // right place with no file. The second shows that existing is not enough, the third that the
    // place is not enough.
    const std::vector<std::string> named = {(segments / "own.wav").string(), "/etc/passwd",
                                            (segments / "missing.wav").string()};
    Json entries = Json::array();
    for (std::size_t i = 0; i < ids.size(); ++i)
        entries.push_back({{"id", ids[i]}, {"translated_text", "t"}, {"audio_path", named[i]}, {"status", "tts_done"}});
    std::ofstream(project_dir(p) / "spanish" / "workspace.json") << Json{{"segments", entries}}.dump();

    ASSERT_EQ(app.put("/api/v1/projects/" + std::to_string(id), R"({"target_language": "es"})").status, 200);
    EXPECT_EQ(segment(ids[0]).audio_path, named[0]);
    EXPECT_EQ(segment(ids[0]).status, "tts_done");
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(segment(ids[i]).audio_path, std::nullopt) << named[i];
        // The text is still restored, so without its clip the segment falls back one step, from
        // "tts_done" to "translated".
        EXPECT_EQ(segment(ids[i]).status, "translated") << named[i];
    }
}

TEST(ProjectAnswers, AreUtf8WhenTheProjectsPathIsNot) {
    // Bytes that are not UTF-8 are answered as U+FFFD; UTF-8 paths come back as they are.
    const std::pair<std::string, std::string> cases[] = {
        {"pro\xFFjects", "pro\xEF\xBF\xBDjects"},
        {"pr\xC3\xB8jects", "pr\xC3\xB8jects"},
    };
    for (const auto& [name, answered] : cases) {
        SCOPED_TRACE(answered);
        TempDir outside;
        // Set before the application is built, because the configuration below refers to the
        // variable. Locals are destroyed in reverse order, so the application goes first, then the
        // variable, then the directory.
        EnvGuard env{{"SV_T_PROJECTS", (outside.path() / name).string()}};
        TestApp app{[] {
            TestAppOptions o;
            o.projects_yaml = "projects:\n  base_path: ${SV_T_PROJECTS}";
            return o;
        }()};
        const fs::path video = app.dir() / "clip.mp4";
        make_video(video, 0.5, false);
        auto created = app.post("/api/v1/projects", Json{{"video_path", video.string()}}.dump());
        ASSERT_EQ(created.status, 201) << created.body;
        const auto id = std::to_string(created.json()["id"].get<int>());
        // Joined from the cleaned directory name and the reported project name, so just the bad
        // byte may differ from the path on disk.
        const std::string expected = (outside.path() / answered).string() + "/" +
                                     created.json()["project_dir_name"].get<std::string>();
        // The answer to the creation and a later read are built by different requests, and both
        // must be valid UTF-8 with the same path; the list is checked after them.
        for (const auto& r : {created, app.get("/api/v1/projects/" + id)}) {
            EXPECT_TRUE(is_valid_utf8(r.body)) << r.body;
            EXPECT_EQ(r.json()["project_path"], expected);
        }
        auto list = app.get("/api/v1/projects");
        EXPECT_TRUE(is_valid_utf8(list.body)) << list.body;
        EXPECT_EQ(list.json()[0]["project_path"], expected);
    }
}

TEST_F(ProjectsTest, SubtitleStreamsOfTheVideoWithTheirLanguagesAndTitles) {
    const fs::path srt = app.dir() / "cues.srt";
    std::ofstream(srt) << "1\n00:00:00,200 --> 00:00:00,800\nHola\n";
    const fs::path mkv = app.dir() / "with subtitles.mkv";
    // Copies the video and maps the same cue file in twice, as two subtitle streams of different
    // codecs. Only the first gets a language and a title, so the second shows what is answered
    // when the tags are absent.
    const auto made = run_tool({"ffmpeg", "-v", "error", "-y", "-i", video.string(), "-i", srt.string(), "-i",
                                srt.string(), "-map", "0", "-map", "1", "-map", "2", "-c:v", "copy", "-c:a", "copy",
                                "-c:s:0", "srt", "-c:s:1", "ass", "-metadata:s:s:0", "language=spa",
                                "-metadata:s:s:0", "title=Diálogos", mkv.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const auto id = std::to_string(create(Json{{"video_path", mkv.string()}}.dump())["id"].get<std::int64_t>());

    auto r = app.get("/api/v1/projects/" + id + "/subtitle-streams");
    ASSERT_EQ(r.status, 200) << r.body;
    // The index counts subtitle streams from 0, although the video stream comes before them in the
    // file. The tag "spa" is also given as the code "es", and missing tags are null instead of
    // empty text.
    EXPECT_EQ(r.json(), Json::parse(R"([
        {"index": 0, "codec": "subrip", "language": "spa", "language_code": "es", "title": "Diálogos", "text": true},
        {"index": 1, "codec": "ass", "language": null, "language_code": null, "title": null, "text": true}])"));

    // The source file of a project without subtitles, and one whose video went away.
    const auto plain = std::to_string(create_default()["id"].get<std::int64_t>());
    r = app.get("/api/v1/projects/" + plain + "/subtitle-streams");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), Json::array());
    // The file was there when the project was created, so the request has to look for it again.
    // The message is the same as for a creation from a missing file.
    fs::remove(mkv);
    r = app.get("/api/v1/projects/" + id + "/subtitle-streams");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["detail"], "Video file not found: " + mkv.string());
    // An unknown project is a 404, unlike the 400 for a project whose video is gone.
    EXPECT_EQ(app.get("/api/v1/projects/999999/subtitle-streams").status, 404);
}

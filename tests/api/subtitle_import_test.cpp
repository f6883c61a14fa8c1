// Subtitles imported over HTTP as a project's transcript or as its translation.

#include <gtest/gtest.h>

#include <fstream>

#include "storage/database.hpp"
#include "storage/records.hpp"
#include "storage/write_transaction.hpp"
#include "support/media_files.hpp"
#include "support/test_app.hpp"

using namespace sonvero;
using namespace sonvero::test;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Runs against a real video file and a project created over HTTP for each test. The helpers build
// their URLs from id, so changing id points all of them at another project.
struct SubtitleImportTest : ::testing::Test {
    TestApp app;
    // Initialised from app.dir(), so app has to stay declared before it.
    fs::path video = app.dir() / "talk.mp4";
    // Held as text for the URLs and turned back into a number where rows are inserted directly.
    std::string id;

    void SetUp() override {
        make_video(video, 6.0, false);
        // No source language is given, so the tests can see an import fill it in. A failed
        // assertion here keeps the test body from running with an empty id.
        auto r = app.post("/api/v1/projects", Json{{"video_path", video.string()}, {"target_language", "es"}}.dump());
        ASSERT_EQ(r.status, 201) << r.body;
        id = std::to_string(r.json()["id"].get<std::int64_t>());
    }

    std::string base() const { return "/api/v1/projects/" + id; }
    HttpResult import(const Json& body) { return app.post(base() + "/subtitles", body.dump()); }
    // Asks the API anew on each call, so it shows the state after the latest request.
    Json segments() { return app.get(base()).json()["segments"]; }

    // Three segments with translations and clips, as a finished dub has them.
    fs::path clip(int i) const { return app.dir() / "clips" / (std::to_string(i) + ".wav"); }

    // Inserts finished rows without running any job. The segments lie at 0 to 1.5, 2 to 3.5 and 4
    // to 5.5, with half a second between them, and have no raw ids.
    void add_dubbed_segments() {
        fs::create_directories(app.dir() / "clips");
        // The files are really created, since the undo test expects their paths to come back.
        for (int i = 0; i < 3; ++i) std::ofstream(clip(i)) << "RIFF";
        app.on_loop([&] {
            Session s = get_db();
            WriteTransaction tx(s);
            std::vector<Segment> segs;
            for (int i = 0; i < 3; ++i) {
                Segment seg;
                seg.project_id = std::stoll(id);
                seg.start_time = i * 2.0;
                seg.end_time = i * 2.0 + 1.5;
                seg.original_text = "line " + std::to_string(i);
                seg.translated_text = "l\u00EDnea " + std::to_string(i);
                seg.audio_path = clip(i).string();
                seg.status = "tts_done";
                segs.push_back(seg);
            }
            insert_segments(tx, segs);
            tx.commit();
            return 0;
        });
    }
};

// Covers several rules at once: a sentence running over cues 1 and 2 with markup in it, a third
// cue that starts and ends at the same time, and a fourth opening with a dialogue dash. Line ends
// are CRLF.
const char* kSrt =
    "1\r\n00:00:00,500 --> 00:00:01,500\r\n<i>When we got</i>\r\n\r\n"
    "2\r\n00:00:01,700 --> 00:00:02,900\r\nto the station, it was gone.\r\n\r\n"
    "3\r\n00:00:03,000 --> 00:00:03,000\r\nA blink.\r\n\r\n"
    "4\r\n00:00:03,500 --> 00:00:05,000\r\n- Oh no.\r\n";

}  // namespace

TEST_F(SubtitleImportTest, AsTheTranscriptReplacingEverySegment) {
    add_dubbed_segments();
    // Another language's work of the old segments.
    const auto dir = app.projects_dir() / app.get(base()).json()["project_dir_name"].get<std::string>();
    // A folder for a language other than the project's target, es. The import must remove it too,
    // as its clips belong to segments that no longer exist.
    fs::create_directories(dir / "fr" / "segments");
    std::ofstream(dir / "fr" / "segments" / "1.wav") << "RIFF";

    auto r = import(Json{{"text", kSrt}, {"format", "srt"}});
    ASSERT_EQ(r.status, 200) << r.body;
    // Four cues go in. The one without length is skipped and not counted, leaving three, and the
    // first two join into one sentence, leaving two segments.
    EXPECT_EQ(r.json()["segments"], 2);
    EXPECT_EQ(r.json()["cues"], 3);
    ASSERT_EQ(r.json()["skipped"].size(), 1u);
    EXPECT_EQ(r.json()["skipped"][0], Json::parse(R"({"line": 10, "reason": "zero length", "text": "A blink."})"));

    const Json segs = segments();
    ASSERT_EQ(segs.size(), 2u);
    // Joined with a blank and without the italic tags. It runs from the first cue's start, 0.5, to
    // the second cue's end, 2.9, across the pause between them.
    EXPECT_EQ(segs[0]["original_text"], "When we got to the station, it was gone.");
    EXPECT_EQ(segs[0]["start_time"], 0.5);
    EXPECT_EQ(segs[0]["end_time"], 2.9);
    EXPECT_EQ(segs[1]["original_text"], "Oh no.");
    for (const auto& s : segs) {
        EXPECT_EQ(s["status"], "transcribed");
        EXPECT_EQ(s["translated_text"], "");
        EXPECT_TRUE(s["audio_path"].is_null());
    }
    EXPECT_EQ(app.get(base()).json()["status"], "transcribed");
    EXPECT_FALSE(fs::exists(dir / "fr"));
    // Each cue is a raw row of its sentence, as a recogniser's fragments are.
    auto raws = app.get("/api/v1/segments/" + std::to_string(segs[0]["id"].get<std::int64_t>()) + "/raw-segments");
    ASSERT_EQ(raws.status, 200) << raws.body;
    ASSERT_EQ(raws.json()["raw_segments"].size(), 2u);
    EXPECT_EQ(raws.json()["raw_segments"][1]["text"], "to the station, it was gone.");

    auto origin = app.get(base() + "/transcript-origin").json();
    EXPECT_EQ(origin["source"], "subtitles");
    EXPECT_EQ(origin["format"], "srt");
    // Says where the cues came from: "text" for subtitles sent in the request, otherwise the
    // file's path or the stream.
    EXPECT_EQ(origin["detail"], "text");
    EXPECT_EQ(origin["cues"], 3);

    // Without merging every cue is a segment; a file is read by its extension.
    const fs::path file = app.dir() / "talk.en.srt";
    // Binary mode keeps the CRLF line ends as they are on every platform.
    std::ofstream(file, std::ios::binary) << kSrt;
    // No format is sent with a path. This import also replaces the segments of the one above.
    r = import(Json{{"path", file.string()}, {"merge_sentences", false}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["segments"], 3);
    EXPECT_EQ(app.get(base() + "/transcript-origin").json()["detail"], file.string());
    EXPECT_EQ(app.get(base()).json()["source_language"], "en");  // from the file's name
}

TEST_F(SubtitleImportTest, BadRequestsChangeNothing) {
    add_dubbed_segments();
    const fs::path missing = app.dir() / "missing.srt";
    struct Case {
        const char* name;
        Json body;
        int status;
        std::string detail;  // in the answer's text
    };
    const std::vector<Case> cases = {
        {"no source", Json::object(), 422, "Give exactly one of path, text or stream"},
        {"two sources", Json{{"text", kSrt}, {"format", "srt"}, {"stream", 0}}, 422, "exactly one"},
        {"relative path", Json{{"path", "talk.srt"}}, 422, "The path must be absolute"},
        {"other extension", Json{{"path", "/tmp/talk.txt"}}, 422, ".srt, .vtt, .ass or .ssa"},
        {"text without format", Json{{"text", kSrt}}, 422, "Field required with text"},
        {"unknown format", Json{{"text", kSrt}, {"format", "sub"}}, 422, "'srt', 'vtt' or 'ass'"},
        {"unknown mode", Json{{"text", kSrt}, {"format", "srt"}, {"as", "both"}}, 422, "'original' or 'translation'"},
        {"missing file", Json{{"path", missing.string()}}, 400, "Subtitle file not found: " + missing.string()},
        {"unreadable timing", Json{{"text", "1\n00:00:01,000 --> soon\nHi\n"}, {"format", "srt"}}, 422, "Line 2: "},
        {"no cue", Json{{"text", "WEBVTT\n\nNOTE nothing here\n"}, {"format", "vtt"}}, 422, "no subtitle cues"},
        {"blank", Json{{"text", "\r\n\r\n"}, {"format", "srt"}}, 422, "The subtitles hold no cue with text"},
        {"no such stream", Json{{"stream", 3}}, 422, "The video has no subtitle stream 3"},
    };
    for (const auto& c : cases) {
        auto r = import(c.body);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        // Searches the raw body, so a detail must not contain characters that JSON would escape.
        EXPECT_NE(r.body.find(c.detail), std::string::npos) << c.name << ": " << r.body;
    }
    // Looked at once after all the requests: the three segments and their translations are as they
    // were.
    const Json segs = segments();
    ASSERT_EQ(segs.size(), 3u);
    EXPECT_EQ(segs[2]["translated_text"], "l\u00EDnea 2");
    // The route exists for POST but not for GET, so the method is refused with 405 before the
    // unknown project matters.
    EXPECT_EQ(app.get("/api/v1/projects/999999/subtitles").status, 405);
    EXPECT_EQ(app.post("/api/v1/projects/999999/subtitles", Json{{"text", kSrt}, {"format", "srt"}}.dump()).status, 404);
}

TEST_F(SubtitleImportTest, RefusedWhileAJobOfTheProjectIsUnfinished) {
    add_dubbed_segments();
    // Each turn adds a job in one unfinished state, expects the refusal and then closes the job,
    // so the next turn has only its own job in the way.
    for (const char* status : {"pending", "running"}) {
        const auto job_id = app.on_loop([&] {
            Session s = get_db();
            WriteTransaction tx(s);
            Job job;
            job.project_id = std::stoll(id);
            job.job_type = "TTS";
            job.status = status;
            insert_job(tx, job);
            tx.commit();
            return job.id;
        });
        auto r = import(Json{{"text", kSrt}, {"format", "srt"}});
        EXPECT_EQ(r.status, 409) << r.body;
        EXPECT_EQ(segments().size(), 3u);
        app.on_loop([&] {
            Session s = get_db();
            WriteTransaction tx(s);
            // Dereferenced below without a check because the job was inserted in this same turn.
            auto job = get_job(s, job_id);
            job->status = "done";
            update_job(tx, *job);
            tx.commit();
            return 0;
        });
    }
    // With both jobs done the same import goes through, so finished jobs do not block it.
    EXPECT_EQ(import(Json{{"text", kSrt}, {"format", "srt"}}).status, 200);
}

TEST_F(SubtitleImportTest, AsTheTranslationInOneUndoableEdit) {
    add_dubbed_segments();  // 0-1.5, 2-3.5, 4-5.5
    // The first two cues lie over segment 0 (0.2 to 0.9 and 0.9 to 1.6 against 0 to 1.5) and are
    // joined there. The third falls in segment 2 and loses its voice tag. The last starts at 6.0,
    // after the final segment ends at 5.5, so it has nowhere to go.
    const std::string vtt =
        "WEBVTT\n\n"
        "00:00.200 --> 00:00.900\nCuando llegamos\n\n"
        "00:00.900 --> 00:01.600\na la estaci\u00F3n.\n\n"
        "00:04.500 --> 00:05.200\n<v Ann>Ya no estaba.</v>\n\n"
        "00:06.000 --> 00:07.000\nSobra.\n";
    auto r = import(Json{{"text", vtt}, {"format", "vtt"}, {"as", "translation"}});
    ASSERT_EQ(r.status, 200) << r.body;
    const Json answer = r.json();
    EXPECT_EQ(answer["segments"], 2);
    // The cue that overlaps no segment is counted here as well as listed in skipped.
    EXPECT_EQ(answer["cues"], 4);
    EXPECT_EQ(answer["language"], "es");
    EXPECT_EQ(answer["can_undo"], true);
    ASSERT_EQ(answer["skipped"].size(), 1u);
    EXPECT_EQ(answer["skipped"][0]["reason"], "overlaps no segment");

    Json segs = segments();
    EXPECT_EQ(segs[0]["translated_text"], "Cuando llegamos a la estaci\u00F3n.");
    EXPECT_EQ(segs[2]["translated_text"], "Ya no estaba.");
    // The old clip speaks the old translation, so it is dropped from the changed segments. Their
    // original text stays.
    for (int i : {0, 2}) {
        EXPECT_EQ(segs[i]["status"], "translation_updated");
        EXPECT_TRUE(segs[i]["audio_path"].is_null());
        EXPECT_EQ(segs[i]["original_text"], "line " + std::to_string(i));
    }
    // The segment no cue reached keeps its translation and its clip.
    EXPECT_EQ(segs[1]["translated_text"], "l\u00EDnea 1");
    EXPECT_EQ(segs[1]["audio_path"], clip(1).string());

    // A single undo has to restore both changed segments, with text, clip and status.
    auto undone = app.post(base() + "/undo", "");
    ASSERT_EQ(undone.status, 200) << undone.body;
    segs = segments();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(segs[i]["translated_text"], "l\u00EDnea " + std::to_string(i));
        EXPECT_EQ(segs[i]["audio_path"], clip(i).string());
        EXPECT_EQ(segs[i]["status"], "tts_done");
    }
    // Redo applies the whole import again, seen here on the last segment.
    EXPECT_EQ(app.post(base() + "/redo", "").status, 200);
    EXPECT_EQ(segments()[2]["translated_text"], "Ya no estaba.");
}

TEST_F(SubtitleImportTest, FromATextStreamOfTheVideo) {
    const fs::path srt = app.dir() / "cues.srt";
    std::ofstream(srt) << "1\n00:00:00,500 --> 00:00:02,000\nHola a todos.\n\n2\n00:00:02,500 --> 00:00:04,000\n"
                          "\u00BFQu\u00E9 tal?\n";
    const fs::path mkv = app.dir() / "with subtitles.mkv";
    // Needs ffmpeg to run. The video's streams are mapped first and the subtitles after them,
    // tagged as Spanish.
    const auto made = run_tool({"ffmpeg", "-v", "error", "-y", "-i", video.string(), "-i", srt.string(), "-map", "0",
                                "-map", "1", "-c:v", "copy", "-c:s", "srt", "-metadata:s:s:0", "language=spa",
                                mkv.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    auto created = app.post("/api/v1/projects", Json{{"video_path", mkv.string()}, {"target_language", "en"}}.dump());
    ASSERT_EQ(created.status, 201) << created.body;
    // From here on base(), import() and segments() address this project and not the one from
    // SetUp.
    id = std::to_string(created.json()["id"].get<std::int64_t>());

    // The number counts subtitle streams only: 0 is the subtitle track, although the video comes
    // before it in the file.
    auto r = import(Json{{"stream", 0}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["segments"], 2);
    const Json project = app.get(base()).json();
    EXPECT_EQ(project["segments"][1]["original_text"], "\u00BFQu\u00E9 tal?");
    EXPECT_EQ(project["segments"][1]["start_time"], 2.5);
    // The stream's language tag names a source the project left to detection.
    EXPECT_EQ(project["source_language"], "es");
    // The origin keeps the tag as the file has it, spa, while the project gets the two-letter es.
    EXPECT_EQ(app.get(base() + "/transcript-origin").json()["detail"], "stream 0 (spa)");
    // The file has one subtitle stream, so 1 is already past the end.
    EXPECT_EQ(import(Json{{"stream", 1}}).status, 422);
}

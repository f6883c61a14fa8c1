// Segments over HTTP: reads, manual creation, edits with their status rules, time checks
// and history entries, raw segments, batch text edits.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "storage/database.hpp"
#include "storage/records.hpp"
#include "storage/write_transaction.hpp"
#include "support/env_guard.hpp"
#include "support/process.hpp"
#include "support/test_app.hpp"

using namespace sonvero;
using namespace sonvero::test;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Shared starting point: one project on a ten-second file with three segments. The gaps 2 to 3 and
// 5 to 6 and the two free seconds after 8 are what the time checks below measure against, so
// moving a segment here changes which edits those tests expect to be refused.
struct SegmentsTest : ::testing::Test {
    TestApp app;
    std::filesystem::path video = app.dir() / "ten-seconds.wav";
    std::int64_t project_id = 0;
    std::vector<std::int64_t> ids;  // segments at [0,2], [3,5], [6,8]

    void SetUp() override {
        // A ten-second file gives ffprobe a known duration.
        pid_t pid = spawn_process({"ffmpeg", "-v", "quiet", "-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "10",
                                   video.string()});
        auto status = wait_process(pid, 60s);
        // The encoder must have finished in time, exited normally and returned 0. A fatal failure
        // in SetUp makes the framework skip the test body, so no test runs against a missing or
        // partial file.
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        project_id = make_project(video.string());
        ids = add_segments(project_id, {{0, 2}, {3, 5}, {6, 8}});
    }

    // The id is read from p after the insert, which fills it in. Database work goes through
    // on_loop, and the lambda may capture by reference because its result is handed back before
    // this method returns.
    std::int64_t make_project(const std::string& video_path) {
        return app.on_loop([&] {
            Session s = get_db();
            WriteTransaction tx(s);
            Project p;
            p.video_path = video_path;
            insert_project(tx, p);
            tx.commit();
            return p.id;
        });
    }

    // Returns the new ids in the order of the given times, so ids[1] belongs to the second pair.
    // Each row starts with a translation, a clip and the status tts_done, so that an edit which
    // clears or downgrades one of them is visible.
    std::vector<std::int64_t> add_segments(std::int64_t pid, std::vector<std::pair<double, double>> times) {
        return app.on_loop([&] {
            Session s = get_db();
            WriteTransaction tx(s);
            std::vector<Segment> segs;
            for (auto [a, b] : times) {
                Segment seg;
                seg.project_id = pid;
                seg.start_time = a;
                seg.end_time = b;
                seg.original_text = "original";
                seg.translated_text = "translated";
                seg.audio_path = "clip.wav";
                seg.status = "tts_done";
                segs.push_back(seg);
            }
            insert_segments(tx, segs);
            tx.commit();
            std::vector<std::int64_t> out;
            for (auto& seg : segs) out.push_back(seg.id);
            return out;
        });
    }

    std::string url(std::int64_t id) { return "/api/v1/segments/" + std::to_string(id); }

    // Looks only at the fixture's own project. With an empty history just "count" is set, which
    // lets tests assert that nothing was recorded. The action data is returned twice: parsed for
    // comparing values, and as raw text for comparing the exact spelling.
    Json last_history_entry() {
        return app.on_loop([&] {
            Session s = get_db();
            auto all = list_edit_history(s, project_id);
            Json j;
            if (!all.empty()) {
                j["action_type"] = all.back().action_type;
                j["action_data"] = Json::parse(all.back().action_data);
                j["raw_action_data"] = all.back().action_data;
            }
            j["count"] = all.size();
            return j;
        });
    }
};

}  // namespace

TEST_F(SegmentsTest, ReadsListAndCreate) {
    auto one = app.get(url(ids[1]));
    ASSERT_EQ(one.status, 200);
    Json one_json = one.json();
    std::vector<std::string> keys;
    // Json is the ordered variant, so the keys come out in the order they are stored and the
    // comparison pins the field order of the reply as well as the names.
    for (auto& [k, v] : one_json.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"start_time", "end_time", "original_text", "translated_text",
                                              "voice_role", "id", "project_id", "audio_path", "status",
                                              "raw_segment_ids", "processing_status", "created_at", "updated_at",
                                              "speaker"}));
    EXPECT_EQ(app.get(url(999)).json()["detail"], "Segment not found");
    EXPECT_EQ(app.get("/api/v1/segments/project/" + std::to_string(project_id)).json().size(), 3u);
    // Listing an unknown project gives an empty array, unlike reading an unknown segment, which is
    // an error with a detail.
    EXPECT_EQ(app.get("/api/v1/segments/project/999").json(), Json::array());

    // Manual creation checks no neighbours or video length, stores no voice role and records nothing.
    auto made = app.post("/api/v1/segments", Json{{"project_id", project_id}, {"start_time", 9.0},
                                                  {"end_time", 12.5}, {"voice_role", "sarah"}}
                                                 .dump());
    // The new segment runs from 9.0 to 12.5, which is 2.5 seconds past the end of the file, and is
    // still accepted. The role "sarah" is sent but comes back as null.
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(made.json()["status"], "pending");
    EXPECT_TRUE(made.json()["voice_role"].is_null());
    EXPECT_EQ(made.json()["original_text"], "");
    EXPECT_EQ(last_history_entry()["count"], 0);
    EXPECT_EQ(app.post("/api/v1/segments", R"({"project_id": 999, "start_time": 1, "end_time": 2})").json()["detail"],
              "Project not found");
    EXPECT_EQ(app.post("/api/v1/segments", R"({"project_id": 1, "start_time": -1, "end_time": 2})").status, 422);
}

TEST_F(SegmentsTest, UpdateStatusRulesAndHistoryEntries) {
    // One request body and what the row and the newest history entry must look like after it.
    // clip_kept tells whether audio_path survives, and fields is the list stored in the entry.
    struct Case {
        std::string body;
        std::string status, translated;
        bool clip_kept;
        std::string action;
        Json fields;
    };
    // A changed original text outranks the rest: the second case sends a translation and a status,
    // yet ends as transcribed with an empty translation. A changed time or translation drops the
    // clip and gives translation_updated, even where tts_done was asked for. A voice role alone
    // touches neither status nor clip and gets its own action name. In the fifth case the body
    // names status first, but the entry lists end_time first, so the order of fields does not
    // follow the body.
    const Case cases[] = {
        {R"({"translated_text": "new"})", "translation_updated", "new", false, "edit_text", Json{"translated_text"}},
        {R"({"original_text": "o", "translated_text": "t", "status": "tts_done"})", "transcribed", "", false,
         "edit_text", Json{"original_text", "translated_text", "status"}},
        {R"({"voice_role": "david"})", "tts_done", "translated", true, "edit_voice_role", Json{"voice_role"}},
        {R"({"status": "translated"})", "translated", "translated", true, "edit_text", Json{"status"}},
        {R"({"status": "tts_done", "end_time": 2.5})", "translation_updated", "translated", false, "edit_text",
         Json{"end_time", "status"}},
        {R"({"voice_role": null})", "tts_done", "translated", true, "edit_voice_role", Json{"voice_role"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // A fresh segment each time: the first one's neighbour-free slot is at [0, 2].
        app.on_loop([&] {
            // The same row is put back to its starting values before each case, since the cases
            // would otherwise build on each other: the second empties the translation, and the
            // fifth moves the end to 2.5. The voice role is not reset, so the last case clears the
            // "david" set by the third.
            Session s = get_db();
            WriteTransaction tx(s);
            auto seg = *get_segment(s, ids[0]);
            seg.translated_text = "translated";
            seg.audio_path = "clip.wav";
            seg.status = "tts_done";
            seg.end_time = 2;
            update_segment(tx, seg);
            tx.commit();
            return 0;
        });
        auto r = app.put(url(ids[0]), c.body);
        ASSERT_EQ(r.status, 200) << r.body;
        Json j = r.json();
        EXPECT_EQ(j["status"], c.status);
        EXPECT_EQ(j["translated_text"], c.translated);
        EXPECT_EQ(j["audio_path"].is_null(), !c.clip_kept);
        // Each successful edit must leave something to undo and nothing to redo.
        EXPECT_EQ(j["can_undo"], true);
        EXPECT_EQ(j["can_redo"], false);
        auto entry = last_history_entry();
        EXPECT_EQ(entry["action_type"], c.action);
        EXPECT_EQ(entry["action_data"]["segment_id"], ids[0]);
        EXPECT_EQ(entry["action_data"]["fields"], c.fields);
    }
    // Compares the stored text itself, because parsing would hide the spaces after colons and
    // commas. The entry is the one left by the last case, which set the voice role to null.
    EXPECT_EQ(last_history_entry()["raw_action_data"],
              R"({"segment_id": )" + std::to_string(ids[0]) + R"(, "fields": ["voice_role"]})");
}

TEST_F(SegmentsTest, UpdateRefusalsChangeNothing) {
    // An empty detail means that only the status code is compared.
    struct Case {
        std::int64_t id;
        std::string body;
        int status;
        std::string detail;
    };
    // The limits follow from the fixture: ids[1] spans 3 to 5, so 1.9 cuts into the segment ending
    // at 2 and 6.1 into the one starting at 6, while 10.01 passes the ten-second file. An end of 0
    // is a valid time but not greater than the start of 0, hence 400; an end of -1 is already
    // refused as a value, hence 422. A body with only unknown keys counts as empty.
    const Case cases[] = {
        {ids[0], "{}", 400, "No fields to update"},
        {ids[0], R"({"unknown": 1})", 400, "No fields to update"},
        {ids[0], R"({"end_time": 0})", 400, "end_time must be greater than start_time"},
        {ids[1], R"({"start_time": 1.9})", 400, "start_time cannot be earlier than previous segment end_time"},
        {ids[1], R"({"end_time": 6.1})", 400, "end_time cannot be later than next segment start_time"},
        {ids[2], R"({"end_time": 10.01})", 400, "end_time cannot be greater than video duration"},
        {ids[0], R"({"start_time": null})", 422, ""},
        {ids[0], R"({"original_text": null})", 422, ""},
        {ids[0], R"({"status": null})", 422, ""},
        {ids[0], R"({"end_time": -1})", 422, ""},
        {999, R"({"status": "x"})", 404, "Segment not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = app.put(url(c.id), c.body);
        EXPECT_EQ(r.status, c.status);
        if (!c.detail.empty()) {
            EXPECT_EQ(r.json()["detail"], c.detail);
        }
    }
    // Checked once after the loop, so a history entry written by any of the refused edits would be
    // caught here.
    EXPECT_EQ(last_history_entry()["count"], 0);
    EXPECT_EQ(app.get(url(ids[1])).json()["start_time"], 3.0);
}

TEST_F(SegmentsTest, ALastSegmentsEndIsNotCheckedAgainstAGuessWhenTheVideoCannotBeRead) {
    // Formerly five minutes were assumed for a video ffprobe cannot read.
    const auto junk = app.dir() / "junk.mp4";
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the update probes the file.
    std::ofstream(junk) << "not media";
    const auto pid = make_project(junk.string());
    // The project's only segment is also its last. No following segment limits its end, so the
    // check has to fall back on the video's length.
    const auto last = add_segments(pid, {{0, 2}}).back();
    auto r = app.put(url(last), R"({"end_time": 100})");
    EXPECT_EQ(r.status, 400);
    const std::string detail = r.json()["detail"];
    // rfind with position 0 matches only at the very start, so this is a prefix test. Whatever
    // follows the path in the message is not compared.
    EXPECT_EQ(detail.rfind("The video's duration is unknown, so the end time cannot be checked (Cannot read the "
                           "duration of " + junk.string(), 0),
              0u)
        << detail;
    EXPECT_EQ(app.get(url(last)).json()["end_time"], 2.0);
    // Edits that need no length still pass.
    EXPECT_EQ(app.put(url(last), R"({"translated_text": "hola"})").status, 200);
}

TEST_F(SegmentsTest, TimesOutsideZeroToAMillionSecondsAreRefusedEverywhere) {
    const std::string pid = std::to_string(project_id);
    // An opened JSON object that ends after the project id; each case appends its own times and
    // the closing brace.
    const std::string create = R"({"project_id": )" + pid + ", ";
    // loc is the path expected in the first error of the reply. A null loc marks a body for which
    // only the 422 is checked.
    struct Case {
        std::string method, target, body;
        Json loc;
    };
    // Where both times are out of range, as with 2000000 and 2000001, the first error must name
    // start_time. An end before its start, 8.5 after 9, is reported on end_time. For a list the
    // last part of the path is the index of the bad mark: in [0, 1e9] it is 1.
    const Case cases[] = {
        {"POST", "/api/v1/segments", create + R"("start_time": 1e300, "end_time": 1e300})", {"body", "start_time"}},
        {"POST", "/api/v1/segments", create + R"("start_time": 0, "end_time": 1000000.001})", {"body", "end_time"}},
        // Beyond a double: refused as a body that does not parse.
        {"POST", "/api/v1/segments", create + R"("start_time": 0, "end_time": 1e400})", nullptr},
        {"POST", "/api/v1/segments", create + R"("start_time": -0.5, "end_time": 1})", {"body", "start_time"}},
        {"POST", "/api/v1/segments", create + R"("start_time": 9, "end_time": 8.5})", {"body", "end_time"}},
        {"PUT", url(ids[2]), R"({"end_time": 1e300})", {"body", "end_time"}},
        {"PUT", url(ids[0]), R"({"start_time": 2000000, "end_time": 2000001})", {"body", "start_time"}},
        {"POST", url(ids[0]) + "/split-at-time", R"({"time": 1e300})", {"body", "time"}},
        {"POST", url(ids[0]) + "/split-at-time", R"({"time": -1})", {"body", "time"}},
        {"POST", "/api/v1/projects/" + pid + "/segments/from-tags", R"({"timestamps": [0, 1e9]})",
         {"body", "timestamps", 1}},
        {"POST", "/api/v1/projects/" + pid + "/segments/from-tags", R"({"timestamps": [1e300, 2, 3]})",
         {"body", "timestamps", 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
        auto r = app.request(c.method, c.target, c.body);
        ASSERT_EQ(r.status, 422) << r.body;
        if (!c.loc.is_null()) {
            EXPECT_EQ(r.json()["detail"][0]["loc"], c.loc);
        }
    }
    // Both ways of adding segments were tried above, single creation and from-tags, so the count
    // and the third segment's end show that neither left a trace.
    auto segments = app.get("/api/v1/segments/project/" + pid).json();
    ASSERT_EQ(segments.size(), 3u) << "nothing was created or replaced";
    EXPECT_EQ(segments[2]["end_time"], 8.0);
    EXPECT_EQ(last_history_entry()["count"], 0);

    // The bounds themselves are times.
    auto longest = app.post("/api/v1/segments", create + R"("start_time": 1000000, "end_time": 1000000})");
    // Creation accepts a start equal to the end, here both a million, whereas an update that makes
    // them equal is refused with 400.
    EXPECT_EQ(longest.status, 201) << longest.body;
    // Whole numbers are written positionally, as in every other JSON text of the service.
    EXPECT_NE(longest.body.find(R"("start_time":1000000.0,)"), std::string::npos) << longest.body;
    auto marks = app.post("/api/v1/projects/" + pid + "/segments/from-tags", R"({"timestamps": [-5, 0, 1000000]})");
    ASSERT_EQ(marks.status, 200) << marks.body;
    // Of the marks -5, 0 and 1000000 the first is discarded without an error, and the remaining
    // two enclose one segment. A negative split time, by contrast, is a 422.
    EXPECT_EQ(marks.json()["segments"].size(), 1u) << "a negative mark is still dropped";
}

TEST_F(SegmentsTest, TimesMayTouchNeighboursAndTheVideoEnd) {
    // The middle segment grows from 3 to 5 into 2 to 6 and then shares both borders with its
    // neighbours. Equality must pass, so the neighbour checks have to be strict comparisons.
    EXPECT_EQ(app.put(url(ids[1]), R"({"start_time": 2.0, "end_time": 6.0})").status, 200);
    // The end equals the file's length of ten seconds, the largest value the duration check lets
    // through. Being a time change, it also costs the segment its clip.
    auto last = app.put(url(ids[2]), R"({"end_time": 10.0})");
    EXPECT_EQ(last.status, 200) << last.body;
    EXPECT_EQ(last.json()["status"], "translation_updated");
    EXPECT_TRUE(last.json()["audio_path"].is_null());
}

TEST_F(SegmentsTest, RawSegmentsOfASegment) {
    // The fixture's segments are stored without raw ids, which is answered with an explanation and
    // not with an empty list.
    EXPECT_EQ(app.get(url(ids[0]) + "/raw-segments").json()["detail"],
              "This segment has no raw segment data (may be from an older ASR run)");
    app.on_loop([&] {
        Session s = get_db();
        WriteTransaction tx(s);
        std::vector<RawSegment> raws;
        for (int i = 0; i < 3; ++i) {
            RawSegment r;
            r.project_id = project_id;
            // The index runs against the insertion order: "raw 0" gets index 2, "raw 1" gets 1 and
            // "raw 2" gets 0. That makes a reply sorted by index distinguishable from one in id
            // order.
            r.segment_index = 2 - i;
            r.start_time = i;
            r.end_time = i + 0.5;
            r.text = "raw " + std::to_string(i);
            raws.push_back(r);
        }
        // Must come before the ids are used below, because the insert is what fills them into
        // raws.
        insert_raw_segments(tx, raws);
        auto seg = *get_segment(s, ids[0]);
        // Names "raw 0", "raw 1" and an id that has no row. "raw 2" belongs to the project but is
        // not named, so it must stay out of the reply.
        seg.raw_segment_ids = std::vector<std::int64_t>{raws[0].id, raws[1].id, 999};
        update_segment(tx, seg);
        tx.commit();
        return 0;
    });
    auto r = app.get(url(ids[0]) + "/raw-segments").json()["raw_segments"];
    ASSERT_EQ(r.size(), 2u) << "an id without a raw segment is left out";
    // "raw 1" with index 1 comes first although the segment lists it second, so the reply is
    // ordered by segment_index and not by the stored id list.
    EXPECT_EQ(r[0]["segment_index"], 1);
    EXPECT_EQ(r[1]["segment_index"], 2);
    EXPECT_EQ(r[0]["text"], "raw 1");
}

TEST_F(SegmentsTest, BatchEditsAreOneHistoryEntry) {
    // ids[2] appears twice with ids[0] in between, which exercises repeated targets and an order
    // that is not ascending.
    std::string body = Json{{"updates", Json::array({Json{{"segment_id", ids[2]}, {"translated_text", "first"}},
                                                     Json{{"segment_id", ids[0]}, {"translated_text", "zero"}},
                                                     Json{{"segment_id", ids[2]}, {"translated_text", "second"}}})}}
                           .dump();
    auto r = app.post("/api/v1/segments/batch-update-translation", body);
    ASSERT_EQ(r.status, 200) << r.body;
    Json j = r.json();
    // The count is of updates, 3, while the returned segments are distinct rows, 2.
    EXPECT_EQ(j["updated_count"], 3);
    EXPECT_EQ(j["segments"].size(), 2u);
    EXPECT_EQ(j["can_undo"], true);
    // For a repeated segment the later update wins.
    EXPECT_EQ(app.get(url(ids[2])).json()["translated_text"], "second");
    EXPECT_EQ(app.get(url(ids[2])).json()["status"], "translation_updated");
    EXPECT_EQ(app.get(url(ids[1])).json()["translated_text"], "translated");
    auto entry = last_history_entry();
    EXPECT_EQ(entry["action_type"], "batch_edit_translation");
    // The history entry keeps the ids as they were sent, with the repetition and in the same
    // order, so its count matches the 3 updates and not the 2 rows.
    EXPECT_EQ(entry["action_data"]["segment_ids"], (Json{ids[2], ids[0], ids[2]}));
    EXPECT_EQ(entry["action_data"]["count"], 3);

    auto orig = app.post("/api/v1/segments/batch-update-original",
                         Json{{"updates", Json::array({Json{{"segment_id", ids[1]}, {"original_text", "same"}}})}}.dump());
    ASSERT_EQ(orig.status, 200);
    // The batch form follows the same rule as a single edit: a new original text makes the segment
    // transcribed and empties its translation.
    EXPECT_EQ(orig.json()["segments"][0]["status"], "transcribed");
    EXPECT_EQ(orig.json()["segments"][0]["translated_text"], "");

    // One undo reverts the whole batch.
    app.post("/api/v1/projects/" + std::to_string(project_id) + "/undo", "");
    // This is the second undo. The one before it took back the edit of the original text, and this
    // one takes back all three translation updates together, so every segment returned must read
    // "translated" again.
    auto undone = app.post("/api/v1/projects/" + std::to_string(project_id) + "/undo", "").json()["segments"];
    for (const auto& s : undone) EXPECT_EQ(s["translated_text"], "translated");
}

TEST_F(SegmentsTest, BatchRefusals) {
    auto other_project = make_project(video.string());
    // A segment of a second project, used to build a batch that spans two projects.
    auto foreign = add_segments(other_project, {{0, 1}})[0];
    struct Case {
        std::string body;
        int status;
        std::string detail;
    };
    // The unknown ids are sent as 7001, 7000 and reported in ascending order. In the mixed batch
    // both segments exist, so it is refused for their projects alone. An empty list is a 400 with
    // a message, whereas a missing list or a missing text is a 422.
    const Case cases[] = {
        {R"({"updates": []})", 400, "No updates provided"},
        {R"({"updates": [{"segment_id": 7001, "original_text": "a"}, {"segment_id": 7000, "original_text": "b"}]})",
         404, "Segments not found: [7000, 7001]"},
        {Json{{"updates", Json::array({Json{{"segment_id", ids[0]}, {"original_text", "a"}},
                                       Json{{"segment_id", foreign}, {"original_text", "b"}}})}}
             .dump(),
         400, "All segments must belong to the same project"},
        {R"({"updates": [{"segment_id": 1}]})", 422, ""},
        {R"({})", 422, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = app.post("/api/v1/segments/batch-update-original", c.body);
        EXPECT_EQ(r.status, c.status);
        if (!c.detail.empty()) {
            EXPECT_EQ(r.json()["detail"], c.detail);
        }
    }
    EXPECT_EQ(last_history_entry()["count"], 0);
    // ids[0] was a valid target in the mixed batch, so its unchanged text shows that a refused
    // batch is not applied in part.
    EXPECT_EQ(app.get(url(ids[0])).json()["original_text"], "original");
}

// A time edit of the last segment awaits the video's length; an edit of the same row answered
// meanwhile is kept, and the time edit's history entry starts from it.
TEST_F(SegmentsTest, AnEditAnsweredWhileATimeEditProbesIsKept) {
    // Holds a replacement ffprobe that is slow enough to send a second request while it runs.
    const auto bin = app.dir() / "slow-bin";
    std::filesystem::create_directories(bin);
    {
        std::ofstream script(bin / "ffprobe");
        // Waits one second, then reports the ten seconds that the real file has, so the new end of
        // 9.5 passes the duration check.
        script << "#!/bin/sh\nsleep 1\necho '{\"format\": {\"duration\": \"10.000000\"}}'\n";
    }
    // The script needs its execute bit to be started by name. The stream was closed by the block
    // above, so the content is complete by now.
    std::filesystem::permissions(bin / "ffprobe", std::filesystem::perms::owner_all);
    // The new directory goes in front so that this ffprobe is found first; the old path stays
    // behind it because the script itself still needs sleep.
    EnvGuard env{{"PATH", bin.string() + ":" + std::string(std::getenv("PATH"))}};

    const auto last = ids[2];
    // Written by the thread through a reference, so it may be read only after the join.
    HttpResult timed;
    std::thread time_edit([&] { timed = app.put(url(last), R"({"end_time": 9.5})"); });
    // 300 milliseconds leave time for the request to reach the probe and still fall well inside
    // its one-second sleep.
    std::this_thread::sleep_for(300ms);  // the time edit is inside its probe
    // A text edit needs no video length, so it can be answered while the other request is waiting.
    auto text = app.put(url(last), R"({"translated_text": "mine"})");
    EXPECT_EQ(text.status, 200) << text.body;
    // The join comes before the next ASSERT on purpose: a failing ASSERT returns from the test,
    // and destroying a thread that is still joinable ends the whole process.
    time_edit.join();
    ASSERT_EQ(timed.status, 200) << timed.body;

    auto row = app.get(url(last)).json();
    // If the time edit wrote back the row it had read before the probe, the text would be
    // "translated" again here.
    EXPECT_EQ(row["translated_text"], "mine");
    EXPECT_EQ(row["end_time"], 9.5);
    // Undo takes back the time edit alone: its "before" is the row with the text edit in it.
    ASSERT_EQ(app.post("/api/v1/projects/" + std::to_string(project_id) + "/undo", "").status, 200);
    row = app.get(url(last)).json();
    EXPECT_EQ(row["translated_text"], "mine");
    EXPECT_EQ(row["end_time"], 8.0);
}

// Answers the front end polls: tagged, 304 to a matching If-None-Match, and never older than
// the last committed write, whichever route or job wrote.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "api/project_records.hpp"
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

// Settings for quick jobs: the mock providers wait 0.01 s, so the polling in wait_for_job ends
// soon, and the segment merger is off, since a default TestApp names OpenAI for it.
TestAppOptions fast_mock_jobs() {
    TestAppOptions o;
    o.mode = "production";  // no statement log
    o.extra_yaml = "mock:\n  delay_seconds: 0.01\nservices:\n  segment_merger:\n    enabled: false\n";
    return o;
}

// One project of a 3 s video with four translated segments, stored afresh for each test. The tests
// change it over HTTP and compare the answers with stored_detail. ids and raw_ids hold the row ids
// as first stored, so they go stale once a write replaces rows.
struct AnswerCacheTest : ::testing::Test {
    TestApp app{fast_mock_jobs()};
    fs::path video = app.dir() / "talk.mp4";
    std::int64_t pid = 0;
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> raw_ids;

    void SetUp() override {
        make_video(video, 3.0, true);
        auto r = app.post("/api/v1/projects", Json{{"video_path", video.string()}, {"target_language", "de"}}.dump());
        ASSERT_EQ(r.status, 201) << r.body;
        pid = r.json()["id"].get<std::int64_t>();
        // Four segments of two recognised fragments each.
        app.on_loop([&] {
            Session s = get_db();
            WriteTransaction tx(s);
            std::vector<RawSegment> raws;
            for (int i = 0; i < 8; ++i) {
                RawSegment raw;
                raw.project_id = pid;
                raw.segment_index = i;
                // Fragment i runs from 0.3 i to 0.3 i + 0.25 s, so segment k below, from 0.6 k to
                // 0.6 k + 0.55, spans fragments 2k and 2k + 1: segment 1 is 0.6 to 1.15 s,
                // fragments 2 (0.6 to 0.85) and 3 (0.9 to 1.15).
                raw.start_time = i * 0.3;
                raw.end_time = i * 0.3 + 0.25;
                raw.text = "word" + std::to_string(i);
                raws.push_back(raw);
            }
            // Goes first, as it fills in the ids of raws, which the segments then store in
            // raw_segment_ids and the split route later needs.
            insert_raw_segments(tx, raws);
            std::vector<Segment> segs;
            for (int i = 0; i < 4; ++i) {
                Segment seg;
                seg.project_id = pid;
                seg.start_time = i * 0.6;
                seg.end_time = i * 0.6 + 0.55;
                seg.original_text = raws[2 * i].text + " " + raws[2 * i + 1].text;
                seg.translated_text = "Wort " + std::to_string(i);
                seg.status = "translated";
                seg.raw_segment_ids = std::vector<std::int64_t>{raws[2 * i].id, raws[2 * i + 1].id};
                segs.push_back(seg);
            }
            insert_segments(tx, segs);
            tx.commit();
            for (const auto& raw : raws) raw_ids.push_back(raw.id);
            for (const auto& seg : segs) ids.push_back(seg.id);
            return 0;
        });
    }

    std::string url() const { return "/api/v1/projects/" + std::to_string(pid); }
    std::string list_url() const { return "/api/v1/segments/project/" + std::to_string(pid); }

    // The project answer built from the rows as stored now, past any cache.
    std::string stored_detail() {
        // Opens a session of its own on the app's loop, so each call reads what is stored at that
        // moment. The project must exist, as get_project's result is dereferenced.
        return app.on_loop([&] {
            Session s = get_db();
            return project_with_segments_text(*get_project(s, pid), list_segments(s, pid));
        });
    }

    HttpResult get_if(const std::string& target, const std::string& tags) {
        return app.request("GET", target, "", {{"If-None-Match", tags}});
    }

    // Polls every 20 ms until the job is done, failed or cancelled. After 60 s it records a
    // failure and returns the job as last read, since a fatal ASSERT cannot be used in a function
    // that returns a value.
    Json wait_for_job(std::int64_t job_id) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            Json job = app.get("/api/v1/jobs/" + std::to_string(job_id)).json();
            const std::string status = job["status"];
            if (status == "done" || status == "failed" || status == "cancelled") return job;
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "job " << job_id << " still " << status;
                return job;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
};

TEST_F(AnswerCacheTest, UnchangedAnswersAre304ToTheirTag) {
    const std::string job_url =
        "/api/v1/jobs/" + std::to_string(app.post("/api/v1/jobs/translate", Json{{"project_id", pid}}.dump())
                                             .json()["id"]
                                             .get<std::int64_t>());
    // The id is cut from the end of the URL. The job has to finish first: while it runs, its own
    // row and the project's can change between two reads that must be equal.
    wait_for_job(std::stoll(job_url.substr(job_url.rfind('/') + 1)));
    const std::string job_list_url = "/api/v1/jobs/project/" + std::to_string(pid);
    for (const std::string& target : {url(), list_url(), job_url, job_list_url}) {
        SCOPED_TRACE(target);
        const auto first = app.get(target);
        ASSERT_EQ(first.status, 200);
        const auto tag = first.header("ETag");
        ASSERT_TRUE(tag);
        EXPECT_EQ(tag->front(), '"');
        EXPECT_EQ(tag->back(), '"');
        EXPECT_EQ(first.header("Cache-Control"), "no-cache");
        const auto again = app.get(target);
        EXPECT_EQ(again.header("ETag"), tag) << "nothing changed";
        EXPECT_EQ(again.body, first.body);

        // Puts an x before the closing quote, so that "abc" becomes "abcx": well formed, with the
        // real tag as its beginning, yet no match.
        const std::string other_tag = tag->substr(0, tag->size() - 1) + "x\"";
        // The tag matches alone, marked weak, or within a list. A comma inside a quoted tag does
        // not end it, so "a,b" is one tag, and spaces around the commas are ignored. A longer tag,
        // the tag without its quotes and a list of others get the full answer.
        const std::pair<std::string, int> cases[] = {
            {*tag, 304},
            {"W/" + *tag, 304},
            {"\"a,b\", " + *tag, 304},
            {"\"a\"," + *tag + " ,\"b\"", 304},
            {"*", 304},
            {other_tag, 200},
            {tag->substr(1, tag->size() - 2), 200},
            {"\"a\", \"b\"", 200},
        };
        for (const auto& [header, status] : cases) {
            SCOPED_TRACE(header);
            const auto r = get_if(target, header);
            EXPECT_EQ(r.status, status);
            EXPECT_EQ(r.header("ETag"), tag);
            if (status == 304) {
                EXPECT_TRUE(r.body.empty());
            } else {
                EXPECT_EQ(r.body, first.body);
            }
        }
    }
    // Equal tags and bodies could also come from a stale cache, so the body is held against the
    // rows themselves after the job has written.
    EXPECT_EQ(app.get(url()).body, stored_detail());

    // A deleted project answers 404 to its old tag, and a new one under the same id a new tag.
    const std::string old_tag = *app.get(url()).header("ETag");
    ASSERT_EQ(app.del(url()).status, 204);
    EXPECT_EQ(get_if(url(), old_tag).status, 404);
    // The list route has no 404 for a deleted project: it gives an empty list, and the body shows
    // that this is not a 304.
    EXPECT_EQ(get_if(list_url(), old_tag).body, "[]");
    auto again = app.post("/api/v1/projects", Json{{"video_path", video.string()}}.dump());
    // Without the same id the rest would prove nothing, since the old tag would belong to another
    // URL.
    ASSERT_EQ(again.json()["id"].get<std::int64_t>(), pid) << "the id is reused";
    const auto fresh = get_if(url(), old_tag);
    EXPECT_EQ(fresh.status, 200);
    EXPECT_NE(fresh.header("ETag"), old_tag);
    EXPECT_EQ(fresh.json()["segments"], Json::array());
}

// Every route that writes a project's rows, and the jobs' results: after each, the answer has a
// new tag and is the one the stored rows make. The list of writing routes is checked against
// the API description, so that a new one cannot be left out.
TEST_F(AnswerCacheTest, EveryWriterChangesTheTag) {
    const std::string p = std::to_string(pid);
    // Ids are turned into text while the table is built, so they name the rows SetUp stored, not
    // those a later write makes.
    const auto seg = [&](int i) { return std::to_string(ids[static_cast<std::size_t>(i)]); };
    // Returns the write as a closure to run later; kind is captured by value because the argument
    // is gone by then. It waits for the job inside, so the answers are read only once the job has
    // ended.
    const auto post_job = [&](const std::string& kind) {
        return [this, kind] {
            const auto r = app.post("/api/v1/jobs/" + kind, Json{{"project_id", pid}}.dump());
            EXPECT_EQ(r.status, 201) << r.body;
            const Json job = wait_for_job(r.json()["id"].get<std::int64_t>());
            EXPECT_EQ(job["status"], "done") << job["logs"] << job["error_message"];
        };
    };
    const auto call = [&](std::string method, std::string target, std::string body) {
        return [this, method, target, body] {
            const auto r = app.request(method, target, body);
            EXPECT_LT(r.status, 300) << r.body;
        };
    };
    struct Writer {
        std::string route;  // as the API description names it
        std::function<void()> write;
    };
    const std::string srt = "1\n00:00:00,000 --> 00:00:00,500\nHallo\n\n2\n00:00:01,000 --> 00:00:01,500\nWelt\n";
    // Run in this order, each on what the ones before left. The undos and the redo need the three
    // edits above them, the split cuts segment 0 between its two fragments, and the merge joins
    // segments 2 and 3 (1.2 to 2.35 s), so that one row spans 1.5 s for the split by time. The
    // language goes to fr before de because the project starts as de, and writing the same value
    // again might change nothing.
    const std::vector<Writer> writers = {
        {"PUT /api/v1/segments/{segment_id}", call("PUT", "/api/v1/segments/" + seg(1), R"({"translated_text": "neu"})")},
        {"PUT /api/v1/segments/{segment_id}",
         call("PUT", "/api/v1/segments/" + seg(1), R"({"start_time": 0.62, "end_time": 1.1})")},
        {"PUT /api/v1/segments/{segment_id}", call("PUT", "/api/v1/segments/" + seg(2), R"({"voice_role": "sarah"})")},
        {"POST /api/v1/projects/{project_id}/undo", call("POST", url() + "/undo", "")},
        {"POST /api/v1/projects/{project_id}/undo", call("POST", url() + "/undo", "")},
        {"POST /api/v1/projects/{project_id}/redo", call("POST", url() + "/redo", "")},
        {"POST /api/v1/segments/batch-update-translation",
         call("POST", "/api/v1/segments/batch-update-translation",
              Json{{"updates", Json::array({Json{{"segment_id", ids[0]}, {"translated_text", "eins"}}})}}.dump())},
        {"POST /api/v1/segments/batch-update-original",
         call("POST", "/api/v1/segments/batch-update-original",
              Json{{"updates", Json::array({Json{{"segment_id", ids[3]}, {"original_text", "four"}}})}}.dump())},
        {"POST /api/v1/segments/{segment_id}/split",
         call("POST", "/api/v1/segments/" + seg(0) + "/split",
              Json{{"split_after_raw_ids", Json::array({raw_ids[0]})}}.dump())},
        {"POST /api/v1/segments/merge",
         call("POST", "/api/v1/segments/merge", Json{{"segment_ids", Json::array({ids[2], ids[3]})}}.dump())},
        {"POST /api/v1/segments/{segment_id}/split-at-time",
         [this] {
             // The merge made a new row.
             const Json project = app.get(url()).json();
             // The row is looked up when the write runs and tested strictly, start below 1.5 and
             // end above it, so the cut leaves time on both sides.
             for (const auto& row : project["segments"]) {
                 if (row["start_time"].get<double>() >= 1.5 || row["end_time"].get<double>() <= 1.5) continue;
                 const auto r = app.post("/api/v1/segments/" + std::to_string(row["id"].get<std::int64_t>()) +
                                             "/split-at-time",
                                         R"({"time": 1.5})");
                 EXPECT_EQ(r.status, 200) << r.body;
                 return;
             }
             ADD_FAILURE() << "no segment spans 1.5 s";
         }},
        {"POST /api/v1/segments",
         call("POST", "/api/v1/segments", Json{{"project_id", pid}, {"start_time", 2.7}, {"end_time", 2.9}}.dump())},
        {"PUT /api/v1/projects/{project_id}", call("PUT", url(), R"({"status": "translated"})")},
        {"PUT /api/v1/projects/{project_id}", call("PUT", url(), R"({"target_language": "fr"})")},
        {"PUT /api/v1/projects/{project_id}", call("PUT", url(), R"({"target_language": "de"})")},
        {"POST /api/v1/jobs/translate", post_job("translate")},
        {"POST /api/v1/jobs/tts", post_job("tts")},
        {"POST /api/v1/jobs/render", post_job("render")},
        {"POST /api/v1/jobs/bg-separation", post_job("bg-separation")},
        {"POST /api/v1/jobs/asr", post_job("asr")},
        {"POST /api/v1/jobs/speakers", post_job("speakers")},
        {"PUT /api/v1/projects/{project_id}/speakers/{label}",
         call("PUT", url() + "/speakers/S1", R"({"name": "Anna", "voice_role": "lisa"})")},
        {"POST /api/v1/projects/{project_id}/segments/from-tags",
         call("POST", url() + "/segments/from-tags", R"({"timestamps": [0, 1, 2]})")},
        {"POST /api/v1/projects/{project_id}/subtitles",
         call("POST", url() + "/subtitles", Json{{"text", srt}, {"format", "srt"}}.dump())},
        {"POST /api/v1/projects/{project_id}/segments/reset", call("POST", url() + "/segments/reset", "")},
    };
    // Writing routes that change no existing project's answer on their own.
    const std::map<std::string, std::string> others = {
        {"POST /api/v1/projects", "makes a new project"},
        {"DELETE /api/v1/projects/{project_id}", "its answer becomes 404 (checked above)"},
        {"POST /api/v1/jobs/{job_id}/cancel", "writes the job's row; what the job wrote is covered above"},
    };

    std::set<std::string> covered;
    for (const auto& w : writers) covered.insert(w.route);
    const Json doc = app.get("/openapi.json").json();
    // Methods are lower-case keys below each path, so "put" is raised to "PUT" and joined with the
    // path to give the form the tables use. Paths must match to the letter, parameter names
    // included.
    for (const auto& [path, operations] : doc["paths"].items()) {
        for (const auto& [method, op] : operations.items()) {
            if (method == "get" || method == "head" || method == "options") continue;
            std::string name;
            for (char c : method) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            name += " " + path;
            EXPECT_TRUE(covered.count(name) || others.count(name)) << name << " writes: add it to the table";
        }
    }

    // Both tags are carried from writer to writer, so each one is judged against the answer just
    // before it, not against the first.
    std::string tag = *app.get(url()).header("ETag");
    std::string list_tag = *app.get(list_url()).header("ETag");
    for (const auto& w : writers) {
        SCOPED_TRACE(w.route);
        w.write();
        // Sent with the tag from before the write: a cache that missed the write would answer 304
        // here.
        const auto now = get_if(url(), tag);
        ASSERT_EQ(now.status, 200) << "the old tag no longer matches";
        EXPECT_NE(now.header("ETag"), tag);
        EXPECT_EQ(now.body, stored_detail());
        // The list has a tag of its own and must change as well, even for a write to the project's
        // row alone, such as the status.
        const auto list = get_if(list_url(), list_tag);
        EXPECT_EQ(list.status, 200);
        EXPECT_EQ(list.json().size(), now.json()["segments"].size());
        tag = *now.header("ETag");
        list_tag = *list.header("ETag");
    }
}

// Edits, undo and redo carry the kept answer forward: it stays exactly what the stored rows
// make, also where an edit moves a row in the order or an undo brings rows back.
TEST_F(AnswerCacheTest, CarriedForwardAnswersMatchTheStoredRows) {
    const auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        const auto r = app.get(url());
        EXPECT_EQ(r.body, stored_detail());
        return r;
    };
    check("first read");
    const std::string seg1 = "/api/v1/segments/" + std::to_string(ids[1]);
    // The quotes and the ü must come out just as in an answer built in full from the rows.
    ASSERT_EQ(app.put(seg1, R"({"translated_text": "zwei \"neu\" ü"})").status, 200);
    check("text edit");
    ASSERT_EQ(app.put(seg1, R"({"original_text": "changed"})").status, 200);
    check("original edit");
    // Segment 0 ends at 0.55 and segment 2 starts at 1.2, so 0.58 to 0.7 keeps the order and
    // overlaps neither.
    ASSERT_EQ(app.put(seg1, R"({"start_time": 0.58, "end_time": 0.7})").status, 200);
    check("time edit inside its neighbours");
    ASSERT_EQ(app.post("/api/v1/segments/merge", Json{{"segment_ids", Json::array({ids[0], ids[1]})}}.dump()).status,
              200);
    check("merge");
    // If each of the four edits is one step, the number applied goes 4, 3, 2, 3, 2, 1, 2, 3, 4:
    // both directions from several depths, ending with all four in place.
    for (const char* step : {"/undo", "/undo", "/redo", "/undo", "/undo", "/redo", "/redo", "/redo"}) {
        const auto r = app.post(url() + step, "");
        if (r.status != 200) continue;  // nothing left to step
        const auto read = check(step);
        EXPECT_EQ(r.json()["segments"], read.json()["segments"]) << "the step answers the project's segments";
    }
}

}  // namespace

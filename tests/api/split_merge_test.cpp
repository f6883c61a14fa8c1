// Split at raw-segment boundaries, split at a time, merge; time marks and reset.

#include <gtest/gtest.h>

#include "storage/database.hpp"
#include "storage/records.hpp"
#include "storage/write_transaction.hpp"
#include "support/test_app.hpp"

using namespace sonvero;
using namespace sonvero::test;
using Json = nlohmann::ordered_json;

namespace {

struct EditTest : ::testing::Test {
    TestApp app;
    std::int64_t project_id = 0;
    std::vector<std::int64_t> raw;  // four raw segments "r0".."r3" at [i, i + 0.9]

    void SetUp() override {
        project_id = app.on_loop([&] {
            Session s = get_db();
            WriteTransaction tx(s);
            Project p;
            p.video_path = "/videos/a.mp4";
            insert_project(tx, p);
            std::vector<RawSegment> raws;
            for (int i = 0; i < 4; ++i) {
                RawSegment r;
                r.project_id = p.id;
                r.segment_index = i;
                r.start_time = i;
                r.end_time = i + 0.9;
                r.text = "r" + std::to_string(i);
                raws.push_back(r);
            }
            insert_raw_segments(tx, raws);
            for (auto& r : raws) raw.push_back(r.id);
            tx.commit();
            return p.id;
        });
    }

    std::int64_t add_segment(double start, double end, std::optional<std::vector<std::int64_t>> raw_ids,
                             const std::string& status = "translated") {
        return app.on_loop([&] {
            Session s = get_db();
            WriteTransaction tx(s);
            Segment seg;
            seg.project_id = project_id;
            seg.start_time = start;
            seg.end_time = end;
            seg.original_text = "edited text";
            seg.translated_text = "translation";
            seg.audio_path = "clip.wav";
            seg.status = status;
            seg.voice_role = "sarah";
            seg.raw_segment_ids = raw_ids;
            insert_segment(tx, seg);
            tx.commit();
            return seg.id;
        });
    }

    Json last_action() {
        return app.on_loop([&] {
            Session s = get_db();
            auto all = list_edit_history(s, project_id);
            return all.empty() ? Json() : Json{{"type", all.back().action_type}, {"data", all.back().action_data}};
        });
    }

    std::string seg_url(std::int64_t id) { return "/api/v1/segments/" + std::to_string(id); }
    std::string project_url() { return "/api/v1/projects/" + std::to_string(project_id); }
};

Json raw_ids_of(const Json& segments) {
    Json out = Json::array();
    for (const auto& s : segments) out.push_back(s["raw_segment_ids"]);
    return out;
}

}  // namespace

TEST_F(EditTest, SplitAtRawBoundariesRebuildsPartsFromRawSegments) {
    auto id = add_segment(0, 3.9, raw);
    auto r = app.post(seg_url(id) + "/split", Json{{"split_after_raw_ids", Json{raw[2], raw[0], raw[2]}}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    Json segs = r.json()["segments"];
    EXPECT_EQ(raw_ids_of(segs), (Json{Json{raw[0]}, Json{raw[1], raw[2]}, Json{raw[3]}}));
    EXPECT_EQ(segs[1]["original_text"], "r1 r2");
    EXPECT_EQ(segs[1]["start_time"], 1.0);
    EXPECT_EQ(segs[1]["end_time"], 2.9);
    EXPECT_EQ(segs[1]["status"], "transcribed");
    EXPECT_EQ(segs[1]["translated_text"], "");
    EXPECT_TRUE(segs[1]["audio_path"].is_null());
    EXPECT_EQ(segs[1]["voice_role"], "sarah");
    EXPECT_EQ(r.json()["can_undo"], true);
    EXPECT_EQ(app.get(seg_url(id)).status, 404);
    Json action = last_action();
    EXPECT_EQ(action["type"], "split");
    EXPECT_EQ(action["data"], "{\"original_segment_id\": " + std::to_string(id) + ", \"split_after_raw_ids\": [" +
                                  std::to_string(raw[2]) + ", " + std::to_string(raw[0]) + ", " +
                                  std::to_string(raw[2]) + "], \"new_segment_ids\": [" +
                                  std::to_string(segs[0]["id"].get<int>()) + ", " +
                                  std::to_string(segs[1]["id"].get<int>()) + ", " +
                                  std::to_string(segs[2]["id"].get<int>()) + "]}");

    // One undo brings the segment back whole.
    auto undone = app.post(project_url() + "/undo", "").json()["segments"];
    ASSERT_EQ(undone.size(), 1u);
    EXPECT_EQ(undone[0]["original_text"], "edited text");
}

TEST_F(EditTest, SplitRefusalsChangeNothing) {
    auto whole = add_segment(0, 3.9, raw);
    auto single = add_segment(5, 6, std::vector<std::int64_t>{raw[0]});
    auto none = add_segment(7, 8, std::nullopt);
    auto broken = add_segment(9, 10, std::vector<std::int64_t>{raw[0], 9999});
    struct Case {
        std::int64_t id;
        std::string body;
        int status;
        std::string detail;
    };
    const Case cases[] = {
        {whole, Json{{"split_after_raw_ids", Json{raw[3]}}}.dump(), 400, "Cannot split after the last raw segment"},
        {whole, R"({"split_after_raw_ids": [99]})", 400, "Raw segment 99 is not part of this segment"},
        {single, Json{{"split_after_raw_ids", Json{raw[0]}}}.dump(), 400,
         "Cannot split: segment has fewer than 2 raw segments"},
        {none, R"({"split_after_raw_ids": [1]})", 400, "Cannot split: segment has fewer than 2 raw segments"},
        {broken, Json{{"split_after_raw_ids", Json{raw[0]}}}.dump(), 400,
         "Raw segment data is incomplete for this segment"},
        {whole, R"({"split_after_raw_ids": []})", 422, ""},
        {whole, R"({"split_after_raw_ids": ["a"]})", 422, ""},
        {4242, R"({"split_after_raw_ids": [1]})", 404, "Segment not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = app.post(seg_url(c.id) + "/split", c.body);
        EXPECT_EQ(r.status, c.status);
        if (!c.detail.empty()) {
            EXPECT_EQ(r.json()["detail"], c.detail);
        }
    }
    EXPECT_TRUE(last_action().is_null());
    EXPECT_EQ(app.get("/api/v1/segments/project/" + std::to_string(project_id)).json().size(), 4u);
}

TEST_F(EditTest, SplitAtTime) {
    auto id = add_segment(2.0, 6.0, std::nullopt);
    auto bad = app.post(seg_url(id) + "/split-at-time", R"({"time": 7})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.json()["detail"], "Split time 7.0 must be between segment start (2.0) and end (6.0)");
    EXPECT_EQ(app.post(seg_url(id) + "/split-at-time", R"({"time": 2.0})").status, 400);
    EXPECT_EQ(app.post(seg_url(id) + "/split-at-time", R"({"time": 6})").status, 400);

    auto r = app.post(seg_url(id) + "/split-at-time", R"({"time": 3.5})");
    ASSERT_EQ(r.status, 200) << r.body;
    Json segs = r.json()["segments"];
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0]["start_time"], 2.0);
    EXPECT_EQ(segs[0]["end_time"], 3.5);
    EXPECT_EQ(segs[0]["original_text"], "edited text");
    EXPECT_EQ(segs[0]["translated_text"], "translation");
    EXPECT_EQ(segs[0]["status"], "translated");
    EXPECT_TRUE(segs[0]["audio_path"].is_null());
    EXPECT_EQ(segs[1]["start_time"], 3.5);
    EXPECT_EQ(segs[1]["original_text"], "");
    EXPECT_EQ(segs[1]["status"], "transcribed");
    EXPECT_EQ(segs[1]["voice_role"], "sarah");
    EXPECT_EQ(last_action()["type"], "split_at_time");
    EXPECT_NE(last_action()["data"].get<std::string>().find("\"split_time\": 3.5"), std::string::npos);
}

TEST_F(EditTest, MergeJoinsInTimeOrderWithinTheGap) {
    auto a = add_segment(0.0, 10.0, std::vector<std::int64_t>{raw[0]});
    auto b = add_segment(12.0, 13.0, std::vector<std::int64_t>{raw[1]});
    auto r = app.post("/api/v1/segments/merge", Json{{"segment_ids", Json{b, a}}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    Json m = r.json()["segment"];
    EXPECT_EQ(m["start_time"], 0.0);
    EXPECT_EQ(m["end_time"], 13.0);
    EXPECT_EQ(m["original_text"], "edited text edited text");
    EXPECT_EQ(m["raw_segment_ids"], (Json{raw[0], raw[1]}));
    EXPECT_EQ(m["status"], "transcribed");
    EXPECT_EQ(r.json()["can_undo"], true);
    EXPECT_EQ(last_action()["data"], "{\"original_segment_ids\": [" + std::to_string(b) + ", " + std::to_string(a) +
                                         "], \"new_segment_id\": " + std::to_string(m["id"].get<int>()) + "}");

    // Overlap counts by its size; no raw ids on either side stays null.
    auto c = add_segment(20.0, 23.0, std::nullopt);
    auto d = add_segment(22.0, 22.5, std::nullopt);
    auto overlap = app.post("/api/v1/segments/merge", Json{{"segment_ids", Json{c, d}}}.dump()).json()["segment"];
    EXPECT_EQ(overlap["start_time"], 20.0);
    EXPECT_EQ(overlap["end_time"], 22.5);
    EXPECT_TRUE(overlap["raw_segment_ids"].is_null());
}

TEST_F(EditTest, MergeRefusals) {
    auto a = add_segment(0.0, 10.0, std::nullopt);
    auto far = add_segment(12.5, 13.0, std::nullopt);
    struct Case {
        std::string body;
        int status;
        std::string detail;
    };
    const Case cases[] = {
        {Json{{"segment_ids", Json{a, far}}}.dump(), 400, "Segments are not adjacent (gap > 2 seconds)"},
        {Json{{"segment_ids", Json{a, a}}}.dump(), 404, "One or both segments not found"},
        {Json{{"segment_ids", Json{a, 9999}}}.dump(), 404, "One or both segments not found"},
        {Json{{"segment_ids", Json{a, far, a}}}.dump(), 422, ""},
        {Json{{"segment_ids", Json{a}}}.dump(), 422, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = app.post("/api/v1/segments/merge", c.body);
        EXPECT_EQ(r.status, c.status);
        if (!c.detail.empty()) {
            EXPECT_EQ(r.json()["detail"], c.detail);
        }
    }
    EXPECT_TRUE(last_action().is_null());
}

TEST_F(EditTest, SegmentsFromTimeMarks) {
    struct Case {
        std::string marks;
        int status;
        std::vector<std::pair<double, double>> segments;
        std::string detail;
    };
    const Case cases[] = {
        {"[3.0, 0.0, 1.5]", 200, {{0.0, 1.5}, {1.5, 3.0}}, ""},
        {"[0.0, 0.03, 1.0]", 200, {{0.03, 1.0}}, ""},
        {"[1.0, 1.05]", 200, {{1.0, 1.05}}, ""},
        {"[0.0, 0.0625, 1.0]", 200, {{0.0, 0.062}, {0.062, 1.0}}, ""},  // halfway goes to even
        {"[1.0, 1.0004]", 400, {}, "At least two valid timestamps are required"},
        {"[-1.0, 2.0]", 400, {}, "At least two valid timestamps are required"},
        {"[1.0, 1.04]", 400, {}, "No valid segments could be created from timestamps"},
        {"[0.1, 0.15]", 400, {}, "No valid segments could be created from timestamps"},
        {"[1.0]", 422, {}, ""},
        {"[1.0, null]", 422, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.marks);
        auto r = app.post(project_url() + "/segments/from-tags", "{\"timestamps\": " + c.marks + "}");
        ASSERT_EQ(r.status, c.status) << r.body;
        if (c.status == 200) {
            Json segs = r.json()["segments"];
            ASSERT_EQ(segs.size(), c.segments.size());
            for (std::size_t i = 0; i < segs.size(); ++i) {
                EXPECT_EQ(segs[i]["start_time"].get<double>(), c.segments[i].first);
                EXPECT_EQ(segs[i]["end_time"].get<double>(), c.segments[i].second);
                EXPECT_EQ(segs[i]["status"], "transcribed");
            }
            EXPECT_EQ(r.json()["can_undo"], true);
        } else if (!c.detail.empty()) {
            EXPECT_EQ(r.json()["detail"], c.detail);
        }
    }
    EXPECT_EQ(app.get(project_url()).json()["status"], "transcribed");
    EXPECT_EQ(app.post("/api/v1/projects/999/segments/from-tags", R"({"timestamps": [0, 1]})").status, 404);
}

TEST_F(EditTest, ResetAndItsUndo) {
    add_segment(0, 1, std::nullopt);
    add_segment(2, 3, std::nullopt);
    auto r = app.post(project_url() + "/segments/reset", "");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["segments"], Json::array());
    EXPECT_EQ(r.json()["can_undo"], true);
    EXPECT_EQ(app.get(project_url()).json()["status"], "created");
    EXPECT_EQ(last_action()["type"], "reset_segments");
    EXPECT_EQ(last_action()["data"], "{}");
    auto undone = app.post(project_url() + "/undo", "").json();
    EXPECT_EQ(undone["segments"].size(), 2u);
    EXPECT_EQ(app.get(project_url()).json()["status"], "created");
    // A reset of an empty project still records an entry.
    app.post(project_url() + "/segments/reset", "");
    EXPECT_EQ(app.post(project_url() + "/segments/reset", "").json()["can_undo"], true);
    EXPECT_EQ(app.post("/api/v1/projects/999/segments/reset", "").status, 404);
}

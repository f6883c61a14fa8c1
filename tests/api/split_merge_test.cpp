// Split at raw-segment boundaries, split at a time, merge; time marks and reset.

#include <gtest/gtest.h>

#include <fstream>

#include "storage/database.hpp"
#include "storage/records.hpp"
#include "storage/write_transaction.hpp"
#include "support/test_app.hpp"

using namespace sonvero;
using namespace sonvero::test;
using Json = nlohmann::ordered_json;

namespace {

// Rows are put in directly through storage, run by app.on_loop, while the edits under test go
// through HTTP. Googletest builds a new fixture for every test, so project_id, raw and the edit
// history start afresh each time.
struct EditTest : ::testing::Test {
    TestApp app;
    std::int64_t project_id = 0;
    std::vector<std::int64_t> raw;  // four raw segments "r0".."r3" at [i, i + 0.9]

    void SetUp() override {
        // The id of the new project comes out as the lambda's result. p.id is read only after
        // insert_project, which fills it in, and the raw rows need it.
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
                // The 0.1 s left before the next fragment lets a test tell a part's own end from
                // its neighbour's start: r2 ends at 2.9, r3 starts at 3.
                r.end_time = i + 0.9;
                r.text = "r" + std::to_string(i);
                raws.push_back(r);
            }
            insert_raw_segments(tx, raws);
            // The ids exist only after the insert. The order is kept, so raw[i] is the id of the
            // fragment with text "r" + i.
            for (auto& r : raws) raw.push_back(r.id);
            tx.commit();
            return p.id;
        });
    }

    // Writes the row straight to storage, which leaves no entry in the edit history, so
    // last_action() stays null until a request makes an edit. Raw ids are stored as given, even
    // ones with no row behind them, and nullopt leaves the field null. The clip is just a name
    // here; no file is made for it.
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

    // Takes the last entry of the history list, or a null Json when the project has none. "data"
    // stays the stored string and is not parsed, so a comparison with it also fixes key order and
    // spacing.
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
    // Starting from an array makes an empty input give [] and not null.
    Json out = Json::array();
    for (const auto& s : segments) out.push_back(s["raw_segment_ids"]);
    return out;
}

}  // namespace

TEST_F(EditTest, SplitAtRawBoundariesRebuildsPartsFromRawSegments) {
    auto id = add_segment(0, 3.9, raw);
    // The ids are out of order and one is repeated on purpose. The cuts fall after r0 and r2
    // whatever the order, and the repeat adds no empty part: [r0], [r1, r2], [r3].
    auto r = app.post(seg_url(id) + "/split", Json{{"split_after_raw_ids", Json{raw[2], raw[0], raw[2]}}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    Json segs = r.json()["segments"];
    // The extra parentheses are needed because the preprocessor would take the commas between the
    // braces as separators of macro arguments.
    EXPECT_EQ(raw_ids_of(segs), (Json{Json{raw[0]}, Json{raw[1], raw[2]}, Json{raw[3]}}));
    // The middle part is built from its fragments and not from the segment's "edited text": the
    // texts of r1 and r2 joined by a blank, from r1's start at 1.0 to r2's end at 2.9.
    EXPECT_EQ(segs[1]["original_text"], "r1 r2");
    EXPECT_EQ(segs[1]["start_time"], 1.0);
    EXPECT_EQ(segs[1]["end_time"], 2.9);
    // Translation and clip belonged to the whole text, so a part starts again as transcribed
    // without them. The voice is kept.
    EXPECT_EQ(segs[1]["status"], "transcribed");
    EXPECT_EQ(segs[1]["translated_text"], "");
    EXPECT_TRUE(segs[1]["audio_path"].is_null());
    EXPECT_EQ(segs[1]["voice_role"], "sarah");
    EXPECT_EQ(r.json()["can_undo"], true);
    EXPECT_EQ(app.get(seg_url(id)).status, 404);
    Json action = last_action();
    EXPECT_EQ(action["type"], "split");
    // The history keeps the cut ids as the request sent them, repeat included, while the new
    // segment ids follow the order of the parts.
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
    // Three segments that cannot be split at raw boundaries: one fragment only, no raw ids at all,
    // and a list naming 9999, for which no raw row exists.
    auto single = add_segment(5, 6, std::vector<std::int64_t>{raw[0]});
    auto none = add_segment(7, 8, std::nullopt);
    auto broken = add_segment(9, 10, std::vector<std::int64_t>{raw[0], 9999});
    // An empty detail means that only the status is checked.
    struct Case {
        std::int64_t id;
        std::string body;
        int status;
        std::string detail;
    };
    // Braces around a single id still make a JSON array, so Json{raw[3]} is sent as a list of one.
    // A cut after raw[3] would leave nothing for the last part. Null raw ids get the same answer
    // as a single fragment. An empty list or a non-number is turned down as a malformed body with
    // 422, before any rule about segments gives its 400.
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
    // Checked once after the whole loop: no refusal left a history entry, and the four segments
    // added above are all still there.
    EXPECT_TRUE(last_action().is_null());
    EXPECT_EQ(app.get("/api/v1/segments/project/" + std::to_string(project_id)).json().size(), 4u);
}

TEST_F(EditTest, SplitAtTimeRefusalsAndOneUndo) {
    // Null raw ids show that a split at a time does not depend on fragments, unlike the split at
    // raw boundaries.
    auto id = add_segment(2.0, 6.0, std::nullopt, "tts_done");
    // A clip that exists, so that an undo may name it again.
    const std::string clip = (app.dir() / "clip.wav").string();
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before any request runs.
    std::ofstream(clip) << "RIFF";
    app.on_loop([&] {
        Session s = get_db();
        WriteTransaction tx(s);
        // Dereferenced without a check because the row was inserted just above. The update is
        // needed since add_segment sets a fixed clip name.
        Segment seg = *get_segment(s, id);
        seg.audio_path = clip;
        update_segment(tx, seg);
        tx.commit();
        return 0;
    });
    // Both ends are exclusive: 7 lies outside 2.0 to 6.0, and the two requests after it, at
    // exactly 2.0 and 6, get 400 as well. The integer 7 appears as 7.0 in the message.
    auto bad = app.post(seg_url(id) + "/split-at-time", R"({"time": 7})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.json()["detail"], "Split time 7.0 must be between segment start (2.0) and end (6.0)");
    EXPECT_EQ(app.post(seg_url(id) + "/split-at-time", R"({"time": 2.0})").status, 400);
    EXPECT_EQ(app.post(seg_url(id) + "/split-at-time", R"({"time": 6})").status, 400);
    EXPECT_EQ(app.post(seg_url(4242) + "/split-at-time", R"({"time": 3})").status, 404);
    EXPECT_TRUE(last_action().is_null());

    auto r = app.post(seg_url(id) + "/split-at-time", R"({"time": 3.5})");
    ASSERT_EQ(r.status, 200) << r.body;
    Json segs = r.json()["segments"];
    ASSERT_EQ(segs.size(), 2u);
    // The halves meet exactly at the split time and keep the outer ends: 2.0 to 3.5 and 3.5 to
    // 6.0.
    EXPECT_EQ(segs[0]["start_time"], 2.0);
    EXPECT_EQ(segs[0]["end_time"], 3.5);
    EXPECT_EQ(segs[1]["start_time"], 3.5);
    EXPECT_EQ(segs[1]["end_time"], 6.0);
    EXPECT_EQ(segs[0]["voice_role"], "sarah");
    EXPECT_EQ(segs[1]["voice_role"], "sarah");
    EXPECT_EQ(app.get(seg_url(id)).status, 404);
    EXPECT_EQ(last_action()["type"], "split_at_time");
    // Only the time is looked for, so the other fields of the entry are left open.
    EXPECT_NE(last_action()["data"].get<std::string>().find("\"split_time\": 3.5"), std::string::npos);

    // One undo gives the whole segment back, clip and all.
    auto undone = app.post(project_url() + "/undo", "").json()["segments"];
    ASSERT_EQ(undone.size(), 1u);
    EXPECT_EQ(undone[0]["original_text"], "edited text");
    EXPECT_EQ(undone[0]["translated_text"], "translation");
    EXPECT_EQ(undone[0]["audio_path"], clip);
    EXPECT_EQ(undone[0]["status"], "tts_done");
}

// Every row of the table stores its own fragments and segment, splits it once and compares both
// halves. The rows share one project, so halves of earlier rows remain in it; the answer to a
// split lists just the two new segments.
TEST_F(EditTest, SplitAtTimeDividesTheTextAtTheNearestWord) {
    struct Fragment {
        double start, end;
        std::string text;
    };
    // Input comes first (times, texts, status, fragments, split time), then what is expected of
    // each half.
    struct Case {
        std::string name;
        double start, end;
        std::string original, translation, status;
        std::vector<Fragment> fragments;  // the segment's raw segments; none: no raw ids
        double time;
        // Texts come back trimmed, with the blanks at the cut removed. With two or more words both
        // halves get at least one, however close the time is to an end.
        std::string first, second, first_translation, second_translation;
        // A half with a translation falls from tts_done to translated because its clip is gone,
        // but translation_updated is kept. A half left without translation becomes transcribed,
        // even when the other half still has one.
        std::string first_status, second_status;
        // Both halves keep raw ids only when the cut falls between whole fragments. With 0 the
        // first half has none and the second has all of them.
        int raw_cut = -1;  // fragments of the first half when both keep raw ids; -1: neither does
    };
    // The pause runs from 1 to 8, so a split at 2.0 falls in it and cuts between the fragments,
    // after "alpha beta". By share alone, 2.0 of 10 s over 22 characters is 4.4, nearest the blank
    // after "alpha". At 9.0 the time is halfway through the second fragment, which cuts between
    // "gamma" and "delta" and leaves neither half raw ids.
    const std::vector<Fragment> apart = {{0, 1, "alpha beta"}, {8, 10, "gamma delta"}};
    // Worked example for "one two three four", 18 characters: 2.0 of 4 s points to character 9,
    // and of the blanks at 3, 7 and 13 the nearest is 7, giving "one two". In the row about bytes,
    // 0.8 of 10 characters is 8, the blank after "a"; counting its 16 bytes would point to 12.8
    // and cut before "a". The single word in a fragment from 6 to 9 has its middle at 7.5, after
    // 7.0, so it goes to the second half.
    const Case cases[] = {
        // Without fragments: the blank nearest the time's share of the characters.
        {"mid-text", 0, 4, "one two three four", "uno dos tres cuatro", "tts_done", {}, 2.0,
         "one two", "three four", "uno dos", "tres cuatro", "translated", "translated"},
        {"near the start", 0, 4, "one two three four", "uno dos tres cuatro", "tts_done", {}, 0.1,
         "one", "two three four", "uno", "dos tres cuatro", "translated", "translated"},
        {"near the end", 0, 4, "one two three four", "uno dos tres cuatro", "tts_done", {}, 3.9,
         "one two three", "four", "uno dos tres", "cuatro", "translated", "translated"},
        {"blanks around and between", 0, 4, "  one \n two  ", "", "transcribed", {}, 1.0,
         "one", "two", "", "", "transcribed", "transcribed"},
        {"without translation", 0, 4, "one two three four", "", "transcribed", {}, 2.0,
         "one two", "three four", "", "", "transcribed", "transcribed"},
        {"a user's translation stays the user's", 0, 4, "one two three four", "uno dos tres cuatro",
         "translation_updated", {}, 2.0, "one two", "three four", "uno dos", "tres cuatro",
         "translation_updated", "translation_updated"},
        {"a translation of one word goes with the longer share", 0, 4, "one two three four", "hola", "translated",
         {}, 3.0, "one two three", "four", "hola", "", "translated", "transcribed"},
        // One word goes whole to the half nearer in time; the other half has nothing.
        {"single word, late", 0, 4, "hello", "hola", "tts_done", {}, 3.0, "hello", "", "hola", "", "translated",
         "transcribed"},
        {"single word, early", 0, 4, "hello", "hola", "tts_done", {}, 1.0, "", "hello", "", "hola", "transcribed",
         "translated"},
        {"no text", 0, 4, "", "", "transcribed", {}, 1.0, "", "", "", "", "transcribed", "transcribed"},
        // Characters, not bytes: six two-byte letters weigh six.
        {"characters not bytes", 0, 1, "\xC3\xB1\xC3\xB1\xC3\xB1\xC3\xB1\xC3\xB1\xC3\xB1 a b", "", "transcribed", {},
         0.8, "\xC3\xB1\xC3\xB1\xC3\xB1\xC3\xB1\xC3\xB1\xC3\xB1 a", "b", "", "", "transcribed", "transcribed"},
        // The recognised fragments' times, where they cover the time: the pause between them
        // (an even share would cut after "alpha"), or the place inside one.
        {"in the pause between fragments", 0, 10, "alpha beta gamma delta", "a b c d", "tts_done", apart, 2.0,
         "alpha beta", "gamma delta", "a b", "c d", "translated", "translated", 1},
        {"inside a fragment", 0, 10, "alpha beta gamma delta", "", "transcribed", apart, 9.0,
         "alpha beta gamma", "delta", "", "", "transcribed", "transcribed"},
        {"fragments that do not cover the time", 0, 10, "alpha beta gamma delta", "", "transcribed",
         {{0, 1, "alpha beta"}, {1, 2, "gamma delta"}}, 5.0, "alpha beta", "gamma delta", "", "", "transcribed",
         "transcribed"},
        {"fragments of an edited text", 0, 10, "alpha beta gamma delta epsilon", "", "transcribed", apart, 2.0,
         "alpha", "beta gamma delta epsilon", "", "", "transcribed", "transcribed"},
        {"single word in a fragment", 0, 10, "hello", "", "transcribed", {{6, 9, "hello"}}, 7.0, "", "hello", "",
         "", "transcribed", "transcribed", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the lambda because the expected ids of both halves are taken from it
        // after the split.
        std::vector<std::int64_t> raw_ids;
        const auto id = app.on_loop([&] {
            Session s = get_db();
            WriteTransaction tx(s);
            std::vector<RawSegment> raws;
            for (const auto& f : c.fragments) {
                RawSegment r;
                r.project_id = project_id;
                // Numbers start at 100, clear of the fixture's 0 to 3. They start over in every
                // row that has fragments, so rows are told apart by id and not by index.
                r.segment_index = static_cast<std::int64_t>(100 + raws.size());
                r.start_time = f.start;
                r.end_time = f.end;
                r.text = f.text;
                raws.push_back(r);
            }
            if (!raws.empty()) insert_raw_segments(tx, raws);
            for (const auto& r : raws) raw_ids.push_back(r.id);
            Segment seg;
            seg.project_id = project_id;
            seg.start_time = c.start;
            seg.end_time = c.end;
            seg.original_text = c.original;
            seg.translated_text = c.translation;
            seg.status = c.status;
            // Gives the finished rows a clip to lose, so the null audio_path expected below shows
            // that the split dropped it.
            if (c.status == "tts_done") seg.audio_path = "clip.wav";
            // Left unset without fragments, which stores null and not an empty list.
            if (!raw_ids.empty()) seg.raw_segment_ids = raw_ids;
            insert_segment(tx, seg);
            tx.commit();
            return seg.id;
        });
        auto r = app.post(seg_url(id) + "/split-at-time", Json{{"time", c.time}}.dump());
        ASSERT_EQ(r.status, 200) << r.body;
        Json segs = r.json()["segments"];
        ASSERT_EQ(segs.size(), 2u);
        EXPECT_EQ(segs[0]["original_text"], c.first);
        EXPECT_EQ(segs[1]["original_text"], c.second);
        EXPECT_EQ(segs[0]["translated_text"], c.first_translation);
        EXPECT_EQ(segs[1]["translated_text"], c.second_translation);
        EXPECT_EQ(segs[0]["status"], c.first_status);
        EXPECT_EQ(segs[1]["status"], c.second_status);
        // The clip of the whole fits neither half.
        EXPECT_TRUE(segs[0]["audio_path"].is_null());
        EXPECT_TRUE(segs[1]["audio_path"].is_null());
        if (c.raw_cut < 0) {
            EXPECT_TRUE(segs[0]["raw_segment_ids"].is_null());
            EXPECT_TRUE(segs[1]["raw_segment_ids"].is_null());
        } else {
            // Fragments before this point belong to the first half, the rest to the second.
            const auto middle = raw_ids.begin() + c.raw_cut;
            // A half without fragments is expected to hold null, not []. With raw_cut 0 that is
            // the first half.
            const auto ids_or_null = [](std::vector<std::int64_t> ids) { return ids.empty() ? Json() : Json(ids); };
            EXPECT_EQ(segs[0]["raw_segment_ids"], ids_or_null({raw_ids.begin(), middle}));
            EXPECT_EQ(segs[1]["raw_segment_ids"], ids_or_null({middle, raw_ids.end()}));
        }
    }
}

TEST_F(EditTest, MergeJoinsInTimeOrderWithinTheGap) {
    // The gap to the next segment is 12.0 - 10.0, exactly 2 seconds, the largest that is still
    // merged.
    auto a = add_segment(0.0, 10.0, std::vector<std::int64_t>{raw[0]});
    auto b = add_segment(12.0, 13.0, std::vector<std::int64_t>{raw[1]});
    // The later segment is named first, yet texts, times and raw ids come out in time order.
    auto r = app.post("/api/v1/segments/merge", Json{{"segment_ids", Json{b, a}}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    Json m = r.json()["segment"];
    EXPECT_EQ(m["start_time"], 0.0);
    EXPECT_EQ(m["end_time"], 13.0);
    EXPECT_EQ(m["original_text"], "edited text edited text");
    EXPECT_EQ(m["raw_segment_ids"], (Json{raw[0], raw[1]}));
    // Both sources were translated, but the joined text has no translation of its own yet, so the
    // status goes back.
    EXPECT_EQ(m["status"], "transcribed");
    EXPECT_EQ(r.json()["can_undo"], true);
    // Unlike the merged content, the history keeps the ids in the order of the request: b, then a.
    EXPECT_EQ(last_action()["data"], "{\"original_segment_ids\": [" + std::to_string(b) + ", " + std::to_string(a) +
                                         "], \"new_segment_id\": " + std::to_string(m["id"].get<int>()) + "}");

    // Overlap counts by its size; no raw ids on either side stays null.
    auto c = add_segment(20.0, 23.0, std::nullopt);
    // The gap is 22.0 - 23.0 = -1, whose size of 1 second is within the limit of 2.
    auto d = add_segment(22.0, 22.5, std::nullopt);
    auto overlap = app.post("/api/v1/segments/merge", Json{{"segment_ids", Json{c, d}}}.dump()).json()["segment"];
    EXPECT_EQ(overlap["start_time"], 20.0);
    EXPECT_EQ(overlap["end_time"], 22.5);
    EXPECT_TRUE(overlap["raw_segment_ids"].is_null());
}

TEST_F(EditTest, MergeRefusals) {
    auto a = add_segment(0.0, 10.0, std::nullopt);
    // 12.5 - 10.0 leaves 2.5 seconds, just over the limit.
    auto far = add_segment(12.5, 13.0, std::nullopt);
    struct Case {
        std::string body;
        int status;
        std::string detail;
    };
    // The same id twice passes the check for two ids but finds one segment, hence 404. One id or
    // three are refused by their count with 422, even though the segments exist.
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

// Marks are put in order, rounded to milliseconds and freed of negatives and repeats; each
// neighbouring pair then makes a segment unless it is too short.
TEST_F(EditTest, SegmentsFromTimeMarks) {
    struct Case {
        // Kept as JSON text, so that a row can hold a null and control exactly how numbers are
        // written.
        std::string marks;
        int status;
        std::vector<std::pair<double, double>> segments;
        std::string detail;
    };
    // The mark 0.0625 is 62.5 ms and becomes 62. 1.0004 rounds to 1.0, a repeat that leaves one
    // mark, as does dropping -1.0. In the second row the pair of 0.03 s is left out while the next
    // one stays. A pair of 0.05 s is kept, but in floating point 0.15 - 0.1 is slightly below 0.05
    // and 1.05 - 1.0 slightly above, so only the latter makes a segment.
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
                // Compared exactly, without a tolerance: a time rounded to milliseconds must be
                // the same double as the literal in the table.
                EXPECT_EQ(segs[i]["start_time"].get<double>(), c.segments[i].first);
                EXPECT_EQ(segs[i]["end_time"].get<double>(), c.segments[i].second);
                EXPECT_EQ(segs[i]["status"], "transcribed");
            }
            EXPECT_EQ(r.json()["can_undo"], true);
        } else if (!c.detail.empty()) {
            EXPECT_EQ(r.json()["detail"], c.detail);
        }
    }
    // The refused rows run after the successful ones and leave the project's status as those set
    // it.
    EXPECT_EQ(app.get(project_url()).json()["status"], "transcribed");
    EXPECT_EQ(app.post("/api/v1/projects/999/segments/from-tags", R"({"timestamps": [0, 1]})").status, 404);
}

TEST_F(EditTest, ResetAndItsUndo) {
    // Added directly to storage, so the project's status is still "created" before the reset, and
    // the undo below gives back that same value.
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
    // The request just before cleared the two segments that the undo had restored, so this one
    // finds the project empty.
    EXPECT_EQ(app.post(project_url() + "/segments/reset", "").json()["can_undo"], true);
    EXPECT_EQ(app.post("/api/v1/projects/999/segments/reset", "").status, 404);
}

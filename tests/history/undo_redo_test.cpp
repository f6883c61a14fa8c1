// Undo and redo over HTTP, with edits recorded through the history service the editing
// endpoints use.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "history/edit_history.hpp"
#include "storage/database.hpp"
#include "storage/records.hpp"
#include "storage/write_transaction.hpp"
#include "storage/sqlite.hpp"
#include "support/test_app.hpp"

using namespace sonvero;
using namespace sonvero::test;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Runs each test against its own application and one project with three segments. Tests change
// rows through edit(), drive undo and redo over HTTP, then read the database again through the
// helpers, so they check stored state as well as responses.
struct UndoRedoTest : ::testing::Test {
    TestApp app;
    std::int64_t project_id = 0;
    std::string base;

    void SetUp() override {
        // Database work is handed to on_loop, which returns the lambda's result; the new project's
        // id comes back that way.
        project_id = app.on_loop([] {
            Session s = get_db();
            WriteTransaction tx(s);
            Project p;
            p.video_path = "/videos/a.mp4";
            insert_project(tx, p);
            std::vector<Segment> segs;
            // The segments start at 0, 1 and 2 and last half a second each. Their translated_text
            // is left unset, and the tests expect to read it back as "".
            for (int i = 0; i < 3; ++i) {
                Segment seg;
                seg.project_id = p.id;
                seg.start_time = i;
                seg.end_time = i + 0.5;
                seg.original_text = "orig " + std::to_string(i);
                seg.status = "transcribed";
                seg.raw_segment_ids = std::vector<std::int64_t>{i + 1};
                segs.push_back(seg);
            }
            insert_segments(tx, segs);
            // Committed before the session goes out of scope, since the helpers and requests that
            // follow open sessions of their own.
            tx.commit();
            return p.id;
        });
        base = "/api/v1/projects/" + std::to_string(project_id);
    }

    // One recorded edit, made the way the editing endpoints make theirs.
    std::int64_t edit(const std::function<void(std::vector<Segment>&)>& change) {
        // The order matters: snapshot the rows, apply the change, write the rows, then take the
        // second snapshot and record both. The edit and its history entry share one transaction,
        // so they are committed together. The returned id lets tests compare against
        // edit_history_position.
        return app.on_loop([&] {
            Session s = get_db();
            WriteTransaction tx(s);
            EditHistoryService history(s);
            auto before = history.get_segments_snapshot(project_id);
            auto segs = list_segments(s, project_id);
            change(segs);
            for (auto& seg : segs) update_segment(tx, seg);
            // Comes after the updates and before the second snapshot, which has to describe the
            // edited rows; with two equal snapshots a redo would have nothing to bring back.
            s.flush();
            auto after = history.get_segments_snapshot(project_id);
            Json data;
            data["segment_id"] = segs[0].id;
            data["fields"] = Json::array({"translated_text"});
            const auto id = history.record_edit(tx, project_id, "edit_text", data, before, after).id;
            tx.commit();
            return id;
        });
    }

    // Reads through a new session on each call, so a test sees what the last request stored and
    // not rows it loaded earlier.
    std::vector<Segment> segments() {
        return app.on_loop([&] {
            Session s = get_db();
            return list_segments(s, project_id);
        });
    }
    Project project() {
        return app.on_loop([&] {
            Session s = get_db();
            // Dereferenced without a check, so this helper relies on the project made in SetUp
            // still existing.
            return *get_project(s, project_id);
        });
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (auto& s : segments()) out.push_back(s.translated_text);
        return out;
    }
};

}  // namespace

TEST_F(UndoRedoTest, StepsBackAndForthThroughThreeEdits) {
    // Each edit touches a different row, so the texts show which edits are in effect at any point.
    auto e1 = edit([](auto& s) { s[0].translated_text = "one"; });
    auto e2 = edit([](auto& s) { s[1].translated_text = "two"; });
    auto e3 = edit([](auto& s) { s[2].translated_text = "three"; });
    (void)e2;

    auto r = app.post(base + "/undo", "");
    ASSERT_EQ(r.status, 200) << r.body;
    // The first undo takes back only the third edit: row 2 is blank again, row 0 keeps "one", and
    // steps remain in both directions.
    Json j = r.json();
    EXPECT_EQ(j["can_undo"], true);
    EXPECT_EQ(j["can_redo"], true);
    EXPECT_EQ(j["segments"].size(), 3u);
    EXPECT_EQ(j["segments"][2]["translated_text"], "");
    EXPECT_EQ(j["segments"][0]["translated_text"], "one");
    // The position holds the id of the oldest undone entry, here the third. When nothing is undone
    // it is nullopt, as checked after the redos below.
    EXPECT_EQ(project().edit_history_position, e3);

    app.post(base + "/undo", "");
    // The response of the third undo is the one examined. Nothing is left to undo, and the
    // position has moved back to the first entry.
    j = app.post(base + "/undo", "").json();
    EXPECT_EQ(j["can_undo"], false);
    EXPECT_EQ(j["can_redo"], true);
    EXPECT_EQ(texts(), (std::vector<std::string>{"", "", ""}));
    EXPECT_EQ(project().edit_history_position, e1);

    auto before_fourth = segments();
    auto fourth = app.post(base + "/undo", "");
    EXPECT_EQ(fourth.status, 400);
    EXPECT_EQ(fourth.json()["detail"], "Nothing to undo");
    // Comparing ids would reveal a refusal that had still deleted and reinserted the rows.
    EXPECT_EQ(segments()[0].id, before_fourth[0].id) << "a refused undo changes nothing";

    for (int i = 0; i < 3; ++i) EXPECT_EQ(app.post(base + "/redo", "").status, 200);
    EXPECT_EQ(texts(), (std::vector<std::string>{"one", "two", "three"}));
    // Redoing the newest entry clears the position instead of leaving it on that entry, which
    // returns the project to the state it had before the first undo.
    EXPECT_EQ(project().edit_history_position, std::nullopt);
    auto no_redo = app.post(base + "/redo", "");
    EXPECT_EQ(no_redo.status, 400);
    EXPECT_EQ(no_redo.json()["detail"], "Nothing to redo");
}

TEST_F(UndoRedoTest, ANewEditDropsTheUndoneEntries) {
    edit([](auto& s) { s[0].translated_text = "one"; });
    edit([](auto& s) { s[1].translated_text = "two"; });
    edit([](auto& s) { s[2].translated_text = "three"; });
    app.post(base + "/undo", "");
    app.post(base + "/undo", "");
    // Made while the second and third edits are undone, so it starts a new line of history from
    // the first edit.
    edit([](auto& s) { s[1].translated_text = "other"; });
    auto entries = app.on_loop([&] {
        Session s = get_db();
        return list_edit_history_ids(s, project_id);
    });
    // Three entries recorded, two undone ones dropped and one added: 3 - 2 + 1 = 2.
    EXPECT_EQ(entries.size(), 2u);
    EXPECT_EQ(project().edit_history_position, std::nullopt);
    EXPECT_EQ(app.post(base + "/redo", "").status, 400);
    // Row 2 is blank because "three" was undone and its entry can no longer be redone.
    EXPECT_EQ(texts(), (std::vector<std::string>{"one", "other", ""}));
}

TEST_F(UndoRedoTest, UndoThenRedoRestoresEveryFieldAndKeepsTheIds) {
    // Creates the clip on disk first, so the audio path stored by the edit points at a file that
    // exists.
    const fs::path clip = app.projects_dir() / "1_a.wav";
    fs::create_directories(clip.parent_path());
    std::ofstream(clip) << "RIFF";
    // Covers the different kinds of field in one entry: text beyond ASCII, optional values being
    // set, times being moved and, on row 1, an optional list being cleared.
    edit([&](auto& s) {
        s[0].translated_text = "Grüße 日本 \U0001F600";
        s[0].audio_path = clip.string();
        s[0].status = "tts_done";
        s[0].voice_role = "sarah";
        s[1].start_time = 1.25;
        s[1].end_time = 1.75;
        s[1].raw_segment_ids = std::nullopt;
    });
    // The rows as the edit left them are the reference; after one undo and one redo each field
    // must equal them again.
    auto after_edit = segments();
    app.post(base + "/undo", "");
    auto redo = app.post(base + "/redo", "");
    ASSERT_EQ(redo.status, 200);
    EXPECT_EQ(redo.json()["can_undo"], true);
    EXPECT_EQ(redo.json()["can_redo"], false);
    auto now = segments();
    ASSERT_EQ(now.size(), after_edit.size());
    for (std::size_t i = 0; i < now.size(); ++i) {
        // Equal ids show that rows survive both restores in place, so anything that refers to a
        // segment by id stays valid.
        EXPECT_EQ(now[i].id, after_edit[i].id);
        EXPECT_EQ(now[i].start_time, after_edit[i].start_time);
        EXPECT_EQ(now[i].end_time, after_edit[i].end_time);
        EXPECT_EQ(now[i].original_text, after_edit[i].original_text);
        EXPECT_EQ(now[i].translated_text, after_edit[i].translated_text);
        EXPECT_EQ(now[i].audio_path, after_edit[i].audio_path);
        EXPECT_EQ(now[i].status, after_edit[i].status);
        EXPECT_EQ(now[i].voice_role, after_edit[i].voice_role);
        EXPECT_EQ(now[i].raw_segment_ids, after_edit[i].raw_segment_ids);
    }
    EXPECT_EQ(redo.json()["segments"][0]["translated_text"], "Grüße 日本 \U0001F600");
    // Stored snapshots escape everything outside ASCII.
    auto stored = app.on_loop([&] {
        Session s = get_db();
        return list_edit_history(s, project_id).front().after_state;
    });
    // The emoji lies above U+FFFF, so it is stored as two escapes: 0x1F600 - 0x10000 is 0xF600,
    // whose upper ten bits give d83d and lower ten bits de00. The doubled backslashes are C++
    // escaping; the stored text has single ones.
    EXPECT_NE(stored.find("Gr\\u00fc\\u00dfe \\u65e5\\u672c \\ud83d\\ude00"), std::string::npos) << stored;
    // Pins the exact layout too: a space after each colon and comma, and start_time directly
    // followed by end_time.
    EXPECT_NE(stored.find("\"start_time\": 1.25, \"end_time\": 1.75"), std::string::npos) << stored;
}

// A restore writes only what differs: rows it names by id are updated in place, the project's
// other rows deleted, and rows it does not name (or names by another project's id) inserted.
TEST_F(UndoRedoTest, ARestoreWritesOnlyTheRowsThatDiffer) {
    app.on_loop([] {
        Session s = get_db();
        s.begin_write();
        // Stamps the rows with an old time, so a row that the restore writes can be told from one
        // it leaves alone.
        s.conn().exec("UPDATE segments SET updated_at = '2000-01-01 00:00:00'");
        s.commit();
    });
    const auto before = segments();
    // Builds a second project with one segment. Its id is used below in a snapshot of the first
    // project, which must not be able to reach it.
    const auto other = app.on_loop([] {
        Session s = get_db();
        WriteTransaction tx(s);
        Project p;
        p.video_path = "/videos/b.mp4";
        insert_project(tx, p);
        Segment seg;
        seg.project_id = p.id;
        seg.original_text = "other project";
        insert_segment(tx, seg);
        tx.commit();
        return seg;
    });
    // The snapshot: row 0 as it is, row 1 changed, row 2 gone, and two rows with ids that are
    // not this project's.
    auto target = before;
    target[1].translated_text = "changed";
    target.pop_back();
    // A copy of row 0 that carries the other project's segment id. The id exists in the table, but
    // not within this project, so it must lead to an insert and not an update.
    Segment stranger = before[0];
    stranger.id = other.id;
    stranger.start_time = 5;
    stranger.original_text = "named by another project's id";
    Segment fresh = before[0];
    // An id of 0 names no stored row, so this one is inserted as well.
    fresh.id = 0;
    // Start times 5 and 6 put the added rows after the two kept ones, which is why they are
    // expected at indexes 2 and 3.
    fresh.start_time = 6;
    fresh.original_text = "new";
    target.push_back(stranger);
    target.push_back(fresh);
    app.on_loop([&] {
        Session s = get_db();
        WriteTransaction tx(s);
        // Calls the restore directly, without an undo, so the target can hold combinations that
        // recorded edits would not produce.
        EditHistoryService(s).restore_segments_from_snapshot(tx, project_id, EditHistoryService::snapshot_of(target));
        tx.commit();
    });

    const auto now = segments();
    // Rows 0 and 1 stay, row 2 is deleted and two rows are inserted, which makes four.
    ASSERT_EQ(now.size(), 4u);
    EXPECT_EQ(now[0].id, before[0].id);
    EXPECT_EQ(now[0].updated_at, "2000-01-01 00:00:00");  // not written
    EXPECT_EQ(now[1].id, before[1].id);
    EXPECT_NE(now[1].updated_at, "2000-01-01 00:00:00");
    EXPECT_EQ(now[1].translated_text, "changed");
    EXPECT_EQ(now[2].original_text, "named by another project's id");
    // The inserted row gets an id of its own, because the one it named belongs to the other
    // project.
    EXPECT_NE(now[2].id, other.id);
    EXPECT_EQ(now[3].original_text, "new");
    // The deleted row's id must be gone altogether, including from the two inserted rows.
    for (const auto& row : now) EXPECT_NE(row.id, before[2].id);
    // Reads the other project's segment by id to show that neither its text nor its owner was
    // changed.
    const auto untouched = app.on_loop([&] {
        Session s = get_db();
        return get_segment(s, other.id);
    });
    ASSERT_TRUE(untouched);
    EXPECT_EQ(untouched->project_id, other.project_id);
    EXPECT_EQ(untouched->original_text, "other project");

    // The same rows written another way (indented, members reordered) are the same rows:
    // nothing is written and every id stays.
    auto reordered = Json::parse(EditHistoryService::snapshot_of(now));
    for (auto& row : reordered) {
        // Takes a copy before the erase. Json keeps insertion order, so erasing the member and
        // adding it again moves it to the end of the object.
        auto text = row["original_text"];
        row.erase("original_text");
        row["original_text"] = text;
    }
    app.on_loop([&] {
        Session s = get_db();
        WriteTransaction tx(s);
        // Resets the time stamps inside the same transaction, just before the restore, so any row
        // the restore writes would stand out in the loop below.
        s.conn().exec("UPDATE segments SET updated_at = '2000-01-01 00:00:00'");
        // dump(2) adds line breaks and indentation. Together with the moved member, the text
        // differs throughout while the values do not, so a comparison of raw text would wrongly
        // see changes.
        EditHistoryService(s).restore_segments_from_snapshot(tx, project_id, reordered.dump(2));
        tx.commit();
    });
    const auto again = segments();
    ASSERT_EQ(again.size(), now.size());
    for (std::size_t i = 0; i < again.size(); ++i) {
        EXPECT_EQ(again[i].id, now[i].id);
        EXPECT_EQ(again[i].original_text, now[i].original_text);
        EXPECT_EQ(again[i].updated_at, "2000-01-01 00:00:00");
    }
}

TEST_F(UndoRedoTest, RefusalsWithoutHistoryOrProject) {
    // A project that exists but has no history is told there is nothing to do, while an unknown
    // project gives 404.
    EXPECT_EQ(app.post(base + "/undo", "").json()["detail"], "Nothing to undo");
    EXPECT_EQ(app.post(base + "/redo", "").json()["detail"], "Nothing to redo");
    auto missing = app.post("/api/v1/projects/999/undo", "");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.json()["detail"], "Project not found");
    EXPECT_EQ(app.post("/api/v1/projects/999/redo", "").status, 404);
}

TEST_F(UndoRedoTest, ADamagedSnapshotFailsAndLosesNothing) {
    edit([](auto& s) { s[0].translated_text = "one"; });
    app.on_loop([&] {
        Session s = get_db();
        auto entry = list_edit_history(s, project_id).front();
        s.begin_write();
        // Overwrites the stored snapshot with one that is valid JSON but lacks most members of a
        // segment, so the failure comes from reading the rows and not from JSON syntax.
        auto st = s.conn().prepare("UPDATE edit_history SET before_state = ? WHERE id = ?");
        st.bind(1, std::string(R"([{"id": 1, "start_time": 0.0}])")).bind(2, entry.id);
        st.run();
        s.commit();
        return 0;
    });
    auto before = segments();
    // The request reports a server error, and the checks after it make sure no half-finished
    // restore stays behind: same number of rows, same first id, the edit still in place.
    EXPECT_EQ(app.post(base + "/undo", "").status, 500);
    auto after = segments();
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after[0].id, before[0].id);
    EXPECT_EQ(after[0].translated_text, "one");
    // The position is still unset, so the entry counts as applied and the failed undo has not
    // moved through the history.
    EXPECT_EQ(project().edit_history_position, std::nullopt);
}

TEST_F(UndoRedoTest, OnlyTheNewestEntriesAreKeptAndUndoStopsAtTheOldestKept) {
    // Works like the fixture's edit(), but passes a depth of 3 to the history service, so pruning
    // can be seen after a few edits.
    auto edit_text = [&](const std::string& text) {
        return app.on_loop([&] {
            Session s = get_db();
            WriteTransaction tx(s);
            EditHistoryService history(s, 3);
            auto before = history.get_segments_snapshot(project_id);
            auto segs = list_segments(s, project_id);
            segs[0].translated_text = text;
            update_segment(tx, segs[0]);
            s.flush();
            auto after = history.get_segments_snapshot(project_id);
            Json data;
            data["segment_id"] = segs[0].id;
            const auto id = history.record_edit(tx, project_id, "edit_text", data, before, after).id;
            tx.commit();
            return id;
        });
    };
    auto history_ids = [&] {
        return app.on_loop([&] {
            Session s = get_db();
            return list_edit_history_ids(s, project_id);
        });
    };
    auto first_text = [&] { return texts().at(0); };

    std::vector<std::int64_t> ids;
    for (const char* text : {"1", "2", "3", "4", "5"}) ids.push_back(edit_text(text));
    // Five entries with a depth of 3 leave the last three; the entries for "1" and "2" have been
    // pruned.
    EXPECT_EQ(history_ids(), (std::vector<std::int64_t>{ids[2], ids[3], ids[4]}));

    // Back to the state before the oldest entry kept, and no further.
    for (const char* expected : {"4", "3", "2"}) {
        ASSERT_EQ(app.post(base + "/undo", "").status, 200);
        // The oldest kept entry is the one that wrote "3", and its before state is "2". That text
        // is therefore still reachable although the entry that wrote it is gone.
        EXPECT_EQ(first_text(), expected);
    }
    EXPECT_EQ(app.post(base + "/undo", "").status, 400);
    // The refused undo leaves the text as it was.
    EXPECT_EQ(first_text(), "2");
    for (const char* expected : {"3", "4", "5"}) {
        ASSERT_EQ(app.post(base + "/redo", "").status, 200);
        EXPECT_EQ(first_text(), expected);
    }

    // A new edit after an undo drops the undone entry first, then prunes what is beyond the depth.
    ASSERT_EQ(app.post(base + "/undo", "").status, 200);
    const auto six = edit_text("6");
    // The undo took back "5" and its entry is dropped by the new edit. Two entries remain, "6"
    // makes three, and nothing has to be pruned. Pruning first would have cost ids[2] for no
    // reason.
    EXPECT_EQ(history_ids(), (std::vector<std::int64_t>{ids[2], ids[3], six}));
    // This one makes four entries, so the oldest, ids[2], is pruned.
    const auto seven = edit_text("7");
    const auto kept = history_ids();
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0], ids[3]);
    EXPECT_EQ(kept[1], six);
    EXPECT_EQ(kept[2], seven);
    Json last;
    // "6" was written over "4", not over "5", so undoing "7", "6" and then "4" shows "6", "4" and
    // "3".
    for (const char* expected : {"6", "4", "3"}) {
        auto r = app.post(base + "/undo", "");
        ASSERT_EQ(r.status, 200);
        last = r.json();
        EXPECT_EQ(first_text(), expected);
    }
    // With the depth used up nothing older can be undone, but the three undone entries can still
    // be redone.
    EXPECT_EQ(last["can_undo"], false);
    EXPECT_EQ(last["can_redo"], true);
}

// Snapshots written by other versions: members in any order, unknown members (nested too)
// skipped, integers for times; anything else that is not a list of complete segments fails.
TEST(SnapshotReader, ReadsStoredFormsAndRefusesDamagedOnes) {
    const std::string good =
        R"([{"id": 9, "project_id": 4, "start_time": 1, "end_time": 2.5, "original_text": "Gr\u00fc\u00dfe",)"
        R"( "translated_text": "", "audio_path": null, "status": "transcribed", "voice_role": "sarah",)"
        R"( "raw_segment_ids": [3, 4.0], "extra": {"deep": [1, {"x": [null]}]}},)"
        R"( {"raw_segment_ids": null, "voice_role": null, "status": "tts_done", "audio_path": "a.wav",)"
        R"( "translated_text": "t", "original_text": "o", "end_time": 4, "start_time": 3, "note": [[1], "x"]}])";
    const auto rows = EditHistoryService::read_snapshot(7, good);
    ASSERT_EQ(rows.size(), 2u);
    // The owner comes from the argument, not from the text, which says 4.
    EXPECT_EQ(rows[0].project_id, 7);
    // The stored id 9 is not carried into the returned row, where the id stays 0.
    EXPECT_EQ(rows[0].id, 0);
    EXPECT_EQ(rows[0].start_time, 1.0);
    EXPECT_EQ(rows[0].end_time, 2.5);
    EXPECT_EQ(rows[0].original_text, "Grüße");
    EXPECT_EQ(rows[0].audio_path, std::nullopt);
    EXPECT_EQ(rows[0].voice_role, "sarah");
    // 4.0 is accepted as the whole number 4.
    EXPECT_EQ(rows[0].raw_segment_ids, (std::vector<std::int64_t>{3, 4}));
    EXPECT_EQ(rows[1].audio_path, "a.wav");
    EXPECT_EQ(rows[1].status, "tts_done");
    EXPECT_EQ(rows[1].raw_segment_ids, std::nullopt);
    EXPECT_EQ(rows[1].start_time, 3.0);
    // An empty list is a valid snapshot of a project without segments, unlike the empty text
    // refused below.
    EXPECT_TRUE(EditHistoryService::read_snapshot(7, "[]").empty());

    // The members of one complete segment without the surrounding braces, so a case can append
    // another member or leave off a closing bracket.
    const std::string full = R"("start_time": 0, "end_time": 1, "original_text": "o", "translated_text": "t",)"
                             R"( "audio_path": null, "status": "s", "voice_role": null, "raw_segment_ids": null)";
    // Shows that the base text reads correctly by itself, so a case built from it fails because of
    // what it adds or leaves out.
    ASSERT_EQ(EditHistoryService::read_snapshot(1, "[{" + full + "}]").size(), 1u);
    // The first cases break the outer structure: no text, wrong top-level kind, items that are not
    // objects, a missing bracket, trailing text, missing members. The later ones repeat a member
    // with a value of the wrong type, which must be refused even though the same member was valid
    // earlier in the object.
    const std::vector<std::string> damaged = {
        "",
        "{}",
        "5",
        "[5]",
        "[[]]",
        "[{" + full + "}",
        "[{" + full + "}] x",
        R"([{"id": 1, "start_time": 0.0}])",
        "[{" + full + R"(, "start_time": "0"}])",
        "[{" + full + R"(, "original_text": null}])",
        "[{" + full + R"(, "audio_path": 3}])",
        "[{" + full + R"(, "raw_segment_ids": ["1"]}])",
        "[{" + full + R"(, "raw_segment_ids": [[1]]}])",
        "[{" + full + R"(, "raw_segment_ids": 1}])",
    };
    for (const std::string& text : damaged)
        EXPECT_THROW(EditHistoryService::read_snapshot(1, text), std::runtime_error) << text;
}

// An edit's "after" text is its "before" text with one object replaced: it must be exactly the
// snapshot of the edited rows, wherever the row is and whatever its texts hold.
TEST(SnapshotText, ReplacingARowGivesTheSnapshotOfTheEditedRows) {
    std::vector<Segment> rows;
    for (int i = 0; i < 3; ++i) {
        Segment s;
        s.id = 10 + i;
        s.project_id = 2;
        s.start_time = i;
        s.end_time = i + 0.75;
        // Quotes and a line break must be escaped in JSON, and the other characters lie outside
        // ASCII, so the length of the stored text differs from that of the string itself.
        s.original_text = "Grüße \"" + std::to_string(i) + "\"\n";
        s.status = "transcribed";
        rows.push_back(s);
    }
    // One replacement has a longer translation, a path and a list; the other has empty original
    // text. Object sizes therefore change, and a replacement that assumed the old length would
    // damage the text around it.
    Segment longer = rows[0];
    longer.translated_text = "Un texto mucho más largo que el anterior, con «comillas»";
    longer.audio_path = "/clips/10.wav";
    longer.raw_segment_ids = std::vector<std::int64_t>{1, 2, 3};
    Segment shorter = rows[0];
    shorter.original_text.clear();
    shorter.voice_role = "sarah";
    // With one and three rows, the replaced object is in turn the only one, the first, the middle
    // and the last, which covers each arrangement of neighbouring commas and brackets.
    for (std::size_t count : {std::size_t{1}, std::size_t{3}}) {
        const std::vector<Segment> list(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(count));
        const auto before = EditHistoryService::snapshot_with_places(list);
        // The text kept along with the places must match the plain snapshot, or the recorded
        // places would refer to different text.
        ASSERT_EQ(before.text, EditHistoryService::snapshot_of(list));
        for (std::size_t index = 0; index < count; ++index) {
            // Taken by value, because the next lines change the copy for each index and the
            // originals are used again.
            for (Segment edited : {longer, shorter}) {
                SCOPED_TRACE(testing::Message() << count << " rows, row " << index);
                // Takes over the id and start time of the row being replaced, so the case stands
                // for an edit of that row and not for a different segment put in its place.
                edited.id = list[index].id;
                edited.start_time = list[index].start_time;
                std::vector<Segment> expected = list;
                expected[index] = edited;
                // The spliced text is compared with one built from scratch out of the edited list,
                // so any difference in spacing, order or escaping shows up.
                EXPECT_EQ(EditHistoryService::snapshot_replacing(before, index, edited),
                          EditHistoryService::snapshot_of(expected));
            }
        }
    }
}

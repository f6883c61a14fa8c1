/*
 * Runs the functions that store and query projects, segments, raw segments, edit history and jobs
 * against a database file made afresh for each test. The fixture holds one session and one open
 * write transaction: writes go through tx and reads through s on the same connection, so rows are
 * visible before they are committed. Inserts fill the id and timestamps into the record passed in,
 * and later steps use those ids. A commit is needed before rows are counted through the separate
 * connection of count().
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "db_fixture.hpp"
#include "storage/records.hpp"
#include "storage/write_transaction.hpp"
#include "text_shape.hpp"

using namespace sonvero;
using sonvero::test::DbTest;

namespace {

// Seconds between a stored UTC timestamp and now.
long seconds_from_now_utc(const std::string& stored) {
    // Zeroed first because strptime sets only the fields its format names.
    std::tm tm{};
    // Unreadable text gives a number far above the limit of 5 seconds in the caller, so the check
    // fails there.
    if (!strptime(stored.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) return 1'000'000;
    // timegm reads the fields as UTC, whereas mktime would shift them by the local zone.
    const std::time_t t = timegm(&tm);
    return static_cast<long>(std::labs(static_cast<long>(std::time(nullptr) - t)));
}

// Builds a segment that is not stored yet. Everything not passed in keeps the defaults of the
// record, which some tests check after reading it back.
Segment seg(std::int64_t project_id, double start, double end, std::string text = "") {
    Segment s;
    s.project_id = project_id;
    s.start_time = start;
    s.end_time = end;
    s.original_text = std::move(text);
    return s;
}

// Keeps a write transaction open for the whole test, so tests can write at once without starting
// one. The transaction works on the session and has to end before it, which TearDown and the
// member order both ensure.
class RecordsTest : public DbTest {
protected:
    void SetUp() override {
        // The base class creates the database that get_db() then opens, so it has to run first.
        DbTest::SetUp();
        s = std::make_unique<Session>(get_db());
        tx = std::make_unique<WriteTransaction>(*s);
    }
    // Commits what was written so far and opens the next transaction.
    void commit() {
        tx->commit();
        tx.reset();  // before the next one begins: its end would roll that one back
        tx = std::make_unique<WriteTransaction>(*s);
    }
    void TearDown() override {
        // Rolls back whatever the test has not committed, while the session is still there to do
        // it.
        tx.reset();
        s.reset();
        DbTest::TearDown();
    }
    // For tests that just need a parent row; the path matters only where a test passes one.
    std::int64_t new_project(const std::string& video = "/v.mp4") {
        Project p{.video_path = video};
        insert_project(*tx, p);
        return p.id;
    }
    // Declared before tx, so that it is destroyed after it.
    std::unique_ptr<Session> s;
    std::unique_ptr<WriteTransaction> tx;
};

}  // namespace

TEST_F(RecordsTest, ProjectInsertedWithOnlyVideoPathGetsTheDefaults) {
    Project p{.video_path = "/videos/a.mp4"};
    insert_project(*tx, p);
    commit();
    const auto got = get_project(*s, p.id);
    ASSERT_TRUE(got);
    // The id was assigned by the database, and ids start above zero.
    EXPECT_GT(got->id, 0);
    EXPECT_EQ(got->video_path, "/videos/a.mp4");
    // Columns without a value read back as nullopt, which differs from the set defaults such as
    // "auto" or "created" below.
    EXPECT_EQ(got->project_path, std::nullopt);
    EXPECT_EQ(got->source_language, "auto");
    EXPECT_EQ(got->target_language, "en");
    EXPECT_EQ(got->status, "created");
    EXPECT_FALSE(got->multi_speaker);
    EXPECT_EQ(got->edit_history_position, std::nullopt);
    EXPECT_FALSE(got->preserve_bg_music);
    EXPECT_EQ(got->bg_separation_status, std::nullopt);
    EXPECT_EQ(got->bg_audio_path, std::nullopt);
    EXPECT_EQ(got->vocal_gain, 0);
    EXPECT_EQ(got->bg_gain, 0);
    EXPECT_TRUE(test::matches_shape(got->created_at, "dddd-dd-dd dd:dd:dd")) << got->created_at;
    EXPECT_LE(seconds_from_now_utc(got->created_at), 5) << "database time is UTC";
    // A new row carries the same time in both columns, so the two differ only after a later
    // update.
    EXPECT_EQ(got->updated_at, got->created_at);
    // The inserted record was filled in place.
    EXPECT_EQ(p.created_at, got->created_at);
    EXPECT_EQ(p.updated_at, got->updated_at);
}

TEST_F(RecordsTest, ProjectUpdateWritesEveryFieldAndRefreshesUpdatedAt) {
    Project p{.video_path = "/v.mp4"};
    insert_project(*tx, p);
    // Stored times have whole seconds, so an update within the same second as the insert would
    // leave updated_at looking unchanged. Setting it back to the year 2000 makes the refresh
    // visible. The statement needs no WHERE because the table holds a single row.
    auto back = s->conn().prepare("UPDATE projects SET updated_at = '2000-01-01 00:00:00'");
    back.run();
    p.project_path = "/abs/7_v";
    p.source_language = "ja";
    p.target_language = "zh";
    p.status = "translated";
    p.multi_speaker = true;
    p.edit_history_position = 12;
    p.preserve_bg_music = true;
    p.bg_separation_status = "done";
    p.bg_audio_path = "/abs/bg.wav";
    p.vocal_gain = -2;
    p.bg_gain = 2;
    ASSERT_TRUE(update_project(*tx, p));
    // The new time is also written into the record passed in, which is compared with the stored
    // row further down.
    EXPECT_NE(p.updated_at, "2000-01-01 00:00:00");
    const auto got = get_project(*s, p.id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->project_path, "/abs/7_v");
    EXPECT_EQ(got->source_language, "ja");
    EXPECT_EQ(got->target_language, "zh");
    EXPECT_EQ(got->status, "translated");
    EXPECT_TRUE(got->multi_speaker);
    EXPECT_EQ(got->edit_history_position, 12);
    EXPECT_TRUE(got->preserve_bg_music);
    EXPECT_EQ(got->bg_separation_status, "done");
    EXPECT_EQ(got->bg_audio_path, "/abs/bg.wav");
    EXPECT_EQ(got->vocal_gain, -2);
    EXPECT_EQ(got->bg_gain, 2);
    EXPECT_EQ(got->updated_at, p.updated_at);
    // An update leaves the creation time as it was.
    EXPECT_EQ(got->created_at, p.created_at);

    // The fresh database has no project 999, so the update changes no row and reports false.
    Project missing{.id = 999, .video_path = "/nope"};
    EXPECT_FALSE(update_project(*tx, missing));
}

TEST_F(RecordsTest, ProjectsListNewestFirstWithSkipAndLimit) {
    std::vector<std::int64_t> ids;
    // The inserts usually fall in the same second, so their order rests on the id. If the clock
    // ticks in between, later ids also have later times and the expected order stays the same.
    for (int i = 0; i < 5; ++i) ids.push_back(new_project());
    // The oldest id made the newest by time: creation time decides, id breaks ties.
    auto st = s->conn().prepare("UPDATE projects SET created_at = '2999-01-01 00:00:00' WHERE id = ?");
    st.bind(1, ids[0]).run();
    auto listed = [&](std::int64_t skip, std::int64_t limit) {
        std::vector<std::int64_t> out;
        for (const auto& p : list_projects(*s, skip, limit)) out.push_back(p.id);
        return out;
    };
    // The first project leads because of its year 2999; the other four follow by descending id.
    EXPECT_EQ(listed(0, 100), (std::vector<std::int64_t>{ids[0], ids[4], ids[3], ids[2], ids[1]}));
    // Skipping one drops ids[0], and the limit of two then takes ids[4] and ids[3].
    EXPECT_EQ(listed(1, 2), (std::vector<std::int64_t>{ids[4], ids[3]}));
    EXPECT_EQ(listed(4, 100), (std::vector<std::int64_t>{ids[1]}));
    // A skip past the last row gives an empty list and no error.
    EXPECT_TRUE(listed(5, 100).empty());
}

TEST_F(RecordsTest, RawSegmentIdsNullFormsAndLists) {
    const auto pid = new_project();
    Segment without = seg(pid, 0, 1);
    insert_segment(*tx, without);  // stored as SQL NULL
    Segment json_null = seg(pid, 1, 2);
    insert_segment(*tx, json_null);
    // The JSON text null is a second stored form of "no ids", next to SQL NULL. It is set with
    // plain SQL here because the insert above stored SQL NULL.
    auto st = s->conn().prepare("UPDATE segments SET raw_segment_ids = 'null' WHERE id = ?");
    st.bind(1, json_null.id).run();
    Segment with_ids = seg(pid, 2, 3);
    with_ids.raw_segment_ids = std::vector<std::int64_t>{12, 13, 14};
    insert_segment(*tx, with_ids);
    Segment empty_list = seg(pid, 3, 4);
    // An empty list is a value of its own and must not come back as nullopt.
    empty_list.raw_segment_ids = std::vector<std::int64_t>{};
    insert_segment(*tx, empty_list);

    EXPECT_EQ(get_segment(*s, without.id)->raw_segment_ids, std::nullopt);
    EXPECT_EQ(get_segment(*s, json_null.id)->raw_segment_ids, std::nullopt);
    EXPECT_EQ(get_segment(*s, with_ids.id)->raw_segment_ids, (std::vector<std::int64_t>{12, 13, 14}));
    EXPECT_EQ(get_segment(*s, empty_list.id)->raw_segment_ids, std::vector<std::int64_t>{});

    // Reads the column directly to fix the stored form: a text value with a comma and a space
    // between the ids.
    auto raw = s->conn().prepare("SELECT raw_segment_ids, typeof(raw_segment_ids) FROM segments WHERE id = ?");
    raw.bind(1, with_ids.id);
    ASSERT_TRUE(raw.step());
    EXPECT_EQ(raw.get_text(0), "[12, 13, 14]");
    EXPECT_EQ(raw.get_text(1), "text");
}

TEST(IdList, ParsesAnyJsonListOfIntegersAndRefusesTheRest) {
    using V = std::vector<std::int64_t>;
    EXPECT_EQ(parse_id_list(std::nullopt), std::nullopt);
    EXPECT_EQ(parse_id_list("null"), std::nullopt);
    EXPECT_EQ(parse_id_list(" null "), std::nullopt);
    EXPECT_EQ(parse_id_list("[]"), V{});
    EXPECT_EQ(parse_id_list("[1,2]"), (V{1, 2}));
    EXPECT_EQ(parse_id_list(" [ 1 ,\n 2 ] "), (V{1, 2}));
    // 9007199254740993 is 2^53 + 1, which a double can't hold. It survives only if ids are never
    // parsed through floating point.
    EXPECT_EQ(parse_id_list("[-3, 9007199254740993]"), (V{-3, 9007199254740993}));
    // Among these are a trailing comma, a leading zero, a plus sign, a fraction, a string element,
    // a bare number and text after the list.
    for (const char* bad : {"", "[", "[1,]", "[01]", "[+1]", "[1.5]", "[\"1\"]", "{}", "3", "[1] x"}) {
        SCOPED_TRACE(bad);
        // nullopt is reserved for an absent value or null, so malformed text has to throw, or
        // damaged data would pass for "no ids".
        EXPECT_THROW(parse_id_list(std::string(bad)), std::runtime_error);
    }
    EXPECT_EQ(format_id_list({}), "[]");
    // The same spacing as in the stored column, with a minus sign kept.
    EXPECT_EQ(format_id_list({1, -2}), "[1, -2]");
}

TEST_F(RecordsTest, SegmentsRoundTripAndListByStartTime) {
    const auto pid = new_project();
    const auto other = new_project();
    // The segments are given out of time order, with one of another project in between. The two
    // that start at 3.0 test the tie, which falls to the lower id, so b1 comes before b2.
    std::vector<Segment> segs = {seg(pid, 5.0, 6.0, "c"), seg(pid, 1.25, 2.0, "a"),
                                 seg(other, 0.0, 1.0, "x"), seg(pid, 3.0, 4.0, "b1"),
                                 seg(pid, 3.0, 3.5, "b2")};
    segs[0].translated_text = "\xe6\x97\xa5\xe6\x9c\xac";
    segs[0].audio_path = "/clips/1.wav";
    segs[0].status = "tts_done";
    segs[0].voice_role = "narrator";
    segs[0].processing_status = "busy";
    // Fills id and created_at into the elements of the vector, which the lookups below depend on.
    insert_segments(*tx, segs);

    std::vector<std::string> order;
    for (const auto& g : list_segments(*s, pid)) order.push_back(g.original_text);
    // Ascending start time; equal start times in id order.
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b1", "b2", "c"}));

    const auto got = get_segment(*s, segs[0].id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->project_id, pid);
    EXPECT_EQ(got->start_time, 5.0);
    EXPECT_EQ(got->end_time, 6.0);
    EXPECT_EQ(got->translated_text, "\xe6\x97\xa5\xe6\x9c\xac");
    EXPECT_EQ(got->audio_path, "/clips/1.wav");
    EXPECT_EQ(got->status, "tts_done");
    EXPECT_EQ(got->voice_role, "narrator");
    EXPECT_EQ(got->processing_status, "busy");
    EXPECT_DOUBLE_EQ(got->duration(), 1.0);
    EXPECT_EQ(got->created_at, segs[0].created_at);
    EXPECT_FALSE(got->created_at.empty());

    // This segment was inserted with only project, times and text, so the other fields show the
    // defaults.
    const auto fresh = get_segment(*s, segs[1].id);
    EXPECT_EQ(fresh->status, "pending");
    EXPECT_EQ(fresh->translated_text, "");
    EXPECT_EQ(fresh->audio_path, std::nullopt);
    EXPECT_EQ(fresh->voice_role, std::nullopt);

    // The result is the number of rows changed. Four segments belong to this project, but only
    // segs[0] has a processing status, so it is 1.
    EXPECT_EQ(clear_segments_processing_status(*tx, pid), 1);
    EXPECT_EQ(get_segment(*s, segs[0].id)->processing_status, std::nullopt);
}

TEST_F(RecordsTest, SegmentUpdateDeleteAndLookups) {
    const auto pid = new_project();
    std::vector<Segment> segs = {seg(pid, 0, 1, "a"), seg(pid, 1, 2, "b"), seg(pid, 2, 3, "c")};
    insert_segments(*tx, segs);

    // A reference into the vector, so the changes below are made to segs[1] itself.
    Segment& b = segs[1];
    b.translated_text = "B";
    b.voice_role = "female";
    b.raw_segment_ids = std::vector<std::int64_t>{4};
    ASSERT_TRUE(update_segment(*tx, b));
    const auto got = get_segment(*s, b.id);
    EXPECT_EQ(got->translated_text, "B");
    EXPECT_EQ(got->voice_role, "female");
    EXPECT_EQ(got->raw_segment_ids, std::vector<std::int64_t>{4});
    // Resetting the optional fields must write NULL over the earlier values; an update that
    // skipped unset fields would leave the old ones in place.
    b.raw_segment_ids.reset();
    b.voice_role.reset();
    ASSERT_TRUE(update_segment(*tx, b));
    EXPECT_EQ(get_segment(*s, b.id)->raw_segment_ids, std::nullopt);
    EXPECT_EQ(get_segment(*s, b.id)->voice_role, std::nullopt);

    // The ids are out of order, one of them is unknown and one is repeated. Each existing row
    // comes back once, with the first segment ahead of the third, and the unknown id is ignored.
    const auto picked = get_segments_by_ids(*s, {segs[2].id, 9999, segs[0].id, segs[2].id});
    ASSERT_EQ(picked.size(), 2u);
    EXPECT_EQ(picked[0].id, segs[0].id);
    EXPECT_EQ(picked[1].id, segs[2].id);
    // No ids means no rows, not all rows.
    EXPECT_TRUE(get_segments_by_ids(*s, {}).empty());

    EXPECT_TRUE(delete_segment(*tx, segs[0].id));
    // The row is already gone, so a second delete reports false, as does the update that follows.
    EXPECT_FALSE(delete_segment(*tx, segs[0].id));
    EXPECT_FALSE(update_segment(*tx, segs[0]));
    // Three were inserted and one was deleted above, so two remain to be counted.
    EXPECT_EQ(delete_segments_of_project(*tx, pid), 2);
    EXPECT_TRUE(list_segments(*s, pid).empty());
}

TEST_F(RecordsTest, RawSegmentsInDatabaseOrderAndByIdsInIndexOrder) {
    const auto pid = new_project();
    std::vector<RawSegment> raws;
    // The index order 2, 0, 1 differs from the insertion order, so the two sort orders checked
    // below can't be mistaken for each other.
    for (int i : {2, 0, 1}) {
        RawSegment r;
        r.project_id = pid;
        r.segment_index = i;
        // Start and end follow from the index, 2 giving 2.0 to 2.5, which is why the duration is
        // 0.5 further down.
        r.start_time = i;
        r.end_time = i + 0.5;
        r.text = "t" + std::to_string(i);
        raws.push_back(r);
    }
    insert_raw_segments(*tx, raws);
    const auto listed = list_raw_segments(*s, pid);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].segment_index, 2);  // insertion (database) order
    EXPECT_EQ(listed[0].text, "t2");
    EXPECT_DOUBLE_EQ(listed[0].duration(), 0.5);
    EXPECT_FALSE(listed[0].created_at.empty());

    // The ids are passed with index 2 first, but the result is sorted by index, so index 0 leads.
    // Id 12345 has no row and is skipped.
    const auto by_ids = get_raw_segments_by_ids(*s, {raws[0].id, raws[1].id, 12345});
    ASSERT_EQ(by_ids.size(), 2u);
    EXPECT_EQ(by_ids[0].segment_index, 0);
    EXPECT_EQ(by_ids[1].segment_index, 2);
    EXPECT_EQ(delete_raw_segments_of_project(*tx, pid), 3);
}

TEST_F(RecordsTest, BatchEditTranslationEntryReadsBackWhole) {
    const auto pid = new_project();
    EditHistory e;
    e.project_id = pid;
    e.action_type = "batch_edit_translation";
    // The data is kept as text, so the order 3, 1, 3 and the repeated id come back unchanged.
    e.action_data = R"({"segment_ids": [3, 1, 3], "count": 3})";
    e.before_state = R"([{"id": 1, "translated_text": "\u65e5\u672c"}])";
    // 200000 characters show that a large state is stored in full.
    e.after_state = std::string(200000, 'x');
    insert_edit_history(*tx, e);
    commit();
    const auto got = get_edit_history(*s, e.id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->project_id, pid);
    EXPECT_EQ(got->action_type, "batch_edit_translation");
    EXPECT_EQ(got->action_data, e.action_data);
    EXPECT_EQ(got->before_state, e.before_state);
    EXPECT_EQ(got->after_state, e.after_state);
    EXPECT_EQ(got->created_at, e.created_at);

    EditHistory defaults;
    defaults.project_id = pid;
    defaults.action_type = "reset_segments";
    defaults.before_state = "[]";
    defaults.after_state = "[]";
    insert_edit_history(*tx, defaults);
    // action_data was never set, and the entry then reads back as an empty JSON object, so callers
    // can parse it without a special case.
    EXPECT_EQ(get_edit_history(*s, defaults.id)->action_data, "{}");
}

TEST_F(RecordsTest, HistoryTruncationStaysInsideItsProject) {
    const auto pid = new_project();
    const auto other = new_project();
    // Returns the id of the new entry. The calls below alternate between the projects, so the ids
    // run e1, o1, e2, e3, o2.
    auto add = [&](std::int64_t project) {
        EditHistory e{.project_id = project, .action_type = "edit_text", .before_state = "[]", .after_state = "[]"};
        insert_edit_history(*tx, e);
        return e.id;
    };
    const auto e1 = add(pid);
    const auto o1 = add(other);
    const auto e2 = add(pid);
    const auto e3 = add(pid);
    const auto o2 = add(other);
    EXPECT_EQ(list_edit_history_ids(*s, pid), (std::vector<std::int64_t>{e1, e2, e3}));
    // The deletion includes e2 itself and takes e3 with it, hence 2. o2 has a higher id than e2
    // but belongs to the other project and must stay.
    EXPECT_EQ(delete_edit_history_from(*tx, pid, e2), 2);
    EXPECT_EQ(list_edit_history_ids(*s, pid), (std::vector<std::int64_t>{e1}));
    EXPECT_EQ(list_edit_history_ids(*s, other), (std::vector<std::int64_t>{o1, o2}));
    ASSERT_EQ(list_edit_history(*s, other).size(), 2u);
    EXPECT_EQ(delete_edit_history_of_project(*tx, other), 2);
    EXPECT_EQ(list_edit_history_ids(*s, pid), (std::vector<std::int64_t>{e1}));
}

TEST_F(RecordsTest, JobsDefaultsUpdatesAndNewestFirstLists) {
    const auto pid = new_project();
    const auto other = new_project();
    // Jobs a, b and c get rising ids in this order, and the lists below are expected in the
    // reverse order.
    Job a{.project_id = pid, .job_type = "ASR"};
    insert_job(*tx, a);
    Job b{.project_id = pid, .job_type = "TTS", .segment_id = 7};
    insert_job(*tx, b);
    Job c{.project_id = other, .job_type = "RENDER"};
    insert_job(*tx, c);

    const auto got = get_job(*s, a.id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->job_type, "ASR");
    EXPECT_EQ(got->status, "pending");
    EXPECT_EQ(got->progress, 0.0);
    EXPECT_EQ(got->segment_id, std::nullopt);
    EXPECT_EQ(got->logs, "");
    EXPECT_EQ(got->output_paths, "");
    EXPECT_EQ(got->error_message, std::nullopt);
    // The optional segment id is stored for b, while a, inserted without one, reads back as
    // nullopt.
    EXPECT_EQ(get_job(*s, b.id)->segment_id, 7);

    a.status = "failed";
    a.progress = 0.5;
    a.logs = "[09:05:03] Starting ASR job\n";
    a.output_paths = R"({"video": "/o/dubbed.mp4"})";
    a.error_message = "boom";
    // Writes all five changed fields at once; the status set here also decides the list by status
    // below.
    ASSERT_TRUE(update_job(*tx, a));
    const auto upd = get_job(*s, a.id);
    EXPECT_EQ(upd->status, "failed");
    EXPECT_EQ(upd->progress, 0.5);
    EXPECT_EQ(upd->logs, a.logs);
    EXPECT_EQ(upd->output_paths, a.output_paths);
    EXPECT_EQ(upd->error_message, "boom");

    auto ids = [](const std::vector<Job>& jobs) {
        std::vector<std::int64_t> out;
        for (const auto& j : jobs) out.push_back(j.id);
        return out;
    };
    EXPECT_EQ(ids(list_jobs_of_project(*s, pid)), (std::vector<std::int64_t>{b.id, a.id}));
    EXPECT_EQ(ids(list_jobs(*s)), (std::vector<std::int64_t>{c.id, b.id, a.id}));
    // Job a was inserted as pending but has since been updated to failed, so only c and b remain.
    EXPECT_EQ(ids(list_jobs_by_status(*s, "pending")), (std::vector<std::int64_t>{c.id, b.id}));
    // A project without jobs, or one that does not exist, gives an empty list.
    EXPECT_TRUE(list_jobs_of_project(*s, 4242).empty());
}

TEST_F(RecordsTest, DeletingAProjectTakesItsRowsAndOnlyThose) {
    // Adds one row to each of the four dependent tables. It runs twice for the doomed project and
    // once for the kept one, so a deletion has several rows per table to remove.
    auto fill = [&](std::int64_t pid) {
        Segment sg = seg(pid, 0, 1);
        insert_segment(*tx, sg);
        RawSegment r{.project_id = pid};
        insert_raw_segment(*tx, r);
        EditHistory e{.project_id = pid, .action_type = "merge", .before_state = "[]", .after_state = "[]"};
        insert_edit_history(*tx, e);
        Job j{.project_id = pid, .job_type = "ASR"};
        insert_job(*tx, j);
    };
    const auto doomed = new_project("/doomed.mp4");
    const auto kept = new_project("/kept.mp4");
    fill(doomed);
    fill(doomed);
    fill(kept);
    ASSERT_TRUE(delete_project(*tx, doomed));
    // count() opens its own connection, which sees committed data only; without this commit it
    // would still find the rows of the deleted project.
    commit();
    for (const char* table : {"segments", "raw_segments", "edit_history", "jobs"}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table + " WHERE project_id = " +
                        std::to_string(doomed)),
                  0);
        // The one row per table from the single fill of the kept project must still be there, so a
        // deletion without a project condition would fail here.
        EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table + " WHERE project_id = " +
                        std::to_string(kept)),
                  1);
    }
    EXPECT_FALSE(get_project(*s, doomed));
    EXPECT_TRUE(get_project(*s, kept));
    // The project was deleted above, so a second call finds nothing and reports false.
    EXPECT_FALSE(delete_project(*tx, doomed));
}

TEST_F(RecordsTest, ProjectDirNameUsesIdVideoAndCreationDate) {
    // The record is never inserted, as the name comes from its fields alone. Even one second
    // before midnight the date stays 2025-03-04, taken as stored.
    Project p{.id = 7, .video_path = "/videos/My Holiday (2019).final.mp4", .created_at = "2025-03-04 23:59:59"};
    EXPECT_EQ(p.project_dir_name(), "7_My_Holiday_2019_final_2025-03-04");
}

/*
 * Checks the storage layer from creating the schema to committing single records, against real
 * SQLite files. A ServiceContext has to exist before init_db_at prepares a file; get_db then hands
 * out sessions, and inserts go through a WriteTransaction that wraps one. Most checks look at the
 * result from another side, through a second session, a plain Connection to the same file or the
 * captured statement log, so that they do not just read back a session's own view. The open write
 * transactions are counted across sessions, so a test that leaves one open would disturb that
 * count.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "config/settings.hpp"
#include "db_fixture.hpp"
#include "storage/records.hpp"
#include "storage/write_transaction.hpp"
#include "support/log_capture.hpp"
#include "util/suspend_check.hpp"

using namespace sonvero;
using sonvero::test::DbTest;

namespace {

// name, declared type, not null, default, primary key
using Col = std::tuple<std::string, std::string, int, std::string, int>;

std::vector<Col> table_info(Connection& c, const std::string& table) {
    auto st = c.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)");
    st.bind(1, table);
    std::vector<Col> cols;
    while (st.step()) {
        cols.emplace_back(st.get_text(0), st.get_text(1), static_cast<int>(st.get_int64(2)),
                          st.is_null(3) ? "<none>" : st.get_text(3),
                          static_cast<int>(st.get_int64(4)));
    }
    return cols;
}

// Returns the CREATE statement SQLite has stored for the table, or an empty string if there is no
// such table, so it also serves as a test for existence.
std::string table_sql(Connection& c, const std::string& table) {
    auto st = c.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?");
    st.bind(1, table);
    return st.step() ? st.get_text(0) : "";
}

// Has to be the same text that table_info writes for a missing default.
const std::string N = "<none>";
const std::string TS = "CURRENT_TIMESTAMP";

}  // namespace

TEST_F(DbTest, FreshDatabaseHasTheFiveTablesAsDeclared) {
    Connection c(db_path);
    // Whole lists are compared, so a column that is added, missing, renamed or in another place
    // fails the test. The id row reads: declared not null (1), no default (N), first column of the
    // primary key (1).
    EXPECT_EQ(table_info(c, "projects"),
              (std::vector<Col>{{"id", "INTEGER", 1, N, 1},
                                {"video_path", "VARCHAR(1024)", 1, N, 0},
                                {"project_path", "VARCHAR(1024)", 0, N, 0},
                                {"source_language", "VARCHAR(10)", 1, N, 0},
                                {"target_language", "VARCHAR(10)", 1, N, 0},
                                {"status", "VARCHAR(20)", 1, N, 0},
                                {"multi_speaker", "BOOLEAN", 1, N, 0},
                                {"edit_history_position", "INTEGER", 0, N, 0},
                                {"preserve_bg_music", "BOOLEAN", 1, N, 0},
                                {"bg_separation_status", "VARCHAR(20)", 0, N, 0},
                                {"bg_audio_path", "VARCHAR(1024)", 0, N, 0},
                                {"vocal_gain", "INTEGER", 1, N, 0},
                                {"bg_gain", "INTEGER", 1, N, 0},
                                {"created_at", "DATETIME", 1, TS, 0},
                                {"updated_at", "DATETIME", 1, TS, 0}}));
    EXPECT_EQ(table_info(c, "segments"),
              (std::vector<Col>{{"id", "INTEGER", 1, N, 1},
                                {"project_id", "INTEGER", 1, N, 0},
                                {"start_time", "FLOAT", 1, N, 0},
                                {"end_time", "FLOAT", 1, N, 0},
                                {"original_text", "TEXT", 1, N, 0},
                                {"translated_text", "TEXT", 1, N, 0},
                                {"audio_path", "VARCHAR(1024)", 0, N, 0},
                                {"status", "VARCHAR(20)", 1, N, 0},
                                {"voice_role", "VARCHAR(20)", 0, N, 0},
                                {"raw_segment_ids", "JSON", 0, N, 0},
                                {"processing_status", "VARCHAR(20)", 0, N, 0},
                                {"created_at", "DATETIME", 1, TS, 0},
                                {"updated_at", "DATETIME", 1, TS, 0}}));
    EXPECT_EQ(table_info(c, "raw_segments"),
              (std::vector<Col>{{"id", "INTEGER", 1, N, 1},
                                {"project_id", "INTEGER", 1, N, 0},
                                {"segment_index", "INTEGER", 1, N, 0},
                                {"start_time", "FLOAT", 1, N, 0},
                                {"end_time", "FLOAT", 1, N, 0},
                                {"text", "TEXT", 1, N, 0},
                                {"created_at", "DATETIME", 1, TS, 0}}));
    EXPECT_EQ(table_info(c, "edit_history"),
              (std::vector<Col>{{"id", "INTEGER", 1, N, 1},
                                {"project_id", "INTEGER", 1, N, 0},
                                {"action_type", "VARCHAR(20)", 1, N, 0},
                                {"action_data", "TEXT", 1, N, 0},
                                {"before_state", "TEXT", 1, N, 0},
                                {"after_state", "TEXT", 1, N, 0},
                                {"created_at", "DATETIME", 1, TS, 0}}));
    // The time columns are the ones with a default here; any other column that is not null, apart
    // from the id, has to be given a value by each insert.
    EXPECT_EQ(table_info(c, "jobs"),
              (std::vector<Col>{{"id", "INTEGER", 1, N, 1},
                                {"project_id", "INTEGER", 1, N, 0},
                                {"job_type", "VARCHAR(20)", 1, N, 0},
                                {"status", "VARCHAR(20)", 1, N, 0},
                                {"progress", "FLOAT", 1, N, 0},
                                {"segment_id", "INTEGER", 0, N, 0},
                                {"logs", "TEXT", 1, N, 0},
                                {"output_paths", "TEXT", 1, N, 0},
                                {"error_message", "TEXT", 0, N, 0},
                                {"created_at", "DATETIME", 1, TS, 0},
                                {"updated_at", "DATETIME", 1, TS, 0}}));

    // The project reference has to be the sole foreign key of each of these tables. The segment_id
    // of a job is therefore a plain number that SQLite does not check.
    for (const char* table : {"segments", "raw_segments", "edit_history", "jobs"}) {
        SCOPED_TRACE(table);
        auto fk = c.prepare("SELECT \"table\", \"from\", \"to\" FROM pragma_foreign_key_list(?)");
        fk.bind(1, table);
        ASSERT_TRUE(fk.step());
        EXPECT_EQ(fk.get_text(0), "projects");
        EXPECT_EQ(fk.get_text(1), "project_id");
        EXPECT_EQ(fk.get_text(2), "id");
        // A second row would mean a further reference.
        EXPECT_FALSE(fk.step());
    }
    // SQLite hands out ids differently with AUTOINCREMENT: it would not give a deleted newest id
    // again, which the next test expects.
    auto seq = c.prepare("SELECT count(*) FROM sqlite_master WHERE sql LIKE '%AUTOINCREMENT%'");
    ASSERT_TRUE(seq.step());
    EXPECT_EQ(seq.get_int64(0), 0);
}

// Without AUTOINCREMENT SQLite gives a new row the largest existing id plus one. With ids 1 and 2,
// deleting 2 leaves 1 as the largest, so the next project gets 2 again. An id kept outside the
// database can therefore come to mean another project.
TEST_F(DbTest, DeletedNewestIdIsGivenAgain) {
    Session s = get_db();
    WriteTransaction tx(s);
    Project a{.video_path = "/a.mp4"}, b{.video_path = "/b.mp4"};
    insert_project(tx, a);
    insert_project(tx, b);
    ASSERT_TRUE(delete_project(tx, b.id));
    Project c{.video_path = "/c.mp4"};
    insert_project(tx, c);
    EXPECT_EQ(c.id, b.id);
}

TEST(DbInit, AStoredDatabaseWithoutIndexesGainsThemAndItsQueriesUseThem) {
    ServiceContext context;
    test::TempDir dir;
    const auto path = (dir / "old.db").string();
    {
        // A database of an earlier version: the tables only, with a row in one of them.
        Connection old(path);
        // The columns match those of a fresh database, so for this table the indexes are all that
        // is missing.
        old.exec("CREATE TABLE segments (id INTEGER NOT NULL PRIMARY KEY, project_id INTEGER NOT NULL, "
                 "start_time FLOAT NOT NULL, end_time FLOAT NOT NULL, original_text TEXT NOT NULL, "
                 "translated_text TEXT NOT NULL, audio_path VARCHAR(1024), status VARCHAR(20) NOT NULL, "
                 "voice_role VARCHAR(20), raw_segment_ids JSON, processing_status VARCHAR(20), "
                 "created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP, "
                 "updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP)");
        old.exec("INSERT INTO segments (project_id, start_time, end_time, original_text, translated_text, status) "
                 "VALUES (1, 0, 1, 'kept', '', 'pending')");
    }
    // The old connection has closed with its block. This call has to add the missing tables and
    // indexes and leave the stored row alone.
    init_db_at(path, false);
    Connection c(path);
    auto kept = c.prepare("SELECT original_text FROM segments");
    ASSERT_TRUE(kept.step());
    EXPECT_EQ(kept.get_text(0), "kept");

    // Each query is paired with the index it must use. Two of them also sort, and there the index
    // has to deliver the order as well: by start_time as its second column, or by id, since SQLite
    // ends each index entry with the row id.
    const std::vector<std::pair<std::string, std::string>> plans = {
        {"SELECT * FROM segments WHERE project_id = 1 ORDER BY start_time", "ix_segments_project_start"},
        {"SELECT * FROM raw_segments WHERE project_id = 1", "ix_raw_segments_project"},
        {"SELECT * FROM edit_history WHERE project_id = 1 ORDER BY id", "ix_edit_history_project"},
        {"SELECT * FROM jobs WHERE project_id = 1", "ix_jobs_project"},
    };
    for (const auto& [sql, index] : plans) {
        SCOPED_TRACE(sql);
        // The fourth column of the plan is its readable text, which names the index used.
        auto plan = c.prepare("EXPLAIN QUERY PLAN " + sql);
        std::string detail;
        while (plan.step()) detail += plan.get_text(3) + "\n";
        EXPECT_NE(detail.find(index), std::string::npos) << detail;
        // SQLite reports a temporary B-tree when it has to sort the rows itself, so its absence
        // shows that the order comes from the index.
        EXPECT_EQ(detail.find("TEMP B-TREE"), std::string::npos) << detail;
    }
}

TEST(DbInit, CreatesMissingParentDirectoriesOfAnAbsolutePath) {
    ServiceContext context;
    test::TempDir dir;
    // Neither of the two directories exists yet, so more than one level has to be created.
    const auto path = dir / "deep" / "er" / "x.db";
    init_db_at(path.string(), false);
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

TEST(DbInit, FailsOnAFileThatIsNotADatabase) {
    ServiceContext context;
    test::TempDir dir;
    const auto path = dir / "x.db";
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fputs("plain text, certainly not the SQLite header we would need to open it", f);
        std::fclose(f);
    }
    // SQLite reads a file's header when it first needs it rather than on opening, so the error
    // comes from the first real access during initialisation.
    EXPECT_THROW(init_db_at(path.string(), false), DatabaseError);
    // A failed start must not count as an initialised database.
    EXPECT_FALSE(db_initialised());
}

TEST(DbInit, ExistingTablesAndRowsAreLeftAsTheyAre) {
    test::TempDir dir;
    const std::string path = (dir / "old.db").string();
    // A table of the same name but another shape, kept as text so that it can be compared with
    // what SQLite has stored afterwards. Initialising must neither add the columns it lacks nor
    // drop legacy_flag.
    const std::string old_projects =
        "CREATE TABLE projects (id INTEGER PRIMARY KEY, video_path TEXT, legacy_flag INTEGER)";
    {
        Connection c(path);
        c.exec(old_projects);
        c.exec("INSERT INTO projects (id, video_path, legacy_flag) VALUES (3, '/old.mp4', 9)");
    }
    {
        // The context lives for this block alone, so the checks below read the file after it has
        // gone, over a connection of their own.
        ServiceContext context;
        init_db_at(path, false);
        init_db_at(path, false);  // a second start changes nothing either
    }

    Connection c(path);
    EXPECT_EQ(table_sql(c, "projects"), old_projects);
    auto st = c.prepare("SELECT id, video_path, legacy_flag FROM projects");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.get_int64(0), 3);
    EXPECT_EQ(st.get_text(1), "/old.mp4");
    EXPECT_EQ(st.get_int64(2), 9);
    // Still a single row: the second start did not copy or add one.
    EXPECT_FALSE(st.step());
    // The missing tables were created.
    EXPECT_NE(table_sql(c, "segments"), "");
    EXPECT_NE(table_sql(c, "jobs"), "");
}

// ---- sessions ----

TEST_F(DbTest, CommitMakesWritesVisibleToOtherSessions) {
    // Reader and writer are separate sessions, so the reader sees just what has been committed.
    Session writer = get_db();
    Session reader = get_db();
    Project p{.video_path = "/v.mp4"};
    WriteTransaction tx(writer);
    insert_project(tx, p);
    EXPECT_TRUE(writer.in_write_transaction());
    EXPECT_TRUE(get_project(writer, p.id).has_value());   // seen in its own transaction
    EXPECT_FALSE(get_project(reader, p.id).has_value());  // not yet by others
    tx.commit();
    EXPECT_FALSE(writer.in_write_transaction());
    // The reader has already queried once. That read must have ended, or it would hold up the
    // commit or go on showing the old state.
    EXPECT_TRUE(get_project(reader, p.id).has_value());
    EXPECT_EQ(p.video_path, "/v.mp4");  // records stay usable after a commit
}

TEST_F(DbTest, RollbackAndDestructorDiscardUncommittedWork) {
    {
        Session s = get_db();
        {
            WriteTransaction tx(s);
            Project p{.video_path = "/rolled-back.mp4"};
            insert_project(tx, p);
            // Rolled back through the session while tx still exists; the destructor of tx then
            // finds nothing open and must leave the session usable for the next scope.
            s.rollback();
            EXPECT_FALSE(s.in_write_transaction());
        }
        {
            WriteTransaction tx(s);
            Project kept{.video_path = "/kept.mp4"};
            insert_project(tx, kept);
            tx.commit();
        }
        // Declared after the session and so destroyed before it: the rollback happens while the
        // session is still alive.
        WriteTransaction tx(s);
        Project dropped{.video_path = "/dropped.mp4"};
        insert_project(tx, dropped);
    }  // ends without commit
    EXPECT_EQ(count("SELECT count(*) FROM projects"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM projects WHERE video_path = '/kept.mp4'"), 1);
}

TEST_F(DbTest, WriteTransactionCounter) {
    // The checks below expect exact numbers, so the count has to start at zero.
    ASSERT_EQ(open_write_transactions(), 0);
    Session a = get_db();
    a.begin_write();
    a.begin_write();  // already open: still one
    EXPECT_EQ(open_write_transactions(), 1);
    {
        // The open transaction moves along with the session. The count stays at one, and the
        // session moved from holds nothing that its destructor could roll back a second time.
        Session moved = std::move(a);
        EXPECT_EQ(open_write_transactions(), 1);
        EXPECT_FALSE(a.in_write_transaction());
        EXPECT_TRUE(moved.in_write_transaction());
    }  // moved-to session rolls back on destruction
    EXPECT_EQ(open_write_transactions(), 0);

    Session b = get_db();
    Project p{.video_path = "/x.mp4"};
    WriteTransaction tx(b);
    insert_project(tx, p);
    EXPECT_EQ(open_write_transactions(), 1);
    // After the commit tx is still in scope but no longer holds a transaction, so leaving the test
    // does not change the count.
    tx.commit();
    EXPECT_EQ(open_write_transactions(), 0);
    b.rollback();  // nothing open: no-op
    b.commit();
    EXPECT_EQ(open_write_transactions(), 0);
}

TEST_F(DbTest, PooledConnectionComesBackClean) {
    {
        Session s = get_db();
        s.begin_write();
        // Written with plain SQL on the session's connection, so there is no WriteTransaction to
        // roll it back; the session itself has to do it. The statement names each required column
        // that has no default.
        s.conn().exec("INSERT INTO projects (video_path, source_language, target_language, status, multi_speaker, "
                      "preserve_bg_music, vocal_gain, bg_gain) VALUES ('/x.mp4', 'auto', 'en', 'created', 0, 0, 0, 0)");
    }  // abandoned in the middle of its transaction
    // The connection returned to the pool must not carry an abandoned transaction.
    Session again = get_db();
    // Autocommit is SQLite's own flag, on while the connection has no open transaction. It
    // therefore shows the true state, whatever the session believes.
    EXPECT_TRUE(again.conn().autocommit());
    Project p{.video_path = "/y.mp4"};
    WriteTransaction tx(again);
    insert_project(tx, p);
    tx.commit();
    // Just /y.mp4 is left; a count of 2 would mean that the abandoned insert had been committed
    // along with it.
    EXPECT_EQ(count("SELECT count(*) FROM projects"), 1);
    close_db();
    Session after_close = get_db();  // still usable: a new connection is opened
    EXPECT_TRUE(get_project(after_close, p.id).has_value());
}

TEST_F(DbTest, JobSessionWorksOnTheSameFile) {
    Session req = get_db();
    Project p{.video_path = "/x.mp4"};
    WriteTransaction tx(req);
    insert_project(tx, p);
    tx.commit();
    // Opened after the commit, since a row still inside the request's transaction would be
    // invisible to it.
    Session job = open_job_session();
    EXPECT_TRUE(get_project(job, p.id).has_value());
}

// ---- statement logging ----

TEST(DbSqlLogging, RequestSessionsLogStatementsOnlyWhenAsked) {
    ServiceContext context;
    test::TempDir dir;
    const std::string path = (dir / "x.db").string();
    {
        // The capture starts before initialisation, so statements of the schema creation would
        // show up in it.
        test::LogCapture sql("sonvero.sql");
        init_db_at(path, true);
        EXPECT_TRUE(sql.lines().empty()) << "schema creation must not log";
        Session s = get_db();
        Project p{.video_path = "/logged.mp4"};
        WriteTransaction tx(s);
        insert_project(tx, p);
        tx.commit();
        Session job = open_job_session();
        // This query runs before the lines are read, so a job session that logged would add a
        // sixth line and fail the exact count below.
        get_project(job, p.id);
        const auto lines = sql.lines();
        // Guards the indexing below; a fatal failure here stops the test before it reads past the
        // end.
        ASSERT_GE(lines.size(), 5u);
        EXPECT_EQ(lines[0], "info BEGIN IMMEDIATE");
        // Searching backwards from position 0 can match at the very start alone, so this is a test
        // for the prefix.
        EXPECT_EQ(lines[1].rfind("info INSERT INTO projects", 0), 0u) << lines[1];
        EXPECT_NE(lines[1].find("'/logged.mp4'"), std::string::npos) << "parameters expanded";
        // The project's new state, then the commit.
        EXPECT_EQ(lines[2].rfind("info UPDATE sonvero_sequence", 0), 0u) << lines[2];
        EXPECT_EQ(lines[3].rfind("info INSERT INTO project_state", 0), 0u) << lines[3];
        EXPECT_EQ(lines[4], "info COMMIT");
        EXPECT_EQ(lines.size(), 5u) << "the job session must not log";
    }
    {
        test::LogCapture sql("sonvero.sql");
        // Initialising the same file again within one context has to replace the logging choice of
        // the first call.
        init_db_at(path, false);
        Session s = get_db();
        Project p{.video_path = "/quiet.mp4"};
        WriteTransaction tx(s);
        insert_project(tx, p);
        tx.commit();
        EXPECT_TRUE(sql.lines().empty());
    }
}

// ---- start-up through the configuration ----

namespace {

// Runs the test body inside a fresh working directory.
class InTempCwd : public ::testing::Test {
protected:
    void SetUp() override {
        old_cwd_ = std::filesystem::current_path();
        // The configured database path is relative, so from here on it resolves inside dir and not
        // in the directory the tests were started from.
        std::filesystem::current_path(dir.path());
    }
    // Runs before the members are destroyed, so the process has left the temporary directory by
    // the time dir goes.
    void TearDown() override { std::filesystem::current_path(old_cwd_); }
    test::TempDir dir;
    // Declared after dir and therefore destroyed before it, so the context goes while its
    // directory is still there.
    ServiceContext context;

private:
    std::filesystem::path old_cwd_;
};

}  // namespace

TEST_F(InTempCwd, StartUpCreatesTheDatabaseOfTheConfiguration) {
    const Settings& settings = get_settings();
    const std::filesystem::path db = settings.database.path;
    // An absolute path would lead the test outside its temporary directory, so it stops here.
    ASSERT_TRUE(db.is_relative()) << "test expects the default relative path";
    EXPECT_EQ(get_database_url(), "sqlite:///" + settings.database.path);
    // The parent directory is already there before the first session is opened, while the database
    // file follows with get_db.
    EXPECT_TRUE(std::filesystem::is_directory(dir / db.parent_path()));

    test::LogCapture sql("sonvero.sql");
    Session s = get_db();  // initialises on first use
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / db));
    // Also gives the log something to record, as listing the projects runs a statement.
    EXPECT_EQ(list_projects(s).size(), 0u);
    // Statements are logged in development mode and in no other, so the capture is empty exactly
    // when the mode differs.
    EXPECT_EQ(sql.lines().empty(), settings.mode != "development");
}

// A write transaction as a scope: only an explicit commit keeps its writes, also those the
// session made before the scope began; nothing may suspend while one is open.
TEST_F(DbTest, WriteTransactionKeepsOnlyWhatItCommits) {
    struct Case {
        std::string name;
        bool write_before;  // the session already holds a transaction the scope takes over
        bool commit;
        bool throws;
        std::int64_t projects_after;
    };
    // The result is both projects or none. A 1 would mean that the write made before the scope and
    // the one made inside it had met different ends.
    const std::vector<Case> cases = {{"committed", false, true, false, 2},
                                     {"left without commit", false, false, false, 0},
                                     {"left by an exception", false, false, true, 0},
                                     {"taken over and committed", true, true, false, 2},
                                     {"taken over and left", true, false, false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            Session s = get_db();
            Project first;
            first.video_path = "/v.mp4";
            // Optional, so that it opens a transaction just in the cases that take one over. It
            // outlives tx, and its destructor must then neither undo what tx committed nor find
            // anything left open.
            std::optional<WriteTransaction> earlier;
            if (c.write_before) {
                earlier.emplace(s);
                insert_project(*earlier, first);
            }
            try {
                WriteTransaction tx(s);
                EXPECT_TRUE(s.in_write_transaction());
                // Still one when the scope took over an open transaction: it joins that one and
                // does not start a second.
                EXPECT_EQ(open_write_transactions(), 1);
                EXPECT_FALSE(may_suspend());
                if (!c.write_before) insert_project(tx, first);
                Project second;
                second.video_path = "/w.mp4";
                insert_project(tx, second);
                // Unwinding destroys tx before the handler is entered, so its rollback is complete
                // when the checks below run.
                if (c.throws) throw std::runtime_error("stage failed");
                if (c.commit) tx.commit();
            } catch (const std::runtime_error&) {
            }
            // Checked while earlier may still exist, so it is the end of tx that closed the
            // transaction, even one it had taken over.
            EXPECT_FALSE(s.in_write_transaction());
            EXPECT_EQ(open_write_transactions(), 0);
            EXPECT_TRUE(may_suspend());
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), c.projects_after);
        // The expected counts are absolute, so each case has to start from an empty table.
        Connection(db_path).exec("DELETE FROM projects");
    }
}

TEST_F(DbTest, ABusyDatabaseGivesUpSoonWithABusyError) {
    Connection holder(db_path);
    // Takes SQLite's write lock at once and holds it, so that no other connection can begin to
    // write until the COMMIT below.
    holder.exec("BEGIN IMMEDIATE");
    Session s = get_db();
    try {
        // The scope begins its transaction on construction, so the lock is met here and not at the
        // first insert.
        WriteTransaction tx(s);
        FAIL() << "the lock is held elsewhere";
    } catch (const std::exception& e) {
        EXPECT_TRUE(is_busy_error(e)) << e.what();
    }
    // The failed begin must leave nothing behind, or the session could not be used again at the
    // end of this test.
    EXPECT_FALSE(s.in_write_transaction());
    // An ordinary error with the very words SQLite uses is not a busy error: the kind of error
    // decides, not its text.
    EXPECT_FALSE(is_busy_error(std::runtime_error("database is locked")));
    holder.exec("COMMIT");
    // With the lock released, the same session can write without being opened anew.
    WriteTransaction tx(s);
    tx.commit();
}

#ifndef NDEBUG
TEST_F(DbTest, ASecondWriteTransactionOnTheLoopIsCaught) {
    // This style starts the test program afresh for the dying statement instead of going on in a
    // forked copy, which matters when threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in a child process, so its sessions and the crash leave this one untouched.
    // The text is matched against what the child writes to its error output.
    EXPECT_DEATH(
        {
            Session a = get_db();
            Session b = get_db();
            WriteTransaction first(a);
            WriteTransaction second(b);
        },
        "second write transaction");
}
#endif

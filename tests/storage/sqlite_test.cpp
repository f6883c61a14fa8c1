/*
 * Exercises the SQLite wrapper on real files in temporary directories: opening, binding and
 * reading, error text, the statement cache, and the shortening of SQL text for the log. Each
 * fixture test gets a fresh connection of its own, so it creates the tables it needs. Statements
 * come either from prepare, which the test holds itself, or from cached, which lends one until the
 * lease leaves its scope. The log tests check the shortening function alone, then through the log
 * lines of a connection.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "storage/sql_log.hpp"
#include "storage/sqlite.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace sonvero;

class SqliteTest : public ::testing::Test {
protected:
    test::TempDir dir;
    // Must stay declared after dir: its initialiser uses dir, and reverse destruction closes the
    // connection before the directory object goes.
    Connection conn{(dir / "t.db").string()};
};

TEST_F(SqliteTest, OpensInWalWithForeignKeysOff) {
    auto st = conn.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.get_text(0), "wal");
    auto fk = conn.prepare("PRAGMA foreign_keys");
    ASSERT_TRUE(fk.step());
    EXPECT_EQ(fk.get_int64(0), 0);
}

TEST_F(SqliteTest, BindsAndReadsEveryKind) {
    conn.exec("CREATE TABLE t (i INTEGER, d FLOAT, s TEXT, n TEXT)");
    auto ins = conn.prepare("INSERT INTO t VALUES (?, ?, ?, ?)");
    // The explicit length 3 keeps the NUL inside the text; from the literal alone the string would
    // end after "a".
    ins.bind(1, std::optional<std::int64_t>(42))
        .bind(2, 2.5)
        .bind(3, std::string("a\0b", 3))
        .bind(4, std::optional<std::string>());
    ins.run();
    // SQLite refuses new bindings on a statement that has been stepped since its last reset.
    ins.reset();
    ins.bind(1, std::nullopt).bind(2, std::optional<double>()).bind(3, "").bind(4, "x");
    ins.run();

    auto sel = conn.prepare("SELECT i, d, s, n FROM t ORDER BY rowid");
    ASSERT_TRUE(sel.step());
    EXPECT_EQ(sel.get_opt_int64(0), 42);
    EXPECT_EQ(sel.get_double(1), 2.5);
    EXPECT_EQ(sel.get_text(2), std::string("a\0b", 3));
    EXPECT_TRUE(sel.is_null(3));
    EXPECT_EQ(sel.get_opt_text(3), std::nullopt);
    ASSERT_TRUE(sel.step());
    EXPECT_EQ(sel.get_opt_int64(0), std::nullopt);
    EXPECT_EQ(sel.get_opt_double(1), std::nullopt);
    // Empty text is text, not NULL.
    EXPECT_FALSE(sel.is_null(2));
    EXPECT_EQ(sel.get_opt_text(2), "");
    EXPECT_FALSE(sel.step());
}

TEST_F(SqliteTest, ErrorsCarrySqliteMessage) {
    try {
        conn.prepare("SELEC 1");
        FAIL() << "no error";
    } catch (const DatabaseError& e) {
        // Only part of the message is compared, since SQLite puts the offending token in front of
        // it.
        EXPECT_NE(std::string(e.what()).find("syntax error"), std::string::npos) << e.what();
    }
    conn.exec("CREATE TABLE t (v TEXT NOT NULL)");
    auto st = conn.cached("INSERT INTO t VALUES (?)");
    st->bind_null(1);
    try {
        st->run();
        FAIL() << "no error";
    } catch (const DatabaseError& e) {
        EXPECT_STREQ(e.what(), "NOT NULL constraint failed: t.v");
    }
    // The statement is usable again after the failure.
    st->reset();
    st->bind(1, "ok").run();
    auto count = conn.prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(count.step());
    // One row, not two: the refused insert left nothing behind.
    EXPECT_EQ(count.get_int64(0), 1);
}

TEST_F(SqliteTest, CachedStatementBorrowedTwiceGivesASecondStatement) {
    conn.exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2);");
    const char* sql = "SELECT v FROM t ORDER BY v";
    auto outer = conn.cached(sql);
    ASSERT_TRUE(outer->step());
    EXPECT_EQ(outer->get_int64(0), 1);
    {
        auto inner = conn.cached(sql);
        // Two distinct statements are needed because outer is still on its first row. With a
        // shared one, stepping or rewinding inner would move outer, and the value 2 expected from
        // outer below would be lost.
        EXPECT_NE(&*inner, &*outer);
        ASSERT_TRUE(inner->step());
        EXPECT_EQ(inner->get_int64(0), 1);
    }
    ASSERT_TRUE(outer->step());
    EXPECT_EQ(outer->get_int64(0), 2);
}

TEST_F(SqliteTest, ReleasedLeaseRewindsTheStatement) {
    conn.exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2);");
    const char* sql = "SELECT v FROM t WHERE v >= ? ORDER BY v";
    {
        auto st = conn.cached(sql);
        st->bind(1, 1);
        ASSERT_TRUE(st->step());  // left mid-way
    }
    // A statement left mid-way would hold its read snapshot; none may be active now.
    for (sqlite3_stmt* p = sqlite3_next_stmt(conn.handle(), nullptr); p;
         p = sqlite3_next_stmt(conn.handle(), p)) {
        // Busy means stepped, but neither run to its end nor reset.
        EXPECT_FALSE(sqlite3_stmt_busy(p)) << sqlite3_sql(p);
    }
    auto st = conn.cached(sql);
    st->bind(1, 2);
    ASSERT_TRUE(st->step());
    EXPECT_EQ(st->get_int64(0), 2);
}

TEST(SqliteOpen, RefusesAFileThatIsNotADatabase) {
    test::TempDir dir;
    const auto path = dir / "junk.db";
    {
        // Closing the file flushes the text to disk before the open below. An empty file would be
        // accepted as a new database.
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fputs("this is not a database file, just some text long enough to matter........", f);
        std::fclose(f);
    }
    EXPECT_THROW(Connection(path.string()), DatabaseError);
}

TEST(SqlLogText, LongStatementsAreCutWithTheirWholeLength) {
    const std::string short_text = "SELECT 1";
    const std::string exact(SQL_LOG_MAX_CHARACTERS, 'a');
    const std::string long_text = "INSERT INTO edit_history VALUES ('" + std::string(2000, 'x') + "')";
    // 600 two-byte characters: the cut must not split one.
    std::string accented;
    for (int i = 0; i < 600; ++i) accented += "\xc3\xa9";

    struct Case {
        std::string name, input, expected;
    };
    // The limit counts characters, not bytes: 600 two-byte characters are 1200 bytes, the cut
    // keeps 500 of them, which is 1000 bytes, and the note says 600.
    const std::vector<Case> cases{
        {"short", short_text, short_text},
        {"exactly the limit", exact, exact},
        {"long", long_text, long_text.substr(0, 500) + "... (" + std::to_string(long_text.size()) + " characters)"},
        {"multi-byte", accented, accented.substr(0, 1000) + "... (600 characters)"},
    };
    for (const Case& c : cases) EXPECT_EQ(sql_log_text(c.input), c.expected) << c.name;
}

TEST(SqlLogText, TheStatementLogShowsTheCutForm) {
    test::TempDir dir;
    test::LogCapture log("sonvero.sql");
    Connection c((dir / "log.db").string(), true);
    c.prepare("CREATE TABLE t (v TEXT)").run();
    auto st = c.prepare("INSERT INTO t VALUES (?)");
    st.bind(1, std::string(5000, 'z')).run();
    const std::string statement = "INSERT INTO t VALUES ('" + std::string(5000, 'z') + "')";
    EXPECT_TRUE(log.contains(sql_log_text(statement)));
    // Catches a full statement logged beside the cut one: the full text has 5025 characters, the
    // cut form 521 with its note.
    for (const std::string& line : log.lines()) EXPECT_LT(line.size(), 1000u);
}

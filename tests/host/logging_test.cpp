// Process-log set-up: line format, level names, thresholds, rotation, log directory.
#include <cctype>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include "config/settings.hpp"
#include "host/logging.hpp"
#include "host/rotating_file_sink.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace sonvero {
namespace {

namespace fs = std::filesystem;
using test::EnvGuard;
using test::read_file;
using test::TempDir;

// Checks the process log through the text that reaches its file and stderr. Fixture tests call
// setup_logging on a temporary directory, write through named loggers, then read sonvero.log back
// at once, so they depend on records being in the file without an explicit flush. The sinks are
// process-wide state, which the fixture clears after each test. The rotation tests avoid that
// state: rotating_logger wraps a RotatingFileSink in a logger of its own with bare messages, so
// file sizes can be worked out by hand. The remaining tests cover exception text, level names and
// the choice of log directory.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops the newline and yields no extra element after a final one, so "a\nb\n" gives
    // two lines and the size equals the number of lines written.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A process-log line "YYYY-MM-DD HH:MM:SS,mmm - <name> - <LEVEL> - <message>", taken apart.
// (Hand-written rather than std::regex, which makes GCC 12 warn under the sanitizer build.)
struct LogLine {
    std::string time, name, level, message;
};

// Checks the fixed-width time first, then cuts the rest at the next two separators. In "2025-01-02
// 03:04:05,678 - sonvero.main - INFO - hi" the name starts at 26 and ends at 38, the level runs
// from 41 to 45 and the message starts at 48. Returns nullopt when a part is absent, as on the
// continuation lines of a logged exception.
std::optional<LogLine> parse_log_line(const std::string& line) {
    // A 'd' stands for one digit and other characters must match exactly. Only the form is
    // checked, so a month of 99 would pass.
    constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd,ddd - ";
    // Keeps the loop below from indexing past the end of a short line.
    if (line.size() < shape.size()) return std::nullopt;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // The cast is needed because isdigit is undefined for negative values, which bytes of
        // UTF-8 text can be where char is signed.
        const bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
        if (!ok) return std::nullopt;
    }
    LogLine out;
    // The time takes 23 of the 26 characters in the shape; the last three are the separator.
    out.time = line.substr(0, 23);
    const std::size_t name_end = line.find(" - ", shape.size());
    if (name_end == std::string::npos) return std::nullopt;
    out.name = line.substr(shape.size(), name_end - shape.size());
    const std::size_t level_end = line.find(" - ", name_end + 3);
    if (level_end == std::string::npos) return std::nullopt;
    out.level = line.substr(name_end + 3, level_end - name_end - 3);
    // Everything after the third separator belongs to the message, so a message containing " - "
    // stays whole. A logger name containing it would be cut short.
    out.message = line.substr(level_end + 3);
    return out;
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// Every test leaves the process log detached from its (deleted) temporary directory.
class LoggingTest : public ::testing::Test {
protected:
    // TearDown runs before the fixture's members are destroyed, so the sinks are dropped while
    // dir_ still exists.
    void TearDown() override { set_root_sinks({}); }
    TempDir dir_{"sonvero-logging"};
};

TEST_F(LoggingTest, LineFormatAndLevelNames) {
    auto main_logger = setup_logging(dir_ / "logs");
    ASSERT_TRUE(main_logger);
    EXPECT_EQ(main_logger->name(), "sonvero.main");
    auto log = get_logger("sonvero.test.format");
    log->debug("a debug line");
    log->info("an info line");
    log->warn("a warning line");
    log->error("an error line");
    main_logger->info("from main");

    const auto lines = lines_of(read_file(dir_ / "logs" / "sonvero.log"));
    // Exactly five lines also shows that setup_logging writes none of its own.
    ASSERT_EQ(lines.size(), 5u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"DEBUG", "a debug line"}, {"INFO", "an info line"}, {"WARNING", "a warning line"}, {"ERROR", "an error line"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto parsed = parse_log_line(lines[i]);
        ASSERT_TRUE(parsed) << lines[i];
        EXPECT_EQ(parsed->name, "sonvero.test.format");
        EXPECT_EQ(parsed->level, expected[i].first);
        EXPECT_EQ(parsed->message, expected[i].second);
    }
    ASSERT_TRUE(parse_log_line(lines[4]));
    EXPECT_EQ(parse_log_line(lines[4])->name, "sonvero.main");
    EXPECT_TRUE(contains(lines[4], " - sonvero.main - INFO - from main"));
}

TEST_F(LoggingTest, TimeIsLocalWithMilliseconds) {
    setup_logging(dir_ / "logs");
    // Taken before the record is written, so the two dates can differ only if midnight passes in
    // between.
    const auto before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    get_logger("sonvero.test.time")->info("tick");
    const std::string line = read_file(dir_ / "logs" / "sonvero.log");
    std::tm local{};
    localtime_r(&before, &local);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    // The date part matches the local calendar date (unless the test straddles midnight).
    EXPECT_TRUE(line.rfind(date, 0) == 0 || local.tm_hour == 23) << line;
}

TEST_F(LoggingTest, ConsoleFromInfoFileFromDebug) {
    // The sinks may be made before the capture starts, because the capture redirects the stderr
    // descriptor itself.
    setup_logging(dir_ / "logs");
    auto log = get_logger("sonvero.test.thresholds");
    ::testing::internal::CaptureStderr();
    log->debug("only in the file");
    log->info("in both places");
    log->warn("a warning for both");
    const std::string console = ::testing::internal::GetCapturedStderr();
    const std::string file = read_file(dir_ / "logs" / "sonvero.log");

    EXPECT_FALSE(contains(console, "only in the file")) << console;
    // The newline in the expected text shows that nothing follows the message on its line.
    EXPECT_TRUE(contains(console, " - sonvero.test.thresholds - INFO - in both places\n")) << console;
    EXPECT_TRUE(contains(console, " - WARNING - a warning for both\n")) << console;
    EXPECT_TRUE(contains(file, " - DEBUG - only in the file\n")) << file;
    EXPECT_TRUE(contains(file, " - INFO - in both places\n")) << file;
    // Each captured line must parse, so a stray unformatted line on stderr, or a colour code ahead
    // of the time, would fail here.
    for (const auto& line : lines_of(console)) EXPECT_TRUE(parse_log_line(line)) << line;
}

TEST_F(LoggingTest, LoggersMadeBeforeAndAfterSetupShareTheSinks) {
    // Made before any sinks are set up; its record reaches the file only if setup also updates
    // loggers that already exist.
    auto early = get_logger("sonvero.test.early");
    setup_logging(dir_ / "logs");
    auto late = get_logger("sonvero.test.late");
    early->info("early logger");
    late->info("late logger");
    spdlog::info("through the default logger");
    const std::string file = read_file(dir_ / "logs" / "sonvero.log");
    EXPECT_TRUE(contains(file, " - sonvero.test.early - INFO - early logger\n")) << file;
    EXPECT_TRUE(contains(file, " - sonvero.test.late - INFO - late logger\n")) << file;
    // The logger behind the plain spdlog functions appears in the log under the name "root".
    EXPECT_TRUE(contains(file, " - root - INFO - through the default logger\n")) << file;
    // Asking again for a name returns the same object, so modules that share a name share one
    // logger.
    EXPECT_EQ(get_logger("sonvero.test.early"), early);
}

TEST_F(LoggingTest, SecondSetupReplacesTheSinks) {
    setup_logging(dir_ / "first");
    auto log = get_logger("sonvero.test.twice");
    log->info("to the first");
    setup_logging(dir_ / "second");
    // The same logger object is used across both setups, so the sinks have to be exchanged inside
    // it; a copy kept from the first setup would still write to the old file.
    log->info("to the second");
    const std::string first = read_file(dir_ / "first" / "sonvero.log");
    const std::string second = read_file(dir_ / "second" / "sonvero.log");
    EXPECT_TRUE(contains(first, "to the first"));
    EXPECT_FALSE(contains(first, "to the second"));
    EXPECT_TRUE(contains(second, "to the second"));
    EXPECT_FALSE(contains(second, "to the first"));
}

TEST_F(LoggingTest, AppendsToAnExistingFileAndAcceptsAnExistingDirectory) {
    dir_.write("logs/sonvero.log", "earlier line\n");
    setup_logging(dir_ / "logs");
    get_logger("sonvero.test.append")->info("later line");
    const auto lines = lines_of(read_file(dir_ / "logs" / "sonvero.log"));
    // Two lines prove that the old content was neither truncated nor joined with the new record.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier line");
    EXPECT_TRUE(contains(lines[1], "later line"));
}

TEST_F(LoggingTest, Utf8MessagesWrittenAsIs) {
    setup_logging(dir_ / "logs");
    get_logger("sonvero.test.utf8")->info("配音 — ü");
    EXPECT_TRUE(contains(read_file(dir_ / "logs" / "sonvero.log"), " - INFO - 配音 — ü\n"));
}

TEST_F(LoggingTest, MissingParentDirectoryFails) {
    const fs::path target = dir_ / "missing" / "logs";
    try {
        setup_logging(target);
        // FAIL returns from the test instead of throwing, so the handler below does not catch it.
        // An exception of another type escapes the handler and fails the test as well.
        FAIL() << "expected LoggingSetupError";
    } catch (const LoggingSetupError& e) {
        EXPECT_TRUE(contains(e.what(), target.string())) << e.what();
        EXPECT_TRUE(contains(e.what(), "does not exist")) << e.what();
    }
    // Only the last path component may be absent; the parent must not be created along the way.
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(LoggingTest, AFileInPlaceOfTheDirectoryFails) {
    // A regular file takes the name, so a check that the path merely exists would not be enough.
    dir_.write("logs", "not a directory");
    EXPECT_THROW(setup_logging(dir_ / "logs"), LoggingSetupError);
}

TEST_F(LoggingTest, LogExceptionWritesTheFailureOnFollowingLines) {
    setup_logging(dir_ / "logs");
    auto log = get_logger("sonvero.test.exception");
    try {
        try {
            throw std::invalid_argument("inner cause");
        } catch (...) {
            std::throw_with_nested(std::runtime_error("outer failure"));
        }
    } catch (...) {
        // No exception is passed in, so the function depends on the one being handled and has to
        // be called inside a catch block.
        log_exception(log, "Job 3 failed");
    }
    const auto lines = lines_of(read_file(dir_ / "logs" / "sonvero.log"));
    // One record spans three lines: the message, the outer exception and its nested cause. Only
    // the first carries the time, name and level, so a reader that parses line by line must expect
    // bare lines after an error.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(contains(lines[0], " - sonvero.test.exception - ERROR - Job 3 failed")) << lines[0];
    EXPECT_EQ(lines[1], "std::runtime_error: outer failure");
    EXPECT_EQ(lines[2], "Caused by std::invalid_argument: inner cause");
}

TEST(DescribeException, TypesAndNonStandardExceptions) {
    EXPECT_EQ(describe_exception(std::make_exception_ptr(std::runtime_error("boom"))), "std::runtime_error: boom");
    // A thrown value without a what() text is still identified by its type name.
    EXPECT_EQ(describe_exception(std::make_exception_ptr(42)), "int: (not a std::exception)");
    EXPECT_EQ(describe_exception(nullptr), "");
}

TEST(LogLevelName, UpperCaseNames) {
    EXPECT_EQ(log_level_name(spdlog::level::debug), "DEBUG");
    EXPECT_EQ(log_level_name(spdlog::level::info), "INFO");
    EXPECT_EQ(log_level_name(spdlog::level::warn), "WARNING");
    EXPECT_EQ(log_level_name(spdlog::level::err), "ERROR");
    EXPECT_EQ(log_level_name(spdlog::level::critical), "CRITICAL");
}

// --- log directory ---

TEST_F(LoggingTest, TildeInSonveroLogDirIsTheHomeDirectory) {
    // HOME points into the temporary directory, so expanding the tilde cannot touch the real home.
    EnvGuard env{{"HOME", dir_.path().string()}, {"SONVERO_LOG_DIR", "~/dub-logs"}};
    EXPECT_EQ(resolve_log_dir(), dir_ / "dub-logs");
    // Without an argument the directory comes from the environment, as in resolve_log_dir() above.
    setup_logging();
    get_logger("sonvero.test.tilde")->info("under home");
    EXPECT_TRUE(contains(read_file(dir_ / "dub-logs" / "sonvero.log"), "under home"));
}

TEST(ResolveLogDir, DefaultIsLogsBesideTheExecutableDirectory) {
    EnvGuard env{{"SONVERO_LOG_DIR", std::nullopt}};
    EXPECT_EQ(resolve_log_dir(), backend_root_dir() / "logs");
    env.set("SONVERO_LOG_DIR", "");
    EXPECT_EQ(resolve_log_dir(), backend_root_dir() / "logs");
    env.set("SONVERO_LOG_DIR", "/var/tmp/x");
    EXPECT_EQ(resolve_log_dir(), "/var/tmp/x");
    // A relative value is returned as given, not joined to the executable's directory, so it
    // depends on the working directory when it is used.
    env.set("SONVERO_LOG_DIR", "rel/logs");
    EXPECT_EQ(resolve_log_dir(), "rel/logs");
}

TEST(ExpandUser, Forms) {
    EnvGuard env{{"HOME", "/home/someone/"}};
    // The trailing slash of HOME is dropped, so "~/a/b" below gives no double slash either.
    EXPECT_EQ(expand_user("~"), "/home/someone");
    EXPECT_EQ(expand_user("~/a/b"), "/home/someone/a/b");
    // A tilde counts only as the first character of the path.
    EXPECT_EQ(expand_user("/abs/~/x"), "/abs/~/x");
    EXPECT_EQ(expand_user("a~"), "a~");
    // A name with no matching account leaves the path unchanged instead of failing.
    EXPECT_EQ(expand_user("~no-such-user-sonvero/x"), "~no-such-user-sonvero/x");
    // A named user's home is looked up by account and does not come from HOME, which points
    // elsewhere here.
    EXPECT_EQ(expand_user("~root/x"), "/root/x");
    // With the root as home, plain joining of "/" and "/x" would give "//x".
    env.set("HOME", "/");
    EXPECT_EQ(expand_user("~/x"), "/x");
}

// --- rotation ---

// A logger over one RotatingFileSink that writes bare messages ("%v" + newline).
std::shared_ptr<spdlog::logger> rotating_logger(const fs::path& file, std::size_t max_bytes, std::size_t backups) {
    auto sink = std::make_shared<RotatingFileSink>(file, max_bytes, backups);
    sink->set_pattern("%v");
    // Built directly and not through spdlog's registry, so every test can reuse the name. The
    // logger shares ownership of the sink, which lives as long as the logger does.
    auto logger = std::make_shared<spdlog::logger>("rotation-test", sink);
    logger->set_level(spdlog::level::debug);
    return logger;
}

TEST(RotatingFileSink, RotatesBeforeARecordWouldPassTheLimit) {
    TempDir dir;
    const fs::path file = dir / "sonvero.log";
    // Declared after dir, so the logger and its open file go before the directory is deleted.
    auto log = rotating_logger(file, 20, 5);
    log->info("record-01");  // 10 bytes with the newline
    log->info("record-02");  // 20: exactly the limit, not past it
    EXPECT_FALSE(fs::exists(dir / "sonvero.log.1"));
    // The sum of the current size and the whole record is compared with the limit, so this record
    // goes undivided into the new file.
    log->info("record-03");  // 30 would pass 20: rotate first
    EXPECT_EQ(read_file(dir / "sonvero.log.1"), "record-01\nrecord-02\n");
    EXPECT_EQ(read_file(file), "record-03\n");
}

TEST(RotatingFileSink, KeepsFiveBackupsNamedDotOneToDotFive) {
    TempDir dir;
    const fs::path file = dir / "sonvero.log";
    auto log = rotating_logger(file, 10, 5);  // one 10-byte record per file
    // Nine records cause eight rotations: the last stays in the live file, 08 down to 04 fill the
    // five backups, and 01 to 03 are dropped. Single digits keep each record at 10 bytes.
    for (int i = 1; i <= 9; ++i) log->info("record-0{}", i);
    EXPECT_EQ(read_file(file), "record-09\n");
    EXPECT_EQ(read_file(dir / "sonvero.log.1"), "record-08\n");
    EXPECT_EQ(read_file(dir / "sonvero.log.2"), "record-07\n");
    EXPECT_EQ(read_file(dir / "sonvero.log.3"), "record-06\n");
    EXPECT_EQ(read_file(dir / "sonvero.log.4"), "record-05\n");
    EXPECT_EQ(read_file(dir / "sonvero.log.5"), "record-04\n");
    EXPECT_FALSE(fs::exists(dir / "sonvero.log.6"));
    std::size_t files = 0;
    // Counting all entries catches a leftover under an unexpected name; six is the live file plus
    // five backups.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 6u);
}

TEST(RotatingFileSink, CountsTheExistingFileWhenReopened) {
    TempDir dir;
    const fs::path file = dir / "sonvero.log";
    dir.write("sonvero.log", "0123456789abcde\n");  // 16 bytes already there
    // A sink that counted from zero would see only 10 bytes to write and append them, leaving 26
    // bytes and no backup.
    auto log = rotating_logger(file, 20, 5);
    log->info("record-01");  // 26 > 20: rotate first
    EXPECT_EQ(read_file(dir / "sonvero.log.1"), "0123456789abcde\n");
    EXPECT_EQ(read_file(file), "record-01\n");
}

TEST(RotatingFileSink, ARecordLargerThanTheLimitGoesIntoAFreshFile) {
    TempDir dir;
    const fs::path file = dir / "sonvero.log";
    auto log = rotating_logger(file, 5, 5);
    // 22 bytes with the newline, over the limit of 5, yet written whole because no smaller file
    // could hold it.
    log->info("much longer than five");
    EXPECT_FALSE(fs::exists(dir / "sonvero.log.1"));  // an empty file is never rotated
    // The file now holds 22 bytes, so this record moves it to the first backup even though its own
    // 6 bytes exceed the limit too.
    log->info("again");
    EXPECT_EQ(read_file(dir / "sonvero.log.1"), "much longer than five\n");
    EXPECT_EQ(read_file(file), "again\n");
}

TEST(RotatingFileSink, DefaultLimitIsTenMebibytes) {
    // 10 * 1024 * 1024 = 10485760.
    EXPECT_EQ(RotatingFileSink::kDefaultMaxBytes, 10485760u);
    EXPECT_EQ(RotatingFileSink::kDefaultBackupCount, 5u);
}

TEST(RotatingFileSink, UnopenableFileFails) {
    TempDir dir;
    // The failure comes from the constructor, not from the first record, and the absent directory
    // is not created to make the open succeed.
    EXPECT_THROW(RotatingFileSink(dir / "no-such-dir" / "sonvero.log"), std::runtime_error);
}

}  // namespace
}  // namespace sonvero

// The service binary as the front end runs it: start-up lines, orderly stop, parent watch,
// refusal to start on a broken configuration.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include "host/parent_watch.hpp"
#include "support/process.hpp"
#include "support/test_app.hpp"

using namespace sonvero;
using namespace sonvero::test;
using namespace std::chrono_literals;

namespace {

// Runs the service binary as a child process in a throwaway directory and judges it from outside,
// by its log, stderr, exit status and the files it leaves. ServiceDir writes the configuration,
// and start() hands its path and the log directory over through the environment. Tests that need a
// running service poll the log for a start-up line before they act on the process, then collect
// its exit status within a time limit. The refusal tests skip the polling and only wait for the
// process to end.
struct ServiceDir {
    TempDir tmp;
    // The paths are built from tmp, so tmp has to stay the first member: members are initialized
    // in declaration order.
    std::filesystem::path config = tmp.path() / "config.yaml";
    std::filesystem::path logs = tmp.path() / "logs";
    std::filesystem::path err = tmp.path() / "stderr.txt";

    // The extra text is appended as it stands, so it must begin with a top-level key. The stream
    // closes when the constructor returns, so the file is complete before start() can launch a
    // reader.
    explicit ServiceDir(const std::string& extra = "") {
        std::ofstream out(config);
        // Port 0 lets the system pick a free port, so instances running at the same time do not
        // collide.
        out << "server:\n  port: 0\n";
        out << "database:\n  path: " << (tmp.path() / "data" / "sonvero.db").string() << "\n";
        out << "projects:\n  base_path: " << (tmp.path() / "data" / "projects").string() << "\n";
        out << extra;
    }

    pid_t start(std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
        SpawnOptions opts;
        opts.env = std::move(env);
        opts.env.emplace_back("SONVERO_CONFIG_PATH", config.string());
        opts.env.emplace_back("SONVERO_LOG_DIR", logs.string());
        opts.stderr_file = err;
        return spawn_process({SONVERO_BACKEND_EXE}, opts);
    }

    // Reads the file anew on each call, so a wait_until predicate built on it sees lines as the
    // service adds them.
    std::string log() const { return read_file(logs / "sonvero.log"); }
};

}  // namespace

TEST(ParentPid, OnlyPlainDecimalDigitsStartAWatch) {
    EXPECT_EQ(parse_parent_pid(nullptr), std::nullopt);
    EXPECT_EQ(parse_parent_pid(""), std::nullopt);
    EXPECT_EQ(parse_parent_pid("abc"), std::nullopt);
    // A minus sign has to be refused because kill() takes a negative number as a process group,
    // not as one process.
    EXPECT_EQ(parse_parent_pid("-42"), std::nullopt);
    EXPECT_EQ(parse_parent_pid("42 "), std::nullopt);
    EXPECT_EQ(parse_parent_pid("+42"), std::nullopt);
    EXPECT_EQ(parse_parent_pid("4242"), 4242);
}

TEST(Lifecycle, StartsLogsAndStopsInOrderOnSigterm) {
    ServiceDir svc;
    pid_t pid = svc.start({{"SONVERO_PARENT_PID", std::nullopt}});
    // SIGTERM may only follow this line. Before a handler is in place the signal's default action
    // would end the process, and WIFEXITED below would be false.
    ASSERT_TRUE(wait_until([&] { return svc.log().find("Listening on") != std::string::npos; }, 20s)) << svc.log();
    ::kill(pid, SIGTERM);
    auto status = wait_process(pid, 20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);

    std::string log = svc.log();
    const char* in_order[] = {"Starting Sonvero backend...", "Mode: development", "ASR provider: mock",
                              "Translation provider: mock", "TTS provider: mock", "Database initialized",
                              "Shutting down Sonvero backend..."};
    std::size_t pos = 0;
    for (const char* line : in_order) {
        // Each search starts at the previous match, so a line that is present but too early is not
        // found. No two of the texts begin alike, so one position cannot match twice.
        auto found = log.find(line, pos);
        ASSERT_NE(found, std::string::npos) << line << "\n" << log;
        pos = found;
    }
    EXPECT_EQ(log.find("Parent PID monitor"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(svc.tmp.path() / "data" / "sonvero.db"));
}

TEST(Lifecycle, AStartedServiceHasMappedNoEngineLibrary) {
    // Configured for every offline engine, which it opens only when a job needs one.
    ServiceDir svc("services:\n  asr:\n    provider: whisper_local\n  tts:\n    provider: offline\n");
    pid_t pid = svc.start({{"SONVERO_PARENT_PID", std::nullopt}});
    ASSERT_TRUE(wait_until([&] { return svc.log().find("Listening on") != std::string::npos; }, 20s)) << svc.log();
    // The map has to be read while the process lives, and after start-up has finished, so that
    // libraries opened during start-up are included.
    const std::string maps = read_file("/proc/" + std::to_string(pid) + "/maps");
    ::kill(pid, SIGTERM);
    ASSERT_TRUE(wait_process(pid, 20s).has_value());
    // Guards the checks below, which would pass on a map that could not be read. A running service
    // has libc mapped.
    ASSERT_NE(maps.find("libc.so"), std::string::npos) << maps;
    for (const char* library :
         {"libespeak-ng.so", "libflite", "libpocketsphinx.so", "libsphinxbase.so", "libcurl", "libcrypto", "libfftw3f"})
        EXPECT_EQ(maps.find(library), std::string::npos) << library;
}

TEST(Lifecycle, StopsInOrderWithZeroWhenTheWatchedParentIsGone) {
    ServiceDir svc;
    pid_t parent = spawn_process({"sleep", "1"});
    pid_t pid = svc.start({{"SONVERO_PARENT_PID", std::to_string(parent)}});
    // Reap the stand-in parent so that its pid really disappears.
    ASSERT_TRUE(wait_process(parent, 10s).has_value());
    auto status = wait_process(pid, 20s);
    // Ends and reaps an overrunning service first, since the failing assertion below returns from
    // the test at once.
    if (!status) ::kill(pid, SIGKILL), wait_process(pid, 5s);
    ASSERT_TRUE(status.has_value()) << "service still running after its parent exited";
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    std::string log = svc.log();
    EXPECT_NE(log.find("Parent PID monitor enabled for pid=" + std::to_string(parent)), std::string::npos) << log;
    const auto exited = log.find("Parent process exited; shutting down backend.");
    ASSERT_NE(exited, std::string::npos) << log;
    // Searching from the parent message onwards proves that the shutdown came after it.
    EXPECT_NE(log.find("Shutting down Sonvero backend...", exited), std::string::npos) << log;
}

TEST(Lifecycle, StartRemovesTheHiddenTemporaryClipsACrashLeft) {
    ServiceDir svc;
    // A child that has ended and been reaped supplies a pid that belonged to a real process and is
    // no longer running. _exit skips the exit handlers and stream buffers copied from the test
    // process.
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    const auto segments = svc.tmp.path() / "data" / "projects" / "3_talk_2025-01-02" / "french" / "segments";
    const auto leftover = segments / (".tmp-" + std::to_string(dead) + "-7.Ab3dEf.wav");
    touch(leftover);
    // A finished clip in the same directory shows that the clean-up goes by file name and does not
    // empty the directory.
    touch(segments / "7.wav");
    pid_t pid = svc.start({{"SONVERO_PARENT_PID", std::nullopt}});
    EXPECT_TRUE(wait_until([&] { return svc.log().find("Removed 1 leftover temporary clip(s)") != std::string::npos; },
                           20s))
        << svc.log();
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_TRUE(std::filesystem::exists(segments / "7.wav"));
    ::kill(pid, SIGTERM);
    auto status = wait_process(pid, 20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST(Lifecycle, BrokenConfigurationStopsStartWithoutRevealingSecrets) {
    // The unknown key makes the file invalid while a key value sits in the same file, so an error
    // message that quoted its input would show it.
    ServiceDir svc("api_keys:\n  openai: [\"sk-secret-value\"]\nbogus_key: 1\n");
    pid_t pid = svc.start();
    auto status = wait_process(pid, 20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_NE(WEXITSTATUS(*status), 0);
    std::string err = read_file(svc.err);
    EXPECT_EQ(err.find("sk-secret-value"), std::string::npos) << err;
    EXPECT_EQ(svc.log().find("sk-secret-value"), std::string::npos);
    // No database file means that the configuration was refused before storage was opened.
    EXPECT_FALSE(std::filesystem::exists(svc.tmp.path() / "data" / "sonvero.db"));
}

TEST(Lifecycle, LogDirectoryWhoseParentIsMissingStopsStart) {
    ServiceDir svc;
    // start() would set its own SONVERO_LOG_DIR, so the options are filled in by hand here.
    SpawnOptions opts;
    opts.env = {{"SONVERO_CONFIG_PATH", svc.config.string()},
                {"SONVERO_LOG_DIR", (svc.tmp.path() / "missing" / "logs").string()}};
    opts.stderr_file = svc.err;
    pid_t pid = spawn_process({SONVERO_BACKEND_EXE}, opts);
    auto status = wait_process(pid, 20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(WEXITSTATUS(*status), 0);
    // The refusal must not create the absent parent as a side effect.
    EXPECT_FALSE(std::filesystem::exists(svc.tmp.path() / "missing"));
}

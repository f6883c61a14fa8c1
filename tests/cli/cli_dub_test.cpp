// The real `sonvero` binary: a whole dub on a generated video with a service it starts itself,
// Ctrl-C during a stage, a failing stage, and the status commands against a running service.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sys/wait.h>

#include "support/media_files.hpp"
#include "support/process.hpp"
#include "support/test_app.hpp"

using namespace sonvero::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A service configuration of its own with mock providers, on a port the system picks (the
// command line finds it in the service's "Listening on" line).
struct CliDir {
    // Declared first because the default values below call tmp.path(), and members are initialised
    // in the order they are declared.
    TempDir tmp{"sonvero-cli"};
    fs::path config = tmp.path() / "config.yaml";
    // Every start() of the same CliDir names these two files again. Tests that run the command
    // several times parse the whole file after each run, so they need it to hold the output of the
    // last run alone.
    fs::path out = tmp.path() / "stdout.txt";
    fs::path err = tmp.path() / "stderr.txt";
    // The constructor writes this same path into the configuration, which lets the tests open the
    // service's database directly.
    fs::path db = tmp.path() / "data" / "sonvero.db";

    // The three provider arguments are inline YAML mappings placed after their keys, while mock is
    // a whole top-level block appended as it stands. Passing "" for mock leaves that block out, as
    // the tests with local engines do.
    explicit CliDir(const std::string& mock = "mock:\n  delay_seconds: 0.05\n",
                    const std::string& asr = "{provider: mock}", const std::string& translation = "{provider: mock}",
                    const std::string& tts = "{provider: mock}") {
        // The stream closes when the constructor returns, so the file is complete on disk before
        // start() can be called.
        std::ofstream f(config);
        // StartsItsOwnServiceAtTheServerAddress cuts the server section out by its exact text. A
        // change to these lines has to be made there as well.
        f << "mode: production\nserver:\n  host: 127.0.0.1\n  port: 0\n";
        f << "database:\n  path: " << db.string() << "\n";
        f << "projects:\n  base_path: " << (tmp.path() / "data" / "projects").string() << "\n";
        f << "services:\n  asr: " << asr << "\n  translation: " << translation << "\n  tts: " << tts << "\n";
        // The two-space indent keeps this entry inside the services mapping, so it has to come
        // before the mock text, which opens a new top-level key.
        f << "  audio_separation: {provider: mock}\n";
        f << mock;
    }

    // Starts the command without waiting and returns its pid, which the caller has to wait for.
    // run() does so itself, and the Ctrl-C test uses the pid to send a signal midway. The
    // arguments are taken by value because the program's path is inserted in front of them.
    pid_t start(std::vector<std::string> args) {
        args.insert(args.begin(), SONVERO_CLI_EXE);
        SpawnOptions opts;
        // The log directory lies inside the temporary directory, where service_log() later looks
        // for sonvero.log.
        opts.env = {{"SONVERO_CONFIG_PATH", std::nullopt}, {"SONVERO_LOG_DIR", (tmp.path() / "logs").string()}};
        opts.stdout_file = out;
        opts.stderr_file = err;
        return spawn_process(args, opts);
    }

    // Exit status of a run, or -1 when it did not end in time.
    int run(std::vector<std::string> args, std::chrono::seconds timeout = 240s) {
        pid_t pid = start(std::move(args));
        // The result is empty when the time ran out, which is kept apart from any real wait
        // status.
        auto status = wait_process(pid, timeout);
        if (!status) {
            ::kill(pid, SIGKILL);
            // The killed process still has to be waited for, or it would stay behind as a zombie
            // of the test program.
            wait_process(pid, 10s);
            return -1;
        }
        // A death by signal is reported the way a shell does it: SIGKILL is 9 and gives 137.
        // Neither form can be -1, so the timeout value stays distinct.
        return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
    }

    // The file is read anew at each call, so the Ctrl-C test can poll this while the command is
    // still writing.
    std::string stdout_text() const { return read_file(out); }
    std::string stderr_text() const { return read_file(err); }
    std::string service_log() const { return read_file(tmp.path() / "logs" / "sonvero.log"); }
};

// One entry per plain progress line: stage and percentage.
std::vector<std::pair<std::string, int>> progress_lines(const std::string& text) {
    std::vector<std::pair<std::string, int>> out;
    // "Recognition 45% elapsed 0:09 left 0:10" gives {"Recognition", 45}. Closing lines such as
    // "Recognition done after ..." have no percentage and are skipped, so tests look for those
    // separately. The expression is static so that it is compiled once.
    static const std::regex line(R"(^(\w+) (\d+)% elapsed )");
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_search(l, m, line)) out.emplace_back(m[1], std::stoi(m[2]));
    }
    return out;
}

// Lists type and status of each job in the order of their ids. A database that cannot be opened or
// a query that cannot be prepared also gives an empty list, so tests that expect jobs check the
// size before they index.
std::vector<std::pair<std::string, std::string>> job_statuses(const fs::path& db) {
    sqlite3* conn = nullptr;
    std::vector<std::pair<std::string, std::string>> out;
    // Read-only without the create flag: a missing database makes the open fail, and the check
    // does not bring an empty file into being.
    if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite may hand back a handle even when opening fails, and that handle has to be closed
        // too. Closing a null one does nothing.
        sqlite3_close(conn);
        return out;
    }
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(conn, "SELECT job_type, status FROM jobs ORDER BY id", -1, &st, nullptr);
    // A failed prepare leaves st null, and the loop is then skipped. The text pointers last only
    // until the next step, so each row is copied into strings at once.
    while (st && sqlite3_step(st) == SQLITE_ROW)
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                         reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    // The statement goes before the connection, because sqlite3_close refuses to close while a
    // statement is still open. Finalizing null does nothing.
    sqlite3_finalize(st);
    sqlite3_close(conn);
    return out;
}

}  // namespace

// Neither --server nor --out is given, so the command has to bring up its own service and derive
// the output names from the source: talk.mp4 dubbed to es becomes talk.es.mp4 in the same
// directory.
TEST(CliDub, DubsAGeneratedVideoWithAServiceItStartsAndStops) {
    CliDir dir;
    const fs::path video = dir.tmp.path() / "talk.mp4";
    make_video(video, 20.0);
    // The dub is compared with the measured length and not with 20.0, since an encoded file can
    // differ slightly from the length asked for.
    const double source = media_duration(video);

    ASSERT_EQ(dir.run({"dub", video.string(), "--to", "es", "--config", dir.config.string()}), 0)
        << dir.stdout_text() << dir.stderr_text();

    const fs::path dubbed = dir.tmp.path() / "talk.es.mp4";
    ASSERT_TRUE(fs::exists(dubbed)) << dir.stdout_text();
    EXPECT_NEAR(media_duration(dubbed), source, 0.1);
    EXPECT_TRUE(decodes_cleanly(dubbed));
    for (const char* name : {"talk.es.srt", "talk.es.original.srt"}) {
        std::string srt = read_file(dir.tmp.path() / name);
        // Both files have to carry the same first cue, 0 to 3.5 s: the translated subtitles keep
        // the timing of the original ones.
        EXPECT_NE(srt.find("00:00:00,000 --> 00:00:03,500"), std::string::npos) << name << "\n" << srt;
    }
    EXPECT_NE(read_file(dir.tmp.path() / "talk.es.original.srt").find("Hello, welcome to this video."),
              std::string::npos);

    // Without a terminal: plain lines, the stages in order, percentages never going back.
    auto lines = progress_lines(dir.stdout_text());
    // Only neighbouring repeats are folded. Recognition, Recognition, Translation becomes two
    // entries, but a stage that came back later would be listed twice and fail the comparison.
    std::vector<std::string> stages;
    for (const auto& [stage, pct] : lines)
        if (stages.empty() || stages.back() != stage) stages.push_back(stage);
    EXPECT_EQ(stages, (std::vector<std::string>{"Recognition", "Translation", "Synthesis", "Rendering"}))
        << dir.stdout_text();
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // Percentages are compared within one stage only, because each stage counts from its own
        // start: Recognition 100 followed by Translation 0 is no step back.
        if (lines[i].first == lines[i - 1].first) {
            EXPECT_GE(lines[i].second, lines[i - 1].second) << dir.stdout_text();
        }
    }
    for (const char* done : {"Recognition done", "Translation done", "Synthesis done", "Rendering done"})
        EXPECT_NE(dir.stdout_text().find(done), std::string::npos) << done;
    EXPECT_NE(dir.stdout_text().find("Dubbed video: " + dubbed.string()), std::string::npos);

    // The service it started knew its parent and was stopped in order.
    const std::string log = dir.service_log();
    EXPECT_NE(log.find("Parent PID monitor enabled"), std::string::npos) << log;
    EXPECT_NE(log.find("Shutting down Sonvero backend..."), std::string::npos) << log;
    auto jobs = job_statuses(dir.db);
    // One job per stage shown above. The size is asserted first, since the loop below would pass
    // without checking anything on an empty list.
    ASSERT_EQ(jobs.size(), 4u);
    for (const auto& [type, status] : jobs) EXPECT_EQ(status, "done") << type;
}

// Separation reads the video's own sound, so it runs with the mock recogniser too.
TEST(CliDub, KeepBackgroundAddsSeparationAndTheVoiceRoleReachesSynthesis) {
    CliDir dir;
    const fs::path video = dir.tmp.path() / "clip.mp4";
    make_video(video, 3.0);
    // The name differs from the default clip.es.mp4, so finding this file shows that --out was
    // followed.
    const fs::path out = dir.tmp.path() / "dubbed.mp4";
    ASSERT_EQ(dir.run({"dub", video.string(), "--to", "es", "--from", "en", "--keep-background", "--voice", "david",
                       "--out", out.string(), "--config", dir.config.string()}),
              0)
        << dir.stdout_text() << dir.stderr_text();
    std::vector<std::string> stages;
    for (const auto& [stage, pct] : progress_lines(dir.stdout_text()))
        if (stages.empty() || stages.back() != stage) stages.push_back(stage);
    // With --keep-background, Separation has to show up between Synthesis and Rendering. The first
    // test, run without the option, expects the same list without it.
    EXPECT_EQ(stages,
              (std::vector<std::string>{"Recognition", "Translation", "Synthesis", "Separation", "Rendering"}));
    // A fresh database gives the first project id 1, and the query on projects below relies on
    // that number.
    EXPECT_NE(dir.stdout_text().find("Project 1: en -> es"), std::string::npos) << dir.stdout_text();
    EXPECT_TRUE(fs::exists(out));

    sqlite3* conn = nullptr;
    // job_statuses() returns only type and status, so the job log and the project's setting are
    // read here with queries of their own.
    ASSERT_EQ(sqlite3_open_v2(dir.db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(conn, "SELECT logs FROM jobs WHERE job_type = 'TTS'", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // Copied into a string because finalizing the statement frees the text, and logs is still used
    // after the connection is closed.
    const std::string logs = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    // st is reused for the next query. Preparing overwrites the pointer, so the first statement
    // has to be released before that.
    sqlite3_finalize(st);
    sqlite3_prepare_v2(conn, "SELECT preserve_bg_music FROM projects WHERE id = 1", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 1);
    sqlite3_finalize(st);
    sqlite3_close(conn);
    EXPECT_NE(logs.find("voice_role=david"), std::string::npos) << logs;
    // The generated video's sound is one tone in one channel: nothing to separate, and said so.
    EXPECT_NE(dir.stderr_text().find(
                  "Warning: The video's sound is mono: the background cannot be separated from the voice\n"),
              std::string::npos)
        << dir.stderr_text();
}

// A video whose sound holds no speech stops after recognition, with that reason.
TEST(CliDub, NoSpeechStopsAfterRecognitionWithTheReason) {
    // The local recogniser replaces the mock one, which returns fixed text whatever the video
    // sounds like and so could not report silence.
    CliDir dir("", "{provider: whisper_local, whisper_model: en-us}");
    const fs::path video = dir.tmp.path() / "quiet.mp4";
    // The video is built by hand because the sound has to be silent, whereas make_video puts a
    // tone in it. The silence source has no end of its own, so -t and -shortest bound the file to
    // 3 seconds.
    const ToolResult made = run_tool({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                                      "testsrc=size=160x120:rate=10:duration=3", "-f", "lavfi", "-i",
                                      "anullsrc=r=44100:cl=stereo", "-t", "3", "-c:v", "libx264", "-preset",
                                      "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", video.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // The exit code is 1 although the recognition job itself ends as done: the dub as a whole
    // produced no video.
    EXPECT_EQ(dir.run({"dub", video.string(), "--to", "es", "--config", dir.config.string()}), 1)
        << dir.stdout_text() << dir.stderr_text();
    EXPECT_NE(dir.stderr_text().find("No speech was found in the video\n"), std::string::npos) << dir.stdout_text();
    // The word "failed" belongs to a stage whose job broke, as in
    // FailedStagePrintsTheJobsErrorAndExitsNonZero. Finding no speech has to read differently.
    EXPECT_EQ(dir.stderr_text().find("failed"), std::string::npos) << dir.stderr_text();
    auto jobs = job_statuses(dir.db);
    ASSERT_EQ(jobs.size(), 1u);  // nothing after recognition
    EXPECT_EQ(jobs[0], (std::pair<std::string, std::string>{"ASR", "done"}));
}

// On a terminal: one bar per stage, redrawn in place, that ends full.
TEST(CliDub, DrawsABarPerStageOnATerminal) {
    CliDir dir;
    const fs::path video = dir.tmp.path() / "clip.mp4";
    make_video(video, 3.0);
    // CliDir::start() sends standard output to a file, so this test opens a pseudo-terminal and
    // spawns the command itself. O_NOCTTY keeps that terminal from becoming the controlling one of
    // the test program.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The slave side can be opened only after both grantpt and unlockpt, so these come before the
    // child is spawned.
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // ptsname returns a buffer that a later call may overwrite, so the name is copied into a
    // string.
    const std::string slave = ::ptsname(master);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Only standard output is the terminal. Errors go to the usual file, which keeps them out of
    // the screen text searched below and lets stderr_text() read them.
    posix_spawn_file_actions_addopen(&actions, 1, slave.c_str(), O_RDWR | O_NOCTTY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, dir.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string exe = SONVERO_CLI_EXE;
    const std::string config = dir.config.string();
    const std::string logs = "SONVERO_LOG_DIR=" + (dir.tmp.path() / "logs").string();
    std::vector<std::string> args{exe, "dub", video.string(), "--to", "es", "--config", config};
    // argv holds pointers into the strings of args, so args must stay alive and unchanged until
    // the spawn. The same goes for envp and env_text. Both arrays need the closing null pointer
    // that posix_spawn expects.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // This list is the child's whole environment. Nothing else is inherited from the test program,
    // so a SONVERO_CONFIG_PATH set there cannot get in.
    std::vector<std::string> env_text{logs, "PATH=" + std::string(std::getenv("PATH"))};
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    // The terminal must be read while the command writes, or it blocks on a full buffer.
    std::string screen;
    // Stays empty until the child has been collected, which tells a run that hit the deadline from
    // one that ended.
    std::optional<int> status;
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        // The wait is at most 100 ms, so the check for the child's end below comes round regularly
        // even when nothing is being written.
        if (::poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
            char buf[4096];
            auto n = ::read(master, buf, sizeof buf);
            if (n > 0) screen.append(buf, static_cast<std::size_t>(n));
        }
        int st = 0;
        // Once status is set, waitpid is not called again, as the child has already been collected
        // and its pid may belong to another process.
        if (!status && ::waitpid(pid, &st, WNOHANG) == pid) status = st;
        // The end of the process alone does not end the loop, because output may still sit in the
        // terminal's buffer. A read takes up to 4096 bytes, so 10000 left over need at least three
        // more rounds.
        if (status && !(::poll(&p, 1, 0) > 0 && (p.revents & POLLIN))) break;
    }
    ::close(master);
    // The comma keeps both calls under the condition. They run only when the deadline passed with
    // the child not yet collected.
    if (!status) ::kill(pid, SIGKILL), wait_process(pid, 10s);
    ASSERT_TRUE(status.has_value()) << screen;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << screen << dir.stderr_text();

    // Each search begins where the previous stage reached 100%, so the loop proves the order of
    // the stages as well as their presence.
    std::size_t at = 0;
    for (const char* stage : {"Recognition ", "Translation ", "Synthesis ", "Rendering "}) {
        const std::string full = std::string(stage);
        // A carriage return followed by the sequence that erases to the end of the line marks a
        // bar being drawn over the old one.
        auto bar = screen.find("\r\033[K" + full, at);
        ASSERT_NE(bar, std::string::npos) << stage << "\n" << screen;
        // Its last drawing before the next stage is the full bar.
        auto done = screen.find("] 100%", bar);
        ASSERT_NE(done, std::string::npos) << stage;
        at = done;
    }
    // This sequence moves the cursor up one line.
    EXPECT_NE(screen.find("\033[1A"), std::string::npos) << "bars are redrawn in place";
    EXPECT_EQ(screen.find("Recognition 0% elapsed"), std::string::npos) << "no plain lines on a terminal";
    EXPECT_TRUE(fs::exists(dir.tmp.path() / "clip.es.mp4"));
}

TEST(CliDub, CtrlCDuringAStageCancelsItsJobAndExits130) {
    // Six seconds of delay in the mock providers leave time for the signal to arrive while
    // recognition is still at work.
    CliDir dir("mock:\n  delay_seconds: 6\n");
    const fs::path video = dir.tmp.path() / "clip.mp4";
    make_video(video, 2.0);
    pid_t pid = dir.start({"dub", video.string(), "--to", "es", "--config", dir.config.string()});
    // Once the recognition job runs (its first log line is shown).
    bool running = wait_until([&] { return dir.stdout_text().find("Recognition 5%") != std::string::npos ||
                                           dir.stdout_text().find(": Starting ASR") != std::string::npos; },
                              60s);
    ::kill(pid, SIGINT);
    auto status = wait_process(pid, 60s);
    // The child is signalled and collected before the first assertion, because a failing ASSERT
    // leaves the test at once and would otherwise leave the command running.
    if (!status) ::kill(pid, SIGKILL), wait_process(pid, 10s);
    ASSERT_TRUE(running) << dir.stdout_text() << dir.stderr_text();
    ASSERT_TRUE(status.has_value());
    // The raw status is examined because run() would return 130 in both cases: for a command that
    // exits with 130 and for one killed by SIGINT, 128 + 2. Here the command has to handle the
    // signal and exit by itself.
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 130) << dir.stdout_text() << dir.stderr_text();
    EXPECT_NE(dir.stderr_text().find("Interrupted: Recognition job"), std::string::npos) << dir.stderr_text();

    auto jobs = job_statuses(dir.db);
    // A single job shows that no later stage was queued after the interruption, and its status
    // shows that the service recorded the cancellation.
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0], (std::pair<std::string, std::string>{"ASR", "cancelled"}));
    EXPECT_FALSE(fs::exists(dir.tmp.path() / "clip.es.mp4"));
}

TEST(CliDub, FailedStagePrintsTheJobsErrorAndExitsNonZero) {
    // The local recogniser with a model folder that does not exist fails its job.
    CliDir dir("", "{provider: whisper_local, whisper_model: /nonexistent/model}");
    const fs::path video = dir.tmp.path() / "clip.mp4";
    make_video(video, 2.0);
    EXPECT_EQ(dir.run({"dub", video.string(), "--to", "es", "--config", dir.config.string()}), 1)
        << dir.stdout_text() << dir.stderr_text();
    auto jobs = job_statuses(dir.db);
    // The failure ends the chain: no translation job may follow a recognition that gave nothing to
    // translate.
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].second, "failed");
    EXPECT_NE(dir.stderr_text().find("Recognition failed: "), std::string::npos) << dir.stderr_text();
    // The path from the configuration has to reach the user, which shows that the job's own error
    // is passed on and not just a general message.
    EXPECT_NE(dir.stderr_text().find("/nonexistent/model"), std::string::npos) << dir.stderr_text();
}

TEST(CliDub, RefusesBadInputBeforeCreatingAnything) {
    CliDir dir;
    const fs::path video = dir.tmp.path() / "clip.mp4";
    make_video(video, 1.0);
    const fs::path latin1 = dir.tmp.path() / "caf\xe9.mp4";  // a name written in Latin-1, not UTF-8
    // The copy has to exist, or the command could refuse it as missing. Byte 0xE9 opens a
    // three-byte sequence in UTF-8 and the dot after it cannot continue one, so the name is
    // invalid.
    fs::copy_file(video, latin1);
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // The out.srt case follows from how names are derived: subtitles take the video's name with
    // the extension .srt, so a video called out.srt would share its file with them.
    const std::vector<Case> cases{
        {{"dub", (dir.tmp.path() / "missing.mp4").string(), "--to", "es"}, "Video file not found"},
        {{"dub", video.string(), "--to", "es", "--out", video.string()}, "would replace the source video"},
        {{"dub", video.string(), "--to", "es", "--out", (dir.tmp.path() / "no" / "x.mp4").string()},
         "Output directory does not exist"},
        {{"dub", video.string(), "--to", "es", "--voice", "nobody"}, "Unknown voice role \"nobody\""},
        {{"dub", video.string(), "--to", "e s"}, "target_language"},
        {{"--server", "http://192.168.1.1:80", "status"}, "--server must be http://HOST:PORT on loopback"},
        {{"dub", latin1.string(), "--to", "es"}, "path is not valid UTF-8"},
        {{"dub", video.string(), "--to", "es", "--out", (dir.tmp.path() / "out.srt").string()},
         "would replace the dubbed video"},
        {{"dub", video.string(), "--to", "es", "--subtitles", (dir.tmp.path() / "missing.srt").string()},
         "Subtitle file not found"},
        {{"dub", video.string(), "--to", "es", "--subtitles", video.string()}, "takes a .srt, .vtt, .ass or .ssa file"},
        {{"dub", video.string(), "--to", "es", "--subtitles", "stream:first"}, "stream:N takes the number"},
        // The file's own address would win over the one asked for.
        {{"--server", "http://127.0.0.1:1", "status"}, "leave out --server or change the file's server section"},
    };
    // Each case is copied because its arguments are extended in the loop while the table is const.
    for (auto c : cases) {
        c.args.insert(c.args.end(), {"--config", dir.config.string()});
        // run() gives -1 on a timeout, which is not 0 either, so the message checked next is what
        // shows that the command refused for the expected reason.
        EXPECT_NE(dir.run(c.args), 0) << c.message;
        EXPECT_NE(dir.stderr_text().find(c.message), std::string::npos) << dir.stderr_text();
    }
    EXPECT_TRUE(fs::exists(video));
    // One case names the source as its own output, so the source must still have its content
    // afterwards and not merely exist.
    EXPECT_EQ(fs::file_size(video) > 0, true);
    auto jobs = job_statuses(dir.db);
    EXPECT_TRUE(jobs.empty());
}

// A configuration that leaves the address to the environment: the service the command line
// starts listens where --server says.
TEST(CliDub, StartsItsOwnServiceAtTheServerAddress) {
    CliDir dir;
    std::string config = read_file(dir.config);
    // Removes exactly the text the constructor wrote, with the length taken from the same literal.
    // The assertion that follows catches a constructor whose text has changed.
    config.erase(config.find("server:"), std::string("server:\n  host: 127.0.0.1\n  port: 0\n").size());
    ASSERT_EQ(config.find("server"), std::string::npos) << config;
    // The temporary stream replaces the file's content and closes at the end of the statement, so
    // the command reads the finished text.
    std::ofstream(dir.config) << config;
    // A port nobody listens on: bound and released by the system.
    int port = 0;
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroing the address leaves the port at 0, which asks the system to choose a free one.
        // getsockname then reads back the number it chose, in network byte order.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length), 0);
        port = ntohs(addr.sin_port);
        ::close(fd);
    }
    const std::string server = "http://127.0.0.1:" + std::to_string(port);
    // Nothing listens at this address yet, so a status that succeeds shows that the command
    // started a service there.
    ASSERT_EQ(dir.run({"--server", server, "--config", dir.config.string(), "status", "--json"}), 0)
        << dir.stderr_text();
    EXPECT_NE(dir.service_log().find("Listening on " + server), std::string::npos) << dir.service_log();
}

// Unlike job_statuses(), this tells an unreadable database from an empty one: it returns -1 when
// the file or the table cannot be read, and 0 only when the query really counted no projects.
std::int64_t project_count(const fs::path& db) {
    sqlite3* conn = nullptr;
    std::int64_t n = -1;
    if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(conn, "SELECT COUNT(*) FROM projects", -1, &st, nullptr);
        if (st && sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    // Reached whether or not the open succeeded, so the handle is released in both cases.
    sqlite3_close(conn);
    return n;
}

// The offline engines of this machine: what they lack stops the dub before it creates anything.
TEST(CliDub, ALanguageAStageCannotServeStopsTheDubBeforeAProjectWithWhatIsInstalled) {
    // These are the real engines, so the expected messages depend on the languages installed on
    // the machine that runs the test.
    CliDir dir("", "{provider: whisper_local, whisper_model: en-us}", "{provider: apertium}", "{provider: espeak}");
    const fs::path video = dir.tmp.path() / "clip.mp4";
    make_video(video, 1.0);
    struct Case {
        std::vector<std::string> args;
        // Fragments that all have to appear in the errors of one run. A case has more than one
        // when several stages lack something.
        std::vector<std::string> messages;
    };
    // Without --from the source is unknown, so the second message speaks of any language. For gl a
    // translation exists, en→gl, and only the voice is missing. French to Spanish fails in two
    // stages, and both reasons must be given together.
    const std::vector<Case> cases{
        {{"--to", "de", "--from", "en"}, {"No offline translation from en to de (installed: en→es, en→ca, en→gl"}},
        {{"--to", "de"}, {"No offline translation to de from any language (installed: en→es"}},
        {{"--to", "gl"}, {"No offline voice for gl (installed: ", ", es,"}},
        {{"--to", "es", "--from", "fr"}, {"No offline recognition of fr (installed: en)",
                                          "No offline translation from fr to es (installed: en→es"}},
    };
    for (auto c : cases) {
        std::vector<std::string> args{"dub", video.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"--config", dir.config.string()});
        // Exactly 1 is expected, which rules out a timeout (-1) and a death by signal (128 and
        // above).
        EXPECT_EQ(dir.run(args, 60s), 1) << c.messages[0] << "\n" << dir.stdout_text() << dir.stderr_text();
        for (const auto& m : c.messages) EXPECT_NE(dir.stderr_text().find(m), std::string::npos) << dir.stderr_text();
        EXPECT_EQ(dir.stdout_text().find("Project "), std::string::npos) << dir.stdout_text();
    }
    // The 0 also shows that the database was there to read, since project_count() returns -1
    // otherwise.
    EXPECT_EQ(project_count(dir.db), 0);
    EXPECT_TRUE(job_statuses(dir.db).empty());
}

TEST(CliStatus, TablesAndJsonOfARunningService) {
    // This service belongs to the test itself, which compares what the command prints with what
    // the API answers directly.
    TestApp app;
    const fs::path video = app.dir() / "v.mp4";
    make_video(video, 1.0);
    auto created = app.post("/api/v1/projects",
                            nlohmann::json{{"video_path", video.string()}, {"target_language", "fr"}}.dump());
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string id = std::to_string(created.json()["id"].get<long long>());
    // Makes one segment, 0 to 0.5 s, without a recognition job. That is why the project counts as
    // transcribed below while its list of jobs is empty.
    ASSERT_EQ(app.post("/api/v1/projects/" + id + "/segments/from-tags", R"({"timestamps": [0, 0.5]})").status, 200);

    // Only the output files and the log directory of this CliDir matter here. Its configuration is
    // never passed, and --server names the service to ask.
    CliDir dir;
    const std::string server = "http://127.0.0.1:" + std::to_string(app.port());
    ASSERT_EQ(dir.run({"--server", server, "status", "--json"}), 0) << dir.stderr_text();
    EXPECT_EQ(nlohmann::ordered_json::parse(dir.stdout_text()), app.get("/api/v1/projects").json());
    // The option comes after the command here and before it in the other calls: both places have
    // to work.
    ASSERT_EQ(dir.run({"status", id, "--json", "--server", server}), 0) << dir.stderr_text();
    EXPECT_EQ(nlohmann::ordered_json::parse(dir.stdout_text()), app.get("/api/v1/projects/" + id).json());
    ASSERT_EQ(dir.run({"--server", server, "jobs", id, "--json"}), 0) << dir.stderr_text();
    EXPECT_EQ(nlohmann::ordered_json::parse(dir.stdout_text()), nlohmann::ordered_json::array());

    ASSERT_EQ(dir.run({"--server", server, "status"}), 0) << dir.stderr_text();
    EXPECT_NE(dir.stdout_text().find("PROJECT"), std::string::npos);
    // The project was created without a source language, which is shown as auto.
    EXPECT_NE(dir.stdout_text().find("auto -> fr"), std::string::npos) << dir.stdout_text();
    ASSERT_EQ(dir.run({"--server", server, "status", id}), 0) << dir.stderr_text();
    EXPECT_NE(dir.stdout_text().find("Project " + id + ": transcribed, auto -> fr"), std::string::npos)
        << dir.stdout_text();
    EXPECT_NE(dir.stdout_text().find("0.00   0.50"), std::string::npos) << dir.stdout_text();

    // No project has this id, so the service's own error text has to come through along with exit
    // code 1.
    EXPECT_EQ(dir.run({"--server", server, "status", "999999"}), 1);
    EXPECT_NE(dir.stderr_text().find("Project not found"), std::string::npos) << dir.stderr_text();
    // An already running service is used, not a second one started.
    EXPECT_FALSE(fs::exists(dir.tmp.path() / "logs" / "sonvero.log"));
}

// The direction subtitles open: a Spanish talk with its Spanish subtitles, dubbed into English
// with the offline engines (no recogniser knows Spanish here), English subtitles inside the video.
TEST(CliDub, SpanishVideoWithItsSubtitlesBecomesEnglishOffline) {
    CliDir dir("", "{provider: whisper_local, whisper_model: en-us}", "{provider: apertium}", "{provider: offline}");
    const fs::path first = dir.tmp.path() / "first.wav", second = dir.tmp.path() / "second.wav";
    for (const auto& [file, text] : {std::pair{first, "Hola a todos."},
                                     std::pair{second, "Bienvenidos a este v\u00EDdeo sobre la cocina."}}) {
        // Real speech is synthesised for each sentence, so its length is known only by measuring
        // the file afterwards.
        const auto spoken = run_tool({"espeak-ng", "-v", "es", "-w", file.string(), text});
        ASSERT_EQ(spoken.exit_code, 0) << spoken.err;
    }
    const double d1 = media_duration(first), d2 = media_duration(second);
    const fs::path video = dir.tmp.path() / "charla.mp4";
    // The first sentence is delayed by 500 ms and followed by 1 s of silence, then the second is
    // joined on, also followed by 1 s. The test picture never ends, so -shortest cuts the video
    // where the sound stops.
    const auto made = run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
                                "-i", first.string(), "-i", second.string(), "-filter_complex",
                                "[1:a]adelay=500:all=1,apad=pad_dur=1[a0];[2:a]apad=pad_dur=1[a1];"
                                "[a0][a1]concat=n=2:v=0:a=1[aout]",
                                "-map", "0:v", "-map", "[aout]", "-shortest", "-c:v", "mpeg4", "-c:a", "aac",
                                video.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // Minutes are fixed at 00, so this holds only for times under 60 s. 2.5 gives "00:00:02,500",
    // and fractions of a millisecond are cut off.
    const auto srt_time = [](double t) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "00:00:%02d,%03d", int(t), int((t - int(t)) * 1000));
        return std::string(buf);
    };
    // Mirrors the filter above: the delay, the first sentence and its silence. If d1 is 1.2 s, the
    // second sentence begins at 2.7 s. A change to the filter has to be repeated here, or the cues
    // drift from the speech.
    const double second_start = 0.5 + d1 + 1.0;
    std::ofstream(dir.tmp.path() / "charla.es.srt")
        << "1\n" << srt_time(0.5) << " --> " << srt_time(0.5 + d1) << "\nHola a todos.\n\n"
        << "2\n" << srt_time(second_start) << " --> " << srt_time(second_start + d2)
        << "\nBienvenidos a este v\u00EDdeo sobre la cocina.\n";

    ASSERT_EQ(dir.run({"dub", video.string(), "--to", "en", "--subtitles", (dir.tmp.path() / "charla.es.srt").string(),
                       "--config", dir.config.string()}),
              0)
        << dir.stdout_text() << dir.stderr_text();
    EXPECT_NE(dir.stdout_text().find("Subtitles: 2 segments from 2 cues"), std::string::npos) << dir.stdout_text();
    EXPECT_NE(dir.stdout_text().find("Source language: es (from the subtitles)"), std::string::npos)
        << dir.stdout_text();
    EXPECT_EQ(dir.stdout_text().find("Recognition"), std::string::npos) << dir.stdout_text();
    const auto jobs = job_statuses(dir.db);
    // One less than a dub with recognition, because the subtitles take the place of that stage.
    ASSERT_EQ(jobs.size(), 3u);
    for (const auto& [type, status] : jobs) EXPECT_EQ(status, "done") << type;

    const fs::path dubbed = dir.tmp.path() / "charla.en.mp4";
    const std::string english = read_file(dir.tmp.path() / "charla.en.srt");
    EXPECT_NE(english.find("Hello"), std::string::npos) << english;
    EXPECT_NE(english.find("Welcome to this video"), std::string::npos) << english;
    EXPECT_NE(read_file(dir.tmp.path() / "charla.en.original.srt").find("Bienvenidos"), std::string::npos);
    EXPECT_TRUE(decodes_cleanly(dubbed));
    // The English track first and default, the Spanish text beside it.
    const auto probe = run_tool({"ffprobe", "-v", "error", "-select_streams", "s", "-show_entries",
                                 "stream=codec_name:stream_tags=language:stream_disposition=default", "-of", "csv=p=0",
                                 dubbed.string()});
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
    // Each line holds the codec, the default flag and the three-letter language. The exact text
    // fixes both the number of subtitle tracks and their order.
    EXPECT_EQ(probe.out, "mov_text,1,eng\nmov_text,0,spa\n");

    // A separate run with the same configuration reads the same database, so project 1 is still
    // known and where its segments came from has been stored.
    ASSERT_EQ(dir.run({"status", "1", "--config", dir.config.string()}), 0) << dir.stderr_text();
    EXPECT_NE(dir.stdout_text().find("Segments from: subtitles (" + (dir.tmp.path() / "charla.es.srt").string() +
                                     ", srt), 2 cues"),
              std::string::npos)
        << dir.stdout_text();
}

// --speakers makes the project multi-speaker: recognition ends with the speaker pass, the dub
// prints the cast, and status shows each segment's speaker and the cast.
TEST(CliDub, SpeakersAreFoundCastAndShown) {
    CliDir dir;
    const fs::path video = dir.tmp.path() / "clip.mp4";
    make_video(video, 12.0);
    const fs::path out = dir.tmp.path() / "dubbed.mp4";
    ASSERT_EQ(dir.run({"dub", video.string(), "--to", "es", "--from", "en", "--speakers", "--out", out.string(),
                       "--config", dir.config.string()}),
              0)
        << dir.stdout_text() << dir.stderr_text();
    EXPECT_NE(dir.stdout_text().find("SPEAKER  NAME"), std::string::npos) << dir.stdout_text();
    EXPECT_NE(dir.stdout_text().find("S1       Speaker 1"), std::string::npos) << dir.stdout_text();

    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open_v2(dir.db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // The subquery puts both numbers in one row: the project's flag in column 0 and the count of
    // segments with a speaker in column 1.
    sqlite3_prepare_v2(conn, "SELECT multi_speaker, (SELECT count(*) FROM segment_speakers) FROM projects WHERE id = 1",
                       -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 1);
    EXPECT_EQ(sqlite3_column_int(st, 1), 3);  // every segment of the mock recogniser
    sqlite3_finalize(st);
    sqlite3_close(conn);
}

// The service binary stopped, cancelled and started twice while a hosted request hangs: the
// request is abandoned, the process ends cleanly, and a second instance changes nothing. A
// stop, on SIGTERM or the front end's death, leaves no child program and no temporary
// directory, and the instance lock outlasts every worker.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "host/stop_watchdog.hpp"
#include "jobs/job_manager.hpp"
#include "storage/database.hpp"
#include "storage/records.hpp"
#include "storage/write_transaction.hpp"
#include "storage/sqlite.hpp"
#include "support/env_guard.hpp"
#include "support/fake_openai.hpp"
#include "support/http_client.hpp"
#include "support/media_files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "util/context_slot.hpp"
#include "util/offload.hpp"
#include "util/process.hpp"
#include "util/temp_file.hpp"

extern char** environ;

using namespace sonvero;
using namespace sonvero::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Holds every request to the fake API until opened.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [this] { return open; });
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
};

// A service with the hosted translator on a fake API that never answers, over a database
// holding one project with one segment to translate.
class HangingService {
public:
    HangingService() {
        api_.set_handler([this](const FakeRequest&) {
            gate_.wait();
            return FakeReply::chat("never seen");
        });
        fs::create_directories(db_path_.parent_path());
        fs::create_directories(tmp_ / "tmp");
        Session s(std::make_shared<Connection>(db_path_.string()));
        create_tables(s.conn());
        WriteTransaction tx(s);
        Project p;
        p.video_path = "/videos/talk.mp4";
        p.target_language = "fr";
        insert_project(tx, p);
        project_id_ = p.id;
        Segment seg;
        seg.project_id = p.id;
        seg.original_text = "Hello there";
        seg.status = "transcribed";
        insert_segment(tx, seg);
        tx.commit();
        std::ofstream(tmp_ / "config.yaml") << "server:\n  port: 0\n"
                                            << "database:\n  path: " << db_path_.string() << "\n"
                                            << "projects:\n  base_path: " << (tmp_ / "data" / "projects").string()
                                            << "\n"
                                            << "services:\n  translation:\n    provider: openai\n"
                                            << "api_keys:\n  openai: sk-test\n";
    }
    ~HangingService() {
        for (pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            wait_process(pid, 20s);
        }
        gate_.release();
    }

    // Starts an instance logging into logs-<n>; returns its pid.
    pid_t start(const std::string& name = "first") {
        SpawnOptions opts;
        opts.env = {{"SONVERO_CONFIG_PATH", (tmp_ / "config.yaml").string()},
                    {"SONVERO_LOG_DIR", (tmp_ / ("logs-" + name)).string()},
                    {"SONVERO_PARENT_PID", std::nullopt},
                    {"OPENAI_BASE_URL", api_.base_url()},
                    {"TMPDIR", (tmp_ / "tmp").string()}};
        opts.stderr_file = tmp_ / ("stderr-" + name + ".txt");
        const pid_t pid = spawn_process({SONVERO_BACKEND_EXE}, opts);
        pids_.push_back(pid);
        return pid;
    }
    std::string log(const std::string& name = "first") const {
        return read_file(tmp_ / ("logs-" + name) / "sonvero.log");
    }
    unsigned short wait_port(const std::string& name = "first") {
        std::smatch m;
        std::string text;
        const std::regex listening(R"(Listening on http://127\.0\.0\.1:(\d+))");
        if (!wait_until([&] { return std::regex_search(text = log(name), m, listening); }, 20s)) {
            ADD_FAILURE() << "never listened:\n" << text;
            return 0;
        }
        return static_cast<unsigned short>(std::stoi(m[1]));
    }
    // Starts a translation and waits until its request has reached the fake API.
    std::int64_t start_hanging_job(unsigned short port) {
        auto r = http_request(port, "POST", "/api/v1/jobs/translate",
                              R"({"project_id": )" + std::to_string(project_id_) + "}");
        EXPECT_EQ(r.status, 201) << r.body;
        EXPECT_TRUE(wait_until([&] { return !api_.requests().empty(); }, 20s)) << log();
        return r.status == 201 ? r.json()["id"].get<std::int64_t>() : 0;
    }
    Job job_row(std::int64_t id) const {
        Session s(std::make_shared<Connection>(db_path_.string()));
        auto job = get_job(s, id);
        if (!job) throw std::runtime_error("no job " + std::to_string(id));
        return *job;
    }
    // Files left in the services' temporary directories.
    std::vector<fs::path> temp_leftovers() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::recursive_directory_iterator(tmp_ / "tmp")) out.push_back(entry.path());
        return out;
    }
    void forget(pid_t pid) { std::erase(pids_, pid); }

private:
    TempDir tmp_;
    fs::path db_path_ = tmp_ / "data" / "sonvero.db";
    std::int64_t project_id_ = 0;
    std::vector<pid_t> pids_;
    Gate gate_;  // outlives the fake's threads that wait on it
    FakeOpenAI api_;
};

// A process held through a pidfd, which no later process with the same pid can answer for.
// One still running at the end is killed.
class ProcessHandle {
public:
    explicit ProcessHandle(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    ~ProcessHandle() {
        if (fd_ < 0) return;
        if (!exits_within(0ms)) ::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0);
        ::close(fd_);
    }
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    // Whether the process has ended (or had already when the handle was made).
    bool exits_within(std::chrono::milliseconds timeout) const {
        pollfd p{fd_, POLLIN, 0};
        return fd_ < 0 || ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
    }

private:
    int fd_;
};

// A service whose ffmpeg and ffprobe never finish, over a database holding one project: a
// separation job waits on its ffmpeg (which the job's token can stop), and a new project's
// probe of its video waits on ffprobe (which nothing but the stop itself ends).
class StuckChildService {
public:
    StuckChildService() {
        for (const char* tool : {"ffmpeg", "ffprobe"}) {
            const fs::path script = tmp_.write(fs::path("bin") / tool, "#!/bin/sh\nexec sleep 600\n");
            fs::permissions(script, fs::perms::owner_all);
        }
        fs::create_directories(temp_root());
        fs::create_directories(db_path_.parent_path());
        Session s(std::make_shared<Connection>(db_path_.string()));
        create_tables(s.conn());
        Project p;
        p.video_path = video_.string();
        p.target_language = "fr";
        WriteTransaction tx(s);
        insert_project(tx, p);
        project_id_ = p.id;
        tx.commit();
        tmp_.write("config.yaml", "server:\n  port: 0\ndatabase:\n  path: " + db_path_.string() +
                                      "\nprojects:\n  base_path: " + (tmp_ / "data" / "projects").string() + "\n");
    }
    ~StuckChildService() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait_process(pid_, 20s);
        }
        if (request_.joinable()) request_.join();
    }

    pid_t start(pid_t parent) {
        const char* path = std::getenv("PATH");
        SpawnOptions opts;
        opts.env = {{"SONVERO_CONFIG_PATH", (tmp_ / "config.yaml").string()},
                    {"SONVERO_LOG_DIR", (tmp_ / "logs").string()},
                    {"SONVERO_PARENT_PID", std::to_string(parent)},
                    {"PATH", (tmp_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
                    {"TMPDIR", temp_root().string()}};
        opts.stderr_file = tmp_ / "stderr.txt";
        return pid_ = spawn_process({SONVERO_BACKEND_EXE}, opts);
    }
    std::string log() const { return read_file(tmp_ / "logs" / "sonvero.log"); }
    fs::path temp_root() const { return tmp_ / "tmp"; }

    // Starts both stuck children; false (with a failure) when they did not both appear.
    bool start_stuck_children() {
        std::smatch m;
        std::string text;
        const std::regex listening(R"(Listening on http://127\.0\.0\.1:(\d+))");
        if (!wait_until([&] { return std::regex_search(text = log(), m, listening); }, 20s)) {
            ADD_FAILURE() << "never listened:\n" << text;
            return false;
        }
        const auto port = static_cast<unsigned short>(std::stoi(m[1]));
        const auto job = http_request(port, "POST", "/api/v1/jobs/bg-separation",
                                      R"({"project_id": )" + std::to_string(project_id_) + "}");
        EXPECT_EQ(job.status, 201) << job.body;
        // Answered only when the service stops.
        request_ = std::thread([port, body = R"({"video_path": ")" + video_.string() + R"("})"] {
            try {
                http_request(port, "POST", "/api/v1/projects", body);
            } catch (const std::exception&) {
            }
        });
        if (!wait_until([&] { return child_pids(pid_).size() >= 2; }, 20s)) {
            ADD_FAILURE() << "children never started:\n" << log();
            return false;
        }
        return true;
    }
    // The service's exit status; nullopt when it did not end within the timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        const auto status = wait_process(pid_, timeout);
        if (status) pid_ = 0;
        return status;
    }

private:
    TempDir tmp_;
    fs::path db_path_ = tmp_ / "data" / "sonvero.db";
    fs::path video_ = tmp_.write("talk.mp4", "never read");
    std::int64_t project_id_ = 0;
    pid_t pid_ = 0;
    std::thread request_;
};

}  // namespace

TEST(ServiceStop, SigtermOrTheParentsDeathStopsInOrderAndLeavesNoChildNorTemporaryDirectory) {
    enum class End { Sigterm, ParentReaped, ParentLeftAZombie };
    for (End end : {End::Sigterm, End::ParentReaped, End::ParentLeftAZombie}) {
        SCOPED_TRACE(static_cast<int>(end));
        StuckChildService svc;
        const pid_t parent = spawn_process({"sleep", "600"});
        const pid_t pid = svc.start(parent);
        ASSERT_TRUE(svc.start_stuck_children());
        std::vector<std::unique_ptr<ProcessHandle>> children;
        for (pid_t child : child_pids(pid)) children.push_back(std::make_unique<ProcessHandle>(child));
        const fs::path temp_dir = svc.temp_root() / ("sonvero-" + std::to_string(pid));
        EXPECT_TRUE(fs::is_directory(temp_dir));

        const auto began = std::chrono::steady_clock::now();
        if (end == End::Sigterm)
            ::kill(pid, SIGTERM);
        else
            ::kill(parent, SIGKILL);
        // Unreaped, the parent stays a zombie, which a pid check still finds.
        if (end != End::ParentLeftAZombie) {
            ::kill(parent, SIGKILL);
            wait_process(parent, 10s);
        }
        const auto status = svc.wait_exit(20s);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        if (end == End::ParentLeftAZombie) wait_process(parent, 10s);
        ASSERT_TRUE(status.has_value()) << "still running\n" << svc.log();
        std::printf("stop to exit: %.2f s\n", seconds);
        EXPECT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
        EXPECT_EQ(WEXITSTATUS(*status), 0);
        for (const auto& child : children) EXPECT_TRUE(child->exits_within(2s)) << "a child outlived the service";
        EXPECT_FALSE(fs::exists(temp_dir));
        EXPECT_TRUE(list_names(svc.temp_root()).empty());

        const std::string log = svc.log();
        std::size_t from = 0;
        if (end != End::Sigterm) {
            from = log.find("Parent process exited; shutting down backend.");
            ASSERT_NE(from, std::string::npos) << log;
        }
        EXPECT_NE(log.find("Shutting down Sonvero backend...", from), std::string::npos) << log;
        // Ended in order, not cut short.
        EXPECT_EQ(log.find("Shut-down took longer"), std::string::npos) << log;
    }
}

TEST(ServiceStop, TheInstanceLockAndTemporaryDirectoryOutlastTheWorkers) {
    std::atomic<bool> working{false};
    std::atomic<int> lock_free{-1};
    std::atomic<int> temp_dir_there{-1};
    fs::path lock_path;
    const fs::path temp_dir = service_temp_dir();
    {
        TestApp app;
        lock_path = app.db_path().string() + ".lock";
        app.on_loop([&] {
            WorkerPool* pool = &ContextSlot<WorkerPool>::get();
            // Still at work when the shut-down begins to join the pool, and looks then.
            boost::asio::co_spawn(app.io(), offload([&, pool] {
                working = true;
                while (!pool->joined()) std::this_thread::sleep_for(5ms);
                const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
                lock_free = fd < 0 ? -2 : ::flock(fd, LOCK_EX | LOCK_NB) == 0;
                if (fd >= 0) ::close(fd);
                temp_dir_there = fs::is_directory(temp_dir);
            }), boost::asio::detached);
            return 0;
        });
        ASSERT_TRUE(wait_until([&] { return working.load(); }, 10s));
    }
    EXPECT_EQ(lock_free, 0) << "a second instance could have started beside a worker of the first";
    EXPECT_EQ(temp_dir_there, 1);
}

TEST(ServiceStop, SigtermWithAHostedRequestInFlightEndsCleanlyAndTheNextStartFailsTheJob) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        HangingService svc;
        const pid_t pid = svc.start();
        const unsigned short port = svc.wait_port();
        ASSERT_NE(port, 0);
        const std::int64_t job = svc.start_hanging_job(port);
        ASSERT_NE(job, 0);

        ::kill(pid, signal);
        // The request would hang for minutes: an exit at all means it was abandoned.
        const auto status = wait_process(pid, 10s);
        ASSERT_TRUE(status.has_value()) << "still running\n" << svc.log();
        svc.forget(pid);
        EXPECT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
        EXPECT_EQ(WEXITSTATUS(*status), 0);
        EXPECT_TRUE(svc.temp_leftovers().empty());
        // Nothing was written for the job on the way out; the next start fails it.
        EXPECT_EQ(svc.job_row(job).status, "running");

        const pid_t second = svc.start("second");
        ASSERT_NE(svc.wait_port("second"), 0);
        const Job after = svc.job_row(job);
        EXPECT_EQ(after.status, "failed");
        EXPECT_EQ(after.error_message, INTERRUPTED_JOB_MESSAGE);
        ::kill(second, SIGTERM);
        EXPECT_TRUE(wait_process(second, 10s).has_value());
        svc.forget(second);
    }
}

TEST(ServiceStop, CancellingAJobWhoseRequestHangsEndsItAsCancelled) {
    HangingService svc;
    svc.start();
    const unsigned short port = svc.wait_port();
    ASSERT_NE(port, 0);
    const std::int64_t job = svc.start_hanging_job(port);
    ASSERT_NE(job, 0);

    auto r = http_request(port, "POST", "/api/v1/jobs/" + std::to_string(job) + "/cancel", "");
    EXPECT_EQ(r.status, 200) << r.body;
    // Without an interrupted request the job would stay "running" for as long as it hangs.
    EXPECT_TRUE(wait_until([&] { return svc.job_row(job).status == "cancelled"; }, 10s)) << svc.job_row(job).logs;
    EXPECT_NE(svc.job_row(job).logs.find("Job cancelled"), std::string::npos);
    EXPECT_FALSE(svc.job_row(job).error_message.has_value());
}

TEST(ServiceStop, ASecondInstanceOnTheSameDatabaseChangesNothing) {
    HangingService svc;
    svc.start();
    const unsigned short port = svc.wait_port();
    ASSERT_NE(port, 0);
    const std::int64_t job = svc.start_hanging_job(port);
    ASSERT_NE(job, 0);

    // Any port: the lock, not the address, keeps it out.
    const pid_t second = svc.start("second");
    const auto status = wait_process(second, 20s);
    ASSERT_TRUE(status.has_value());
    svc.forget(second);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_NE(svc.log("second").find("Another instance is already using "), std::string::npos) << svc.log("second");
    EXPECT_EQ(svc.log("second").find("Listening on"), std::string::npos);
    EXPECT_EQ(svc.job_row(job).status, "running");
    EXPECT_EQ(http_request(port, "GET", "/health").status, 200);
}

TEST(ServiceStop, AStopThatOverrunsItsLimitEndsTheProcessWithoutItsChildrenOrTemporaryDirectory) {
    for (bool disarmed : {false, true}) {
        SCOPED_TRACE(disarmed);
        TempDir tmp;
        EnvGuard env{{"TMPDIR", tmp.path().string()}};
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        // A process of its own, stuck in its stop with a child and a temporary directory.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(pipe_fds[0]);
            auto children = std::make_shared<ChildRegistry>();
            char sleep_arg[] = "sleep", seconds[] = "600";
            char* argv[] = {sleep_arg, seconds, nullptr};
            pid_t child = 0;
            if (::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ) != 0) ::_exit(2);
            children->add(child, false);
            create_service_temp_dir();
            if (::write(pipe_fds[1], &child, sizeof child) != sizeof child) ::_exit(2);
            {
                StopWatchdog watchdog(200ms, children);
                if (!disarmed) ::pause();
            }
            std::this_thread::sleep_for(600ms);
            ::_exit(3);
        }
        ::close(pipe_fds[1]);
        pid_t child = 0;
        const bool told = ::read(pipe_fds[0], &child, sizeof child) == sizeof child;
        ::close(pipe_fds[0]);
        std::optional<ProcessHandle> grandchild;
        if (told) grandchild.emplace(child);
        const auto status = wait_process(pid, 20s);
        if (!status) {
            ::kill(pid, SIGKILL);
            wait_process(pid, 10s);
        }
        ASSERT_TRUE(told);
        ASSERT_TRUE(status.has_value());
        ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
        if (disarmed) {
            EXPECT_EQ(WEXITSTATUS(*status), 3);
            EXPECT_FALSE(grandchild->exits_within(0ms));
        } else {
            EXPECT_EQ(WEXITSTATUS(*status), 0);
            EXPECT_TRUE(grandchild->exits_within(5s));
            EXPECT_TRUE(list_names(tmp.path()).empty());
        }
    }
}

// The service binary stopped, cancelled and started twice while a hosted request hangs: the
// request is abandoned, the process ends cleanly, and a second instance changes nothing.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <regex>

#include "jobs/job_manager.hpp"
#include "storage/database.hpp"
#include "storage/records.hpp"
#include "storage/write_transaction.hpp"
#include "storage/sqlite.hpp"
#include "support/fake_openai.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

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

}  // namespace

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

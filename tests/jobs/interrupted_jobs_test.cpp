// Jobs that an earlier process left unfinished are failed when the service starts.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>

#include "jobs/job_manager.hpp"
#include "storage/database.hpp"
#include "storage/records.hpp"
#include "storage/write_transaction.hpp"
#include "storage/sqlite.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

using namespace sonvero;
using namespace sonvero::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Two tests of what start-up does with jobs left unfinished in the database. The first fills a
// database and a project directory, runs the real backend executable on them, waits for its log to
// show the listening port, then checks the jobs over HTTP and the stored segment directly. The
// second skips the process and calls JobManager::fail_interrupted_jobs on a session, to check how
// the project's separation status follows its job. In both, the rows must be committed before the
// code under test looks at them.
TEST(InterruptedJobs, AreFailedAtStartUpAndAResumableRecognitionKeepsItsCheckpoint) {
    TempDir tmp;
    const fs::path db_path = tmp / "data" / "sonvero.db";
    const fs::path projects = tmp / "data" / "projects";
    fs::create_directories(db_path.parent_path());

    // What an earlier process left behind.
    std::map<std::string, std::int64_t> ids;
    fs::path project_dir;
    {
        // The block ends the session and its connection before the backend opens the same file.
        Session s(std::make_shared<Connection>(db_path.string()));
        create_tables(s.conn());
        WriteTransaction tx(s);
        Project p;
        p.video_path = "/videos/long talk.mp4";
        insert_project(tx, p);
        project_dir = projects / p.project_dir_name();
        Segment seg;
        seg.project_id = p.id;
        seg.original_text = "from the first chunks";
        insert_segment(tx, seg);
        // One job per status; only "pending" and "running" count as unfinished, which gives the 2
        // in the log line expected below.
        for (const std::string status : {"pending", "running", "done", "failed", "cancelled"}) {
            Job j;
            j.project_id = p.id;
            j.job_type = "ASR";
            j.status = status;
            j.logs = "[10:00:00] earlier line\n";
            insert_job(tx, j);
            ids[status] = j.id;
        }
        tx.commit();
    }
    fs::create_directories(project_dir);
    std::ofstream(project_dir / "asr_checkpoint.json") << R"({"chunks_done": 1})";

    const fs::path config = tmp / "config.yaml";
    // Port 0 makes the system pick a free port, so the real one has to be read from the log.
    std::ofstream(config) << "server:\n  port: 0\n"
                          << "database:\n  path: " << db_path.string() << "\n"
                          << "projects:\n  base_path: " << projects.string() << "\n";
    SpawnOptions opts;
    opts.env = {{"SONVERO_CONFIG_PATH", config.string()},
                {"SONVERO_LOG_DIR", (tmp / "logs").string()},
                {"SONVERO_PARENT_PID", std::nullopt}};
    opts.stderr_file = tmp / "stderr.txt";
    const pid_t pid = spawn_process({SONVERO_BACKEND_EXE}, opts);
    // A failed ASSERT returns early, so stopping the backend is left to a destructor. Being
    // declared after tmp, it runs first, and the process is waited for before the directory object
    // goes.
    struct StopAtEnd {
        pid_t pid;
        ~StopAtEnd() {
            ::kill(pid, SIGTERM);
            wait_process(pid, 20s);
        }
    } stop_at_end{pid};

    std::smatch m;
    // The match keeps iterators into this string, so it lives outside the lambda and must not
    // change before m[1] is read.
    std::string log;
    const std::regex listening(R"(Listening on http://127\.0\.0\.1:(\d+))");
    ASSERT_TRUE(wait_until(
        [&] {
            log = read_file(tmp / "logs" / "sonvero.log");
            return std::regex_search(log, m, listening);
        },
        20s))
        << log;
    const auto port = static_cast<unsigned short>(std::stoi(m[1]));
    // Searches the text that already held the listening line, so the marking must be logged by the
    // time the port is announced.
    EXPECT_NE(log.find("Marked 2 interrupted job(s) as failed"), std::string::npos) << log;

    for (const auto& [status, id] : ids) {
        SCOPED_TRACE(status);
        auto job = http_request(port, "GET", "/api/v1/jobs/" + std::to_string(id)).json();
        const bool unfinished = status == "pending" || status == "running";
        EXPECT_EQ(job["status"], unfinished ? "failed" : status);
        if (unfinished) {
            EXPECT_EQ(job["error_message"], INTERRUPTED_JOB_MESSAGE);
            // The whole log has to match: the earlier line is kept and exactly one timestamped
            // line follows it.
            EXPECT_TRUE(std::regex_match(job["logs"].get<std::string>(),
                                         std::regex(R"(\[10:00:00\] earlier line\n\[\d\d:\d\d:\d\d\] )" +
                                                    std::string(INTERRUPTED_JOB_MESSAGE) + "\n")))
                << job["logs"];
        } else {
            // Jobs that had ended are untouched; even the "failed" one gets no error message.
            EXPECT_TRUE(job["error_message"].is_null());
            EXPECT_EQ(job["logs"], "[10:00:00] earlier line\n");
        }
    }

    // The recognition can still be resumed: nothing of it was cleared.
    auto r = http_request(port, "POST", "/api/v1/jobs/asr", R"({"project_id": 1, "resume": true})");
    // The literal 1 is the id of the first project inserted into a new database.
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_TRUE(fs::exists(project_dir / "asr_checkpoint.json"));
    {
        Connection c(db_path.string());
        auto st = c.prepare("SELECT COUNT(*) FROM segments");
        st.step();
        EXPECT_EQ(st.get_int64(0), 1);
    }
}

TEST(InterruptedJobs, AnInterruptedSeparationLeavesItsProjectFailedNotPending) {
    TempDir tmp;
    Session s(std::make_shared<Connection>((tmp / "sonvero.db").string()));
    create_tables(s.conn());
    WriteTransaction tx(s);
    // An empty optional stands for a project with no separation status at all.
    struct Case {
        const char* name;
        std::string job_type, job_status;
        std::optional<std::string> bg_before, bg_after;
    };
    // A status turns "failed" only if it was "pending" and an unfinished BG_SEPARATION job belongs
    // to the project. A "done" from an earlier run survives a running job, and a running TTS job
    // leaves "pending" alone.
    const std::vector<Case> cases{
        {"running separation", "BG_SEPARATION", "running", "pending", "failed"},
        {"waiting separation", "BG_SEPARATION", "pending", "pending", "failed"},
        {"earlier separation done", "BG_SEPARATION", "running", "done", "done"},
        {"never separated", "BG_SEPARATION", "running", std::nullopt, std::nullopt},
        {"finished separation", "BG_SEPARATION", "done", "pending", "pending"},
        {"another job type", "TTS", "running", "pending", "pending"},
    };
    // Ids in the order of cases, so that one index finds both the project and its expectation.
    std::vector<std::int64_t> projects;
    for (const Case& c : cases) {
        Project p;
        p.video_path = "/videos/a.mp4";
        p.bg_separation_status = c.bg_before;
        insert_project(tx, p);
        projects.push_back(p.id);
        Job j;
        j.project_id = p.id;
        j.job_type = c.job_type;
        j.status = c.job_status;
        insert_job(tx, j);
    }
    tx.commit();

    // One call handles all the projects together, so a case also shows that its neighbours' jobs
    // do not affect it.
    JobManager::fail_interrupted_jobs(s);
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(get_project(s, projects[i])->bg_separation_status, cases[i].bg_after) << cases[i].name;
}

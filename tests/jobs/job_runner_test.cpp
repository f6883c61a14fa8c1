// The job runner: its tables, its log lines, and whole runs through HTTP with stand-in stages.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "host/service_context.hpp"
#include "storage/sqlite.hpp"
#include "storage/write_transaction.hpp"
#include "jobs/project_queue.hpp"
#include "util/process.hpp"
#include "jobs_fixture.hpp"
#include "support/log_capture.hpp"

using namespace sonvero;
using namespace sonvero::test;
namespace fs = std::filesystem;

namespace {

// Stage that commits the first half of its work and then throws with a write transaction still
// open. Progress 0.3 and "First half" reach the row through commit_job, while 0.6 and "Second
// half" exist only in the Job object when the exception leaves. The test that installs it expects
// both of those stored and the raw segment gone, so the runner has to take the final progress and
// log from the Job in memory, not from the last committed row.
boost::asio::awaitable<void> failing_stage(JobManager& manager, Job& job, Session& db) {
    job.progress = 0.3;
    manager.log(job, "First half");
    {
        WriteTransaction tx(db);
        JobManager::commit_job(job, tx);
    }
    job.progress = 0.6;
    manager.log(job, "Second half");
    RawSegment raw;
    raw.project_id = job.project_id;
    raw.text = "written just before the failure";
    // Left open by the failure: the runner decides what becomes of it.
    db.begin_write();
    WriteTransaction tx(db);
    insert_raw_segment(tx, raw);
    throw std::runtime_error("Translator gave up: HTTP 500 at segment 7");
    // Not reached, but it is what makes the function a coroutine. Without it the throw would
    // happen at the call itself instead of when the returned awaitable is awaited.
    co_return;
}

// Fails the way ffmpeg does on a video whose metadata is Latin-1: the bytes come back verbatim.
boost::asio::awaitable<void> latin1_failing_stage(JobManager& manager, Job& job, Session&) {
    // 0xE9 opens a multi-byte sequence in UTF-8, and no continuation byte follows it, so this log
    // line is invalid as UTF-8.
    manager.log(job, "Input title: caf\xe9");
    // The space after \xe9 ends the hex escape. 0xFF never occurs in UTF-8, so the message carries
    // two separate bad bytes and the test expects two replacement characters.
    throw std::runtime_error("FFmpeg failed: title=caf\xe9 \xff");
    co_return;
}

// Blocks the loop until the test thread has read the creation response (or 10 s passed).
boost::asio::awaitable<void> handshake_stage(std::shared_future<void> response_read, std::shared_ptr<std::atomic<int>> verdict) {
    *verdict = response_read.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? 1 : 0;
    // Keeps this a coroutine, so the blocking wait above starts when the stage is awaited on the
    // loop and not when it is created. While it blocks, the loop can't write any response, which
    // is what the verdict relies on.
    co_return;
}

// What a stage that reports after every small batch saw of its own job's stored row.
struct ProgressSeen {
    std::string stored_meanwhile;  // the whole log as a reader gets it, after 50 reports
    std::string column_meanwhile;  // the row's own `logs` column then
    // Read right after the forced save, so it tells whether that save stored everything logged so
    // far.
    std::string stored_after_last;
};

// Reads the column itself, bypassing get_job, so a test can tell text held in the jobs row from
// text kept in job_log_tail. A missing row gives "(no row)", which can't be mistaken for an empty
// log.
std::string logs_column(Session& db, std::int64_t job_id) {
    auto st = db.conn().cached("SELECT logs FROM jobs WHERE id = ?");
    st->bind(1, job_id);
    return st->step() ? st->get_text(0) : std::string("(no row)");
}

// Reports fifty small batches without forcing a write, looks at its own stored row, then forces
// one write and looks again. The readings go into the shared ProgressSeen, which the test reads
// once the job is done.
boost::asio::awaitable<void> batch_reporting_stage(std::shared_ptr<ProgressSeen> seen, Job& job, Session& db) {
    for (int i = 0; i < 50; ++i) {
        // The double divisor matters: i / 50 in integers would be 0 every time. The last round
        // gives 49 / 50.0 = 0.98, so 1.0 is left for the end of the run.
        job.progress = i / 50.0;
        JobManager::log(job, "batch " + std::to_string(i));
        // With false the call may skip the write. The test allows one stored batch at most after
        // all fifty calls.
        co_await JobManager::save_progress(job, db, false);
    }
    seen->stored_meanwhile = get_job(db, job.id)->logs;
    seen->column_meanwhile = logs_column(db, job.id);
    JobManager::log(job, "last batch");
    // With true the write isn't held back: the test expects all fifty batch lines in the stored
    // log straight afterwards.
    co_await JobManager::save_progress(job, db, true);
    seen->stored_after_last = get_job(db, job.id)->logs;
}

// Takes the pointer by value, so the coroutine frame keeps the flag alive even if the test has
// returned before the wait ends.
boost::asio::awaitable<void> note_runs_ended(std::shared_ptr<std::atomic<bool>> ended) {
    co_await JobManager::runs_ended();
    *ended = true;
}

// Starts the watch detached and returns at once, so the caller polls the flag to learn when
// runs_ended has returned.
void spawn_runs_ended_watch(TestApp& app, const std::shared_ptr<std::atomic<bool>>& ended) {
    // Capturing by reference is enough here: on_loop hands back the lambda's result, so the lambda
    // has run before app and ended go out of scope.
    app.on_loop([&] {
        boost::asio::co_spawn(app.io(), note_runs_ended(ended), boost::asio::detached);
        return 0;
    });
}

// Accepts hours 00 to 23 and minutes and seconds 00 to 59, so "[24:00:00] x" does not match. The
// message may be empty but can't contain a line break, and the closing line break is required.
const std::regex kLogLine(R"(\[([01]\d|2[0-3]):[0-5]\d:[0-5]\d\] [^\n]*\n)");

// True when stamped lines cover the text without gaps. The iterator skips text that doesn't match,
// so finding matches alone would prove little. For "[01:02:03] a\nx\n" the first match covers 13
// of 15 characters, "x\n" matches nothing, and 13 != 15 gives false. An empty log passes.
bool every_line_stamped(const std::string& logs) {
    auto begin = std::sregex_iterator(logs.begin(), logs.end(), kLogLine);
    std::size_t covered = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        // position() counts from the start of the whole text, not from the previous match, so it
        // can be compared with the running total directly.
        if (static_cast<std::size_t>(it->position()) != covered) return false;
        covered += it->length();
    }
    return covered == logs.size();
}

using Messages = std::vector<std::string>;

// One request on a kept-alive connection: returns as soon as the whole answer has arrived,
// without waiting for the server to close anything.
HttpResult keep_alive_post(unsigned short port, const std::string& target, const std::string& body) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The descriptor is tested first, so connect is not called with the -1 of a failed socket().
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("connect failed");
    // HTTP/1.1 connections stay open unless a side asks otherwise, and no Connection header is
    // sent. Content-Length then tells the server where the body ends.
    const std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string raw;
    char buf[4096];
    // Reads until the head and the announced body are both there. The head is looked for again
    // after each recv, since it may arrive split over several reads.
    for (;;) {
        const auto head_end = raw.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            std::string head = raw.substr(0, head_end);
            // Header names are case-insensitive, so the search below works on a lower-cased copy
            // and raw stays as received. The cast to unsigned char is needed because tolower is
            // undefined for negative values other than EOF.
            for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const auto at = head.find("content-length: ");
            // "content-length: " is 16 characters long, so the number starts at at + 16, and stoul
            // stops at the carriage return after it. An answer without the header counts as having
            // no body.
            const auto length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
            // The 4 is the blank line's "\r\n\r\n". With head_end 100 and length 50 the answer is
            // complete at 154 bytes.
            if (raw.size() >= head_end + 4 + length) break;
        }
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        // Zero means the peer closed and a negative value means an error. Either way
        // parse_response gets whatever has arrived.
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return parse_response(raw);
}

}  // namespace

TEST(JobTables, ParametersAreTakenOnceAndCancelMarksComeAndGo) {
    // This test doesn't use the JobsTest fixture: the static tables are called directly, with just
    // a ServiceContext in scope.
    ServiceContext context;
    EXPECT_TRUE(JobManager::get_job_params(7).empty());

    JobParams first;
    first.voice = "narrator";
    JobManager::set_job_params(7, first);
    JobParams second;
    second.force = true;
    JobManager::set_job_params(7, second);  // replaces
    // Reading also removes the entry: the first call returns the replacement set, the next one an
    // empty set.
    EXPECT_EQ(JobManager::get_job_params(7), second);
    EXPECT_TRUE(JobManager::get_job_params(7).empty());

    EXPECT_FALSE(JobManager::is_cancelled(7));
    JobManager::cancel_job(7);
    // Marking a job that is already marked is accepted, just as clearing an absent mark is below.
    JobManager::cancel_job(7);
    EXPECT_TRUE(JobManager::is_cancelled(7));
    EXPECT_FALSE(JobManager::is_cancelled(8));
    JobManager::clear_cancelled(7);
    JobManager::clear_cancelled(7);  // no error when absent
    EXPECT_FALSE(JobManager::is_cancelled(7));
}

TEST(JobLog, EveryLineIsTimeOfDayInBracketsThenMessageThenLineBreak) {
    Job job;
    job.logs = "[01:02:03] earlier\n";
    // Logging changes only the Job in memory, so this test needs no database. New lines go after
    // the text that is already there.
    JobManager::log(job, "Starting ASR job");
    JobManager::log(job, "");
    // A quoted multi-line text stays one entry.
    JobManager::log(job, "Failed: Stream map '0:a' matches no streams.\r\nTo ignore this, add '?'\n");
    EXPECT_TRUE(every_line_stamped(job.logs)) << job.logs;
    // The inner "\r\n" becomes " / " and the trailing line break is dropped. Kept as they were,
    // they would leave a second line without a stamp and every_line_stamped would fail.
    EXPECT_EQ(log_messages(job.logs), (Messages{"earlier", "Starting ASR job", "",
                                                "Failed: Stream map '0:a' matches no streams. / To ignore this, add '?'"}));
    // These two check the helper itself: it has to be able to say no, or the expectation above
    // would mean nothing.
    EXPECT_FALSE(every_line_stamped("[1:02:03] no leading zero\n"));
    EXPECT_FALSE(every_line_stamped("[01:02:03] no line break"));
}

TEST_F(JobsTest, BatchProgressIsWrittenAtMostTwiceASecondAndARunningLogOnlyAppends) {
    auto seen = std::make_shared<ProgressSeen>();
    set_stage("ASR", [seen](JobManager&, Job& job, Session& db) { return batch_reporting_stage(seen, job, db); });
    const std::int64_t id = create("asr", R"({"project_id": )" + std::to_string(add_project()) + "}");
    ASSERT_TRUE(wait_status(id, "done"));

    // Counts the entries whose message starts with "batch ". The "] " in the pattern keeps "last
    // batch" out, because there the bracket is followed by "last".
    const auto batches = [](const std::string& logs) {
        std::size_t n = 0;
        for (auto at = logs.find("] batch "); at != std::string::npos; at = logs.find("] batch ", at + 1)) ++n;
        return n;
    };
    // Fifty reports within a moment: one write at most, and that one not of the whole log.
    EXPECT_LE(batches(seen->stored_meanwhile), 1u) << seen->stored_meanwhile;
    // Zero even if one batch was stored meanwhile: during the run new text is kept beside the
    // column, and the column is rewritten at the end.
    EXPECT_EQ(batches(seen->column_meanwhile), 0u) << seen->column_meanwhile;
    EXPECT_EQ(batches(seen->stored_after_last), 50u);
    // The final log must hold each entry once and in order: the start line, fifty batches, the
    // last batch and the closing line, 53 in all. Merging the pieces may neither drop nor repeat a
    // line.
    Messages expected{"Starting ASR job"};
    for (int i = 0; i < 50; ++i) expected.push_back("batch " + std::to_string(i));
    expected.insert(expected.end(), {"last batch", "Job completed successfully"});
    const Job done = job(id);
    EXPECT_EQ(log_messages(done.logs), expected);
    // The end writes the row's column whole once and leaves nothing beside it.
    const auto [column, pieces] = app.on_loop([id] {
        Session s = get_db();
        // An aggregate without GROUP BY yields one row even when nothing matches, so reading
        // column 0 after a single step works with no pieces left.
        auto st = s.conn().cached("SELECT count(*) FROM job_log_tail WHERE job_id = ?");
        st->bind(1, id);
        st->step();
        return std::make_pair(logs_column(s, id), st->get_int64(0));
    });
    EXPECT_EQ(column, done.logs);
    EXPECT_EQ(pieces, 0);
}

TEST_F(JobsTest, ProjectDirectoriesWithAndWithoutALanguage) {
    const std::int64_t pid = add_project("ja");
    auto [dir_name, with_lang, without] = app.on_loop([pid] {
        Session s = get_db();
        Project p = *get_project(s, pid);
        JobManager m;
        auto a = m.ensure_project_dirs(p, "ja");
        // Removes what the first call created. Otherwise the checks at the end would find its
        // "japanese" directory and say nothing about the call without a language.
        fs::remove_all(a.at("base"));
        auto b = m.ensure_project_dirs(p);
        return std::make_tuple(p.project_dir_name(), a, b);
    });
    const fs::path base = app.projects_dir() / dir_name;
    // The language code "ja" turns into a directory named "japanese". Audio sits directly under
    // the base, so the languages of one project share it.
    EXPECT_EQ(with_lang, (std::map<std::string, std::string>{{"base", base.string()},
                                                             {"audio", (base / "audio").string()},
                                                             {"segments", (base / "japanese" / "segments").string()},
                                                             {"output", (base / "japanese" / "output").string()},
                                                             {"language_dir", (base / "japanese").string()}}));
    // Without a language the map has no segments, output or language_dir key at all, so a caller
    // must not look them up with at().
    EXPECT_EQ(without, (std::map<std::string, std::string>{{"base", base.string()}, {"audio", (base / "audio").string()}}));
    EXPECT_TRUE(fs::is_directory(base / "audio"));
    EXPECT_FALSE(fs::exists(base / "japanese"));
}

TEST_F(JobsTest, CompletedJobRunsItsStageAndEndsDone) {
    auto script = std::make_shared<StageScript>();
    set_stage("ASR", quick(script));
    const std::int64_t pid = add_project();

    auto r = app.post("/api/v1/jobs/asr", R"({"project_id": )" + std::to_string(pid) + "}");
    ASSERT_EQ(r.status, 201) << r.body;
    const auto body = r.json();
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    // Compared as a sequence, so the order of the fields is fixed here as well as their presence.
    EXPECT_EQ(keys, (Messages{"id", "project_id", "job_type", "status", "progress", "segment_id", "logs",
                              "output_paths", "error_message", "created_at", "updated_at"}));
    EXPECT_EQ(body["project_id"], pid);
    EXPECT_EQ(body["job_type"], "ASR");
    // The answer describes the job as it was created: still pending and with an empty log, however
    // soon the run starts afterwards.
    EXPECT_EQ(body["status"], "pending");
    EXPECT_EQ(body["progress"], 0.0);
    EXPECT_TRUE(body["segment_id"].is_null());
    EXPECT_EQ(body["logs"], "");
    EXPECT_TRUE(body["output_paths"].is_null());
    EXPECT_TRUE(body["error_message"].is_null());
    // regex_match has to cover the whole string, so a fraction of a second or a zone suffix would
    // fail, as would a space in place of the T.
    EXPECT_TRUE(std::regex_match(body["created_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));

    const std::int64_t id = body["id"];
    ASSERT_TRUE(wait_status(id, "done"));
    Job done = job(id);
    EXPECT_EQ(done.progress, 1.0);
    EXPECT_TRUE(every_line_stamped(done.logs)) << done.logs;
    EXPECT_EQ(log_messages(done.logs), (Messages{"Starting ASR job", "Stand-in stage done", "Job completed successfully"}));
    EXPECT_EQ(script->runs, 1);
    // The mark table is read on the loop, where the runner uses it too, so the check can't race
    // with a run.
    EXPECT_FALSE(app.on_loop([id] { return JobManager::is_cancelled(id); }));
    EXPECT_EQ(open_write_transactions(), 0);
}

TEST_F(JobsTest, RunningJobCancelledThroughItsStage) {
    auto script = std::make_shared<StageScript>();
    set_stage("RENDER", gated(script));
    const std::int64_t id = create("render", R"({"project_id": )" + std::to_string(add_project()) + "}");
    // Waits for the stage itself, not for a status. A cancel that came before the stage began
    // would take the "cancelled before start" path instead.
    ASSERT_TRUE(wait_until([&] { return script->runs == 1; }, 20s));

    auto r = app.post("/api/v1/jobs/" + std::to_string(id) + "/cancel", "");
    ASSERT_EQ(r.status, 200) << r.body;
    // Cancelling a running job only marks it. The status changes once the stage has noticed, so
    // the answer still says running.
    EXPECT_EQ(r.json()["status"], "running");

    ASSERT_TRUE(wait_status(id, "cancelled"));
    // The runner's final line follows the stage's; give it the moment to commit it.
    ASSERT_TRUE(wait_until([&] { return log_messages(job(id).logs).back() == "Job cancelled"; }, 20s));
    Job ended = job(id);
    EXPECT_EQ(log_messages(ended.logs),
              (Messages{"Starting RENDER job", "Stand-in stage at work", "Job cancelled by user", "Job cancelled"}));
    // Progress stays where the stage had left it. Only a completed job is expected to reach 1.0.
    EXPECT_EQ(ended.progress, 0.25);
    EXPECT_FALSE(ended.error_message.has_value());
    EXPECT_FALSE(app.on_loop([id] { return JobManager::is_cancelled(id); }));
}

// A stage awaiting a program that would run for long: the cancel kills it through the job's
// token, and the job ends cancelled rather than failed.
boost::asio::awaitable<void> sleeping_stage(std::shared_ptr<StageScript> script, JobManager&, Job& job, Session&) {
    // Counted before the await, because nothing after run_process is reached when the program is
    // killed.
    ++script->runs;
    std::vector<std::string> args{"sleep", "30"};
    co_await run_process(std::move(args), JobManager::abort_token(job.id));
    // Reached only if run_process returns normally. The test expects no record, so the abort has
    // to leave run_process as an exception.
    script->record("program ended");
}

TEST_F(JobsTest, CancelKillsTheProgramARunningStageAwaits) {
    auto script = std::make_shared<StageScript>();
    set_stage("RENDER", [script](JobManager& m, Job& j, Session& db) { return sleeping_stage(script, m, j, db); });
    const std::int64_t id = create("render", R"({"project_id": )" + std::to_string(add_project()) + "}");
    ASSERT_TRUE(wait_until([&] { return script->runs == 1; }, 20s));
    // Asked during the run, when a token that can trip belongs to the job. The same question after
    // the end must give false.
    EXPECT_TRUE(app.on_loop([id] { return JobManager::abort_token(id).can_trip(); }));

    ASSERT_EQ(app.post("/api/v1/jobs/" + std::to_string(id) + "/cancel", "").status, 200);
    // A hang guard well below the program's 30 s: only a killed program ends the job in time.
    ASSERT_TRUE(wait_until([&] { return job(id).status == "cancelled"; }, 15s)) << job(id).logs;
    const Job ended = job(id);
    // The stage logs nothing of its own, so both lines come from the runner. A killed program must
    // not add a "Job failed" line.
    EXPECT_EQ(log_messages(ended.logs), (Messages{"Starting RENDER job", "Job cancelled"}));
    EXPECT_FALSE(ended.error_message.has_value());
    EXPECT_TRUE(script->snapshot().empty());
    // The token went with the run.
    EXPECT_FALSE(app.on_loop([id] { return JobManager::abort_token(id).can_trip(); }));
}

// What the failed step had not committed is rolled back with its transaction: only what the
// stage committed stays.
TEST_F(JobsTest, FailingStageLeavesItsMessageAndProgressAndNotItsOpenTransaction) {
    set_stage("TRANSLATE", [](JobManager& m, Job& j, Session& db) { return failing_stage(m, j, db); });
    const std::int64_t pid = add_project();
    const std::int64_t id = create("translate", R"({"project_id": )" + std::to_string(pid) + "}");

    ASSERT_TRUE(wait_status(id, "failed"));
    Job failed = job(id);
    EXPECT_EQ(failed.error_message, "Translator gave up: HTTP 500 at segment 7");
    EXPECT_EQ(failed.progress, 0.6);
    EXPECT_EQ(log_messages(failed.logs), (Messages{"Starting TRANSLATE job", "First half", "Second half",
                                                    "Job failed: Translator gave up: HTTP 500 at segment 7"}));
    auto raws = app.on_loop([pid] {
        Session s = get_db();
        return list_raw_segments(s, pid);
    });
    EXPECT_EQ(raws.size(), 0u);
    // The failure also goes to the service's own log with the job id, so it can be found without
    // opening the job.
    EXPECT_NE(app.read_log().find("Job " + std::to_string(id) + " failed: Translator gave up: HTTP 500 at segment 7"),
              std::string::npos);

    // The service keeps serving after a failed job.
    EXPECT_EQ(app.get("/api/v1/jobs/" + std::to_string(id)).status, 200);
    EXPECT_EQ(open_write_transactions(), 0);
}

TEST_F(JobsTest, AFailureQuotingBytesThatAreNotUtf8IsStoredAndAnsweredAsUtf8) {
    set_stage("RENDER", [](JobManager& m, Job& j, Session& db) { return latin1_failing_stage(m, j, db); });
    const std::int64_t pid = add_project();
    const std::int64_t id = create("render", R"({"project_id": )" + std::to_string(pid) + "}");
    ASSERT_TRUE(wait_status(id, "failed"));
    // EF BF BD is the UTF-8 form of U+FFFD. Each bad byte is replaced by one of them, while the
    // readable text and the space between the two stay.
    const std::string replaced = "FFmpeg failed: title=caf\xEF\xBF\xBD \xEF\xBF\xBD";
    EXPECT_EQ(job(id).error_message, replaced);
    EXPECT_EQ(log_messages(job(id).logs),
              (Messages{"Starting RENDER job", "Input title: caf\xEF\xBF\xBD", "Job failed: " + replaced}));
    auto read = app.get("/api/v1/jobs/" + std::to_string(id));
    ASSERT_EQ(read.status, 200) << read.body;
    // The answer has to carry the same text as the stored row. Strict JSON output rejects invalid
    // UTF-8, so the repair must come before serialising.
    EXPECT_EQ(read.json()["error_message"], replaced);
    EXPECT_EQ(app.get("/api/v1/jobs/project/" + std::to_string(pid)).status, 200);
}

TEST_F(JobsTest, RunsOfStoredRowsThatNeverReachAStage) {
    auto script = std::make_shared<StageScript>();
    set_stage("ASR", quick(script));
    const std::int64_t pid = add_project();
    // Inserts the row directly, past the creation endpoint, so nothing starts it and a type
    // without an endpoint can be stored. The id is filled in by insert_job.
    auto store = [&](const std::string& type) {
        return app.on_loop([&] {
            Session s = get_db();
            WriteTransaction tx(s);
            Job j;
            j.project_id = pid;
            j.job_type = type;
            insert_job(tx, j);
            tx.commit();
            return j.id;
        });
    };
    // Starts a run by hand for any id, stored or not. The coroutine is passed as a lambda so that
    // the captured shared_ptr keeps the manager alive until process_job has finished.
    auto run = [&](std::int64_t id) {
        app.on_loop([&] {
            auto manager = std::make_shared<JobManager>();
            boost::asio::co_spawn(app.io(), [manager, id] { return manager->process_job(id); }, boost::asio::detached);
            return 0;
        });
    };

    const std::int64_t unknown = store("DUB");
    run(unknown);
    ASSERT_TRUE(wait_status(unknown, "failed"));
    EXPECT_EQ(job(unknown).error_message, "Unknown job type: DUB");
    EXPECT_EQ(log_messages(job(unknown).logs), (Messages{"Starting DUB job", "Job failed: Unknown job type: DUB"}));

    const std::int64_t early = store("ASR");
    // The mark is set before the run starts, so the runner finds it on its first look.
    app.on_loop([early] {
        JobManager::cancel_job(early);
        return 0;
    });
    run(early);
    ASSERT_TRUE(wait_status(early, "cancelled"));
    // There is no "Starting ASR job" line: the mark is checked before the start is logged, and the
    // stage's run count stays 0.
    EXPECT_EQ(log_messages(job(early).logs), (Messages{"Job cancelled before start"}));
    EXPECT_EQ(script->runs, 0);
    EXPECT_FALSE(app.on_loop([early] { return JobManager::is_cancelled(early); }));

    // Job 4242 has no row whose status could be polled, so the log line is the only trace. The
    // capture has to exist before the run starts.
    LogCapture capture("sonvero.jobs");
    run(4242);
    EXPECT_TRUE(wait_until([&] { return capture.contains("error Job 4242 not found"); }, 20s));
    EXPECT_EQ(open_write_transactions(), 0);
}

TEST_F(JobsTest, JobsOfOneProjectRunOneAfterAnotherOthersRunMeanwhile) {
    auto script = std::make_shared<StageScript>();
    set_stage("RENDER", gated(script));
    const std::string a = R"({"project_id": )" + std::to_string(add_project()) + "}";
    const std::string b = R"({"project_id": )" + std::to_string(add_project()) + "}";

    const std::int64_t first = create("render", a);
    const std::int64_t second = create("render", a);
    const std::int64_t other = create("render", b);
    ASSERT_TRUE(wait_status(first, "running"));
    ASSERT_TRUE(wait_status(other, "running"));
    // Checked while the gate still holds the first job. After the release the second one could
    // start at any moment.
    EXPECT_EQ(job(second).status, "pending");
    EXPECT_EQ(script->runs, 2);

    script->release = true;
    ASSERT_TRUE(wait_status(first, "done"));
    ASSERT_TRUE(wait_status(second, "done"));
    ASSERT_TRUE(wait_status(other, "done"));
    auto events = script->snapshot();
    // Position of an event in the recorded order, so a smaller number means earlier. An event that
    // was not recorded gets the index after the last.
    auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
    EXPECT_LT(at("end " + std::to_string(first)), at("start " + std::to_string(second)));
    // The other project's job started before the first one ended, so the two runs overlapped.
    EXPECT_LT(at("start " + std::to_string(other)), at("end " + std::to_string(first)));
    // Both projects' lines must be empty again: a finished job that stayed in line would hold up
    // the project's next one.
    EXPECT_EQ(app.on_loop([] { return ProjectQueue::line_of(1).size() + ProjectQueue::line_of(2).size(); }), 0u);
}

TEST_F(JobsTest, RunsEndedReturnsOnceTheLastRunningJobHasEnded) {
    auto idle = std::make_shared<std::atomic<bool>>(false);
    // With no job running the wait has to return by itself, not hang until some first job ends.
    spawn_runs_ended_watch(app, idle);
    EXPECT_TRUE(wait_until([&] { return idle->load(); }, 20s));

    auto script = std::make_shared<StageScript>();
    set_stage("RENDER", gated(script));
    const std::int64_t first = create("render", R"({"project_id": )" + std::to_string(add_project()) + "}");
    const std::int64_t other = create("render", R"({"project_id": )" + std::to_string(add_project()) + "}");
    ASSERT_TRUE(wait_status(first, "running"));
    ASSERT_TRUE(wait_status(other, "running"));
    auto ended = std::make_shared<std::atomic<bool>>(false);
    spawn_runs_ended_watch(app, ended);

    ASSERT_EQ(app.post("/api/v1/jobs/" + std::to_string(first) + "/cancel", "").status, 200);
    // Waits for the count to fall from 2 to 1 before looking at the flag. One ended run out of two
    // must not complete the wait.
    ASSERT_TRUE(wait_until([&] { return app.on_loop([] { return JobManager::running_jobs(); }) == 1; }, 20s));
    EXPECT_FALSE(*ended);

    script->release = true;
    EXPECT_TRUE(wait_until([&] { return ended->load(); }, 20s));
    EXPECT_EQ(job(other).status, "done");
}

TEST_F(JobsTest, WaitingJobCancelledEndsAtOnceWithoutRunning) {
    auto script = std::make_shared<StageScript>();
    set_stage("TTS", gated(script));
    const std::string body = R"({"project_id": )" + std::to_string(add_project()) + "}";
    const std::int64_t first = create("tts", body);
    // Three jobs of one project: the gate holds the first, so the other two stay in line and the
    // cancelled one has a neighbour on each side.
    const std::int64_t waiting = create("tts", body);
    const std::int64_t last = create("tts", body);
    ASSERT_TRUE(wait_status(first, "running"));

    auto r = app.post("/api/v1/jobs/" + std::to_string(waiting) + "/cancel", "");
    ASSERT_EQ(r.status, 200) << r.body;
    // Unlike a running job, a waiting one has no stage that must notice first, so the answer
    // already says cancelled.
    EXPECT_EQ(r.json()["status"], "cancelled");
    // Ends while the first job still runs, not when its turn would have come.
    ASSERT_TRUE(wait_until([&] { return !job(waiting).logs.empty(); }, 20s));
    EXPECT_EQ(job(waiting).status, "cancelled");
    EXPECT_EQ(log_messages(job(waiting).logs), (Messages{"Job cancelled before start"}));
    EXPECT_EQ(job(first).status, "running");
    EXPECT_EQ(job(last).status, "pending");

    script->release = true;
    // The last job must still get its turn, although the one ahead of it left the line early.
    ASSERT_TRUE(wait_status(last, "done"));
    for (const auto& e : script->snapshot()) EXPECT_NE(e, "start " + std::to_string(waiting));
}

TEST_F(JobsTest, JobStartsOnlyAfterItsCreationResponseWasWritten) {
    std::promise<void> response_read;
    // A shared_future can be copied into the stage's lambda and on into its coroutine, while a
    // plain future can only be moved.
    std::shared_future<void> read_future = response_read.get_future().share();
    // Starts at -1 for a stage that never ran. The stage sets 1 if the response had been read in
    // time and 0 if its wait ran out.
    auto verdict = std::make_shared<std::atomic<int>>(-1);
    set_stage("BG_SEPARATION", [read_future, verdict](JobManager&, Job&, Session&) {
        return handshake_stage(read_future, verdict);
    });
    const std::int64_t pid = add_project();

    // Keep the loop busy with other requests while the job is created.
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back([&] {
            while (!stop) app.get("/api/v1/jobs/project/" + std::to_string(pid));
        });
    }
    // If the job started before its response was written, the stage would block the loop, this
    // call would get no answer, and the verdict would be 0 after 10 s.
    auto r = keep_alive_post(app.port(), "/api/v1/jobs/bg-separation", R"({"project_id": )" + std::to_string(pid) + "}");
    response_read.set_value();
    stop = true;
    // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
    // that is still joinable ends the process.
    for (auto& t : clients) t.join();

    ASSERT_EQ(r.status, 201) << r.body;
    const std::int64_t id = r.json()["id"];
    ASSERT_TRUE(wait_status(id, "done"));
    EXPECT_EQ(*verdict, 1);
}

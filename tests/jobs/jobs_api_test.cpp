// The jobs endpoints: creation with its parameters and the clean-up at the job's turn, reading,
// listing, cancelling.

#include <fstream>

#include "jobs_fixture.hpp"
#include "storage/write_transaction.hpp"
#include "storage/project_paths.hpp"
#include "storage/sqlite.hpp"

using namespace sonvero;
using namespace sonvero::test;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Puts extra just before the closing brace, so it has to bring its own leading comma. pid_body(1,
// R"(, "resume": true)") gives {"project_id": 1, "resume": true}.
std::string pid_body(std::int64_t pid, const std::string& extra = "") {
    return R"({"project_id": )" + std::to_string(pid) + extra + "}";
}


}  // namespace

// Adds direct access to the database and the project directories, so tests can set up states
// before a request and check what a job removed. Reads through get_db run on the loop, while exec
// uses a connection of its own.
class JobsApiTest : public JobsTest {
protected:
    // Only builds the path and does not create the directory. The project must exist, because its
    // name is read from the row.
    fs::path project_dir(std::int64_t pid) {
        return app.projects_dir() / app.on_loop([pid] {
                   Session s = get_db();
                   return get_project(s, pid)->project_dir_name();
               });
    }

    std::size_t segment_count(std::int64_t pid) {
        return app.on_loop([pid] {
            Session s = get_db();
            return list_segments(s, pid).size();
        });
    }

    // Stores one segment and moves the project to "transcribed" in the same transaction, so a
    // clean-up has two things to undo: the segment and the status. Returns the id that
    // insert_segment filled in.
    std::int64_t add_segment(std::int64_t pid) {
        return app.on_loop([pid] {
            Session s = get_db();
            WriteTransaction tx(s);
            Segment seg;
            seg.project_id = pid;
            seg.end_time = 1.0;
            seg.original_text = "hello";
            seg.status = "transcribed";
            insert_segment(tx, seg);
            Project p = *get_project(s, pid);
            p.status = "transcribed";
            update_project(tx, p);
            tx.commit();
            return seg.id;
        });
    }

    // Runs raw SQL for rows the endpoints would not produce, such as a finished job without a run
    // or a progress of 1.5. The connection lasts for this one call.
    void exec(const std::string& sql) {
        Connection c(app.db_path().string());
        c.exec(sql);
    }
};

TEST_F(JobsApiTest, EveryJobTypeIsCreatedPendingAndReachesItsStage) {
    struct Case {
        std::string path, extra, type;
        std::optional<std::int64_t> segment_id;
        std::string end, evidence;  // final status and a line of the stage's own (log or error)
    };
    // An empty project: each stage has little to do, but each says so in its own words.
    const std::vector<Case> cases = {
        {"asr", "", "ASR", std::nullopt, "done", "ASR completed successfully"},
        {"translate", "", "TRANSLATE", std::nullopt, "done", "No segments to translate"},
        {"tts", R"(, "segment_id": 0)", "TTS", 0, "done", "All segments already have audio - nothing to do"},
        {"render", "", "RENDER", std::nullopt, "failed", "Nothing to dub: no segment has a translation in en"},
        {"bg-separation", "", "BG_SEPARATION", std::nullopt, "failed", "Video file not found: "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::int64_t pid = add_project();
        auto r = app.post("/api/v1/jobs/" + c.path, pid_body(pid, c.extra));
        ASSERT_EQ(r.status, 201) << r.body;
        EXPECT_EQ(r.json()["job_type"], c.type);
        EXPECT_EQ(r.json()["status"], "pending");
        // A segment id of 0 must come back as 0 and not as null. Testing the optional, not its
        // value, keeps the two apart.
        EXPECT_EQ(r.json()["segment_id"], c.segment_id ? Json(*c.segment_id) : Json(nullptr));
        const std::int64_t id = r.json()["id"];
        ASSERT_TRUE(wait_status(id, c.end)) << job(id).logs;
        // A failure message must begin with the evidence, since a path may follow "Video file not
        // found: ". For a finished job the text may stand anywhere in the log, because the runner
        // adds lines around it.
        if (c.end == "failed")
            EXPECT_EQ(job(id).error_message.value_or("").rfind(c.evidence, 0), 0u) << job(id).error_message.value_or("");
        else
            EXPECT_NE(job(id).logs.find(c.evidence), std::string::npos) << job(id).logs;
    }
}

TEST_F(JobsApiTest, UnknownProjectIsRefusedAndNothingIsStored) {
    for (const std::string path : {"asr", "translate", "tts", "render", "bg-separation"}) {
        SCOPED_TRACE(path);
        auto r = app.post("/api/v1/jobs/" + path, pid_body(99));
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.json()["detail"], "Project not found");
    }
    // Asking to resume must not get past the project check either.
    auto r = app.post("/api/v1/jobs/asr", pid_body(99, R"(, "resume": true)"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.json()["detail"], "Project not found");
    // No row for any of the six requests: the project is looked up before a job is inserted.
    EXPECT_EQ(app.on_loop([] {
                  Session s = get_db();
                  return list_jobs(s).size();
              }),
              0u);
}

// No project exists in this test, so project 1 would give 404 if it were looked up. Getting 422
// shows that the types in the body are checked first.
TEST_F(JobsApiTest, BodiesAndPathNumbersAreValidated) {
    EXPECT_EQ(app.post("/api/v1/jobs/asr", "{}").status, 422);
    EXPECT_EQ(app.post("/api/v1/jobs/asr", R"({"project_id": "one"})").status, 422);
    EXPECT_EQ(app.post("/api/v1/jobs/asr", R"({"project_id": 1, "resume": "yes"})").status, 422);
    EXPECT_EQ(app.post("/api/v1/jobs/tts", R"({"project_id": 1, "voice": 5})").status, 422);
    EXPECT_EQ(app.get("/api/v1/jobs/abc").status, 422);
    EXPECT_EQ(app.post("/api/v1/jobs/abc/cancel", "").status, 422);
    EXPECT_EQ(app.get("/api/v1/jobs/project/abc").status, 422);
}

TEST_F(JobsApiTest, AsrRunClearsTheProjectUnlessACheckpointAllowsResuming) {
    auto script = std::make_shared<StageScript>();
    set_stage("ASR", quick(script));
    const std::int64_t pid = add_project();
    add_segment(pid);
    touch(project_dir(pid) / "asr_checkpoint.json");

    // Waits for the end of the job, because the clean-up happens at its turn and not while the
    // request is answered.
    auto run = [&](const std::string& extra) {
        const std::int64_t id = create("asr", pid_body(pid, extra));
        EXPECT_TRUE(wait_status(id, "done")) << job(id).logs;
    };
    // With both the flag and a checkpoint the earlier work is kept: the segment and the checkpoint
    // file survive.
    run(R"(, "resume": true)");
    EXPECT_EQ(segment_count(pid), 1u);
    EXPECT_TRUE(fs::exists(project_dir(pid) / "asr_checkpoint.json"));

    fs::remove(project_dir(pid) / "asr_checkpoint.json");
    // The flag alone isn't enough. Without a checkpoint there is nothing to continue from, so the
    // run clears the project like a fresh one.
    run(R"(, "resume": true)");
    EXPECT_EQ(segment_count(pid), 0u);

    add_segment(pid);
    touch(project_dir(pid) / "asr_checkpoint.json");
    // A checkpoint alone protects nothing either. Without the flag it is deleted with the
    // segments, so a later resume can't pick up a stale one.
    run("");
    EXPECT_EQ(segment_count(pid), 0u);
    EXPECT_FALSE(fs::exists(project_dir(pid) / "asr_checkpoint.json"));
    // add_segment had set the status to "transcribed". The clean-up has to take it back along with
    // the segments it described.
    EXPECT_EQ(app.on_loop([pid] {
                  Session s = get_db();
                  return get_project(s, pid)->status;
              }),
              "created");
}

TEST_F(JobsApiTest, OutputIsClearedAtTheTurnOfEachTypeThatMakesItStale) {
    auto script = std::make_shared<StageScript>();
    for (const std::string type : {"TRANSLATE", "TTS", "RENDER", "BG_SEPARATION"}) set_stage(type, quick(script));
    struct Case {
        std::string path, extra;
        bool clears;
    };
    // For TTS a missing, null or zero segment_id all mean the whole project and clear the output.
    // Only a real segment id leaves the video in place.
    const std::vector<Case> cases = {{"translate", "", true},
                                     {"tts", "", true},
                                     {"tts", R"(, "segment_id": null)", true},
                                     {"tts", R"(, "segment_id": 0)", true},
                                     {"tts", R"(, "segment_id": SEGMENT)", false},
                                     // A render replaces the outputs itself, and only when it succeeds.
                                     {"render", "", false},
                                     {"bg-separation", "", false}};
    // Copied, not referenced, because the placeholder in extra is replaced for each round while
    // the table stays constant.
    for (auto c : cases) {
        SCOPED_TRACE(c.path + c.extra);
        const std::int64_t pid = add_project();
        // The upper-case word is found only where a real id is wanted and doesn't match the
        // "segment_id" key. Its 7 characters are swapped for the id of a segment just added to
        // this project.
        if (const auto at = c.extra.find("SEGMENT"); at != std::string::npos)
            c.extra.replace(at, 7, std::to_string(add_segment(pid)));
        const fs::path video = project_dir(pid) / "english" / "output" / "dubbed.mp4";
        // Every round has a new project and a new file, so a video deleted in one case can't
        // affect the next.
        touch(video);
        const std::int64_t id = create(c.path, pid_body(pid, c.extra));
        ASSERT_TRUE(wait_status(id, "done")) << job(id).logs;
        EXPECT_EQ(fs::exists(video), !c.clears);
    }
}

// An empty or null voice and a false force must arrive as if they had not been sent, so the first
// two cases expect default parameters apart from the language.
TEST_F(JobsApiTest, TtsParametersReachTheStageOnlyWhenTheyMeanSomething) {
    auto script = std::make_shared<StageScript>();
    set_stage("TTS", quick(script));
    const std::int64_t pid = add_project();
    JobParams narrator_forced;
    narrator_forced.voice = "narrator";
    narrator_forced.force = true;
    JobParams forced;
    forced.force = true;

    struct Case {
        std::string extra;
        JobParams expected;
    };
    const std::vector<Case> cases = {{R"(, "voice": "", "force": false)", {}},
                                     {R"(, "voice": null)", {}},
                                     {R"(, "voice": "narrator", "force": true)", narrator_forced},
                                     {R"(, "force": true, "segment_id": SEGMENT)", forced}};
    const std::int64_t segment = add_segment(pid);
    for (auto c : cases) {
        SCOPED_TRACE(c.extra);
        if (const auto at = c.extra.find("SEGMENT"); at != std::string::npos)
            c.extra.replace(at, 7, std::to_string(segment));
        c.expected.target_language = "en";  // every job carries the language it was made for
        const std::int64_t id = create("tts", pid_body(pid, c.extra));
        ASSERT_TRUE(wait_status(id, "done"));
        // The stage fills params_seen on the loop thread while the test reads it here, so the
        // script's mutex guards it.
        std::lock_guard lock(script->mutex);
        ASSERT_EQ(script->params_seen.size(), 2u);
        EXPECT_EQ(script->params_seen[0], c.expected);
        EXPECT_TRUE(script->params_seen[1].empty());
    }
}

TEST_F(JobsApiTest, RenderBurnsSubtitlesOnlyWhenAsked) {
    auto script = std::make_shared<StageScript>();
    set_stage("RENDER", quick(script));
    const std::int64_t pid = add_project();
    // Leaving the field out and sending false must give the same parameters. Only an explicit true
    // turns burning on.
    const std::pair<std::string, bool> cases[] = {
        {"", false}, {R"(, "burn_subtitles": false)", false}, {R"(, "burn_subtitles": true)", true}};
    for (const auto& [extra, burn] : cases) {
        SCOPED_TRACE(extra);
        const std::int64_t id = create("render", pid_body(pid, extra));
        ASSERT_TRUE(wait_status(id, "done"));
        JobParams expected;
        expected.target_language = "en";
        expected.burn_subtitles = burn;
        std::lock_guard lock(script->mutex);
        ASSERT_EQ(script->params_seen.size(), 2u);
        EXPECT_EQ(script->params_seen[0], expected);
        EXPECT_TRUE(script->params_seen[1].empty());
    }
    // Not a boolean: refused.
    const auto refused = app.post("/api/v1/jobs/render", pid_body(pid, R"(, "burn_subtitles": "yes")"));
    // The string "yes" is not taken for true. The request is refused as a whole, so a wrong type
    // can't silently render without subtitles.
    EXPECT_EQ(refused.status, 422) << refused.body;
}

TEST_F(JobsApiTest, BackgroundSeparationIsMarkedPendingWithTheJob) {
    auto script = std::make_shared<StageScript>();
    set_stage("BG_SEPARATION", gated(script));
    const std::int64_t pid = add_project();
    const std::int64_t id = create("bg-separation", pid_body(pid));
    // The gate keeps the stage from finishing, so the "pending" read here was set when the job was
    // created and is not a leftover of a finished run.
    EXPECT_EQ(app.on_loop([pid] {
                  Session s = get_db();
                  return get_project(s, pid)->bg_separation_status;
              }),
              "pending");
    // Opens the gate so that the run can end before the test does.
    script->release = true;
    ASSERT_TRUE(wait_status(id, "done"));
}

// The clean-up has to succeed before the stage may run. If it were skipped on error, the stage
// would produce new translations beside a stale video.
TEST_F(JobsApiTest, ACleanupThatCannotDeleteFailsTheJobBeforeItsStage) {
    auto script = std::make_shared<StageScript>();
    set_stage("TRANSLATE", quick(script));
    const std::int64_t pid = add_project();
    // A directory where the rendered video belongs cannot be deleted as a file.
    const fs::path blocker = project_dir(pid) / "english" / "output" / "dubbed.mp4" / "inner.bin";
    // Creating inner.bin makes "dubbed.mp4" a directory that isn't empty, which a plain file
    // removal refuses.
    touch(blocker);
    const std::int64_t id = create("translate", pid_body(pid));
    ASSERT_TRUE(wait_status(id, "failed")) << job(id).logs;
    // Only a non-empty message is required, because its wording depends on the system's error
    // text.
    EXPECT_FALSE(job(id).error_message.value_or("").empty());
    EXPECT_EQ(script->runs.load(), 0);
    // The failed clean-up must not fall back to deleting the whole tree.
    EXPECT_TRUE(fs::exists(blocker));
}

TEST_F(JobsApiTest, CancelRefusesFinishedJobsAndUnknownIds) {
    const std::int64_t pid = add_project();
    for (const std::string status : {"done", "failed", "cancelled"}) {
        SCOPED_TRACE(status);
        exec("INSERT INTO jobs (project_id, job_type, status, progress, logs, output_paths) VALUES (" +
             std::to_string(pid) + ", 'ASR', '" + status + "', 1.0, '', '')");
        // The list is newest first and equal times are ordered by the higher id, so element 0 is
        // the row just inserted even when all three rows share a second.
        const std::int64_t id = app.get("/api/v1/jobs/project/" + std::to_string(pid)).json()[0]["id"];
        auto r = app.post("/api/v1/jobs/" + std::to_string(id) + "/cancel", "");
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.json()["detail"], "Cannot cancel job with status: " + status);
        // A refused cancel leaves the stored status as it was, so a finished job can't turn into a
        // cancelled one.
        EXPECT_EQ(job(id).status, status);
    }
    // No job 77 exists. Reading it and cancelling it must give the same 404 and text.
    for (const std::string target : {"/api/v1/jobs/77", "/api/v1/jobs/77/cancel"}) {
        auto r = target.ends_with("cancel") ? app.post(target, "") : app.get(target);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.json()["detail"], "Job not found");
    }
}

TEST_F(JobsApiTest, StoredOutputPathsAndProgressAsReported) {
    const std::int64_t pid = add_project();
    exec("INSERT INTO jobs (project_id, job_type, status, progress, logs, output_paths) VALUES "
         "(1, 'RENDER', 'done', 1.0, '', '{\"video\": \"out/dubbed.mp4\", \"srt\": \"out/subtitles.srt\", "
         "\"original_srt\": \"out/original-subtitles.srt\"}'),"
         "(1, 'RENDER', 'done', 1.0, '', '{not json'),"
         "(1, 'RENDER', 'done', 1.0, '', ''),"
         "(1, 'RENDER', 'running', 1.5, '', ''),"
         "(1, 'RENDER', 'running', -0.1, '', '')");
    // The SQL names project 1 literally, so the rows belong to this test's project only if it got
    // that id. The jobs are then numbered 1 to 5 in the order of the VALUES.
    ASSERT_EQ(pid, 1);
    auto paths = app.get("/api/v1/jobs/1").json()["output_paths"];
    // dump() keeps the order of the keys, so this also checks that they come back as stored and
    // are not sorted by name.
    EXPECT_EQ(paths.dump(), R"({"video":"out/dubbed.mp4","srt":"out/subtitles.srt","original_srt":"out/original-subtitles.srt"})");
    // Text that can't be parsed and empty text both read as null, so one damaged column doesn't
    // make the job unreadable.
    EXPECT_TRUE(app.get("/api/v1/jobs/2").json()["output_paths"].is_null());
    EXPECT_TRUE(app.get("/api/v1/jobs/3").json()["output_paths"].is_null());
    // Progress has to lie between 0 and 1. The stored 1.5 and -0.1 are answered with an error and
    // are not clamped.
    EXPECT_EQ(app.get("/api/v1/jobs/4").status, 500);
    EXPECT_EQ(app.get("/api/v1/jobs/5").status, 500);
}

TEST_F(JobsApiTest, StoredTextThatIsNotUtf8IsAnsweredRepaired) {
    // Rows of earlier versions stored ffmpeg's bytes as they came: a Latin-1 title.
    const std::int64_t pid = add_project();
    // Hex literals let the statement carry the byte 0xE9, which is not valid UTF-8 here. CAST to
    // TEXT takes the bytes as they are, without checking them.
    exec("INSERT INTO jobs (project_id, job_type, status, progress, logs, output_paths, error_message) VALUES (" +
         std::to_string(pid) +
         ", 'RENDER', 'failed', 0.5, CAST(X'5B31303A30303A30305D207469746C653A20636166E90A' AS TEXT), '', "
         "CAST(X'46466D706567206661696C65643A20636166E9' AS TEXT))");
    const std::string want_error = "FFmpeg failed: caf\xEF\xBF\xBD";
    // Only the bad byte is replaced. The line break right after it has to survive, since it ends
    // the log entry.
    const std::string want_logs = "[10:00:00] title: caf\xEF\xBF\xBD\n";
    auto one = app.get("/api/v1/jobs/1");
    ASSERT_EQ(one.status, 200) << one.body;
    EXPECT_EQ(one.json()["error_message"], want_error);
    EXPECT_EQ(one.json()["logs"], want_logs);
    // One damaged row must not break the whole list, so the repair applies there as well.
    auto list = app.get("/api/v1/jobs/project/" + std::to_string(pid));
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(list.json()[0]["error_message"], want_error);
}

TEST_F(JobsApiTest, ProjectJobsAreListedNewestFirst) {
    const std::int64_t pid = add_project();
    const std::int64_t other = add_project();
    // Ids 1 and 3 share a second; id 2 is the newest by time although not by id.
    exec("INSERT INTO jobs (project_id, job_type, status, progress, logs, output_paths, created_at) VALUES "
         "(1, 'ASR', 'done', 1.0, '', '', '2024-05-01 10:00:00'),"
         "(1, 'TRANSLATE', 'done', 1.0, '', '', '2024-05-01 10:00:05'),"
         "(1, 'TTS', 'done', 1.0, '', '', '2024-05-01 10:00:00'),"
         "(2, 'ASR', 'done', 1.0, '', '', '2024-05-01 10:00:09')");
    ASSERT_EQ(pid, 1);
    auto list = app.get("/api/v1/jobs/project/1").json();
    std::vector<std::int64_t> ids;
    for (const auto& j : list) ids.push_back(j["id"]);
    // Job 2 leads with 10:00:05. Jobs 3 and 1 share 10:00:00, and the higher id comes first.
    EXPECT_EQ(ids, (std::vector<std::int64_t>{2, 3, 1}));
    // Stored with a space between date and time, answered with a T.
    EXPECT_EQ(list[0]["created_at"], "2024-05-01T10:00:05");
    // Job 4 has the latest time of all but belongs to project 2, so it appears only in that
    // project's list.
    EXPECT_EQ(app.get("/api/v1/jobs/project/" + std::to_string(other)).json().size(), 1u);
    // Listing an unknown project gives an empty array, whereas creating a job for one gives 404.
    EXPECT_EQ(app.get("/api/v1/jobs/project/99").body, "[]");
}

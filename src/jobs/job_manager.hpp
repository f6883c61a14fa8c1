#pragma once
// The job runner: runs one stored job from start to end in a database session of its own,
// and keeps the process-wide tables shared by all runs (the cancellation set and the per-job
// parameter table). Everything here runs on the event-loop thread, so nothing is locked.
//
// What a stage can count on and must keep:
//  - On entry the job is "running" with progress 0.0 and the log line "Starting {type} job",
//    committed. The session has no open write transaction.
//  - The stage changes job.progress, logs with log(), and makes its state visible with
//    commit_job() or, where it may suspend, co_await save_job() (which waits out a busy
//    database); the runner commits nothing while it runs. No co_await while the session
//    holds a write transaction.
//  - Every commit first checks that the job and its project are still the ones the run
//    started with (ids are reused after a delete); when not, nothing is written and
//    JobGoneError ends the run quietly.
//  - It looks for cancellation at points of its choosing with check_cancellation() (and
//    returns at once when that gives true) or is_cancelled(), and then returns normally.
//  - It reports failure by throwing; the text becomes the job's error_message, and what it
//    left uncommitted is committed together with the "failed" status. It never sets "done".

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>

#include "config/settings.hpp"
#include "jobs/adaptive_executor.hpp"
#include "jobs/project_queue.hpp"
#include "util/abort_token.hpp"

namespace sonvero {

class Session;
class WriteTransaction;
struct Job;
struct Project;

// What a job needs beyond its row; only speech synthesis jobs get any.
struct JobParams {
    std::optional<std::string> voice;  // voice role name
    bool force = false;                // regenerate clips that exist
    bool resume = false;               // recognition: keep a checkpoint and skip the clean-up
    // The project's target language when the job was created: a job of a language (translation,
    // speech, render) never writes into another one.
    std::optional<std::string> target_language;
    bool burn_subtitles = false;       // render: draw the translated subtitles into the picture
    bool empty() const { return !voice && !force && !resume && !target_language && !burn_subtitles; }
    bool operator==(const JobParams&) const = default;
};

// Written on jobs that an earlier process left unfinished.
inline constexpr const char* INTERRUPTED_JOB_MESSAGE = "Interrupted: the service stopped before this job finished";

// The job's row or its project was deleted (perhaps replaced under the same id) while it ran.
class JobGoneError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The project is still there but no longer in the state the job works for (its target
// language changed, or its segments were replaced): the job's results are dropped, and the
// job ends failed with this text.
class StateChangedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The job runner's in-memory tables (cancellations, parameters, running jobs, project
// generations, test overrides), owned by the service context; JobManager's static functions
// use the one installed. Loop thread only.
class JobTables {
public:
    JobTables();
    ~JobTables();
    JobTables(const JobTables&) = delete;
    JobTables& operator=(const JobTables&) = delete;

    struct Impl;
    std::unique_ptr<Impl> impl;
};

class JobManager {
public:
    // A stage entry point as the runner calls it.
    using StageFn = std::function<boost::asio::awaitable<void>(JobManager&, Job&, Session&)>;

    // Takes a copy of the configuration as it is now.
    JobManager();
    const Settings& settings() const { return settings_; }
    // The configured limits on retrying a rate-limited hosted service.
    AdaptiveConcurrencyExecutor::RetryLimits retry_limits() const;

    // ---- process-wide tables ----
    static void set_job_params(std::int64_t job_id, JobParams params);  // replaces an earlier entry
    static JobParams get_job_params(std::int64_t job_id);  // takes the entry out; empty when none
    // Also wakes the job if it waits its turn and trips its abort token if it runs.
    static void cancel_job(std::int64_t job_id);
    // True once the job's cancellation was asked, and for every job once stop_all() ran.
    static JobParams peek_job_params(std::int64_t job_id); // leaves the entry in place
    static bool is_cancelled(std::int64_t job_id);
    static void clear_cancelled(std::int64_t job_id);
    // The token of a running job, for the providers and programs it runs; one that never
    // trips when the job does not run.
    static AbortToken abort_token(std::int64_t job_id);

    // ---- shut-down ----
    // Trips every running job's token; from now on a job writes nothing more: the row stays as
    // it is, and the next start marks it failed as interrupted.
    static void stop_all();
    static bool stopping();
    // Jobs whose run has begun and not yet ended.
    static std::size_t running_jobs();
    // Returns once running_jobs() is zero (at once when it is).
    static boost::asio::awaitable<void> runs_ended();

    // A project's generation in this process; it changes when the project is deleted, so a
    // job that started before can tell that a project with the same id is another one.
    static std::uint64_t project_epoch(std::int64_t project_id);
    // Before a project is deleted: its jobs (ids as stored) are told to stop and every run
    // of the project stops writing from its next commit on.
    static void forget_project(std::int64_t project_id, const std::vector<std::int64_t>& job_ids);
    // Returns once every run of the project's generation `epoch` has ended (or after five
    // seconds, should one not stop): after that none of them writes a file.
    static boost::asio::awaitable<void> wait_for_project_runs(std::int64_t project_id, std::uint64_t epoch);

    // Runs the job to a final status and records every failure on it; never throws.
    // The ticket is the job's place in its project's line, taken when the job was created;
    // without one the job joins the end of the line when the run begins.
    boost::asio::awaitable<void> process_job(std::int64_t job_id,
                                             std::shared_ptr<ProjectQueue::Ticket> ticket = nullptr);

    // ---- for stages ----
    // Appends "[HH:MM:SS] message\n" (local time) to job.logs in memory.
    static void log(Job& job, std::string_view message);
    // Writes the job's row (status, progress, logs, output paths, error) and commits the
    // stage's transaction, with what the stage wrote in it. Throws JobGoneError, writing
    // nothing, when the job or its project is no longer the one the run started with, and
    // StateChangedError when the project no longer is in the state the run works for (see
    // check_state); a failed write or commit throws and leaves no transaction open.
    static void commit_job(Job& job, WriteTransaction& tx);
    // The same check alone, for a stage that reads before it writes in one transaction.
    static void check_state(const Job& job, Session& db);
    // Opens the session's write transaction, sleeping between tries while another connection
    // holds the write lock (up to a minute). The stretch that follows must not suspend.
    static boost::asio::awaitable<void> begin_write(Session& db);
    // begin_write, then commit_job.
    static boost::asio::awaitable<void> save_job(Job& job, Session& db);
    // save_job for reports that come with every batch of work: at most two writes a second,
    // and always the `last` one. A report not written waits in memory for the next commit.
    static boost::asio::awaitable<void> save_progress(Job& job, Session& db, bool last);
    // When the job's cancellation was asked: status "cancelled", "Job cancelled by user",
    // commit, true. Otherwise false and nothing changes. The mark stays in the set.
    // During shut-down: true, and nothing is written.
    static bool check_cancellation(Job& job, Session& db);
    // With a language: creates base, audio, segments, output and language_dir of that language.
    // Without: only the project directory and its audio directory (keys base and audio).
    std::map<std::string, std::string> ensure_project_dirs(const Project& project,
                                                           const std::string& target_language = {}) const;

    // ---- seam for tests ----
    // Runs `stage` instead of the built-in stage of job_type (any text, also unknown types).
    static void set_stage_override(const std::string& job_type, StageFn stage);
    static void clear_stage_overrides();

    // ---- start-up ----
    // Marks every job left "pending" or "running" by an earlier process "failed" with
    // INTERRUPTED_JOB_MESSAGE (also appended to its log) and commits; a project left with a
    // "pending" background separation by such a job gets "failed". Returns how many.
    static int fail_interrupted_jobs(Session& db);

private:
    boost::asio::awaitable<void> run_stage(Job& job, Session& db);
    static void record_cancel(Session& db, Job& job);
    static void record_state_change(Session& db, Job& job, const std::string& why);
    // The clean-up a re-run of this job's type needs, done when its turn has come.
    void clean_up_before(Job& job, Session& db);
    void record_failure(std::int64_t job_id, std::optional<Session>& db, std::optional<Job>& job,
                        std::exception_ptr error);

    // The five stages, one file each under jobs/stages/.
    boost::asio::awaitable<void> process_asr(Job& job, Session& db);
    boost::asio::awaitable<void> process_translate(Job& job, Session& db);
    boost::asio::awaitable<void> process_tts(Job& job, Session& db);
    boost::asio::awaitable<void> process_render(Job& job, Session& db);
    boost::asio::awaitable<void> process_bg_separation(Job& job, Session& db);

    Settings settings_;
};

}  // namespace sonvero

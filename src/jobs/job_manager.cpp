#include "jobs/job_manager.hpp"
#include "jobs/stages/speakers.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "storage/cleanup.hpp"
#include "storage/database.hpp"
#include "storage/project_paths.hpp"
#include "storage/records.hpp"
#include "storage/sqlite.hpp"
#include "storage/write_transaction.hpp"
#include "util/async_sleep.hpp"
#include "util/context_slot.hpp"
#include "util/loop_gate.hpp"
#include "util/log.hpp"
#include "util/time_format.hpp"
#include "util/utf8.hpp"

namespace fs = std::filesystem;

namespace sonvero {

namespace {

// What a run saw of its job and project when it started, and the project state it works for.
struct RunIdentity {
    std::int64_t job_id;
    std::string job_created_at;
    std::int64_t project_id;
    std::string project_created_at;
    std::uint64_t epoch;
    // The segments the run works on; follows the run's own replacements of them. Unset for a
    // job whose result does not depend on them.
    std::optional<std::int64_t> generation{};
    // The language the run works for, for the stages that work in one.
    std::optional<std::string> language{};
    // When the run last wrote its job's row, and the progress it wrote: a run's progress never
    // goes back, whatever a stage reports.
    std::chrono::steady_clock::time_point saved_at{};
    double saved_progress = 0.0;
};

bool works_on_segments(const std::string& job_type) { return job_type != "BG_SEPARATION"; }
bool works_in_language(const std::string& job_type) {
    return job_type == "TRANSLATE" || job_type == "TTS" || job_type == "RENDER";
}

}  // namespace

struct JobTables::Impl {
    std::unordered_set<std::int64_t> cancelled;
    std::unordered_map<std::int64_t, JobParams> params;
    std::map<std::string, JobManager::StageFn> overrides;
    struct Running {
        AbortToken token;
        std::uint64_t run = 0;  // which run holds the id: a deleted project's job may share it
    };
    std::unordered_map<std::int64_t, Running> running;
    LoopGate no_runs;  // open while `running` is empty
    std::uint64_t next_run = 0;
    bool stopping = false;
    std::unordered_map<std::int64_t, std::uint64_t> epochs;
    // Keyed by the run's in-memory job, which the stages pass to every commit.
    std::unordered_map<const Job*, RunIdentity> runs;
};

JobTables::JobTables() : impl(std::make_unique<Impl>()) { impl->no_runs.open(); }
JobTables::~JobTables() = default;

namespace {

JobTables::Impl& tables() { return *ContextSlot<JobTables>::get().impl; }

std::shared_ptr<spdlog::logger> job_manager_log() { return get_logger("sonvero.jobs"); }

std::string error_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return to_valid_utf8(e.what());
    } catch (...) {
        return "Unknown error";
    }
}

// Registers the run's identity for its commits while it is in scope.
class RunRegistration {
public:
    RunRegistration(const Job& job, RunIdentity identity) : job_(&job) {
        tables().runs[job_] = std::move(identity);
    }
    RunRegistration(const RunRegistration&) = delete;
    RunRegistration& operator=(const RunRegistration&) = delete;
    ~RunRegistration() { tables().runs.erase(job_); }

private:
    const Job* job_;
};

RunIdentity* identity_of(const Job& job) {
    auto it = tables().runs.find(&job);
    return it == tables().runs.end() ? nullptr : &it->second;
}

// Reads inside the caller's write transaction, so the answer holds for what it commits.
// Without `with_state` only the rows' identity counts (for the job's own row).
void check_identity(const Job& job, Session& db, bool with_state = true) {
    auto it = tables().runs.find(&job);
    if (it == tables().runs.end()) return;
    const RunIdentity& id = it->second;
    const auto gone = [&id](const char* why) {
        return JobGoneError("Job " + std::to_string(id.job_id) + " of project " + std::to_string(id.project_id) +
                            " stopped without writing: " + why);
    };
    if (JobManager::project_epoch(id.project_id) != id.epoch) throw gone("the project was deleted");
    {
        auto st = db.conn().cached("SELECT created_at, project_id FROM jobs WHERE id = ?");
        st->bind(1, id.job_id);
        if (!st->step() || st->get_text(0) != id.job_created_at || st->get_int64(1) != id.project_id)
            throw gone("the job was deleted");
    }
    std::string language;
    {
        auto st = db.conn().cached("SELECT created_at, target_language FROM projects WHERE id = ?");
        st->bind(1, id.project_id);
        if (!st->step() || st->get_text(0) != id.project_created_at) throw gone("the project was deleted");
        language = st->get_text(1);
    }
    if (!with_state) return;
    if (id.language && language != *id.language)
        throw StateChangedError("The project's target language changed from " + *id.language + " to " + language +
                                " while the job ran; its results were dropped");
    if (id.generation) {
        const auto state = get_project_state(db, id.project_id);
        if (!state || state->generation != *id.generation)
            throw StateChangedError("The project's segments were replaced while the job ran; its results were dropped");
    }
}

// The job's own row alone, whatever became of the project's state: the end of a run that
// dropped its results, or that wrote them all before the state moved on.
// A separation that ended without a result never leaves its project waiting for one.
void settle_separation(const Job& job, WriteTransaction& tx) {
    if (job.job_type != "BG_SEPARATION" || (job.status != "cancelled" && job.status != "failed")) return;
    auto project = get_project(tx.session(), job.project_id);
    if (!project || project->bg_separation_status != "pending") return;
    project->bg_separation_status = "failed";
    update_project(tx, *project);
}

void commit_job_row(Job& job, WriteTransaction& tx) {
    check_identity(job, tx.session(), false);
    settle_separation(job, tx);
    if (!update_job(tx, job)) throw JobGoneError("Job " + std::to_string(job.id) + " no longer exists");
    tx.commit();
}

// After the run's own commit: a replacement of the segments it made itself is its new state.
void follow_own_changes(const Job& job, Session& db) {
    RunIdentity* id = identity_of(job);
    if (!id || !id->generation) return;
    if (auto committed = db.last_commit_of(id->project_id); committed && committed->renewed)
        id->generation = committed->generation;
}

}  // namespace

JobManager::JobManager() : settings_(get_settings()) {}

AdaptiveConcurrencyExecutor::RetryLimits JobManager::retry_limits() const {
    AdaptiveConcurrencyExecutor::RetryLimits limits;
    limits.max_retries_per_item = settings_.services.retries.max_retries_per_item;
    limits.max_wait_seconds = settings_.services.retries.max_wait_seconds;
    return limits;
}

// ---- process-wide tables ----

void JobManager::set_job_params(std::int64_t job_id, JobParams params) {
    tables().params[job_id] = std::move(params);
}

JobParams JobManager::get_job_params(std::int64_t job_id) {
    auto& params = tables().params;
    auto it = params.find(job_id);
    if (it == params.end()) return {};
    JobParams out = std::move(it->second);
    params.erase(it);
    return out;
}

JobParams JobManager::peek_job_params(std::int64_t job_id) {
    auto& params = tables().params;
    auto it = params.find(job_id);
    return it == params.end() ? JobParams{} : it->second;
}

std::uint64_t JobManager::project_epoch(std::int64_t project_id) {
    auto& epochs = tables().epochs;
    auto it = epochs.find(project_id);
    return it == epochs.end() ? 0 : it->second;
}

void JobManager::forget_project(std::int64_t project_id, const std::vector<std::int64_t>& job_ids) {
    ++tables().epochs[project_id];
    for (std::int64_t id : job_ids) cancel_job(id);
}

boost::asio::awaitable<void> JobManager::wait_for_project_runs(std::int64_t project_id, std::uint64_t epoch) {
    using namespace boost::asio::experimental::awaitable_operators;
    // A place at the end of the old generation's line: its turn comes when all ahead are gone.
    constexpr std::int64_t kNoJob = 0;
    auto ticket = ProjectQueue::enter(project_id, epoch, kNoJob);
    if (ticket->is_first()) co_return;
    boost::asio::steady_timer patience(co_await boost::asio::this_coro::executor, std::chrono::seconds(5));
    std::function<bool()> never = [] { return false; };
    const auto first = co_await (ticket->wait_turn(never) || patience.async_wait(boost::asio::use_awaitable));
    if (first.index() == 1) job_manager_log()->warn("Project {}: a job did not stop within 5 s", project_id);
}

void JobManager::cancel_job(std::int64_t job_id) {
    tables().cancelled.insert(job_id);
    job_manager_log()->info("Job {} marked for cancellation", job_id);
    if (auto it = tables().running.find(job_id); it != tables().running.end()) it->second.token.trip();
    ProjectQueue::wake(job_id);
}

bool JobManager::is_cancelled(std::int64_t job_id) {
    return tables().stopping || tables().cancelled.count(job_id) > 0;
}

AbortToken JobManager::abort_token(std::int64_t job_id) {
    auto it = tables().running.find(job_id);
    return it == tables().running.end() ? AbortToken() : it->second.token;
}

void JobManager::stop_all() {
    tables().stopping = true;
    for (auto& [id, entry] : tables().running) entry.token.trip();
}

bool JobManager::stopping() { return tables().stopping; }

std::size_t JobManager::running_jobs() { return tables().running.size(); }

boost::asio::awaitable<void> JobManager::runs_ended() { co_await tables().no_runs.wait(); }

void JobManager::clear_cancelled(std::int64_t job_id) { tables().cancelled.erase(job_id); }

void JobManager::set_stage_override(const std::string& job_type, StageFn stage) {
    tables().overrides[job_type] = std::move(stage);
}

void JobManager::clear_stage_overrides() { tables().overrides.clear(); }

// ---- for stages ----

void JobManager::log(Job& job, std::string_view message) {
    job.logs += '[';
    job.logs += local_time_of_day(std::chrono::system_clock::now());
    job.logs += "] ";
    // Log lines quote outside text; the jobs API can only answer valid UTF-8, and the log is
    // read a line per entry.
    std::string line = to_valid_utf8(std::string(message));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::size_t at = 0;
    while ((at = line.find_first_of("\r\n", at)) != std::string::npos) {
        const std::size_t end = line.find_first_not_of("\r\n", at);
        line.replace(at, (end == std::string::npos ? line.size() : end) - at, " / ");
        at += 3;
    }
    job.logs += line;
    job.logs += '\n';
}

void JobManager::commit_job(Job& job, WriteTransaction& tx) {
    Session& db = tx.session();
    check_identity(job, db);
    settle_separation(job, tx);
    RunIdentity* id = identity_of(job);
    if (id) job.progress = std::max(job.progress, id->saved_progress);
    if (!update_job(tx, job)) throw JobGoneError("Job " + std::to_string(job.id) + " no longer exists");
    tx.commit();
    follow_own_changes(job, db);
    if (id) {
        id->saved_at = std::chrono::steady_clock::now();
        id->saved_progress = job.progress;
    }
}

void JobManager::check_state(const Job& job, Session& db) { check_identity(job, db); }

boost::asio::awaitable<void> JobManager::begin_write(Session& db) {
    constexpr auto patience = std::chrono::seconds(60);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    if (db.in_write_transaction()) co_return;
    // The tries themselves do not wait on the lock: the waiting is done asleep, off the loop.
    struct NoBusyWait {
        explicit NoBusyWait(Connection& c) : conn(c) { set_busy_timeout(conn, 0); }
        ~NoBusyWait() { set_busy_timeout(conn, DB_BUSY_TIMEOUT_MS); }
        Connection& conn;
    };
    for (;;) {
        try {
            NoBusyWait no_wait(db.conn());
            db.begin_write();
            co_return;
        } catch (const std::exception& e) {
            if (!is_busy_error(e) || std::chrono::steady_clock::now() >= deadline) throw;
        }
        co_await sleep_for(0.05);
    }
}

boost::asio::awaitable<void> JobManager::save_job(Job& job, Session& db) {
    co_await begin_write(db);
    WriteTransaction tx(db);
    commit_job(job, tx);
}

boost::asio::awaitable<void> JobManager::save_progress(Job& job, Session& db, bool last) {
    constexpr auto kInterval = std::chrono::milliseconds(500);
    if (const RunIdentity* id = identity_of(job);
        !last && id && std::chrono::steady_clock::now() - id->saved_at < kInterval)
        co_return;
    co_await save_job(job, db);
}

bool JobManager::check_cancellation(Job& job, Session& db) {
    if (!is_cancelled(job.id)) return false;
    if (stopping()) return true;
    job.status = "cancelled";
    log(job, "Job cancelled by user");
    WriteTransaction tx(db);
    commit_job(job, tx);
    return true;
}

std::map<std::string, std::string> JobManager::ensure_project_dirs(const Project& project,
                                                                   const std::string& target_language) const {
    const fs::path base_path = settings_.projects.base_path;
    if (!target_language.empty()) {
        auto dirs = ProjectPaths::from_project(base_path, project, target_language).ensure_dirs();
        return std::map<std::string, std::string>(dirs.begin(), dirs.end());
    }
    const fs::path base = base_path / project.project_dir_name();
    const fs::path audio = base / "audio";
    fs::create_directories(base);
    fs::create_directories(audio);
    std::map<std::string, std::string> out;
    out["base"] = base.string();
    out["audio"] = audio.string();
    return out;
}

// ---- the run ----

boost::asio::awaitable<void> JobManager::process_job(std::int64_t job_id,
                                                     std::shared_ptr<ProjectQueue::Ticket> ticket) {
    std::optional<Session> db;
    std::optional<Job> job;
    std::optional<RunRegistration> registration;
    std::exception_ptr error;
    bool gone = false;
    std::optional<std::string> state_changed;
    // Registered before the run can suspend, so that a cancel or the shut-down finds it.
    struct RunningEntry {
        std::int64_t id;
        std::uint64_t run;
        explicit RunningEntry(std::int64_t job_id) : id(job_id), run(++tables().next_run) {
            AbortToken token = AbortToken::create();
            if (tables().stopping || tables().cancelled.count(job_id)) token.trip();
            tables().running[job_id] = {token, run};
            tables().no_runs.reset();
        }
        ~RunningEntry() {
            auto it = tables().running.find(id);
            if (it != tables().running.end() && it->second.run == run) tables().running.erase(it);
            if (tables().running.empty()) tables().no_runs.open();
        }
    };
    try {
        db.emplace(open_job_session());
        if (!ticket) {
            if (auto row = get_job(*db, job_id))
                ticket = ProjectQueue::enter(row->project_id, project_epoch(row->project_id), job_id);
        }
        if (ticket) {
            // A waiting job that gets cancelled goes ahead at once, only to end as cancelled.
            co_await ticket->wait_turn([job_id] { return is_cancelled(job_id); });
        }

        const RunningEntry running(job_id);
        job = get_job(*db, job_id);
        std::optional<Project> project;
        if (job) project = get_project(*db, job->project_id);
        if (job && ticket && (project_epoch(ticket->project_id()) != ticket->epoch() ||
                              job->project_id != ticket->project_id())) {
            // The project was deleted while the job waited; the row under this id, if any,
            // belongs to someone else.
            throw JobGoneError("Job " + std::to_string(job_id) + " dropped: its project was deleted");
        }
        if (stopping()) {
            // Left for the next start to mark as interrupted.
        } else if (!job || !project) {
            job_manager_log()->error("Job {} not found", job_id);
            job.reset();
        } else {
            RunIdentity identity{.job_id = job->id,
                                 .job_created_at = job->created_at,
                                 .project_id = project->id,
                                 .project_created_at = project->created_at,
                                 .epoch = ticket ? ticket->epoch() : project_epoch(project->id)};
            const auto created_for = peek_job_params(job_id).target_language;
            if (works_in_language(job->job_type)) identity.language = created_for.value_or(project->target_language);
            if (works_on_segments(job->job_type))
                if (auto state = get_project_state(*db, project->id)) identity.generation = state->generation;
            registration.emplace(*job, std::move(identity));
            if (is_cancelled(job_id)) {
                job->status = "cancelled";
                log(*job, "Job cancelled before start");
                co_await save_job(*job, *db);
                clear_cancelled(job_id);
            } else {
                job->status = "running";
                job->progress = 0.0;
                log(*job, "Starting " + job->job_type + " job");
                // A job that waited its turn while the language changed never starts.
                if (works_in_language(job->job_type) && created_for && *created_for != project->target_language)
                    throw StateChangedError("The project's target language changed from " + *created_for + " to " +
                                            project->target_language + " before the job started; it did nothing");
                co_await save_job(*job, *db);

                co_await begin_write(*db);
                clean_up_before(*job, *db);
                co_await run_stage(*job, *db);

                if (stopping()) {
                    // Nothing more is written: the next start marks the job as interrupted.
                } else {
                    if (is_cancelled(job_id)) {
                        job->status = "cancelled";
                        log(*job, "Job cancelled");
                        clear_cancelled(job_id);
                    } else {
                        job->status = "done";
                        job->progress = 1.0;
                        log(*job, "Job completed successfully");
                    }
                    // What the stage wrote was checked when it was written.
                    co_await begin_write(*db);
                    WriteTransaction tx(*db);
                    commit_job_row(*job, tx);
                }
            }
        }
    } catch (const JobGoneError& e) {
        gone = true;
        job_manager_log()->warn("{}", e.what());
    } catch (const StateChangedError& e) {
        state_changed = e.what();
    } catch (...) {
        error = std::current_exception();
    }
    if (state_changed && !stopping() && db && job) {
        job_manager_log()->warn("Job {}: {}", job_id, *state_changed);
        try {
            co_await begin_write(*db);
        } catch (const std::exception& e) {
            job_manager_log()->error("Failed to update job status: {}", e.what());
        }
        if (is_cancelled(job_id))
            record_cancel(*db, *job);
        else
            record_state_change(*db, *job, *state_changed);
    }
    if (error && stopping()) {
        job_manager_log()->info("Job {} stopped by the shut-down", job_id);
    } else if (error) {
        if (db) {
            // The end is recorded even when the database is busy for a while.
            try {
                co_await begin_write(*db);
            } catch (const std::exception& e) {
                job_manager_log()->error("Failed to update job status: {}", e.what());
            }
        }
        // A stage that gave up because its abort token tripped was cancelled, not failed.
        if (is_cancelled(job_id) && job && db)
            record_cancel(*db, *job);
        else
            record_failure(job_id, db, job, error);
    }

    // A cancellation mark of a job that is gone may already belong to a new job under its id.
    if (!gone) {
        clear_cancelled(job_id);
        get_job_params(job_id);  // parameters no stage took
    }
    registration.reset();
    if (db) db->close();
    // Only now may the next job of the project begin: this one's end is committed.
    ticket.reset();
}

void JobManager::clean_up_before(Job& job, Session& db) {
    // Scoped: a clean-up that throws leaves nothing half-done in the session.
    WriteTransaction tx(db);
    check_identity(job, db);
    CleanupService cleanup(tx);
    const std::int64_t project_id = job.project_id;
    // The lines keep the logger they had when the clean-up ran at creation.
    const auto log_line = get_logger("sonvero.api.jobs");
    if (job.job_type == "ASR") {
        if (peek_job_params(job.id).resume) {
            auto project = get_project(db, project_id);
            const auto checkpoint = project ? fs::path(settings_.projects.base_path) / project->project_dir_name() /
                                                  "asr_checkpoint.json"
                                            : fs::path();
            std::error_code ec;
            if (project && fs::exists(checkpoint, ec)) {
                log_line->info("Resume requested; skipping cleanup for project {}", project_id);
            } else {
                cleanup.cleanup_for_asr(project_id);
                log_line->info("Resume requested but no checkpoint found; cleaned project {}", project_id);
            }
        } else {
            cleanup.cleanup_for_asr(project_id);
            log_line->info("Cleaned up project {} before ASR re-run", project_id);
        }
    } else if (job.job_type == "TRANSLATE") {
        cleanup.cleanup_output_only(project_id);
        log_line->info("Cleaned up output for project {} before incremental Translate", project_id);
    } else if (job.job_type == "TTS") {
        // A single-segment job leaves the rendered output in place.
        if (!job.segment_id || *job.segment_id == 0) {
            cleanup.cleanup_output_only(project_id);
            log_line->info("Cleaned up output for project {} before incremental TTS", project_id);
        }
    }
    // A render replaces its outputs only when it succeeds: it publishes them itself.
    tx.commit();
    follow_own_changes(job, db);
}

boost::asio::awaitable<void> JobManager::run_stage(Job& job, Session& db) {
    assert(!db.in_write_transaction());
    auto& overrides = tables().overrides;
    if (auto it = overrides.find(job.job_type); it != overrides.end()) {
        // A copy, so that the stage's callable outlives its coroutine whatever the table does.
        StageFn stage = it->second;
        co_await stage(*this, job, db);
    } else if (job.job_type == "ASR") {
        co_await process_asr(job, db);
    } else if (job.job_type == "TRANSLATE") {
        co_await process_translate(job, db);
    } else if (job.job_type == "TTS") {
        co_await process_tts(job, db);
    } else if (job.job_type == "RENDER") {
        co_await process_render(job, db);
    } else if (job.job_type == "BG_SEPARATION") {
        co_await process_bg_separation(job, db);
    } else if (job.job_type == "SPEAKERS") {
        co_await run_speaker_pass(job, db, 0.0, 1.0);
    } else {
        throw std::runtime_error("Unknown job type: " + job.job_type);
    }
}

void JobManager::record_cancel(Session& db, Job& job) {
    try {
        db.rollback();
        if (!get_job(db, job.id)) return;
        job.status = "cancelled";
        log(job, "Job cancelled");
        WriteTransaction tx(db);
        commit_job_row(job, tx);
    } catch (const std::exception& e) {
        job_manager_log()->error("Failed to update job status: {}", e.what());
    }
}

void JobManager::record_state_change(Session& db, Job& job, const std::string& why) {
    try {
        db.rollback();  // results computed for the state that is gone
        if (!get_job(db, job.id)) return;
        job.status = "failed";
        job.error_message = why;
        log(job, why);
        WriteTransaction tx(db);
        commit_job_row(job, tx);
    } catch (const std::exception& e) {
        job_manager_log()->error("Failed to update job status: {}", e.what());
    }
}

void JobManager::record_failure(std::int64_t job_id, std::optional<Session>& db, std::optional<Job>& job,
                                std::exception_ptr error) {
    const std::string text = error_text(error);
    log_exception(job_manager_log(), "Job " + std::to_string(job_id) + " failed: " + text, error);
    try {
        if (!db) db.emplace(open_job_session());
        // Not rolled back first: what the stage left uncommitted is kept with the failure.
        auto row = get_job(*db, job_id);
        if (!row) return;
        // The in-memory job carries the progress and log lines the stage reached.
        Job& target = job ? *job : *row;
        target.status = "failed";
        target.error_message = text;
        log(target, "Job failed: " + text);
        WriteTransaction tx(*db);
        commit_job(target, tx);
    } catch (const std::exception& inner) {
        job_manager_log()->error("Failed to update job status: {}", inner.what());
    }
}

// ---- start-up ----

int JobManager::fail_interrupted_jobs(Session& db) {
    std::vector<Job> stale = list_jobs_by_status(db, "pending");
    std::vector<Job> running = list_jobs_by_status(db, "running");
    stale.insert(stale.end(), running.begin(), running.end());
    std::sort(stale.begin(), stale.end(), [](const Job& a, const Job& b) { return a.id < b.id; });
    WriteTransaction tx(db);
    for (Job& job : stale) {
        const std::string was = job.status;
        job.status = "failed";
        job.error_message = INTERRUPTED_JOB_MESSAGE;
        log(job, INTERRUPTED_JOB_MESSAGE);
        update_job(tx, job);
        // The separation it promised will not come; "pending" would wait for it forever.
        if (job.job_type == "BG_SEPARATION") {
            if (auto project = get_project(db, job.project_id); project && project->bg_separation_status == "pending") {
                project->bg_separation_status = "failed";
                update_project(tx, *project);
            }
        }
        job_manager_log()->warn("Job {} ({}) was left {} by an earlier run; marked failed", job.id, job.job_type, was);
    }
    tx.commit();
    return static_cast<int>(stale.size());
}

}  // namespace sonvero

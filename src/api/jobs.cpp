// Jobs: creation of the job types, reading, listing by project, cancelling. The clean-up
// a re-run needs happens when the job's turn comes, not here.
#include "api/jobs.hpp"

#include <cmath>
#include <optional>

#include "api/answer_cache.hpp"
#include "api/db_route.hpp"
#include "api/router.hpp"
#include "api/schemas.hpp"
#include "config/settings.hpp"
#include "http/etag.hpp"
#include "http/validation.hpp"
#include "jobs/job_manager.hpp"
#include "jobs/project_queue.hpp"
#include "providers/capabilities.hpp"
#include "storage/records.hpp"
#include "storage/write_transaction.hpp"
#include "util/json_parse.hpp"
#include "util/log.hpp"
#include "util/time_format.hpp"
#include "util/utf8.hpp"

namespace sonvero {

namespace {

using http::BodyReader;
using http::HttpError;
using http::Json;
using http::Request;
using http::Response;
using http::Rule;

// Shared by read_project_id and the documented project_id field, so what the reader enforces and
// what the route describes come from the same rule.
Rule required() {
    Rule r;
    r.required = true;
    return r;
}

// Lets a field be sent as null. The reader of the speech synthesis body and that route's
// documentation both use it for segment_id and voice.
Rule nullable() {
    Rule r;
    r.nullable = true;
    return r;
}

// JobResponse.
Json job_to_response(const Job& job) {
    // Written as a negated range test so that NaN is caught too: it fails both comparisons,
    // whereas a test for "below 0 or above 1" would let it through. Exactly 0 and exactly 1 pass.
    if (!(job.progress >= 0.0 && job.progress <= 1.0))
        throw std::runtime_error("Job " + std::to_string(job.id) + " has a progress outside 0..1: " +
                                 std::to_string(job.progress));
    // Stored as JSON text. An empty column, text that does not parse and JSON that is not an
    // object are all answered as null, so a damaged value does not make the job unreadable.
    Json paths = nullptr;
    if (!job.output_paths.empty()) {
        auto parsed = try_parse_ordered_json(job.output_paths);
        if (parsed && parsed->is_object()) paths = std::move(*parsed);
    }
    Json out = Json::object();
    out["id"] = job.id;
    out["project_id"] = job.project_id;
    out["job_type"] = job.job_type;
    out["status"] = job.status;
    out["progress"] = job.progress;
    out["segment_id"] = job.segment_id ? Json(*job.segment_id) : Json(nullptr);
    // Rows written by older versions may hold bytes that are not UTF-8.
    out["logs"] = to_valid_utf8(job.logs);
    out["output_paths"] = std::move(paths);
    out["error_message"] = job.error_message ? Json(to_valid_utf8(*job.error_message)) : Json(nullptr);
    out["created_at"] = api_datetime(job.created_at);
    out["updated_at"] = api_datetime(job.updated_at);
    return out;
}

// The last step of every creation: store the job "pending", commit, take its place in the
// project's line, and start its run once the answer has been written.
Response create_job(WriteTransaction& tx, std::int64_t project_id, const std::string& job_type,
                    std::optional<std::int64_t> segment_id, JobParams params) {
    Session& db = tx.session();
    // Read in the caller's transaction, so it sees what the caller has just written, such as the
    // "pending" status of a separation. The refusals below throw before the commit, and for a
    // route run_with_session then rolls those writes back as well.
    auto project = get_project(db, project_id);
    if (!project) throw HttpError(404, "Project not found");
    if (job_type == "ASR" || job_type == "TRANSLATE" || job_type == "TTS")
        if (auto why = job_refusal(capabilities(), job_type, project->source_language, project->target_language))
            throw HttpError(400, *why);
    // The language it is made for: a switch before or while it runs drops its work.
    params.target_language = project->target_language;
    // The timestamps are not set here, and the id is used from insert_job onwards. The row is read
    // back after the insert so that the answer shows what was stored.
    Job job;
    job.project_id = project_id;
    job.job_type = job_type;
    job.segment_id = segment_id;
    job.status = "pending";
    job.progress = 0.0;
    insert_job(tx, job);
    auto stored = get_job(db, job.id);
    if (!stored) throw std::runtime_error("Job " + std::to_string(job.id) + " vanished after insert");
    // Commits before anything outside the database learns of the job. Should it throw, no
    // parameters, place in the line or background task exist for a row that was not stored.
    tx.commit();

    // A mark or parameters left by a deleted job under the same id are not this job's.
    JobManager::clear_cancelled(job.id);
    // The result is dropped on purpose: the call is made to take out leftovers. It has to stay
    // before set_job_params, or it would take this job's own parameters.
    JobManager::get_job_params(job.id);
    if (!params.empty()) JobManager::set_job_params(job.id, params);
    Response res = Response::json(job_to_response(*stored), 201);
    // The background task shares ownership of the manager, which would otherwise be destroyed when
    // this function returns, before the run has started.
    auto manager = std::make_shared<JobManager>();
    // The place is taken now and not when the background task starts, so a project's jobs line up
    // in the order they were created, however long their answers take to be written.
    auto ticket = ProjectQueue::enter(project_id, JobManager::project_epoch(project_id), job.id);
    // Mutable because the ticket is moved out of the lambda, which makes the task good for one
    // run.
    res.background.push_back([manager, job_id = job.id, ticket]() mutable {
        // The ticket moves into the run, which gives up its place as soon as the job ended.
        return manager->process_job(job_id, std::move(ticket));
    });
    return res;
}

// Yields 0 when the reader hands back no number, instead of failing at once. Callers go on to read
// their other fields and call body.finish() before they use the id.
std::int64_t read_project_id(BodyReader& body) {
    auto project_id = body.integer("project_id", required());
    return project_id ? *project_id : 0;
}

// Follows the order the creation handlers share: read every field, finish the body, and open the
// write transaction after that, so a bad body does not take the write lock.
Response create_asr_job(Request& req, Session& db) {
    BodyReader body(req);
    const std::int64_t project_id = read_project_id(body);
    auto resume = body.boolean("resume");
    body.finish();

    JobParams params;
    // An absent field and an explicit false mean the same: start from the beginning.
    params.resume = resume && *resume;
    WriteTransaction tx(db);
    return create_job(tx, project_id, "ASR", std::nullopt, params);
}

// A job of `type` on the body's project, with no parameters.
Response create_project_job(Request& req, Session& db, const char* type) {
    // Serves the translation and speaker routes, whose bodies hold nothing but the project.
    BodyReader body(req);
    const std::int64_t project_id = read_project_id(body);
    body.finish();
    WriteTransaction tx(db);
    return create_job(tx, project_id, type, std::nullopt, JobParams{});
}

Response create_translate_job(Request& req, Session& db) { return create_project_job(req, db, "TRANSLATE"); }

Response create_tts_job(Request& req, Session& db) {
    BodyReader body(req);
    const std::int64_t project_id = read_project_id(body);
    // Null and absent are both accepted for the segment and the voice. `force` has no nullable
    // rule, here or in the route's documentation.
    auto segment_id = body.integer("segment_id", nullable());
    auto voice = body.str("voice", nullable());
    auto force = body.boolean("force");
    body.finish();

    JobParams params;
    // An empty voice counts as none given and leaves the parameter at its default.
    if (voice && !voice->empty()) params.voice = *voice;
    params.force = force && *force;
    WriteTransaction tx(db);
    // 0 names no segment; any other id must be one of the project's, or the job would end
    // "done" having done nothing.
    if (segment_id.value && *segment_id.value != 0 && get_project(db, project_id)) {
        // Reached only when the project exists. For an unknown project the check is skipped, and
        // create_job answers "Project not found" rather than blaming the segment.
        auto segment = get_segment(db, *segment_id.value);
        // A segment of another project gets the same answer as one that does not exist.
        if (!segment || segment->project_id != project_id) throw HttpError(404, "Segment not found");
    }
    return create_job(tx, project_id, "TTS", segment_id.value, params);
}

Response create_render_job(Request& req, Session& db) {
    BodyReader body(req);
    const std::int64_t project_id = read_project_id(body);
    auto burn = body.boolean("burn_subtitles");
    body.finish();

    JobParams params;
    // Absent counts as false, so burning the subtitles in has to be asked for.
    params.burn_subtitles = burn && *burn;
    WriteTransaction tx(db);
    return create_job(tx, project_id, "RENDER", std::nullopt, params);
}

Response create_bg_separation_job(Request& req, Session& db) {
    BodyReader body(req);
    const std::int64_t project_id = read_project_id(body);
    body.finish();

    // Committed together with the job row.
    WriteTransaction tx(db);
    // A missing project is passed over here because create_job looks it up again and answers the
    // 404.
    if (auto project = get_project(db, project_id)) {
        // cancel_job_handler looks for exactly this value when it withdraws a waiting separation,
        // so the two have to change together.
        project->bg_separation_status = "pending";
        update_project(tx, *project);
    }
    return create_job(tx, project_id, "BG_SEPARATION", std::nullopt, JobParams{});
}

Response create_speakers_job(Request& req, Session& db) { return create_project_job(req, db, "SPEAKERS"); }

Response get_job_handler(Request& req, Session& db) {
    auto job = get_job(db, req.path_int("job_id"));
    if (!job) throw HttpError(404, "Job not found");
    // The row is read on every poll, and the cache compares it with the one it kept. The lambda
    // serialises the job only when they differ, and takes the body from Response::json so that the
    // text has the same form as other answers.
    const auto answer = answer_cache().job(*job, [&] { return Response::json(job_to_response(*job)).body; });
    return http::tagged_json(req, answer->etag, answer->body);
}

Response cancel_job_handler(Request& req, Session& db) {
    const std::int64_t job_id = req.path_int("job_id");
    auto job = get_job(db, job_id);
    if (!job) throw HttpError(404, "Job not found");
    // The ended states are refused. What remains is a pending job, whose row is rewritten below,
    // or a running one, which is just marked.
    if (job->status == "done" || job->status == "failed" || job->status == "cancelled")
        throw HttpError(400, "Cannot cancel job with status: " + job->status);

    JobManager::cancel_job(job_id);
    // A running job keeps "running" here; its stage notices the mark.
    if (job->status == "pending") {
        WriteTransaction tx(db);
        job->status = "cancelled";
        update_job(tx, *job);
        // The separation it promised will not come.
        if (job->job_type == "BG_SEPARATION") {
            auto project = get_project(db, job->project_id);
            // Touched only while still "pending", so a status that something else has set in the
            // meantime is kept.
            if (project && project->bg_separation_status == "pending") {
                project->bg_separation_status = "failed";
                update_project(tx, *project);
            }
        }
        // Read again inside the transaction, so the answer carries the row as stored after the
        // update, its updated_at included.
        job = get_job(db, job_id);
        if (!job) throw std::runtime_error("Job " + std::to_string(job_id) + " vanished while cancelled");
        tx.commit();
    }
    return Response::json(job_to_response(*job));
}

Response list_jobs_by_project(Request& req, Session& db) {
    // The project itself is not looked up, so an unknown id is not answered with a 404 here.
    const std::int64_t project_id = req.path_int("project_id");
    const auto rows = list_jobs_of_project(db, project_id);
    // The rows are handed over as the key the kept answer is compared by, so a change in any job's
    // row gives the list a new body and tag.
    const auto answer = answer_cache().job_list(project_id, rows, [&] {
        // Begins as an array, so a project without jobs is answered with [].
        Json out = Json::array();
        for (const auto& job : rows) out.push_back(job_to_response(job));
        return Response::json(out).body;
    });
    return http::tagged_json(req, answer->etag, answer->body);
}

// The handlers never suspend, so they are plain functions behind one coroutine adapter.
template <Response (*Fn)(Request&, Session&)>
boost::asio::awaitable<Response> handler(Request& req, Session& db) {
    // Fn runs to its end without a suspension, so its write transaction is not held open while
    // other requests take their turn.
    co_return Fn(req, db);
}

// A creation the providers' abilities may refuse: what is costly to find out about them is
// found out off the loop first.
template <Response (*Fn)(Request&, Session&)>
boost::asio::awaitable<Response> checked_handler(Request& req, Session& db) {
    // Awaited before Fn is called, and so before Fn opens its write transaction: the wait for the
    // providers does not hold the write lock.
    co_await prepare_capabilities();
    co_return Fn(req, db);
}

}  // namespace

// Anything the caller wrote in tx earlier is committed along with the job. Being a plain function
// it cannot await prepare_capabilities; for "ASR", "TRANSLATE" and "TTS", where create_job asks
// for the capabilities, a caller that wants the costly part done off the loop awaits it first.
http::Response queue_job(WriteTransaction& tx, std::int64_t project_id, const std::string& job_type) {
    return create_job(tx, project_id, job_type, std::nullopt, JobParams{});
}

void register_job_routes(http::Router& router) {
    namespace s = http::schema;
    const std::string base = std::string(API_PREFIX) + "/jobs";
    const http::FieldDoc project_id{"project_id", s::integer(), required()};
    // Builds the documentation the creation routes share: project_id comes first, then the route's
    // own fields, which are moved because `more` is the lambda's own copy.
    auto creation = [&](const char* summary, std::vector<http::FieldDoc> more = {}) {
        std::vector<http::FieldDoc> body{project_id};
        for (auto& f : more) body.push_back(std::move(f));
        // 400: the configured provider cannot serve the project's languages.
        return http::RouteDoc{.summary = summary,
                              .body = std::move(body),
                              .status = 201,
                              .answer = s::ref("Job"),
                              .errors = {400, 404, 503}};
    };
    // The name in the path has to match the one the handler passes to path_int. The etag flag goes
    // with the handlers that answer through tagged_json, this one and the project's list.
    router.add("GET", base + "/{job_id:int}", with_db(handler<get_job_handler>), "jobs",
               {.summary = "Read a job: status, progress, logs, output paths, error", .answer = s::ref("Job"),
                .errors = {503},
                .etag = true});
    std::vector<http::FieldDoc> asr_extra{{"resume", s::boolean(), {}, "Continue from the recognition checkpoint"}};
    // Recognition, translation and synthesis use checked_handler because these are the types
    // create_job tests with job_refusal. A type added to that test needs the same wrapper here.
    router.add("POST", base + "/asr", with_db(checked_handler<create_asr_job>), "jobs",
               creation("Start speech recognition of the project's video", std::move(asr_extra)));
    router.add("POST", base + "/translate", with_db(checked_handler<create_translate_job>), "jobs",
               creation("Start translation of the project's segments"));
    // The rules repeat those create_tts_job reads with: the segment and voice may be null, and
    // nothing beyond project_id is required.
    std::vector<http::FieldDoc> tts_extra{
        {"segment_id", s::integer(), nullable(), "Only this segment"},
        {"voice", s::string(), nullable(), "Voice role for segments without one"},
        {"force", s::boolean(), {}, "Synthesise segments that already have audio again"}};
    router.add("POST", base + "/tts", with_db(checked_handler<create_tts_job>), "jobs",
               creation("Start speech synthesis of the translations", std::move(tts_extra)));
    std::vector<http::FieldDoc> render_extra{
        {"burn_subtitles", s::boolean(), {}, "Also draw the translated subtitles into the picture"}};
    // Rendering, separation and speaker jobs are not tested against the providers' abilities in
    // create_job, so the plain adapter is enough for them.
    router.add("POST", base + "/render", with_db(handler<create_render_job>), "jobs",
               creation("Start rendering the dubbed video and its subtitles", std::move(render_extra)));
    router.add("POST", base + "/bg-separation", with_db(handler<create_bg_separation_job>), "jobs",
               creation("Start separating the background audio from the voices"));
    router.add("POST", base + "/speakers", with_db(handler<create_speakers_job>), "jobs",
               creation("Start finding who speaks each segment and casting each speaker's voice"));
    router.add("POST", base + "/{job_id:int}/cancel", with_db(handler<cancel_job_handler>), "jobs",
               {.summary = "Cancel a pending or running job", .answer = s::ref("Job"), .errors = {503}});
    router.add("GET", base + "/project/{project_id:int}", with_db(handler<list_jobs_by_project>), "jobs",
               {.summary = "List a project's jobs", .answer = s::array(s::ref("Job")), .errors = {503},
                .etag = true});
}

}  // namespace sonvero

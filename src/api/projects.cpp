// Projects: create, list, read, update (with the target-language switch), delete.

#include <filesystem>

#include "api/db_route.hpp"
#include "api/project_records.hpp"
#include "api/routes.hpp"
#include "api/schemas.hpp"
#include "config/settings.hpp"
#include "http/validation.hpp"
#include "jobs/job_manager.hpp"
#include "media/probe.hpp"
#include "storage/project_paths.hpp"
#include "storage/records.hpp"
#include "storage/workspace.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace sonvero {

namespace {

using boost::asio::awaitable;
using http::BodyReader;
using http::Request;
using http::Response;
using http::kNullable;
using http::kRequired;
using http::Rule;

const Rule kGain{.ge = -2, .le = 2};

// Checked before anything is written: a code that names no directory makes every later
// switch and job of the project fail.
http::Field<std::string> language_code(BodyReader& body, const std::string& name) {
    auto field = body.str(name);
    if (field && !is_valid_language_code(*field))
        body.add_issue({http::Json::array({"body", name}),
                        "Value error, a language code must be 1 to 35 letters, digits, '-' or '_'", "value_error",
                        // The input is echoed in full only when it is short.
                        http::Json(field->size() <= 64 ? *field : to_valid_utf8(field->substr(0, 64)) + "...")});
    return field;
}

awaitable<Response> create_project(Request& req, Session& session) {
    BodyReader body(req);
    auto video_path = body.str("video_path", kRequired);
    body.str("project_path", kNullable);  // accepted and ignored: the service computes it
    auto source_language = language_code(body, "source_language");
    auto target_language = language_code(body, "target_language");
    body.finish();

    std::error_code ec;
    if (!std::filesystem::exists(*video_path, ec)) throw http::HttpError(400, "Video file not found: " + *video_path);
    if (!co_await is_readable_media(*video_path))
        throw http::HttpError(400, "Not a readable video file: " + *video_path);

    Project p;
    p.video_path = *video_path;
    p.source_language = source_language ? *source_language : "auto";
    p.target_language = target_language ? *target_language : "en";
    p.status = "created";
    insert_project(session, p);
    session.flush();

    auto base = std::filesystem::absolute(get_settings().projects.base_path);
    p.project_path = (base / p.project_dir_name()).string();
    update_project(session, p);
    session.commit();
    co_return Response::json_text(project_response_text(load_project_or_404(session, p.id)), 201);
}

awaitable<Response> list_projects_handler(Request& req, Session& session) {
    auto skip = http::query_int(req, "skip", 0);
    auto limit = http::query_int(req, "limit", 100);
    JsonWriter w;
    w.begin_array();
    for (const auto& p : list_projects(session, skip, limit)) write_project_response(w, p);
    w.end_array();
    co_return Response::json_text(w.take());
}

awaitable<Response> get_project_handler(Request& req, Session& session) {
    auto project = load_project_or_404(session, req.path_int("project_id"));
    co_return Response::json_text(project_with_segments_text(project, list_segments(session, project.id)));
}

awaitable<Response> update_project_handler(Request& req, Session& session) {
    auto project_id = req.path_int("project_id");
    // Every field may be left out, but none may be null: no project column takes null.
    BodyReader body(req);
    auto source_language = language_code(body, "source_language");
    auto target_language = language_code(body, "target_language");
    auto status = body.str("status");
    auto multi_speaker = body.boolean("multi_speaker");
    auto preserve_bg_music = body.boolean("preserve_bg_music");
    auto vocal_gain = body.integer("vocal_gain", kGain);
    auto bg_gain = body.integer("bg_gain", kGain);
    body.finish();

    Project project = load_project_or_404(session, project_id);
    if (target_language && *target_language != project.target_language) {
        auto log = get_logger("sonvero.api.projects");
        log->info("Project {}: target_language changing from {} to {}", project_id, project.target_language,
                  *target_language);
        bool loaded =
            WorkspaceService(session).switch_language(project_id, project.target_language, *target_language);
        if (loaded)
            log->info("Loaded existing workspace for language={}", *target_language);
        else
            log->info("No existing workspace for language={}, starting fresh", *target_language);
        // The switch recomputed the status; start from what it stored.
        project = load_project_or_404(session, project_id);
    }
    if (source_language) project.source_language = *source_language;
    if (target_language) project.target_language = *target_language;
    if (status) project.status = *status;
    if (multi_speaker) project.multi_speaker = *multi_speaker;
    if (preserve_bg_music) project.preserve_bg_music = *preserve_bg_music;
    if (vocal_gain) project.vocal_gain = *vocal_gain;
    if (bg_gain) project.bg_gain = *bg_gain;
    update_project(session, project);
    session.flush();
    co_return Response::json_text(project_response_text(load_project_or_404(session, project_id)));
}

awaitable<Response> delete_project_handler(Request& req, Session& session) {
    auto project_id = req.path_int("project_id");
    load_project_or_404(session, project_id);
    // Its unfinished jobs are told to stop, and every run of the project writes nothing from
    // now on, even once a new project takes the same id.
    std::vector<std::int64_t> unfinished;
    for (const Job& job : list_jobs_of_project(session, project_id))
        if (job.status == "pending" || job.status == "running") unfinished.push_back(job.id);
    delete_project(session, project_id);
    session.commit();  // only a delete that happened stops the jobs
    JobManager::forget_project(project_id, unfinished);
    co_return Response::empty(204);
}

}  // namespace

void register_project_routes(http::Router& router) {
    namespace s = http::schema;
    const std::string base = std::string(API_PREFIX) + "/projects";
    router.add("POST", base, with_db(create_project), "projects",
               {.summary = "Create a project from a video file",
                .body = {{"video_path", s::string(), kRequired, "The video file; it must exist"},
                         {"project_path", s::string(), kNullable, "Ignored: the service chooses the directory"},
                         {"source_language", s::with_default(language_code_schema(), "auto")},
                         {"target_language", s::with_default(language_code_schema(), "en")}},
                .status = 201,
                .answer = s::ref("Project"),
                .errors = {503}});
    router.add("GET", base, with_db(list_projects_handler), "projects",
               {.summary = "List projects, newest first",
                .query = {{"skip", s::with_default(s::integer(), 0)}, {"limit", s::with_default(s::integer(), 100)}},
                .answer = s::array(s::ref("Project")),
                .errors = {503}});
    router.add("GET", base + "/{project_id:int}", with_db(get_project_handler), "projects",
               {.summary = "Read a project with its segments in ascending start time",
                .answer = s::ref("ProjectDetail"),
                .errors = {503}});
    router.add("PUT", base + "/{project_id:int}", with_db(update_project_handler), "projects",
               {.summary = "Change a project; a new target language switches the per-language segment fields",
                .body = {{"source_language", language_code_schema()},
                         {"target_language", language_code_schema()},
                         {"status", s::string()},
                         {"multi_speaker", s::boolean()},
                         {"preserve_bg_music", s::boolean()},
                         {"vocal_gain", s::integer(), kGain},
                         {"bg_gain", s::integer(), kGain}},
                .answer = s::ref("Project"),
                .errors = {503}});
    router.add("DELETE", base + "/{project_id:int}", with_db(delete_project_handler), "projects",
               {.summary = "Delete a project, its segments, history and jobs (its unfinished jobs are cancelled)",
                .status = 204,
                .errors = {503}});
}

}  // namespace sonvero

// Projects: create, list, read, update (with the target-language switch), delete.

#include <filesystem>

#include <unistd.h>

#include "api/db_route.hpp"
#include "api/project_records.hpp"
#include "api/routes.hpp"
#include "api/schemas.hpp"
#include "config/settings.hpp"
#include "history/snapshot_cache.hpp"
#include "http/etag.hpp"
#include "http/validation.hpp"
#include "jobs/job_manager.hpp"
#include "media/probe.hpp"
#include "storage/project_paths.hpp"
#include "storage/records.hpp"
#include "storage/workspace.hpp"
#include "storage/write_transaction.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"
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

std::shared_ptr<spdlog::logger> projects_log() { return get_logger("sonvero.api.projects"); }

// Renames a project directory out of the way at once (a name in the same directory, so the
// rename is one step) and gives back the name it now has; nothing when there was none.
std::optional<std::filesystem::path> set_aside(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(dir, ec))) return std::nullopt;
    for (int attempt = 0;; ++attempt) {
        const fs::path aside = dir.parent_path() / (std::string(DELETED_DIR_PREFIX) + dir.filename().string() + "." +
                                                    std::to_string(::getpid()) + "." + std::to_string(attempt));
        if (fs::exists(fs::symlink_status(aside, ec))) continue;
        fs::rename(dir, aside);  // throws: a directory that cannot be moved must not be inherited
        return aside;
    }
}

// Removes a set-aside tree on the worker pool; a failure is logged, never reported.
// (No temporaries in the co_await expression: GCC 12 destroys them twice.)
boost::asio::awaitable<void> remove_tree(std::string dir) {
    std::string failure;
    try {
        std::function<std::string()> work = [&dir] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
            return ec ? ec.message() : std::string();
        };
        failure = co_await offload(std::move(work));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure.empty())
        projects_log()->info("Removed {}", dir);
    else
        projects_log()->error("Cannot remove {}: {}", dir, failure);
}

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
    WriteTransaction tx(session);
    insert_project(tx, p);

    auto base = std::filesystem::absolute(get_settings().projects.base_path);
    p.project_path = (base / p.project_dir_name()).string();
    update_project(tx, p);
    // A directory under this name was left by a project that is gone (a crash, or a deletion
    // that could not finish): nothing in it was made for this one.
    const auto leftover = set_aside(*p.project_path);
    if (leftover) projects_log()->warn("Project {}: set aside a leftover directory as {}", p.id, leftover->string());
    tx.commit();
    Response res = Response::json_text(project_response_text(load_project_or_404(session, p.id)), 201);
    if (leftover) res.background.push_back([dir = leftover->string()] { return remove_tree(dir); });
    co_return res;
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
    const auto answer = current_project_answer(session, project_detail_shape(), req.path_int("project_id"));
    if (!answer) throw http::HttpError(404, "Project not found");
    co_return http::tagged_json(req, answer->etag, answer->body);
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

    // One transaction: the segments, the status and the language change together or not at all.
    WriteTransaction tx(session);
    Project project = load_project_or_404(session, project_id);
    if (target_language && *target_language != project.target_language) {
        auto log = projects_log();
        log->info("Project {}: target_language changing from {} to {}", project_id, project.target_language,
                  *target_language);
        bool loaded = WorkspaceService(tx).switch_language(project_id, project.target_language, *target_language);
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
    update_project(tx, project);
    tx.commit();
    co_return Response::json_text(project_response_text(load_project_or_404(session, project_id)));
}

awaitable<Response> delete_project_handler(Request& req, Session& session) {
    auto project_id = req.path_int("project_id");
    load_project_or_404(session, project_id);
    // Its unfinished jobs are told to stop, and every run of the project writes nothing from
    // now on, even once a new project takes the same id. The row stays until they have
    // stopped, so that the id (and with it the directory name) is not taken again while one
    // of them may still write a file.
    const std::uint64_t epoch = JobManager::project_epoch(project_id);
    JobManager::forget_project(project_id, unfinished_jobs(session, project_id));
    co_await JobManager::wait_for_project_runs(project_id, epoch);

    auto project = get_project(session, project_id);
    if (!project) co_return Response::empty(204);  // deleted by another request meanwhile
    const auto dir = std::filesystem::absolute(get_settings().projects.base_path) / project->project_dir_name();
    const auto late = unfinished_jobs(session, project_id);
    WriteTransaction tx(session);
    delete_project(tx, project_id);
    tx.commit();
    answer_cache().forget_project(project_id);
    if (auto* cache = snapshot_cache()) cache->forget_project(project_id);
    // Jobs created while the earlier ones stopped.
    if (!late.empty()) JobManager::forget_project(project_id, late);
    Response res = Response::empty(204);
    try {
        if (auto aside = set_aside(dir)) res.background.push_back([aside = aside->string()] { return remove_tree(aside); });
    } catch (const std::exception& e) {
        projects_log()->error("Project {}: cannot remove its directory {}: {}", project_id, dir.string(), e.what());
    }
    co_return res;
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
                .errors = {503},
                .etag = true});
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

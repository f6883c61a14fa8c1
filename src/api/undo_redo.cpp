// POST /api/v1/projects/{project_id}/undo and /redo.

#include "api/db_route.hpp"
#include "api/project_records.hpp"
#include "api/routes.hpp"
#include "api/schemas.hpp"
#include "history/edit_history.hpp"
#include "storage/write_transaction.hpp"

namespace sonvero {

namespace {

using boost::asio::awaitable;
using http::Request;
using http::Response;

awaitable<Response> step(Request& req, Session& session, bool forward) {
    auto project_id = req.path_int("project_id");
    if (!get_project(session, project_id)) throw http::HttpError(404, "Project not found");
    WriteTransaction tx(session);
    EditHistoryService history(session);
    auto segments = forward ? history.redo(tx, project_id) : history.undo(tx, project_id);
    if (!segments) throw http::HttpError(400, forward ? "Nothing to redo" : "Nothing to undo");
    tx.commit();
    co_return Response::json_text(segments_with_history_text(*segments, history.get_undo_redo_status(project_id)));
}

awaitable<Response> undo_edit(Request& req, Session& session) { return step(req, session, false); }
awaitable<Response> redo_edit(Request& req, Session& session) { return step(req, session, true); }

}  // namespace

void register_undo_redo_routes(http::Router& router) {
    const std::string base = std::string(API_PREFIX) + "/projects/{project_id:int}";
    const auto answer = http::schema::ref("SegmentsWithHistory");
    router.add("POST", base + "/undo", with_db(undo_edit), "projects",
               {.summary = "Undo the last edit; answers the project's segments", .answer = answer,
                .errors = {503}});
    router.add("POST", base + "/redo", with_db(redo_edit), "projects",
               {.summary = "Redo the last undone edit; answers the project's segments", .answer = answer,
                .errors = {503}});
}

}  // namespace sonvero

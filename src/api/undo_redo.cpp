// POST /api/v1/projects/{project_id}/undo and /redo.

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "api/db_route.hpp"
#include "api/project_records.hpp"
#include "api/routes.hpp"
#include "api/schemas.hpp"
#include "history/edit_history.hpp"
#include "history/snapshot_cache.hpp"
#include "storage/database.hpp"
#include "storage/write_transaction.hpp"
#include "util/json_writer.hpp"

namespace sonvero {

namespace {

using boost::asio::awaitable;
using http::Request;
using http::Response;

// The project's answer for the state the step committed: the one kept for the state before
// with the updated rows rewritten when the step only updated rows in place, else written once
// from the restored rows. nullptr when the step committed nothing.
std::shared_ptr<const ProjectAnswer> answer_after_step(Session& session, std::int64_t project_id,
                                                       const std::optional<ProjectState>& before, const Project& now,
                                                       const std::vector<Segment>& rows,
                                                       const EditHistoryService& history) {
    // The committed revision is the key under which the answer is looked up or built, so this
    // function is of use only after the commit.
    const auto committed = session.last_commit_of(project_id);
    if (!committed) return nullptr;
    AnswerCache& cache = answer_cache();
    // A row that was added or deleted changes the list itself, which rewriting single rows cannot
    // express; such a step goes straight to the full build.
    if (before && !history.last_restore_added_or_deleted()) {
        // A set keeps the filter below to one lookup per row, however many rows were updated.
        const std::unordered_set<std::int64_t> ids(history.last_updated_ids().begin(), history.last_updated_ids().end());
        std::vector<Segment> updated;
        for (const auto& row : rows)
            if (ids.count(row.id)) updated.push_back(row);
        cache.advance(project_id, before->revision, committed->revision, now, updated);
        // Finding nothing here is no error: control falls through and the answer is written from
        // all rows.
        if (auto answer = cache.find(project_detail_shape(), project_id, committed->revision)) return answer;
    }
    return cache.build(project_detail_shape(), committed->revision, now, rows);
}

// Shared body of undo and redo. It applies the step in a transaction, commits, and only then
// builds the answer and fills the caches, so they hold committed state alone.
awaitable<Response> step(Request& req, Session& session, bool forward) {
    auto project_id = req.path_int("project_id");
    if (!get_project(session, project_id)) throw http::HttpError(404, "Project not found");
    WriteTransaction tx(session);
    // Read ahead of the step, because its revision names the cached answer that answer_after_step
    // may carry forward.
    const auto before = get_project_state(session, project_id);
    EditHistoryService history(session);
    auto segments = forward ? history.redo(tx, project_id) : history.undo(tx, project_id);
    // The exception leaves before the commit, so a project with nothing to undo or redo gets a 400
    // and no new revision.
    if (!segments) throw http::HttpError(400, forward ? "Nothing to redo" : "Nothing to undo");
    // Read again after the step, so that the answer shows the project's row as the step left it.
    const Project now = require_project(session, project_id);
    tx.commit();
    const auto committed = session.last_commit_of(project_id);
    // The first flag tells whether an undo is possible, the second whether a redo is.
    const auto flags = history.get_undo_redo_status(project_id);
    const auto answer = answer_after_step(session, project_id, before, now, *segments, history);
    std::string text;
    if (answer) {
        // The segment list is the project answer's own text.
        JsonWriter w;
        // The text around the list, with both flags false, takes 47 characters when written
        // without spaces, so 64 spare ones save a second allocation.
        w.reserve(answer->list().size() + 64);
        w.begin_object();
        w.key("segments");
        w.raw(answer->list());
        w.member("can_undo", flags.first);
        w.member("can_redo", flags.second);
        w.end_object();
        text = w.take();
    } else {
        // With no committed revision there is no cached answer to borrow the list from, so it is
        // written from the restored rows.
        text = segments_with_history_text(*segments, flags);
    }
    // The restored rows are the project's rows at the new revision: the next step starts from them.
    if (auto* cache = snapshot_cache(); cache && committed)
        cache->keep(project_id, committed->revision, history.last_restored_snapshot(),
                    std::make_shared<const std::vector<Segment>>(std::move(*segments)));
    // The text was finished before the rows were moved into the snapshot cache, so the move cannot
    // affect it. Keep that order.
    co_return Response::json_text(std::move(text));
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

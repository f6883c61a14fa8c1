// Segments made from time marks placed on the timeline, and the reset of all segments.

#include <algorithm>

#include "api/db_route.hpp"
#include "api/project_records.hpp"
#include "api/routes.hpp"
#include "api/schemas.hpp"
#include "api/segment_edits.hpp"
#include "history/edit_history.hpp"
#include "storage/write_transaction.hpp"
#include "storage/records.hpp"

namespace sonvero {

namespace {

using boost::asio::awaitable;
using http::BodyReader;
using http::Request;
using http::Response;
using ordered_json = nlohmann::ordered_json;

// Neighbouring marks closer than this give no segment, and the stretch between them stays
// uncovered: marks 1.0, 1.02 and 3.0 give just 1.02 to 3.0.
constexpr double kMinSegmentSeconds = 0.05;
// Used by the body reader and by the route's declared body, so both ask for the same two marks.
const http::Rule kMarks{.required = true, .min_len = 2};

// Replaces the project's segments with the gaps between neighbouring marks. The checks that can
// refuse the marks come before the write transaction opens, so a bad list leaves the old segments
// alone.
awaitable<Response> create_segments_from_tags(Request& req, Session& session) {
    auto project_id = req.path_int("project_id");
    BodyReader body(req);
    // Negative marks are dropped below, as marks before the video starts; marks past the longest
    // media time would make segments no render can place.
    auto marks = read_number_list(body, "timestamps", kMarks, MAX_MEDIA_SECONDS);
    body.finish();

    Project project = load_project_or_404(session, project_id);
    // Rounding comes before the duplicate check, so marks that differ by less than a millisecond
    // can merge: 5, -1, 0, 5.0001 and 2 become 0, 2 and 5.
    std::vector<double> clean;
    for (double m : marks)
        if (m >= 0) clean.push_back(round_to_thousandths(m));
    std::sort(clean.begin(), clean.end());
    // std::unique drops equal neighbours only, so the list has to be sorted first.
    clean.erase(std::unique(clean.begin(), clean.end()), clean.end());
    // Counted again after the cleaning: 3 and 3 pass kMarks but leave a single mark.
    if (clean.size() < 2) throw http::HttpError(400, "At least two valid timestamps are required");
    std::vector<std::pair<double, double>> pairs;
    for (std::size_t i = 0; i + 1 < clean.size(); ++i)
        if (clean[i + 1] - clean[i] >= kMinSegmentSeconds) pairs.emplace_back(clean[i], clean[i + 1]);
    if (pairs.empty()) throw http::HttpError(400, "No valid segments could be created from timestamps");

    WriteTransaction tx(session);
    EditHistoryService history(session);
    // Must be read before the delete, since it is the state an undo goes back to.
    auto before = history.get_segments_snapshot(project_id);
    delete_segments_of_project(tx, project_id);
    std::vector<Segment> segments;
    for (auto [start, end] : pairs) {
        Segment s;
        s.project_id = project_id;
        s.start_time = start;
        s.end_time = end;
        s.status = "transcribed";
        segments.push_back(std::move(s));
    }
    insert_segments(tx, segments);
    project.status = "transcribed";
    update_project(tx, project);
    auto after = history.get_segments_snapshot(project_id);
    ordered_json data;
    data["segment_count"] = segments.size();
    // Recorded through the same transaction as the new rows and ahead of its commit, with both
    // snapshots in hand.
    history.record_edit(tx, project_id, "tag_segments", data, before, after);
    // Work computed for the segments that were there is dropped.
    tx.renew(project_id);
    tx.commit();
    co_return Response::json_text(segments_with_history_text(segments, history.get_undo_redo_status(project_id)));
}

// Takes the same steps as create_segments_from_tags without an insert. A project that has no
// segments is not refused: the edit is recorded all the same.
awaitable<Response> reset_segments(Request& req, Session& session) {
    auto project_id = req.path_int("project_id");
    Project project = load_project_or_404(session, project_id);
    WriteTransaction tx(session);
    EditHistoryService history(session);
    auto before = history.get_segments_snapshot(project_id);
    delete_segments_of_project(tx, project_id);
    project.status = "created";
    update_project(tx, project);
    auto after = history.get_segments_snapshot(project_id);
    history.record_edit(tx, project_id, "reset_segments", ordered_json::object(), before, after);
    // Work computed for the segments that were there is dropped.
    tx.renew(project_id);
    tx.commit();
    // The empty list goes through the same writer as the other route's answer, so both have one
    // shape.
    std::vector<Segment> none;
    co_return Response::json_text(segments_with_history_text(none, history.get_undo_redo_status(project_id)));
}

}  // namespace

void register_timeline_routes(http::Router& router) {
    const std::string base = std::string(API_PREFIX) + "/projects/{project_id:int}/segments";
    namespace s = http::schema;
    // Only the upper bound is published, with the constant the reader uses. A negative mark is
    // legal input that the handler drops.
    http::Json mark = s::number();
    mark["maximum"] = MAX_MEDIA_SECONDS;
    router.add("POST", base + "/from-tags", with_db(create_segments_from_tags), "projects",
               {.summary = "Replace the segments by ones between time marks (negative marks are dropped)",
                .body = {{"timestamps", s::array(std::move(mark)), kMarks}},
                .answer = s::ref("SegmentsWithHistory"),
                .errors = {503}});
    router.add("POST", base + "/reset", with_db(reset_segments), "projects",
               {.summary = "Delete all segments of the project (recorded for undo)",
                .answer = s::ref("SegmentsWithHistory"),
                .errors = {503}});
}

}  // namespace sonvero

// Split a segment at raw-segment boundaries or at a time, and merge two neighbours. Each is
// one history entry.

#include <algorithm>
#include <cmath>
#include <map>

#include "api/db_route.hpp"
#include "api/project_records.hpp"
#include "api/routes.hpp"
#include "api/schemas.hpp"
#include "api/segment_edits.hpp"
#include "config/settings.hpp"
#include "history/edit_history.hpp"
#include "storage/write_transaction.hpp"
#include "storage/records.hpp"
#include "util/log.hpp"

namespace sonvero {

namespace {

using boost::asio::awaitable;
using http::BodyReader;
using http::Request;
using http::Response;
using ordered_json = nlohmann::ordered_json;

const http::Rule kSplitAfter{.required = true, .min_len = 1};
const http::Rule kSplitTime{.required = true, .ge = 0.0, .le = MAX_MEDIA_SECONDS};
const http::Rule kMergePair{.required = true, .min_len = 2, .max_len = 2};

auto split_merge_log() { return get_logger("sonvero.api.segments"); }

// Plain helpers: GCC 12 mishandles initializer lists built inside coroutine frames.
ordered_json id_pair(std::int64_t a, std::int64_t b) { return ordered_json::array({a, b}); }
std::vector<Segment> segment_pair(const Segment& a, const Segment& b) { return {a, b}; }

awaitable<Response> split_segment(Request& req, Session& session) {
    auto segment_id = req.path_int("segment_id");
    BodyReader body(req);
    auto split_after = read_int_list(body, "split_after_raw_ids", kSplitAfter);
    body.finish();

    Segment seg = load_segment_or_404(session, segment_id);
    if (!seg.raw_segment_ids || seg.raw_segment_ids->size() < 2)
        throw http::HttpError(400, "Cannot split: segment has fewer than 2 raw segments");
    const auto& raw_ids = *seg.raw_segment_ids;
    std::map<std::int64_t, RawSegment> raws;
    for (auto& r : get_raw_segments_by_ids(session, raw_ids)) raws.emplace(r.id, std::move(r));

    std::vector<std::size_t> positions;
    for (auto id : split_after) {
        auto it = std::find(raw_ids.begin(), raw_ids.end(), id);
        if (it == raw_ids.end())
            throw http::HttpError(400, "Raw segment " + std::to_string(id) + " is not part of this segment");
        auto pos = static_cast<std::size_t>(it - raw_ids.begin());
        if (pos == raw_ids.size() - 1) throw http::HttpError(400, "Cannot split after the last raw segment");
        positions.push_back(pos);
    }
    // The parts are rebuilt from the stored raw segments; every one of them must be there.
    for (auto id : raw_ids)
        if (!raws.count(id)) throw http::HttpError(400, "Raw segment data is incomplete for this segment");
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());

    std::vector<std::vector<std::int64_t>> groups;
    std::size_t from = 0;
    for (auto pos : positions) {
        groups.emplace_back(raw_ids.begin() + from, raw_ids.begin() + pos + 1);
        from = pos + 1;
    }
    groups.emplace_back(raw_ids.begin() + from, raw_ids.end());

    WriteTransaction tx(session);
    EditHistoryService history(session);
    auto before = history.get_segments_snapshot(seg.project_id);
    std::vector<Segment> parts;
    for (const auto& group : groups) {
        Segment part;
        part.project_id = seg.project_id;
        part.start_time = raws.at(group.front()).start_time;
        part.end_time = raws.at(group.back()).end_time;
        for (std::size_t i = 0; i < group.size(); ++i)
            part.original_text += (i ? " " : "") + raws.at(group[i]).text;
        part.status = "transcribed";
        part.voice_role = seg.voice_role;
        part.raw_segment_ids = group;
        insert_segment(tx, part);
        parts.push_back(std::move(part));
    }
    delete_segment(tx, segment_id);
    split_merge_log()->info("Split segment {} into {} segments (pending translation)", segment_id, parts.size());

    auto after = history.get_segments_snapshot(seg.project_id);
    ordered_json data;
    data["original_segment_id"] = segment_id;
    data["split_after_raw_ids"] = split_after;
    ordered_json new_ids = ordered_json::array();
    for (const auto& p : parts) new_ids.push_back(p.id);
    data["new_segment_ids"] = new_ids;
    history.record_edit(tx, seg.project_id, "split", data, before, after);
    tx.commit();
    co_return Response::json_text(segments_with_history_text(parts, history.get_undo_redo_status(seg.project_id)));
}

awaitable<Response> split_segment_at_time(Request& req, Session& session) {
    auto segment_id = req.path_int("segment_id");
    BodyReader body(req);
    auto time = body.number("time", kSplitTime);
    body.finish();

    Segment seg = load_segment_or_404(session, segment_id);
    double t = *time;
    if (t <= seg.start_time || t >= seg.end_time)
        throw http::HttpError(400, "Split time " + format_seconds(t) + " must be between segment start (" +
                                       format_seconds(seg.start_time) + ") and end (" +
                                       format_seconds(seg.end_time) + ")");

    WriteTransaction tx(session);
    EditHistoryService history(session);
    auto before = history.get_segments_snapshot(seg.project_id);
    Segment first;
    first.project_id = seg.project_id;
    first.start_time = seg.start_time;
    first.end_time = t;
    first.original_text = seg.original_text;
    first.translated_text = seg.translated_text;
    first.status = seg.status;
    first.voice_role = seg.voice_role;
    insert_segment(tx, first);
    Segment second;
    second.project_id = seg.project_id;
    second.start_time = t;
    second.end_time = seg.end_time;
    second.status = "transcribed";
    second.voice_role = seg.voice_role;
    insert_segment(tx, second);
    delete_segment(tx, segment_id);
    split_merge_log()->info("Split segment {} at time {} into 2 segments", segment_id, format_seconds(t));

    auto after = history.get_segments_snapshot(seg.project_id);
    ordered_json data;
    data["original_segment_id"] = segment_id;
    data["split_time"] = t;
    data["new_segment_ids"] = id_pair(first.id, second.id);
    history.record_edit(tx, seg.project_id, "split_at_time", data, before, after);
    tx.commit();
    auto parts = segment_pair(first, second);
    co_return Response::json_text(segments_with_history_text(parts, history.get_undo_redo_status(seg.project_id)));
}

awaitable<Response> merge_segments(Request& req, Session& session) {
    BodyReader body(req);
    auto ids = read_int_list(body, "segment_ids", kMergePair);
    body.finish();

    auto found = get_segments_by_ids(session, ids);
    if (found.size() != 2) throw http::HttpError(404, "One or both segments not found");
    std::stable_sort(found.begin(), found.end(),
                     [](const Segment& a, const Segment& b) { return a.start_time < b.start_time; });
    const Segment& first = found[0];
    const Segment& second = found[1];
    if (first.project_id != second.project_id) throw http::HttpError(400, "Segments must be from the same project");
    double max_gap = get_settings().services.segment_merger.max_merge_gap_seconds;
    if (std::fabs(first.end_time - second.start_time) > max_gap)
        throw http::HttpError(400, "Segments are not adjacent (gap > " + format_general(max_gap) + " seconds)");

    WriteTransaction tx(session);
    EditHistoryService history(session);
    auto before = history.get_segments_snapshot(first.project_id);
    Segment merged;
    merged.project_id = first.project_id;
    merged.start_time = first.start_time;
    merged.end_time = second.end_time;
    merged.original_text = first.original_text + " " + second.original_text;
    merged.status = "transcribed";
    merged.voice_role = first.voice_role;
    std::vector<std::int64_t> raw;
    if (first.raw_segment_ids) raw = *first.raw_segment_ids;
    if (second.raw_segment_ids) raw.insert(raw.end(), second.raw_segment_ids->begin(), second.raw_segment_ids->end());
    if (!raw.empty()) merged.raw_segment_ids = raw;
    delete_segment(tx, first.id);
    delete_segment(tx, second.id);
    insert_segment(tx, merged);
    split_merge_log()->info("Merged segments {} into one segment (pending translation)", format_id_list_text(ids));

    auto after = history.get_segments_snapshot(merged.project_id);
    ordered_json data;
    data["original_segment_ids"] = ids;
    data["new_segment_id"] = merged.id;
    history.record_edit(tx, merged.project_id, "merge", data, before, after);
    tx.commit();
    auto status = history.get_undo_redo_status(merged.project_id);
    JsonWriter w;
    w.begin_object();
    w.key("segment");
    write_segment_in_project(w, merged);
    w.member("can_undo", status.first);
    w.member("can_redo", status.second);
    w.end_object();
    co_return Response::json_text(w.take());
}

}  // namespace

void register_split_merge_routes(http::Router& router) {
    const std::string base = std::string(API_PREFIX) + "/segments";
    namespace s = http::schema;
    router.add("POST", base + "/merge", with_db(merge_segments), "segments",
               {.summary = "Merge two neighbouring segments into one",
                .body = {{"segment_ids", s::array(s::integer()), kMergePair}},
                .answer = s::ref("Merged"),
                .errors = {503}});
    router.add("POST", base + "/{segment_id:int}/split", with_db(split_segment), "segments",
               {.summary = "Split a segment after the given raw segments",
                .body = {{"split_after_raw_ids", s::array(s::integer()), kSplitAfter}},
                .answer = s::ref("SegmentsWithHistory"),
                .errors = {503}});
    router.add("POST", base + "/{segment_id:int}/split-at-time", with_db(split_segment_at_time), "segments",
               {.summary = "Split a segment in two at a time inside it",
                .body = {{"time", s::number(), kSplitTime}},
                .answer = s::ref("SegmentsWithHistory"),
                .errors = {503}});
}

}  // namespace sonvero

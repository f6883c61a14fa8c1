// Segments: read, create by hand, edit (recorded for undo), raw segments, batch text edits.

#include <algorithm>
#include <memory>
#include <map>
#include <set>

#include "api/db_route.hpp"
#include "api/project_records.hpp"
#include "api/routes.hpp"
#include "api/schemas.hpp"
#include "api/segment_edits.hpp"
#include "api/speaker_moves.hpp"
#include "history/edit_history.hpp"
#include "history/snapshot_cache.hpp"
#include "history/speaker_history.hpp"
#include "http/etag.hpp"
#include "storage/write_transaction.hpp"
#include "http/validation.hpp"
#include "media/probe.hpp"
#include "storage/records.hpp"
#include "storage/segment_place.hpp"
#include "util/time_format.hpp"

namespace sonvero {

namespace {

using boost::asio::awaitable;
using http::BodyReader;
using http::Request;
using http::Response;
using http::kNullable;
using http::kRequired;
using http::Rule;
using ordered_json = nlohmann::ordered_json;

// Answers the endpoints that read, create and edit single segments and batches of texts. A handler
// reads its body through a BodyReader, whose finish() must come before the values are used, then
// reads rows through the session and writes them through a WriteTransaction. Both edit paths take
// the project's segments as a snapshot before and after the change and record the pair in the
// transaction that writes the rows, so an edit and its history entry commit together. The single
// edit also moves the kept answers and the kept snapshot to the new revision after the commit.
const Rule kTime{.ge = 0.0, .le = MAX_MEDIA_SECONDS};
// Differs from kTime only in being required. The handlers and the route descriptions below use the
// same two rules, so the documented range and the checked one cannot drift apart.
const Rule kRequiredTime{.required = true, .ge = 0.0, .le = MAX_MEDIA_SECONDS};

// Writes the members without opening or closing the object, so a caller can add its own beside
// them: the edit answer appends can_undo and can_redo at the same level as the segment's columns.
void write_segment_members(JsonWriter& w, const Segment& s) {
    w.member("start_time", s.start_time);
    w.member("end_time", s.end_time);
    w.member("original_text", s.original_text);
    w.member("translated_text", s.translated_text);
    w.member("voice_role", s.voice_role);
    w.member("id", s.id);
    w.member("project_id", s.project_id);
    w.member("audio_path", s.audio_path);
    w.member("status", s.status);
    w.member("raw_segment_ids", s.raw_segment_ids);
    w.member("processing_status", s.processing_status);
    w.member("created_at", api_datetime(s.created_at));
    w.member("updated_at", api_datetime(s.updated_at));
    w.member("speaker", s.speaker);
}

void write_segment_response(JsonWriter& w, const Segment& s) {
    w.begin_object();
    write_segment_members(w, s);
    w.end_object();
}

awaitable<Response> get_segment_handler(Request& req, Session& session) {
    JsonWriter w;
    write_segment_response(w, load_segment_or_404(session, req.path_int("segment_id")));
    co_return Response::json_text(w.take());
}

// The project list is written row by row with the same function as a single read, so a segment
// looks alike in both answers.
constexpr AnswerShape kSegmentListShape{'s', nullptr, write_segment_response};

awaitable<Response> list_segments_handler(Request& req, Session& session) {
    const auto answer = current_project_answer(session, kSegmentListShape, req.path_int("project_id"));
    if (!answer) co_return Response::json_text("[]");  // an unknown project has no segments
    co_return http::tagged_json(req, answer->etag, answer->body);
}

// Creation writes one row and no history entry. Times may be equal here, while an edit of times
// demands an end after the start (check_times).
awaitable<Response> create_segment_handler(Request& req, Session& session) {
    BodyReader body(req);
    auto start = body.number("start_time", kRequiredTime);
    auto end = body.number("end_time", kRequiredTime);
    auto original = body.str("original_text");
    auto translated = body.str("translated_text");
    body.str("voice_role", kNullable);  // accepted, not stored on creation
    auto project_id = body.integer("project_id", kRequired);
    // Runs only when both numbers were read, and before finish(), so that a wrong order is
    // reported along with the body's other issues. Start 5 with end 5 passes; start 5 with end 4.9
    // is refused.
    if (start && end && *end < *start)
        body.add_issue({body.loc("end_time"), "Value error, end_time must not be before start_time", "value_error",
                        http::Json(*end)});
    // The required values are dereferenced below without a test, which relies on finish() not
    // returning while an issue stands.
    body.finish();

    if (!get_project(session, *project_id)) throw http::HttpError(404, "Project not found");
    Segment s;
    s.project_id = *project_id;
    s.start_time = *start;
    s.end_time = *end;
    s.original_text = original ? *original : "";
    s.translated_text = translated ? *translated : "";
    // The status is the same whether or not a translation was sent.
    s.status = "pending";
    WriteTransaction tx(session);
    insert_segment(tx, s);
    tx.commit();
    JsonWriter w;
    // insert_segment has filled in s.id by now. The row is read back because members such as
    // created_at were never set on s here.
    write_segment_response(w, load_segment_or_404(session, s.id));
    co_return Response::json_text(w.take(), 201);
}

// Checks new times against the neighbours (the rows starting nearest before and after the
// segment); the first failure answers 400. The last segment is also checked against the
// video's length: false, and nothing decided, while that length is not known yet.
bool check_times(const Segment* prev, const Segment* next, double new_start, double new_end,
                 std::optional<double> video_duration) {
    // On an edit a segment must have a positive length: start 5 with end 5 is refused.
    if (new_end <= new_start) throw http::HttpError(400, "end_time must be greater than start_time");
    // Touching is allowed: with a previous end of 4.0, a start of 4.0 passes and 3.99 is refused.
    if (prev && new_start < prev->end_time)
        throw http::HttpError(400, "start_time cannot be earlier than previous segment end_time");
    if (!prev && new_start < 0) throw http::HttpError(400, "start_time cannot be less than 0");
    if (next && new_end > next->start_time)
        throw http::HttpError(400, "end_time cannot be later than next segment start_time");
    if (!next) {
        // The checks above have already passed, so the caller pays for a probe only when the
        // video's length is all that is left to decide.
        if (!video_duration) return false;
        if (new_end > *video_duration) throw http::HttpError(400, "end_time cannot be greater than video duration");
    }
    return true;
}

// Each pass of the loop below either writes the whole edit or stops with a path to probe. Once
// video_duration holds a value check_times cannot return false, so the edit is settled on the next
// pass.
awaitable<Response> update_segment_handler(Request& req, Session& session) {
    auto segment_id = req.path_int("segment_id");
    // Only voice_role may be null: the other columns take no null.
    BodyReader body(req);
    auto start = body.number("start_time", kTime);
    auto end = body.number("end_time", kTime);
    auto original = body.str("original_text");
    auto translated = body.str("translated_text");
    auto status = body.str("status");
    // For a nullable member, present and having a value are different things: null is present
    // without a value and clears the column, while a member left out leaves the column alone.
    auto voice_role = body.str("voice_role", kNullable);
    auto speaker = body.str("speaker", kNullable);
    body.finish();

    // Names go in by this fixed order, not the request's. The list serves both the empty test
    // below and the history entry.
    ordered_json fields = ordered_json::array();
    if (start.present) fields.push_back("start_time");
    if (end.present) fields.push_back("end_time");
    if (original.present) fields.push_back("original_text");
    if (translated.present) fields.push_back("translated_text");
    if (status.present) fields.push_back("status");
    if (voice_role.present) fields.push_back("voice_role");
    if (speaker.present) fields.push_back("speaker");
    // Makes an unknown segment answer 404 before an empty body answers 400. The row itself is
    // dropped here, as the transaction reads it afresh.
    load_segment_or_404(session, segment_id);
    if (fields.empty()) throw http::HttpError(400, "No fields to update");

    // The edit is computed and written from rows read in the transaction that writes it. The
    // video's length, when the check needs it, is probed before that transaction and never
    // inside it; a row that became the last one meanwhile sends us round once more.
    std::optional<double> video_duration;
    std::string answer;
    for (;;) {
        // Holding a value after the block means that this pass wrote nothing and needs the length.
        // An empty path still counts as a value, so the test at the end of the loop asks only
        // whether it is set.
        std::optional<std::string> probe_path;
        {
            // The enclosing block ends the transaction before the co_await further down, so no
            // transaction is held open while the video is probed.
            WriteTransaction tx(session);
            Segment seg = load_segment_or_404(session, segment_id);
            // This revision is the key under which a kept snapshot is looked up, and the one from
            // which the kept answers are advanced after the commit.
            const auto state_before = get_project_state(session, seg.project_id);
            EditHistoryService history(session);
            // The snapshot text an earlier edit left for this revision spares reading the
            // project's rows: the edited row's place and neighbours are enough. Without it one read
            // of the rows serves the neighbour check and both snapshots.
            SnapshotCache::Snapshot kept;
            if (auto* cache = snapshot_cache(); cache && state_before)
                kept = cache->find(seg.project_id, state_before->revision);
            std::vector<Segment> rows;
            SegmentPlace place;
            if (kept) {
                place = get_segment_place(session, seg);
                // A kept snapshot is used only if its row at this index is the segment itself,
                // because the index later decides which row is replaced. On a mismatch it is
                // dropped and the full read below finds the place.
                if (!EditHistoryService::snapshot_row_is(*kept, place.index, seg.id)) kept = nullptr;
            }
            if (!kept) {
                rows = list_segments(session, seg.project_id);
                const auto at = std::find_if(rows.begin(), rows.end(), [&](const Segment& r) { return r.id == seg.id; });
                // If the id were not among the rows, the index would be one past the last. The
                // bounds test before the row replacement catches that and has the snapshot written
                // whole.
                place.index = static_cast<std::size_t>(at - rows.begin());
                // previous and next are neighbours in list order and decide whether the row keeps
                // its place. earlier and later, found below, go by strictly different start times
                // and serve check_times.
                if (at != rows.end() && at != rows.begin()) place.previous = *std::prev(at);
                if (at != rows.end() && std::next(at) != rows.end()) place.next = *std::next(at);
                // Rows that start together with the segment are neither earlier nor later. With
                // starts 1, 4, 4 and 9 and the segment at one of the 4s, earlier is the row at 1
                // and later the row at 9, though the other 4 is its neighbour in the list.
                for (const auto& other : rows) {
                    if (other.start_time < seg.start_time && (!place.earlier || other.start_time > place.earlier->start_time))
                        place.earlier = other;
                    if (other.start_time > seg.start_time && (!place.later || other.start_time < place.later->start_time))
                        place.later = other;
                }
            }
            // A time that was not sent is checked at its stored value, so moving only the end is
            // still tested against the current start. An edit without times skips the check and so
            // never needs a probe.
            if ((start.present || end.present) &&
                !check_times(place.earlier ? &*place.earlier : nullptr, place.later ? &*place.later : nullptr,
                             start ? *start : seg.start_time, end ? *end : seg.end_time, video_duration)) {
                auto project = get_project(session, seg.project_id);
                probe_path = project ? project->video_path : std::string();
            } else {
                // Must be settled before seg is written. The rows are copies of their own, so the
                // assignments to seg below do not reach into this snapshot.
                const auto before =
                    kept ? kept : std::make_shared<const EditHistoryService::SnapshotText>(
                                      EditHistoryService::snapshot_with_places(rows));
                bool text_or_time = translated.present || original.present || start.present || end.present;
                // One name stands for the whole edit: text or times win over the voice role, and
                // the role over the speaker. A role sent with a speaker gives edit_voice_role, and
                // a status alone gives edit_text; the fields list still names everything sent.
                std::string action = text_or_time         ? "edit_text"
                                     : voice_role.present ? "edit_voice_role"
                                     : speaker.present    ? "edit_speaker"
                                                          : "edit_text";

                if (start) seg.start_time = *start;
                if (end) seg.end_time = *end;
                if (original) seg.original_text = *original;
                if (translated) seg.translated_text = *translated;
                // A status that was sent holds only if no text or time came with it that sets
                // another below.
                if (status) seg.status = *status;
                if (voice_role.present) seg.voice_role = voice_role.value;
                ordered_json speaker_change;
                // Called after the voice role is assigned, so it judges the segment with its new
                // role. It may clear the clip in seg, which reaches the database only through
                // update_segment below; its 400 for an unknown label leaves before anything is
                // committed.
                if (speaker.present) speaker_change = move_segment_to_speaker(tx, seg, speaker.value);

                // A new original outdates the translation and the clip. This branch comes first,
                // so when both texts are sent the translation is cleared and the status ends as
                // transcribed.
                if (original.present) {
                    seg.translated_text.clear();
                    seg.audio_path.reset();
                    seg.status = "transcribed";
                } else if (translated.present) {
                    seg.status = "translation_updated";
                    seg.audio_path.reset();
                }
                if (start.present || end.present) {
                    seg.audio_path.reset();
                    // A clip made for the old times is gone, so a status such as tts_done must not
                    // stay. The two statuses named here already say that there is no current clip
                    // and are kept.
                    if (seg.status != "transcribed" && seg.status != "translation_updated")
                        seg.status = "translation_updated";
                }
                // Has to come before the snapshot is taken: when the row has moved in the order,
                // the project's rows are read again and must include this change.
                update_segment(tx, seg);

                // Orders by start time, then by id: of two rows starting at 3.0, id 7 comes before
                // id 9.
                const auto in_order = [](const Segment& a, const Segment& b) {
                    return a.start_time != b.start_time ? a.start_time < b.start_time : a.id < b.id;
                };
                std::shared_ptr<const EditHistoryService::SnapshotText> after;
                // With neighbours at 2.0 and 8.0, a start moved from 4.0 to 6.0 keeps its index
                // and only that row is replaced. If id 7 and the next row, id 9, both start at 4.0
                // and id 7 moves to 4.5, it now belongs after id 9 and the whole snapshot is
                // rewritten.
                if (place.index < before->rows.size() && (!place.previous || in_order(*place.previous, seg)) &&
                    (!place.next || in_order(seg, *place.next))) {
                    after = std::make_shared<const EditHistoryService::SnapshotText>(
                        EditHistoryService::snapshot_replacing_row(*before, place.index, seg));
                } else {
                    // The row moved in the order: the rows as they now are, written whole.
                    after = std::make_shared<const EditHistoryService::SnapshotText>(
                        EditHistoryService::snapshot_with_places(list_segments(session, seg.project_id)));
                }
                ordered_json data;
                data["segment_id"] = segment_id;
                data["fields"] = fields;
                // Added only when the speaker was sent, even if the label stays the same.
                if (speaker.present) data[SPEAKER_CHANGE_KEY] = std::move(speaker_change);
                history.record_edit(tx, seg.project_id, action, data, before->text, after->text);
                // Read after the edit is recorded but before the commit, so the kept answers are
                // advanced with the project as this transaction leaves it.
                const Project project_now = require_project(session, seg.project_id);
                tx.commit();
                // The kept answers of the project change by this one row.
                if (const auto committed = session.last_commit_of(seg.project_id); committed && state_before) {
                    // Built with the count form, not a braced list: GCC 12 mishandles initializer
                    // lists inside coroutine frames, as noted in split_merge.cpp.
                    const std::vector<Segment> changed_rows(1, seg);
                    // Runs only after the commit, so a failed transaction cannot leave its changes
                    // in the caches.
                    answer_cache().advance(seg.project_id, state_before->revision, committed->revision, project_now,
                                           changed_rows);
                    // Kept under the new revision, where the next edit of this project looks it up
                    // and can skip reading all the rows.
                    if (auto* cache = snapshot_cache()) cache->keep(seg.project_id, committed->revision, after);
                }

                auto [can_undo, can_redo] = history.get_undo_redo_status(seg.project_id);
                JsonWriter w;
                w.begin_object();
                write_segment_members(w, load_segment_or_404(session, segment_id));
                w.member("can_undo", can_undo);
                w.member("can_redo", can_redo);
                w.end_object();
                answer = w.take();
            }
        }
        if (!probe_path) break;
        try {
            // Other requests may change the rows during this wait, so nothing read in the last
            // pass is reused; only the length is carried over.
            video_duration = co_await get_video_duration(*probe_path);
        } catch (const std::exception& e) {
            // The edit waits for a known length rather than being checked against a guess.
            throw http::HttpError(400, std::string("The video's duration is unknown, so the end time cannot be checked (") +
                                           e.what() + ")");
        }
    }
    co_return Response::json_text(std::move(answer));
}

awaitable<Response> raw_segments_handler(Request& req, Session& session) {
    Segment seg = load_segment_or_404(session, req.path_int("segment_id"));
    // A missing list and an empty one are treated alike.
    if (!seg.raw_segment_ids || seg.raw_segment_ids->empty())
        throw http::HttpError(400, "This segment has no raw segment data (may be from an older ASR run)");
    JsonWriter w;
    w.begin_object();
    w.key("raw_segments");
    w.begin_array();
    for (const auto& raw : get_raw_segments_by_ids(session, *seg.raw_segment_ids)) {
        w.begin_object();
        w.member("segment_index", raw.segment_index);
        w.member("start_time", raw.start_time);
        w.member("end_time", raw.end_time);
        w.member("text", raw.text);
        w.member("id", raw.id);
        w.member("project_id", raw.project_id);
        w.member("created_at", api_datetime(raw.created_at));
        w.end_object();
    }
    w.end_array();
    w.end_object();
    co_return Response::json_text(w.take());
}

// One entry of a batch. Whether text is an original or a translation depends on the key that
// read_batch was given.
struct BatchItem {
    std::int64_t segment_id;
    std::string text;
};

// Reads every entry before answering, so one response can name the faults of several. An empty
// list passes here and is refused by batch_update.
std::vector<BatchItem> read_batch(const Request& req, const std::string& text_key) {
    BodyReader body(req);
    auto updates = body.list("updates", kRequired);
    std::vector<BatchItem> items;
    if (updates) {
        for (std::size_t i = 0; i < updates->size(); ++i) {
            // Gives an entry's issues their full path: a fault in the third entry is reported
            // under body, updates, 2.
            http::Json loc = http::Json::array({"body", "updates", i});
            BodyReader item((*updates)[i], loc);
            auto id = item.integer("segment_id", kRequired);
            auto text = item.str(text_key, kRequired);
            for (auto& issue : item.take_issues()) body.add_issue(std::move(issue));
            // Skipping an incomplete entry does not lead to a partial batch, since its issue has
            // just been added to the outer body and finish() reports it.
            if (id && text) items.push_back({*id, *text});
        }
    }
    body.finish();
    return items;
}

// Both batch endpoints share this path; the flag picks the body key, the columns that change and
// the name of the history action. Unknown ids and mixed projects are refused before the
// transaction opens.
awaitable<Response> batch_update(Request& req, Session& session, bool original) {
    auto items = read_batch(req, original ? "original_text" : "translated_text");
    if (items.empty()) throw http::HttpError(400, "No updates provided");

    std::vector<std::int64_t> ids;
    for (const auto& it : items) ids.push_back(it.segment_id);
    // ids keeps the request's order and repeats for the history entry, while distinct is for
    // loading. Updates for 9, 7 and 9 give ids [9, 7, 9] and distinct [7, 9].
    std::vector<std::int64_t> distinct = ids;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::map<std::int64_t, Segment> found;
    for (auto& s : get_segments_by_ids(session, distinct)) found.emplace(s.id, std::move(s));
    std::vector<std::int64_t> missing;
    for (auto id : distinct)
        if (!found.count(id)) missing.push_back(id);
    if (!missing.empty()) throw http::HttpError(404, "Segments not found: " + format_id_list_text(missing));
    std::set<std::int64_t> projects;
    for (const auto& [id, s] : found) projects.insert(s.project_id);
    if (projects.size() > 1) throw http::HttpError(400, "All segments must belong to the same project");
    // Cannot be empty here: there is at least one item, and each id was found.
    std::int64_t project_id = *projects.begin();

    WriteTransaction tx(session);
    EditHistoryService history(session);
    auto before = history.get_segments_snapshot(project_id);
    // Changes are made in memory first. If an id is repeated, the last text wins and the row is
    // still written once, by the loop below.
    for (const auto& it : items) {
        Segment& s = found.at(it.segment_id);
        if (original) {
            s.original_text = it.text;
            s.translated_text.clear();
            s.status = "transcribed";
        } else {
            s.translated_text = it.text;
            s.status = "translation_updated";
        }
        s.audio_path.reset();
    }
    for (auto& [id, s] : found) update_segment(tx, s);
    // Taken after all the rows are written and before the commit, so the recorded pair spans the
    // whole batch as one undo step.
    auto after = history.get_segments_snapshot(project_id);
    ordered_json data;
    data["segment_ids"] = ids;
    data["count"] = items.size();
    history.record_edit(tx, project_id, original ? "batch_edit_original" : "batch_edit_translation", data, before,
                        after);
    tx.commit();

    auto [can_undo, can_redo] = history.get_undo_redo_status(project_id);
    JsonWriter w;
    w.begin_object();
    w.key("segments");
    w.begin_array();
    // A segment named twice appears once in this list, while updated_count counts the entries:
    // updates for 9, 7 and 9 answer two segments and a count of 3.
    for (const auto& s : get_segments_by_ids(session, distinct)) write_segment_response(w, s);
    w.end_array();
    w.member("can_undo", can_undo);
    w.member("can_redo", can_redo);
    w.member("updated_count", static_cast<std::int64_t>(items.size()));
    w.end_object();
    co_return Response::json_text(w.take());
}

awaitable<Response> batch_original(Request& req, Session& session) { return batch_update(req, session, true); }
awaitable<Response> batch_translation(Request& req, Session& session) { return batch_update(req, session, false); }

}  // namespace

void register_segment_routes(http::Router& router) {
    namespace s = http::schema;
    const std::string base = std::string(API_PREFIX) + "/segments";
    // Builds the documented body for one batch route. The key given must be the one batch_update
    // passes to read_batch.
    auto batch_item = [](const char* text_key) {
        http::Json item = http::Json{{"type", "object"},
                                     {"properties", http::Json{{"segment_id", s::integer()}, {text_key, s::string()}}},
                                     {"required", http::Json::array({"segment_id", text_key})}};
        return std::vector<http::FieldDoc>{{"updates", s::array(std::move(item)), kRequired}};
    };
    router.add("POST", base + "/batch-update-original", with_db(batch_original), "segments",
               {.summary = "Replace the original texts of several segments of one project (one history entry)",
                .body = batch_item("original_text"),
                .answer = s::ref("BatchUpdated"),
                .errors = {503}});
    router.add("POST", base + "/batch-update-translation", with_db(batch_translation), "segments",
               {.summary = "Replace the translations of several segments of one project (one history entry)",
                .body = batch_item("translated_text"),
                .answer = s::ref("BatchUpdated"),
                .errors = {503}});
    // Marked etag because its handler answers with a tagged body.
    router.add("GET", base + "/project/{project_id:int}", with_db(list_segments_handler), "segments",
               {.summary = "List a project's segments in ascending start time",
                .answer = s::array(s::ref("Segment")),
                .errors = {503},
                .etag = true});
    router.add("GET", base + "/{segment_id:int}/raw-segments", with_db(raw_segments_handler), "segments",
               {.summary = "The recognised fragments a segment was made of", .answer = s::ref("RawSegments"),
                .errors = {503}});
    router.add("GET", base + "/{segment_id:int}", with_db(get_segment_handler), "segments",
               {.summary = "Read a segment", .answer = s::ref("Segment"), .errors = {503}});
    router.add("PUT", base + "/{segment_id:int}", with_db(update_segment_handler), "segments",
               {.summary = "Edit a segment's texts, times, status or voice role (recorded for undo)",
                .body = {{"start_time", s::number(), kTime},
                         {"end_time", s::number(), kTime},
                         {"original_text", s::string()},
                         {"translated_text", s::string()},
                         {"status", s::string()},
                         {"voice_role", s::string(), kNullable, "null clears the role"},
                         {"speaker", s::string(), kNullable, "Move to this speaker's label; null: none"}},
                .answer = s::ref("SegmentEdited"),
                .errors = {503}});
    router.add("POST", base, with_db(create_segment_handler), "segments",
               {.summary = "Create a segment by hand",
                .body = {{"start_time", s::number(), kRequiredTime},
                         {"end_time", s::number(), kRequiredTime, "Not before start_time"},
                         {"original_text", s::string()},
                         {"translated_text", s::string()},
                         {"voice_role", s::string(), kNullable, "Accepted, not stored"},
                         {"project_id", s::integer(), kRequired}},
                .status = 201,
                .answer = s::ref("Segment"),
                .errors = {404, 503}});
}

}  // namespace sonvero

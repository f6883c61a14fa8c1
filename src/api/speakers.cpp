// Speakers of a project: the list with each one's share of the segments, and renaming or
// recasting one as an undoable edit whose stale clips are exactly those of its segments that
// now get another voice.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/db_route.hpp"
#include "api/project_records.hpp"
#include "api/routes.hpp"
#include "api/schemas.hpp"
#include "api/speaker_moves.hpp"
#include "speakers/recast.hpp"
#include "history/edit_history.hpp"
#include "history/speaker_history.hpp"
#include "http/validation.hpp"
#include "providers/voice_roles.hpp"
#include "storage/records.hpp"
#include "storage/speaker_records.hpp"
#include "storage/write_transaction.hpp"
#include "util/json_writer.hpp"

namespace sonvero {

namespace {

using boost::asio::awaitable;
using http::BodyReader;
using http::Request;
using http::Response;
using ordered_json = nlohmann::ordered_json;

// Lists a project's speakers, renames or recasts one, and moves a single segment to another
// speaker on behalf of a segment edit. A recast compares the voice roles before and after the
// change, marks the clips that no longer fit, and records the edit in the same transaction. The
// move uses the same staleness test but works on the caller's segment inside the caller's
// transaction, and leaves the history entry to the caller. Both endpoints write a speaker through
// one function, so their answers have the same members.
void write_speaker(JsonWriter& w, const Speaker& sp, const SpeakerShare& share) {
    w.begin_object();
    w.member("label", sp.label);
    w.member("name", sp.name);
    w.member("gender", sp.gender);
    w.member("voice_role", sp.voice_role);
    w.member("segments", share.segments);
    w.member("seconds", share.seconds);
    w.end_object();
}

awaitable<Response> list_speakers_handler(Request& req, Session& session) {
    const std::int64_t project_id = req.path_int("project_id");
    // Called for its 404: without it an unknown project could not be told from one without
    // speakers.
    load_project_or_404(session, project_id);
    const auto shares = speaker_shares(session, project_id);
    JsonWriter w;
    w.begin_array();
    for (const auto& sp : list_speakers(session, project_id)) {
        auto it = shares.find(sp.label);
        // A speaker without segments may have no entry in the shares, so a default share stands in
        // and the speaker is still listed.
        write_speaker(w, sp, it == shares.end() ? SpeakerShare{} : it->second);
    }
    w.end_array();
    co_return Response::json_text(w.take());
}

awaitable<Response> update_speaker_handler(Request& req, Session& session) {
    const std::int64_t project_id = req.path_int("project_id");
    const std::string label = req.path_str("label");
    BodyReader body(req);
    auto name = body.str("name");
    auto voice_role = body.str("voice_role", http::kNullable);
    body.finish();
    if (!name.present && !voice_role.present) throw http::HttpError(400, "No fields to update");
    if (name.present && name.value->empty()) throw http::HttpError(400, "A speaker's name cannot be empty");
    // A null role has no value, so it skips this lookup and clears the role further down.
    if (voice_role.value && !find_voice_role(*voice_role.value))
        throw http::HttpError(400, "Unknown voice role: " + *voice_role.value);

    // Opened before the reads, so the snapshot, the roles and the rows written all belong to one
    // state.
    WriteTransaction tx(session);
    load_project_or_404(session, project_id);
    auto speaker = get_speaker(session, project_id, label);
    if (!speaker) throw http::HttpError(404, "Speaker not found");
    std::vector<Segment> rows = list_segments(session, project_id);
    // Has to be taken before the loop below, which changes these same rows in place.
    const std::string before = EditHistoryService::snapshot_of(rows);

    // Works on a copy, because the untouched speaker is still needed for the history entry.
    Speaker changed = *speaker;
    ordered_json fields = ordered_json::array();
    if (name.present) {
        changed.name = *name.value;
        fields.push_back("name");
    }
    if (voice_role.present) {
        changed.voice_role = voice_role.value;
        fields.push_back("voice_role");
    }
    std::map<std::string, std::optional<std::string>> roles;
    for (const auto& sp : list_speakers(session, project_id)) roles[sp.label] = sp.voice_role;
    // The two maps differ at most at this label. If A goes from role x to z and B keeps y, the old
    // map has A at x and the new one has A at z; a rename alone leaves them equal.
    const auto old_roles = roles;
    roles[label] = changed.voice_role;
    // Only the rows the helper reports as changed are written. It alters them inside rows, so the
    // later snapshot shows the stale clips without a second read.
    for (Segment& s : rows)
        if (s.speaker == label && make_stale_if_recast(s, old_roles, roles)) update_segment(tx, s);
    update_speaker(tx, project_id, changed);

    ordered_json data;
    data["speaker"] = label;
    data["fields"] = fields;
    // The snapshots are made from segment rows alone, so the speaker's own name and role, before
    // and after, are carried here. The segment lists stay empty because no segment changes its
    // label.
    data[SPEAKER_CHANGE_KEY] = speaker_change_json(SpeakerSide{{*speaker}, {}}, SpeakerSide{{changed}, {}});
    EditHistoryService history(session);
    history.record_edit(tx, project_id, "edit_speaker", data, before, EditHistoryService::snapshot_of(rows));
    tx.commit();

    const auto shares = speaker_shares(session, project_id);
    auto it = shares.find(label);
    JsonWriter w;
    write_speaker(w, changed, it == shares.end() ? SpeakerShare{} : it->second);
    co_return Response::json_text(w.take());
}

}  // namespace

// The roles of the project's speakers serve twice here: they tell whether the label exists, and
// which voice the segment had and now gets.
ordered_json move_segment_to_speaker(WriteTransaction& tx, Segment& seg, const std::optional<std::string>& label) {
    Session& session = tx.session();
    SpeakerRoles roles;
    for (const auto& sp : list_speakers(session, seg.project_id)) roles[sp.label] = sp.voice_role;
    if (label && !roles.count(*label)) throw http::HttpError(400, "Unknown speaker: " + *label);
    // Saved before the label is overwritten, as both the staleness test and the returned change
    // need it.
    const std::optional<std::string> before = seg.speaker;
    seg.speaker = label;
    // The same roles are passed as old and new, since no speaker is recast; only the label can
    // change the voice. The result is not needed, because the caller writes the row in either
    // case.
    make_stale_if_recast(seg, roles, roles, before);
    set_segment_speaker(tx, seg.project_id, seg.id, label);
    // Each side holds one pair of segment id and label and no speakers. Moving segment 7 from A to
    // B gives (7, A) and (7, B).
    SpeakerSide was, now;
    was.segments.emplace_back(seg.id, before);
    now.segments.emplace_back(seg.id, label);
    return speaker_change_json(was, now);
}

void register_speaker_routes(http::Router& router) {
    namespace s = http::schema;
    const std::string base = std::string(API_PREFIX) + "/projects/{project_id:int}/speakers";
    router.add("GET", base, with_db(list_speakers_handler), "projects",
               {.summary = "The project's speakers, their voice roles and share of the segments",
                .answer = s::array(s::ref("Speaker")),
                .errors = {404, 503}});
    // The label in the path picks the speaker and cannot be changed here; the body takes only the
    // name and the role.
    router.add("PUT", base + "/{label}", with_db(update_speaker_handler), "projects",
               {.summary = "Rename or recast a speaker (undoable; its segments' clips with another voice become stale)",
                .body = {{"name", s::string(), {}, "Shown name"},
                         {"voice_role", s::string(), http::kNullable, "Voice of the speaker's segments; null: none"}},
                .answer = s::ref("Speaker"),
                .errors = {400, 404, 503}});
}

}  // namespace sonvero

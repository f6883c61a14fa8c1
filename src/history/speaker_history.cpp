/*
 * Turns both sides of a speaker edit into JSON for a history entry's action data, and later writes
 * one side back to the database. speaker_change_json and apply_speaker_change must agree on that
 * shape: speakers as objects, segments as [id, label] pairs. Speakers are put back before
 * segments, and every write goes through the caller's transaction.
 */
#include "history/speaker_history.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "storage/database.hpp"
#include "storage/sqlite.hpp"
#include "storage/write_transaction.hpp"
#include "util/json_parse.hpp"

namespace sonvero {

namespace {

nlohmann::ordered_json speaker_side_json(const SpeakerSide& side) {
    nlohmann::ordered_json out;
    out["speakers"] = nlohmann::ordered_json::array();
    for (const auto& sp : side.speakers) {
        nlohmann::ordered_json s;
        s["label"] = sp.label;
        s["name"] = sp.name;
        // An absent role is written as an explicit null, since applying a side leaves the role
        // alone when the key is missing.
        s["voice_role"] = sp.voice_role ? nlohmann::ordered_json(*sp.voice_role) : nlohmann::ordered_json(nullptr);
        out["speakers"].push_back(std::move(s));
    }
    out["segments"] = nlohmann::ordered_json::array();
    // Segment 12 without a speaker becomes [12, null], which clears its label again when the side
    // is applied.
    for (const auto& [id, label] : side.segments)
        out["segments"].push_back({id, label ? nlohmann::ordered_json(*label) : nlohmann::ordered_json(nullptr)});
    return out;
}

std::optional<std::string> label_or_null(const nlohmann::json& j) {
    if (j.is_string()) return j.get<std::string>();
    return std::nullopt;
}

}  // namespace

nlohmann::ordered_json speaker_change_json(const SpeakerSide& before, const SpeakerSide& after) {
    nlohmann::ordered_json out;
    out["before"] = speaker_side_json(before);
    out["after"] = speaker_side_json(after);
    return out;
}

// Returns true once a side was found, even if each of its rows is then skipped.
bool apply_speaker_change(WriteTransaction& tx, std::int64_t project_id, std::int64_t history_id, bool redo) {
    Session& s = tx.session();
    std::string data;
    {
        auto st = s.conn().cached("SELECT action_data FROM edit_history WHERE id = ? AND project_id = ?");
        st->bind(1, history_id).bind(2, project_id);
        if (!st->step()) return false;
        data = st->get_text(0);
    }
    auto parsed = try_parse_json(data);
    if (!parsed || !parsed->is_object() || !parsed->contains(SPEAKER_CHANGE_KEY)) return false;
    const auto& side = (*parsed)[SPEAKER_CHANGE_KEY][redo ? "after" : "before"];
    if (!side.is_object()) return false;
    if (side.contains("speakers") && side["speakers"].is_array())
        for (const auto& j : side["speakers"]) {
            if (!j.is_object() || !j.contains("label") || !j["label"].is_string()) continue;
            // Starting from the current row keeps the fields the history does not hold, such as
            // the voice.
            auto sp = get_speaker(s, project_id, j["label"].get<std::string>());
            if (!sp) continue;  // a later pass replaced the speakers
            if (j.contains("name") && j["name"].is_string()) sp->name = j["name"].get<std::string>();
            if (j.contains("voice_role")) sp->voice_role = label_or_null(j["voice_role"]);
            update_speaker(tx, project_id, *sp);
        }
    if (side.contains("segments") && side["segments"].is_array())
        for (const auto& j : side["segments"]) {
            if (!j.is_array() || j.size() != 2 || !j[0].is_number_integer()) continue;
            const auto label = label_or_null(j[1]);
            // A null label passes and takes the segment's speaker away; a label whose speaker no
            // longer exists leaves the segment as it is.
            if (label && !get_speaker(s, project_id, *label)) continue;
            set_segment_speaker(tx, project_id, j[0].get<std::int64_t>(), label);
        }
    return true;
}

}  // namespace sonvero

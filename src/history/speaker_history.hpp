#pragma once
// Speaker edits in the edit history. A segment snapshot holds no speakers, so an edit that
// renames or recasts a speaker, or moves a segment to another one, carries the speakers'
// and segments' labels before and after in its own action data; undo and redo apply them
// together with the segments' snapshot.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/speaker_records.hpp"

namespace sonvero {

class WriteTransaction;

// One side of a speaker edit: speakers as they were (whole rows but for the voice) and
// segment labels (null: no speaker).
struct SpeakerSide {
    std::vector<Speaker> speakers{};
    std::vector<std::pair<std::int64_t, std::optional<std::string>>> segments{};
};

// The member of an edit's action data that holds both sides.
inline constexpr const char* SPEAKER_CHANGE_KEY = "speaker_change";
nlohmann::ordered_json speaker_change_json(const SpeakerSide& before, const SpeakerSide& after);

// Applies the side of the history entry's speaker change (after when redoing, before when
// undoing); nothing for an entry without one. True when the entry had a change to apply.
bool apply_speaker_change(WriteTransaction& tx, std::int64_t project_id, std::int64_t history_id, bool redo);

}  // namespace sonvero

#pragma once
// What the speaker edits share: a clip is stale when the voice that would speak its segment
// now is another one than before.

#include <map>
#include <optional>
#include <string>

#include "storage/records.hpp"

namespace sonvero {

// Voice roles of the project's speakers by label.
using SpeakerRoles = std::map<std::string, std::optional<std::string>>;

// The role a segment's speaker gives it; nothing without a speaker or role.
std::optional<std::string> speaker_role(const SpeakerRoles& roles, const std::optional<std::string>& label);

// Clears the segment's clip when its speaker's role changes what speaks it (its own role
// wins over any speaker's); true when it changed the row. `s.speaker` is the label after.
bool make_stale_if_recast(Segment& s, const SpeakerRoles& before, const SpeakerRoles& after,
                          const std::optional<std::string>& label_before);
inline bool make_stale_if_recast(Segment& s, const SpeakerRoles& before, const SpeakerRoles& after) {
    return make_stale_if_recast(s, before, after, s.speaker);
}

}  // namespace sonvero

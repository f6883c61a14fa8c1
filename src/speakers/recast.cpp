/*
 * Compares the role a segment's speaker gave it before an edit with the one it gives now, and
 * drops the clip if they differ.
 */
#include "speakers/recast.hpp"

namespace sonvero {

std::optional<std::string> speaker_role(const SpeakerRoles& roles, const std::optional<std::string>& label) {
    if (!label) return std::nullopt;
    auto it = roles.find(*label);
    // An unknown label and a speaker without a role compare equal.
    return it == roles.end() ? std::nullopt : it->second;
}

bool make_stale_if_recast(Segment& s, const SpeakerRoles& before, const SpeakerRoles& after,
                          const std::optional<std::string>& label_before) {
    if (s.voice_role && !s.voice_role->empty()) return false;
    if (speaker_role(before, label_before) == speaker_role(after, s.speaker)) return false;
    if (!s.audio_path) return false;
    s.audio_path.reset();
    if (s.status == "tts_done") s.status = "translation_updated";
    return true;
}

}  // namespace sonvero

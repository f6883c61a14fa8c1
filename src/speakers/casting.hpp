#pragma once
// From the voices a pass found to the project's speakers: a voice the project already knew
// keeps its label, name and voice role; a new one gets the next label, a default name, a
// gender from its pitch and a voice role of that gender no other speaker has, while they last.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "speakers/clustering.hpp"
#include "storage/speaker_records.hpp"

namespace sonvero::speakers {

// The features as stored with a speaker, and back; nothing for a text that is not such.
std::string voice_text(const VoiceModel& model);
std::optional<VoiceModel> parse_voice_text(const std::string& text);

// The first role of the gender (in the roles' table order) not in `taken`.
std::optional<std::string> free_role(std::string_view gender, const std::set<std::string>& taken);

struct Cast {
    std::vector<Speaker> speakers{};      // the project's speakers after the pass
    std::vector<std::string> labels{};    // of each found voice
};
Cast cast_speakers(const std::vector<VoiceModel>& found, const std::vector<Speaker>& known);

}  // namespace sonvero::speakers

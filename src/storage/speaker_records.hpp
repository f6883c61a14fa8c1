#pragma once
// The speakers of a project and the speaker of each segment, in tables of our own. A speaker
// keeps the name and voice role the user gave it; `voice` is what the speaker pass heard (JSON
// text), for a later pass to recognise it by. Writers note the project's change; a replacement
// of the segments removes the mapping with them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sonvero {

class Session;
class WriteTransaction;

struct Speaker {
    std::string label;  // "S1", "S2", ...: stable for the project's life
    std::string name;
    std::optional<std::string> gender{};  // "male", "female"
    std::optional<std::string> voice_role{};
    std::string voice = "{}";
};

// In label order (S2 before S10).
std::vector<Speaker> list_speakers(Session& s, std::int64_t project_id);
std::optional<Speaker> get_speaker(Session& s, std::int64_t project_id, const std::string& label);
// Name, gender, voice role and voice of an existing speaker; false when there is none.
bool update_speaker(WriteTransaction& tx, std::int64_t project_id, const Speaker& speaker);
// Makes these the project's speakers and `labels` (segment id, label) its whole mapping.
void replace_speakers(WriteTransaction& tx, std::int64_t project_id, const std::vector<Speaker>& speakers,
                      const std::vector<std::pair<std::int64_t, std::string>>& labels);
// One segment's speaker; nothing removes it.
void set_segment_speaker(WriteTransaction& tx, std::int64_t project_id, std::int64_t segment_id,
                         const std::optional<std::string>& label);
// Segments and seconds of speech of each label.
struct SpeakerShare {
    std::int64_t segments = 0;
    double seconds = 0.0;
};
std::map<std::string, SpeakerShare> speaker_shares(Session& s, std::int64_t project_id);
void delete_speakers_of_project(WriteTransaction& tx, std::int64_t project_id);

// The number of a label ("S12" -> 12); 0 for any other text.
int speaker_number(const std::string& label);

}  // namespace sonvero

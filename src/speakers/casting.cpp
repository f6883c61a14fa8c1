/*
 * Turns the voices of one pass into speaker records, carrying over what is known about the voices
 * that match. Stored features are parsed and matched first, then the roles of matched speakers are
 * reserved, and only then do new voices get labels and roles. Known speakers that match no found
 * voice are left out of the result.
 */
#include "speakers/casting.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/voice_roles.hpp"
#include "util/json_parse.hpp"

namespace sonvero::speakers {

std::string voice_text(const VoiceModel& model) {
    nlohmann::json j;
    j["mfcc_mean"] = model.mfcc_mean;
    j["mfcc_spread"] = model.mfcc_spread;
    j["pitch_median"] = model.pitch_median;
    j["frames"] = model.frames;
    return j.dump();
}

std::optional<VoiceModel> parse_voice_text(const std::string& text) {
    auto j = try_parse_json(text);
    if (!j || !j->is_object()) return std::nullopt;
    try {
        VoiceModel m;
        m.mfcc_mean = j->at("mfcc_mean").get<std::vector<double>>();
        m.mfcc_spread = j->at("mfcc_spread").get<std::vector<double>>();
        m.pitch_median = j->at("pitch_median").get<double>();
        m.frames = j->at("frames").get<int>();
        // The distance computation reads MFCC_COUNT values from each vector, so any other length
        // is refused here.
        if (m.mfcc_mean.size() != MFCC_COUNT || m.mfcc_spread.size() != MFCC_COUNT) return std::nullopt;
        return m;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// Gives nullopt once a gender's roles are used up: with three male roles in the table, a fourth
// male speaker gets none.
std::optional<std::string> free_role(std::string_view gender, const std::set<std::string>& taken) {
    for (const auto& role : VOICE_ROLES)
        if (role.gender == gender && !taken.count(std::string(role.key))) return std::string(role.key);
    return std::nullopt;
}

Cast cast_speakers(const std::vector<VoiceModel>& found, const std::vector<Speaker>& known) {
    // Known speakers whose stored voice cannot be read are matched by nothing.
    std::vector<VoiceModel> known_models;
    // Maps positions in known_models back to known. If known[0] is unreadable, known[1] becomes
    // known_models[0] and known_index[0] is 1.
    std::vector<std::size_t> known_index;
    for (std::size_t k = 0; k < known.size(); ++k)
        if (auto m = parse_voice_text(known[k].voice)) {
            known_models.push_back(std::move(*m));
            known_index.push_back(k);
        }
    const auto match = match_known(found, known_models);

    Cast out;
    int next = 0;
    // Counts unmatched speakers too, so a new label never repeats a known one: after numbers 1 and
    // 3 comes S4.
    for (const auto& k : known) next = std::max(next, speaker_number(k.label));
    std::set<std::string> taken;
    // A separate pass, because a new voice may come before a matched one in found and would
    // otherwise take its role.
    for (std::size_t i = 0; i < found.size(); ++i)
        if (match[i] >= 0) {
            const auto& k = known[known_index[static_cast<std::size_t>(match[i])]];
            if (k.voice_role) taken.insert(*k.voice_role);
        }
    for (std::size_t i = 0; i < found.size(); ++i) {
        Speaker sp;
        if (match[i] >= 0) {
            sp = known[known_index[static_cast<std::size_t>(match[i])]];
        } else {
            sp.label = "S" + std::to_string(++next);
            sp.name = "Speaker " + std::to_string(next);
            const std::string gender = gender_of(found[i]);
            if (!gender.empty()) sp.gender = gender;
            // With no pitch the gender is empty, which equals no role's gender, so the speaker
            // gets no role.
            sp.voice_role = free_role(gender, taken);
            if (sp.voice_role) taken.insert(*sp.voice_role);
        }
        // Matched speakers also get this pass's features, replacing the stored ones.
        sp.voice = voice_text(found[i]);
        // Filled before the sort below, so labels[i] still belongs to found[i] when the speakers
        // change order.
        out.labels.push_back(sp.label);
        out.speakers.push_back(std::move(sp));
    }
    std::sort(out.speakers.begin(), out.speakers.end(),
              [](const Speaker& a, const Speaker& b) { return speaker_number(a.label) < speaker_number(b.label); });
    return out;
}

}  // namespace sonvero::speakers

/*
 * Linear searches over the constant VOICE_ROLES table. A pointer from find_voice_role() stays
 * valid for the whole program, while the voice and listing lookups copy their text into strings.
 */
#include "providers/voice_roles.hpp"

namespace sonvero {

// Codes are compared exactly, so "en-US" gives nullopt just as "fr" does.
std::optional<std::string_view> VoiceRole::display_name(std::string_view language) const {
    if (language == "en") return display_name_en;
    if (language == "zh") return display_name_zh;
    return std::nullopt;
}

const VoiceRole* find_voice_role(std::string_view role_name) {
    for (const auto& role : VOICE_ROLES)
        if (role.key == role_name) return &role;
    return nullptr;
}

std::optional<std::string> get_openai_voice_for_role(std::string_view role_name) {
    if (const VoiceRole* role = find_voice_role(role_name)) return std::string(role->openai_voice);
    return std::nullopt;
}

std::vector<VoiceRoleEntry> get_voice_roles_by_gender(std::string_view gender, std::string_view language) {
    std::vector<VoiceRoleEntry> out;
    for (const auto& role : VOICE_ROLES) {
        // An exact comparison too: "Male" leaves the list empty.
        if (role.gender != gender) continue;
        // For "fr" the first lookup is empty, so david is listed under the English name "David".
        std::string_view shown = role.display_name(language).value_or(role.display_name("en").value_or(role.key));
        out.push_back(VoiceRoleEntry{std::string(role.key), std::string(shown), std::string(role.gender),
                                     std::string(role.age), std::string(role.openai_voice),
                                     std::string(role.espeak_variant), role.espeak_pitch});
    }
    return out;
}

}  // namespace sonvero

#pragma once
// The fixed table of voice roles offered for speech synthesis; table order is listing order.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvero {

struct VoiceRole {
    std::string_view key;  // compared exactly (case-sensitive)
    std::string_view display_name_en;
    std::string_view display_name_zh;
    std::string_view gender;  // "male" or "female"
    std::string_view age;     // "adult", "young" or "middle"
    std::string_view openai_voice;
    // The offline synthesiser's rendering of the role: an espeak-ng variant of the language
    // voice and a base pitch (0..100, 50 normal).
    std::string_view espeak_variant;
    int espeak_pitch;

    // The display name for a language code; nullopt when the role has none for it.
    std::optional<std::string_view> display_name(std::string_view language) const;
};

inline constexpr std::array<VoiceRole, 6> VOICE_ROLES{{
    {"david", "David", "大卫", "male", "adult", "onyx", "m1", 50},
    {"james", "James", "小杰", "male", "young", "echo", "m3", 62},
    {"mike", "Mike", "小明", "male", "middle", "fable", "m2", 38},
    {"sarah", "Sarah", "小红", "female", "adult", "nova", "f2", 50},
    {"emily", "Emily", "小丽", "female", "young", "alloy", "f3", 62},
    {"lisa", "Lisa", "小芳", "female", "middle", "shimmer", "f1", 40},
}};

inline constexpr std::string_view DEFAULT_MALE_VOICE = "david";
inline constexpr std::string_view DEFAULT_FEMALE_VOICE = "sarah";

// The role with that key, or null.
const VoiceRole* find_voice_role(std::string_view role_name);

// The role's OpenAI voice, or nullopt when the key is not in the table.
std::optional<std::string> get_openai_voice_for_role(std::string_view role_name);

// One listing entry of a role.
struct VoiceRoleEntry {
    std::string name;          // the role key
    std::string display_name;  // for the language, else English, else the key
    std::string gender;
    std::string age;
    std::string openai_voice;
    std::string espeak_variant;
    int espeak_pitch = 50;
};

// The roles of that gender in table order; empty for any other gender.
std::vector<VoiceRoleEntry> get_voice_roles_by_gender(std::string_view gender, std::string_view language = "en");

}  // namespace sonvero

#pragma once
// What the offline translation engine needs around the text: language names, the installed
// language pairs, and the escaping that keeps one segment one engine request.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvero::apertium {

inline constexpr const char* DEFAULT_MODES_DIR = "/usr/share/apertium/modes";

// An installed translation direction.
struct LanguagePair {
    std::string source;  // our language codes ("en", "es")
    std::string target;
    std::filesystem::path mode;  // the engine's mode file for it
    std::string name() const { return mode.stem().string(); }
};

// The engine's names for one of our language codes ("es" -> "spa", "es"); empty when the
// engine knows no pair with it. Codes are taken case-insensitively, a region is ignored
// ("es-ES" -> "es").
std::vector<std::string_view> engine_names(std::string_view language);

// The directions installed in modes_dir, in the order of the language table (English first).
// Variant modes (eng-cat_valencia, en-eo-bytecode) are not offered.
std::vector<LanguagePair> installed_pairs(const std::filesystem::path& modes_dir);

// The installed pair from source to target, if any.
std::optional<LanguagePair> find_pair(const std::filesystem::path& modes_dir, std::string_view source,
                                      std::string_view target);
// The same among pairs already listed.
std::optional<LanguagePair> find_pair(const std::vector<LanguagePair>& installed, std::string_view source,
                                      std::string_view target);
// Whether some listed pair translates into target, from any language.
bool reaches(const std::vector<LanguagePair>& installed, std::string_view target);

// "No offline translation from {source} to {target} (installed: en→es, en→ca, …)".
std::string unavailable_pair_message(std::string_view source, std::string_view target,
                                     const std::vector<LanguagePair>& installed);

// One segment as the engine's input, without the terminating blank and NUL: control characters
// and line breaks become blanks, the stream's special characters are escaped, characters the
// engine would take for its own marks are defused, noncharacters (U+FFFF would come back as a
// segment's end) become U+FFFD, and '^', which the engine cannot carry, travels as U+2038.
std::string escape_segment(std::string_view text);

// The engine's answer for one segment as text: escapes undone, the marks of unknown or
// ungenerated words dropped, blanks trimmed and runs of blanks made one; valid UTF-8.
std::string unescape_translation(std::string_view raw);

// The translation of a segment that held '^' with the carets given back.
std::string restore_carets(std::string translation);

}  // namespace sonvero::apertium

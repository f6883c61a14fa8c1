#pragma once
// Between our two-letter language codes (ISO 639-1, as projects store them) and the
// three-letter ones (ISO 639-2) that media containers tag their streams with.

#include <optional>
#include <string>
#include <string_view>

namespace sonvero {

// "es" -> "spa", "de" -> "deu" (the terminology form MP4 asks for); a region is ignored
// ("pt-BR" -> "por"). Nothing for a code not in the table.
std::optional<std::string> three_letter_language(std::string_view code);

// "spa" -> "es"; both "ger" and "deu" -> "de"; a two-letter code comes back as it is. Nothing
// for a tag not in the table ("und", "mul", empty).
std::optional<std::string> two_letter_language(std::string_view tag);

// "es" (or "spa") -> "Spanish"; nothing for a code not in the table.
std::optional<std::string> language_english_name(std::string_view code);

}  // namespace sonvero

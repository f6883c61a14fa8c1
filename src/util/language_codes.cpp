/*
 * Answers three language questions from one constant table. find() cuts the code to its
 * lower-cased primary subtag and compares that with the two-letter and both three-letter columns,
 * row by row; each public function then copies a different column of the row found. All three
 * therefore accept any of these code forms, and give nullopt when no row matches.
 */
#include "util/language_codes.hpp"

namespace sonvero {

namespace {

// The views point at string literals, which live as long as the program, so rows can be constexpr
// and own nothing.
struct Language {
    std::string_view two;           // ISO 639-1
    std::string_view terminology;   // ISO 639-2/T, what MP4 asks for
    std::string_view bibliographic; // ISO 639-2/B where it differs, as many files are tagged
    std::string_view name;
};

// The first matching row wins, so a new row needs codes that no other row uses. Names may repeat:
// nb, nn and no are all "Norwegian", so a name does not lead back to one code.
constexpr Language LANGUAGES[] = {
    {"af", "afr", "", "Afrikaans"},   {"ar", "ara", "", "Arabic"},       {"bg", "bul", "", "Bulgarian"},
    {"bn", "ben", "", "Bengali"},     {"ca", "cat", "", "Catalan"},      {"cs", "ces", "cze", "Czech"},
    {"cy", "cym", "wel", "Welsh"},    {"da", "dan", "", "Danish"},       {"de", "deu", "ger", "German"},
    {"el", "ell", "gre", "Greek"},    {"en", "eng", "", "English"},      {"eo", "epo", "", "Esperanto"},
    {"es", "spa", "", "Spanish"},     {"et", "est", "", "Estonian"},     {"eu", "eus", "baq", "Basque"},
    {"fa", "fas", "per", "Persian"},  {"fi", "fin", "", "Finnish"},      {"fr", "fra", "fre", "French"},
    {"ga", "gle", "", "Irish"},       {"gl", "glg", "", "Galician"},     {"he", "heb", "", "Hebrew"},
    {"hi", "hin", "", "Hindi"},       {"hr", "hrv", "", "Croatian"},     {"hu", "hun", "", "Hungarian"},
    {"hy", "hye", "arm", "Armenian"}, {"id", "ind", "", "Indonesian"},   {"is", "isl", "ice", "Icelandic"},
    {"it", "ita", "", "Italian"},     {"ja", "jpn", "", "Japanese"},     {"ka", "kat", "geo", "Georgian"},
    {"kk", "kaz", "", "Kazakh"},      {"ko", "kor", "", "Korean"},       {"la", "lat", "", "Latin"},
    {"lt", "lit", "", "Lithuanian"},  {"lv", "lav", "", "Latvian"},      {"mk", "mkd", "mac", "Macedonian"},
    {"ms", "msa", "may", "Malay"},    {"nb", "nob", "", "Norwegian"},    {"nl", "nld", "dut", "Dutch"},
    {"nn", "nno", "", "Norwegian"},   {"no", "nor", "", "Norwegian"},    {"pl", "pol", "", "Polish"},
    {"pt", "por", "", "Portuguese"},  {"ro", "ron", "rum", "Romanian"},  {"ru", "rus", "", "Russian"},
    {"sk", "slk", "slo", "Slovak"},   {"sl", "slv", "", "Slovenian"},    {"sq", "sqi", "alb", "Albanian"},
    {"sr", "srp", "", "Serbian"},     {"sv", "swe", "", "Swedish"},      {"sw", "swa", "", "Swahili"},
    {"ta", "tam", "", "Tamil"},       {"th", "tha", "", "Thai"},         {"tl", "tgl", "", "Tagalog"},
    {"tr", "tur", "", "Turkish"},     {"uk", "ukr", "", "Ukrainian"},    {"ur", "urd", "", "Urdu"},
    {"vi", "vie", "", "Vietnamese"},  {"zh", "zho", "chi", "Chinese"},
};

// The primary subtag, lower-cased.
std::string primary_subtag(std::string_view code) {
    // Without a separator find_first_of() gives npos and the whole code is kept; "pt_BR" gives
    // "pt", and "-BR" gives an empty string.
    std::string out(code.substr(0, code.find_first_of("-_")));
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

const Language* find(std::string_view code) {
    const std::string key = primary_subtag(code);
    // An empty key would equal the empty bibliographic column and wrongly return the first row,
    // Afrikaans.
    if (key.empty()) return nullptr;
    for (const Language& l : LANGUAGES)
        if (l.two == key || l.terminology == key || l.bibliographic == key) return &l;
    return nullptr;
}

}  // namespace

std::optional<std::string> three_letter_language(std::string_view code) {
    // Gives the terminology form even when asked with the bibliographic one: "GER" becomes "deu".
    if (const Language* l = find(code)) return std::string(l->terminology);
    return std::nullopt;
}

std::optional<std::string> two_letter_language(std::string_view tag) {
    if (const Language* l = find(tag)) return std::string(l->two);
    return std::nullopt;
}

std::optional<std::string> language_english_name(std::string_view code) {
    if (const Language* l = find(code)) return std::string(l->name);
    return std::nullopt;
}

}  // namespace sonvero

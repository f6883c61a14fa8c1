#include "util/language_codes.hpp"

#include <array>
#include <cctype>

namespace sonvero {

namespace {

struct Codes {
    std::string_view two;
    std::string_view bibliographic;
    std::string_view terminology;
};

constexpr std::array<Codes, 42> CODES{{
    {"en", "eng", "eng"}, {"es", "spa", "spa"}, {"ca", "cat", "cat"}, {"gl", "glg", "glg"}, {"eo", "epo", "epo"},
    {"fr", "fre", "fra"}, {"de", "ger", "deu"}, {"it", "ita", "ita"}, {"pt", "por", "por"}, {"nl", "dut", "nld"},
    {"ru", "rus", "rus"}, {"zh", "chi", "zho"}, {"ja", "jpn", "jpn"}, {"ko", "kor", "kor"}, {"ar", "ara", "ara"},
    {"hi", "hin", "hin"}, {"pl", "pol", "pol"}, {"sv", "swe", "swe"}, {"da", "dan", "dan"}, {"no", "nor", "nor"},
    {"fi", "fin", "fin"}, {"tr", "tur", "tur"}, {"el", "gre", "ell"}, {"cs", "cze", "ces"}, {"hu", "hun", "hun"},
    {"ro", "rum", "ron"}, {"uk", "ukr", "ukr"}, {"he", "heb", "heb"}, {"id", "ind", "ind"}, {"vi", "vie", "vie"},
    {"th", "tha", "tha"}, {"eu", "baq", "eus"}, {"cy", "wel", "cym"}, {"ga", "gle", "gle"}, {"sk", "slo", "slk"},
    {"bg", "bul", "bul"}, {"hr", "hrv", "hrv"}, {"sr", "srp", "srp"}, {"fa", "per", "fas"}, {"ms", "may", "msa"},
    {"is", "ice", "isl"}, {"sl", "slv", "slv"},
}};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::optional<std::string> three_letter_language(std::string_view code) {
    const std::string key = lower(code.substr(0, code.find_first_of("-_")));
    for (const auto& c : CODES)
        if (c.two == key) return std::string(c.bibliographic);
    return std::nullopt;
}

std::optional<std::string> two_letter_language(std::string_view tag) {
    const std::string key = lower(tag.substr(0, tag.find_first_of("-_")));
    for (const auto& c : CODES)
        if (c.two == key || c.bibliographic == key || c.terminology == key) return std::string(c.two);
    return std::nullopt;
}

}  // namespace sonvero

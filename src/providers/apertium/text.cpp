#include "providers/apertium/text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>

#include "util/utf8.hpp"

namespace sonvero::apertium {

namespace {

namespace fs = std::filesystem;

struct LanguageNames {
    std::string_view code;
    std::array<std::string_view, 2> engine;  // the pairs' packages use either
};

// The one table between our codes and the engine's; its order is the order pairs are listed in.
constexpr std::array<LanguageNames, 5> LANGUAGES{{
    {"en", {"eng", "en"}},
    {"es", {"spa", "es"}},
    {"ca", {"cat", "ca"}},
    {"gl", {"glg", "gl"}},
    {"eo", {"epo", "eo"}},
}};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Index in LANGUAGES of one of our codes, or of an engine name; -1 when unknown.
int language_index(std::string_view code, bool engine_name) {
    const std::string key = lower(code);
    for (std::size_t i = 0; i < LANGUAGES.size(); ++i) {
        if (!engine_name && key == LANGUAGES[i].code) return static_cast<int>(i);
        if (engine_name && std::find(LANGUAGES[i].engine.begin(), LANGUAGES[i].engine.end(), key) !=
                               LANGUAGES[i].engine.end())
            return static_cast<int>(i);
    }
    return -1;
}

std::string_view primary_subtag(std::string_view code) { return code.substr(0, code.find_first_of("-_")); }

constexpr const char* CARET_STAND_IN = "\u2038";  // CARET, a punctuation sign
constexpr const char* REPLACEMENT = "\uFFFD";

// U+FDD0..U+FDEF and the last two code points of every plane.
bool is_noncharacter(std::uint32_t cp) { return (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE; }

}  // namespace

std::vector<std::string_view> engine_names(std::string_view language) {
    const int i = language_index(primary_subtag(language), false);
    if (i < 0) return {};
    return {LANGUAGES[i].engine.begin(), LANGUAGES[i].engine.end()};
}

std::vector<LanguagePair> installed_pairs(const fs::path& modes_dir) {
    struct Found {
        int source, target, preference;
        LanguagePair pair;
    };
    std::vector<Found> found;
    std::error_code ec;
    for (fs::directory_iterator it(modes_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (path.extension() != ".mode") continue;
        const std::string stem = path.stem().string();
        const std::size_t dash = stem.find('-');
        if (dash == std::string::npos || stem.find_first_of("-_", dash + 1) != std::string::npos) continue;
        const std::string_view from = std::string_view(stem).substr(0, dash);
        const std::string_view to = std::string_view(stem).substr(dash + 1);
        const int s = language_index(from, true), t = language_index(to, true);
        if (s < 0 || t < 0 || s == t) continue;
        // Several packages may offer one direction: the three-letter names win.
        const int preference = (from.size() == 3 ? 0 : 1) + (to.size() == 3 ? 0 : 1);
        found.push_back({s, t, preference,
                         LanguagePair{std::string(LANGUAGES[s].code), std::string(LANGUAGES[t].code), path}});
    }
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        // English first as the source, then English as the target, then the rest.
        auto rank = [](const Found& f) { return std::array<int, 4>{f.source == 0 ? 0 : 1, f.source, f.target, f.preference}; };
        return rank(a) < rank(b);
    });
    std::vector<LanguagePair> pairs;
    for (const Found& f : found)
        if (pairs.empty() || pairs.back().source != f.pair.source || pairs.back().target != f.pair.target)
            pairs.push_back(f.pair);
    return pairs;
}

std::optional<LanguagePair> find_pair(const fs::path& modes_dir, std::string_view source, std::string_view target) {
    return find_pair(installed_pairs(modes_dir), source, target);
}

std::optional<LanguagePair> find_pair(const std::vector<LanguagePair>& installed, std::string_view source,
                                      std::string_view target) {
    const int s = language_index(primary_subtag(source), false), t = language_index(primary_subtag(target), false);
    if (s < 0 || t < 0) return std::nullopt;
    for (const LanguagePair& pair : installed)
        if (pair.source == LANGUAGES[s].code && pair.target == LANGUAGES[t].code) return pair;
    return std::nullopt;
}

bool reaches(const std::vector<LanguagePair>& installed, std::string_view target) {
    const int t = language_index(primary_subtag(target), false);
    if (t < 0) return false;
    for (const LanguagePair& pair : installed)
        if (pair.target == LANGUAGES[t].code) return true;
    return false;
}

std::string unavailable_pair_message(std::string_view source, std::string_view target,
                                     const std::vector<LanguagePair>& installed) {
    std::string list;
    for (const LanguagePair& pair : installed) {
        if (!list.empty()) list += ", ";
        list += pair.source + "→" + pair.target;
    }
    if (list.empty()) list = "none";
    return "No offline translation from " + std::string(source) + " to " + std::string(target) + " (installed: " +
           list + ")";
}

std::string escape_segment(std::string_view text) {
    const std::string valid = to_valid_utf8(std::string(text));
    std::string out;
    out.reserve(valid.size() + valid.size() / 8);
    for (std::size_t i = 0; i < valid.size();) {
        const unsigned char c = static_cast<unsigned char>(valid[i]);
        if (c >= 0x80) {
            std::uint32_t cp = 0;
            const std::size_t length = std::max<std::size_t>(decode_utf8(valid, i, cp), 1);
            if (cp == 0x85 || cp == 0x2028 || cp == 0x2029)
                out += ' ';  // they break lines as well
            else if (is_noncharacter(cp))
                out += REPLACEMENT;  // U+FFFF comes out of the engine as a segment's end
            else
                out.append(valid, i, length);
            i += length;
            continue;
        }
        switch (c) {
            // Even escaped, a caret ends up opening a word that swallows the segment's end
            // when it is last (and "^$" anywhere in some pairs): it travels as another sign.
            case '^':
                out += CARET_STAND_IN;
                break;
            case '\\': case '[': case ']': case '$': case '/': case '<': case '>': case '@': case '{': case '}':
                out += '\\';
                out += static_cast<char>(c);
                break;
            // The engine gives these back unescaped, where they read as its own marks.
            case '~': case '*':
                out += ' ';
                break;
            case '#':
                out += "# ";
                break;
            default:
                out += (c < 0x20 || c == 0x7F) ? ' ' : static_cast<char>(c);
        }
        ++i;
    }
    return out;
}

std::string unescape_translation(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '\\' && i + 1 < raw.size()) {
            out += raw[++i];
            continue;
        }
        // A mark opens a word: a non-blank follows it. The segment's own signs cannot look like
        // one (escape_segment), and the engine may glue a mark to the word before it ("a\u00e9*b").
        const bool opens_word = i + 1 < raw.size() && raw[i + 1] != ' ' && raw[i + 1] != '\0';
        if ((c == '*' || c == '#' || c == '@') && opens_word) continue;
        out += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
    }
    std::string collapsed;
    collapsed.reserve(out.size());
    for (char c : out) {
        if (c == ' ' && (collapsed.empty() || collapsed.back() == ' ')) continue;
        collapsed += c;
    }
    while (!collapsed.empty() && collapsed.back() == ' ') collapsed.pop_back();
    return to_valid_utf8(std::move(collapsed));
}

std::string restore_carets(std::string translation) {
    const std::string_view stand_in = CARET_STAND_IN;
    for (std::size_t at = translation.find(stand_in); at != std::string::npos;
         at = translation.find(stand_in, at + 1))
        translation.replace(at, stand_in.size(), "^");
    return translation;
}

}  // namespace sonvero::apertium

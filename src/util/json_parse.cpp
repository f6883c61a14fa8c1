/*
 * Scans the raw text for bracket depth first and hands it to nlohmann only when that passes, so
 * the parser never builds a value that is too deep. Two templates carry the throwing and the
 * optional-returning behaviour; the public functions only pick the plain or the ordered value
 * type.
 */
#include "util/json_parse.hpp"

#include <string>

namespace sonvero {

bool json_nesting_exceeds(std::string_view text, int max_depth) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;  // the escaped character cannot end the string
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                // The limit itself is allowed: with max_depth 2, "[[" passes and the third "["
                // returns true.
                if (++depth > max_depth) return true;
                break;
            case ']':
            case '}':
                // Stray closers stay at zero; a negative depth would let as many later openers go
                // uncounted.
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return false;
}

namespace {
template <class J>
J parse_limited(std::string_view text, int max_depth) {
    if (json_nesting_exceeds(text, max_depth))
        throw JsonParseError("JSON nested deeper than " + std::to_string(max_depth) + " levels");
    try {
        return J::parse(text);
    } catch (const nlohmann::json::exception& e) {
        // Translated so that callers need to catch only JsonParseError, whichever step refused the
        // text.
        throw JsonParseError(e.what());
    }
}

template <class J>
std::optional<J> try_parse_limited(std::string_view text, int max_depth) {
    if (json_nesting_exceeds(text, max_depth)) return std::nullopt;
    // With exceptions off, a syntax error comes back as a discarded value, which must not reach
    // the caller as if it were data.
    J value = J::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}
}  // namespace

nlohmann::json parse_json(std::string_view text, int max_depth) {
    return parse_limited<nlohmann::json>(text, max_depth);
}

nlohmann::ordered_json parse_ordered_json(std::string_view text, int max_depth) {
    return parse_limited<nlohmann::ordered_json>(text, max_depth);
}

std::optional<nlohmann::json> try_parse_json(std::string_view text, int max_depth) {
    return try_parse_limited<nlohmann::json>(text, max_depth);
}

std::optional<nlohmann::ordered_json> try_parse_ordered_json(std::string_view text, int max_depth) {
    return try_parse_limited<nlohmann::ordered_json>(text, max_depth);
}

}  // namespace sonvero

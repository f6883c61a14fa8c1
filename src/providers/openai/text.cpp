/*
 * Steps through UTF-8 text one code point at a time, so that log heads and trimmed replies do not
 * split a character. The cutting and trimming loops share one decoder step, which moves forward by
 * at least one byte even on malformed input, and that is what makes them end.
 */
#include "providers/openai/text.hpp"

#include <utility>

#include "util/utf8.hpp"

namespace sonvero {

std::pair<char32_t, std::size_t> utf8_decode_at(std::string_view text, std::size_t i) {
    std::uint32_t cp = 0;
    const std::size_t len = decode_utf8(text, i, cp);
    // Length 0 must not reach the callers: they add it to their position and would loop forever.
    if (len == 0) return {0xFFFD, 1};
    return {static_cast<char32_t>(cp), len};
}

std::string utf8_head(std::string_view text, std::size_t chars) {
    std::size_t i = 0;
    for (std::size_t n = 0; i < text.size() && n < chars; ++n) i += utf8_decode_at(text, i).second;
    return std::string(text.substr(0, i));
}

bool is_unicode_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string strip_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto [cp, len] = utf8_decode_at(text, begin);
        if (!is_unicode_space(cp)) break;
        begin += len;
    }
    std::size_t end = begin;  // one past the last non-space character
    // Blanks between words must survive, so the end moves only on a non-space: for "a b " it goes
    // to 1, then 3, and stays there.
    for (std::size_t i = begin; i < text.size();) {
        const auto [cp, len] = utf8_decode_at(text, i);
        i += len;
        if (!is_unicode_space(cp)) end = i;
    }
    return std::string(text.substr(begin, end - begin));
}

}  // namespace sonvero

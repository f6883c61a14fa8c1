#include "providers/openai/text.hpp"

#include <utility>

namespace sonvero {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::pair<char32_t, std::size_t> utf8_decode_at(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > text.size()) return {0xFFFD, 1};
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        const auto n = static_cast<unsigned char>(text[i + k]);
        if (!is_continuation(n)) return {0xFFFD, 1};
        cp = (cp << 6) | (n & 0x3F);
    }
    return {cp, len};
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
    for (std::size_t i = begin; i < text.size();) {
        const auto [cp, len] = utf8_decode_at(text, i);
        i += len;
        if (!is_unicode_space(cp)) end = i;
    }
    return std::string(text.substr(begin, end - begin));
}

}  // namespace sonvero

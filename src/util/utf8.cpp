/*
 * Decodes UTF-8 one sequence at a time. is_valid_utf8 and to_valid_utf8 both step through their
 * bytes by the length decode_utf8 returns, and take 0 as the mark of a bad byte.
 */
#include "util/utf8.hpp"

#include <utility>

namespace sonvero {

std::size_t decode_utf8(std::string_view bytes, std::size_t i, std::uint32_t& code_point) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t len;
    // The smallest code point that needs this length. C0 80 decodes to 0, below 0x80, and so is
    // refused as overlong.
    std::uint32_t min;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        len = 2, code_point = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        len = 3, code_point = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        len = 4, code_point = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // Comes before the loop, which would otherwise read past the end.
    if (i + len > bytes.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(bytes[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        code_point = (code_point << 6) | (b & 0x3F);
    }
    if (code_point < min || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return 0;
    return len;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::uint32_t cp = 0;
        const std::size_t len = decode_utf8(bytes, i, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string to_valid_utf8(std::string bytes) {
    if (is_valid_utf8(bytes)) return bytes;
    std::string out;
    out.reserve(bytes.size() + 16);
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::uint32_t cp = 0;
        const std::size_t len = decode_utf8(bytes, i, cp);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            // Steps over one byte only, so that a good character after a broken start survives: E2
            // 41 becomes U+FFFD and "A".
            ++i;
        } else {
            out.append(bytes, i, len);
            i += len;
        }
    }
    return out;
}

}  // namespace sonvero

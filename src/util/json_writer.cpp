/*
 * Builds JSON text in one string as the calls come in. Openings, keys and values first pass
 * separator(), which decides from after_key_ and the stack first_ whether a comma is due, so the
 * caller only has to pair begin and end calls and put a key before each member's value. Strings go
 * through append_json_string(), which copies plain runs whole and escapes the bytes at which
 * next_special() stops.
 */
#include "util/json_writer.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "util/utf8.hpp"

namespace sonvero {

namespace {
const char* kHex = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xF]);
}

// The position of the first byte from `from` on that cannot be copied as it is: a control
// character, '"', '\\', or (with ascii_only) any byte of 0x80 and above. Texts are mostly plain,
// so eight bytes are looked at a time.
std::size_t next_special(std::string_view text, std::size_t from, bool ascii_only) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    // For a zero byte the subtraction borrows and sets its high bit. The borrow can also mark a
    // 0x01 right above it, so the result tells that a zero exists, not where.
    const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    std::size_t i = from;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + i, 8);
        // A byte below 0x20 (bytes of 0x80 and above are caught apart, or are not special).
        std::uint64_t hit = (w - ones * 0x20) & ~w & highs;
        hit |= has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'));
        if (ascii_only) hit |= w & highs;
        // The byte loop below finds the exact place, so the machine's byte order does not matter.
        if (hit) break;
    }
    for (; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == '"' || c == '\\' || (c >= 0x80 && ascii_only)) return i;
    }
    return i;
}

bool has_high_byte(std::string_view text) {
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + i, 8);
        if (w & 0x8080808080808080ULL) return true;
    }
    for (; i < text.size(); ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x80) return true;
    return false;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text, bool ascii_only) {
    // Bytes that are not UTF-8 (a file name from the disk) cannot be JSON text as they are:
    // each becomes U+FFFD, as the \u form below does.
    if (!ascii_only && has_high_byte(text) && !is_valid_utf8(text)) {
        const std::string valid = to_valid_utf8(std::string(text));
        append_json_string(out, valid, false);
        return;
    }
    const char* hex = kHex;
    out.push_back('"');
    std::size_t start = 0;
    // Bytes from start up to i are plain and not yet copied; each escape flushes them first, then
    // moves start past itself.
    for (std::size_t i = next_special(text, 0, ascii_only); i < text.size(); i = next_special(text, i + 1, ascii_only)) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80 && ascii_only) {
            out.append(text.data() + start, i - start);
            std::uint32_t code = 0xFFFD;
            std::size_t len = decode_utf8(text, i, code);
            // One malformed byte is replaced and decoding goes on at the next.
            if (len == 0) {
                code = 0xFFFD;
                len = 1;
            }
            if (code >= 0x10000) {
                code -= 0x10000;
                append_u_escape(out, 0xD800 + (code >> 10));
                append_u_escape(out, 0xDC00 + (code & 0x3FF));
            } else {
                append_u_escape(out, code);
            }
            // Stops on the sequence's last byte, because the loop's step adds one.
            i += len - 1;
            start = i + 1;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + start, i - start);
        start = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
        }
    }
    out.append(text.data() + start, text.size() - start);
    out.push_back('"');
}

// A value after a key needs no comma, as key() has already dealt with it. Otherwise the innermost
// container's flag holds the comma back for its first item only; at the top level the stack is
// empty and nothing is written.
void JsonWriter::separator() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) out_ += ascii_ ? ", " : ",";
        first_.back() = false;
    }
}

JsonWriter& JsonWriter::begin_object() {
    separator();
    out_.push_back('{');
    first_.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::end_object() {
    out_.push_back('}');
    // The parent's flag was cleared when this object began, so a following sibling gets its comma.
    // Needs an open container: popping an empty vector is undefined.
    first_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    separator();
    out_.push_back('[');
    first_.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    out_.push_back(']');
    first_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    separator();
    append_json_string(out_, name, ascii_);
    out_ += ascii_ ? ": " : ":";
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
    separator();
    append_json_string(out_, text, ascii_);
    return *this;
}

JsonWriter& JsonWriter::value(double number) {
    separator();
    append_json_double(out_, number);
    return *this;
}

JsonWriter& JsonWriter::value(std::int64_t number) {
    separator();
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, number);
    out_.append(buf, end);
    return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
    separator();
    out_ += flag ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null() {
    separator();
    out_ += "null";
    return *this;
}

JsonWriter& JsonWriter::value(const std::vector<std::int64_t>& list) {
    begin_array();
    for (auto v : list) value(v);
    return end_array();
}

// The text goes in unchecked; it must be one complete value, since separator() counts it as one.
JsonWriter& JsonWriter::raw(std::string_view json_text) {
    separator();
    out_ += json_text;
    return *this;
}

}  // namespace sonvero

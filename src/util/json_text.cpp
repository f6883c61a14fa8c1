/*
 * Turns a JSON value into text by walking it recursively and appending to one string. The dump
 * functions differ only in the Style they pass: write_value picks the form by value type, sends
 * strings and object keys through write_string and doubles through append_json_double, and calls
 * itself for each nested level. It sets no depth limit of its own, so the stack use follows the
 * nesting of the value. A bad string or a binary value throws, and the partly built text is
 * dropped with dump's local string.
 */
#include "util/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/utf8.hpp"

namespace sonvero {

namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_escaped_unit(std::string& out, std::uint32_t unit) {
    out += "\\u";
    out += HEX[(unit >> 12) & 0xF];
    out += HEX[(unit >> 8) & 0xF];
    out += HEX[(unit >> 4) & 0xF];
    out += HEX[unit & 0xF];
}

void write_string(std::string& out, std::string_view s, bool ascii) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    // JSON forbids raw control characters below 0x20, so they are escaped in both
                    // modes; DEL is legal raw and is escaped only for ASCII output.
                    if (c < 0x20 || (ascii && c == 0x7F)) {
                        append_escaped_unit(out, c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        std::uint32_t cp = 0;
        const std::size_t len = decode_utf8(s, i, cp);
        // A length of zero marks an invalid sequence. It has to end the loop here, since adding it
        // to i would make no progress.
        if (len == 0) {
            throw std::invalid_argument("JSON text: string is not valid UTF-8 at byte " +
                                        std::to_string(i));
        }
        if (!ascii) {
            out.append(s.substr(i, len));
        } else if (cp < 0x10000) {
            append_escaped_unit(out, cp);
        } else {
            const std::uint32_t v = cp - 0x10000;
            append_escaped_unit(out, 0xD800 + (v >> 10));
            append_escaped_unit(out, 0xDC00 + (v & 0x3FF));
        }
        i += len;
    }
    out += '"';
}

struct Style {
    int indent;  // < 0: one line
    bool ascii;
};

template <class Json>
void write_value(std::string& out, const Json& v, const Style& st, int depth);

// Call only with indent >= 0: a negative product would turn into a huge count in the cast to
// size_t.
void newline(std::string& out, const Style& st, int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(st.indent * depth), ' ');
}

template <class Json>
void write_value(std::string& out, const Json& v, const Style& st, int depth) {
    using nlohmann::detail::value_t;
    switch (v.type()) {
        case value_t::null:
        // A discarded value, the mark of a failed parse, is written as null too, so the output
        // stays valid JSON.
        case value_t::discarded:
            out += "null";
            return;
        case value_t::boolean:
            out += v.template get<bool>() ? "true" : "false";
            return;
        case value_t::number_integer:
            out += std::to_string(v.template get<std::int64_t>());
            return;
        case value_t::number_unsigned:
            out += std::to_string(v.template get<std::uint64_t>());
            return;
        case value_t::number_float:
            append_json_double(out, v.template get<double>());
            return;
        case value_t::string:
            write_string(out, v.template get_ref<const std::string&>(), st.ascii);
            return;
        case value_t::binary:
            throw std::invalid_argument("JSON text: binary values cannot be written");
        case value_t::array: {
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                // The indented form drops the space after the comma because a line break follows,
                // and the space would trail at the line's end.
                if (!first) out += st.indent < 0 ? ", " : ",";
                first = false;
                if (st.indent >= 0) newline(out, st, depth + 1);
                write_value(out, item, st, depth + 1);
            }
            // The closing bracket goes one level shallower than the items, in line with the line
            // that opened the container.
            if (st.indent >= 0) newline(out, st, depth);
            out += ']';
            return;
        }
        case value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            // An explicit iterator is used because the key is needed as well as the value. Plain
            // json yields its keys sorted, ordered_json in insertion order.
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += st.indent < 0 ? ", " : ",";
                first = false;
                if (st.indent >= 0) newline(out, st, depth + 1);
                write_string(out, it.key(), st.ascii);
                out += ": ";
                write_value(out, it.value(), st, depth + 1);
            }
            if (st.indent >= 0) newline(out, st, depth);
            out += '}';
            return;
        }
    }
}

template <class Json>
std::string dump(const Json& v, Style st) {
    std::string out;
    write_value(out, v, st, 0);
    return out;
}

}  // namespace

void append_json_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Shortest round-trip digits from to_chars, laid out the way a repr of a double is:
    // positional for decimal exponents -4..15, scientific otherwise.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    // The sign is taken from the text rather than from value < 0, which would miss negative zero
    // and lose the minus of "-0.0".
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto e_pos = sci.find('e');
    char digit_buf[32];
    std::size_t ndigits = 0;
    // Dropping the point leaves the bare significant digits, at most 17 for a double: 12.5 arrives
    // as "1.25e+01" and becomes digits "125" with exponent 1.
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digit_buf[ndigits++] = c;
    }
    const std::string_view digits(digit_buf, ndigits);
    int exp = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    // from_chars does not accept a leading plus, so with it left in, exp would stay 0.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

    if (exp >= -4 && exp < 16) {
        const int point = exp + 1;  // digits before the decimal point
        // The value is below 1, so zeros go between the point and the digits: 0.00123 has exponent
        // -3 and point -2, giving "0." + "00" + "123".
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            // All digits lie before the point: 1000 has the single digit "1" and point 4, so three
            // zeros are added. The ".0" keeps the number a float when it is read back.
            out += digits;
        } else if (static_cast<std::size_t>(point) >= ndigits) {
            out += digits;
            out.append(static_cast<std::size_t>(point) - ndigits, '0');
            out += ".0";
        } else {
            // The point falls inside the digits: "125" with point 2 gives "12.5".
            out += digits.substr(0, static_cast<std::size_t>(point));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(point));
        }
    } else {
        out += digits[0];
        // A single digit takes no point, so 1e16 is "1e+16" while 1.5e-7 is "1.5e-07".
        if (ndigits > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += exp < 0 ? '-' : '+';
        const int mag = exp < 0 ? -exp : exp;
        // The exponent is padded to at least two digits; three-digit ones such as 300 are written
        // as they are.
        if (mag < 10) out += '0';
        char mag_buf[8];
        auto mag_end = std::to_chars(mag_buf, mag_buf + sizeof mag_buf, mag).ptr;
        out.append(mag_buf, mag_end);
    }
}

std::string format_json_double(double value) {
    std::string out;
    append_json_double(out, value);
    return out;
}

// The Style pairs are indent and ascii; an indent of -1 selects the one-line form.
std::string dump_pretty(const nlohmann::json& v) { return dump(v, {2, false}); }
std::string dump_pretty(const nlohmann::ordered_json& v) { return dump(v, {2, false}); }
std::string dump_ascii_line(const nlohmann::json& v) { return dump(v, {-1, true}); }
std::string dump_ascii_line(const nlohmann::ordered_json& v) { return dump(v, {-1, true}); }
std::string dump_utf8_line(const nlohmann::json& v) { return dump(v, {-1, false}); }
std::string dump_utf8_line(const nlohmann::ordered_json& v) { return dump(v, {-1, false}); }

}  // namespace sonvero

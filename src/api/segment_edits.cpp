/*
 * Reads lists of numbers from request bodies and formats or rounds numbers and ids. The list
 * readers report bad items as issues on the BodyReader and go on, so one request can show several
 * faults; the caller must check the reader before relying on a list.
 */
#include "api/segment_edits.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "util/json_writer.hpp"

namespace sonvero {

namespace {
// A missing list and an empty one both give an empty vector. Bad items are skipped: [1, "x", 3]
// read as integers gives {1, 3} and an issue at index 1.
template <class T, class Check>
std::vector<T> read_list(http::BodyReader& body, const std::string& name, http::Rule rule, Check ok,
                         const char* msg, const char* type) {
    std::vector<T> out;
    auto list = body.list(name, rule);
    if (!list) return out;
    for (std::size_t i = 0; i < list->size(); ++i) {
        const auto& v = (*list)[i];
        if (!ok(v)) {
            http::Json loc = body.loc(name);
            loc.push_back(i);
            body.add_issue({loc, msg, type, v});
            continue;
        }
        out.push_back(v.template get<T>());
    }
    return out;
}
}  // namespace

std::vector<std::int64_t> read_int_list(http::BodyReader& body, const std::string& name, http::Rule rule) {
    return read_list<std::int64_t>(
        body, name, rule, [](const http::Json& v) { return v.is_number_integer(); },
        "Input should be a valid integer", "int_type");
}

std::vector<double> read_number_list(http::BodyReader& body, const std::string& name, http::Rule rule,
                                     double item_le) {
    std::vector<double> out = read_list<double>(
        body, name, rule, [](const http::Json& v) { return v.is_number(); }, "Input should be a valid number",
        "float_type");
    if (!body.ok()) return out;  // positions no longer match the body's list
    // A whole bound prints without a fraction, 2.0 as "2"; the 1e15 limit keeps the cast within
    // range.
    const std::string bound = std::floor(item_le) == item_le && std::fabs(item_le) < 1e15
                                  ? std::to_string(static_cast<long long>(item_le))
                                  : format_seconds(item_le);
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] <= item_le) continue;
        http::Json loc = body.loc(name);
        loc.push_back(i);
        body.add_issue({loc, "Input should be less than or equal to " + bound, "less_than_equal", http::Json(out[i])});
    }
    return out;
}

std::string format_seconds(double v) {
    std::string out;
    append_json_double(out, v);
    return out;
}

std::string format_general(double v) {
    char buf[64];
    // Six significant digits without trailing zeros: 1234567 becomes "1.23457e+06".
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

std::string format_id_list_text(const std::vector<std::int64_t>& ids) {
    std::string out = "[";
    // {4, 7} gives "[4, 7]", no ids give "[]".
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
    return out + "]";
}

double round_to_thousandths(double v) {
    // to_chars with a precision rounds the exact binary value correctly (ties to even).
    char buf[64];
    // 0.0625 lies exactly between two results and becomes 0.062.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
    // Values from about 1e60 overflow the buffer and come back unchanged; doubles that large have
    // no fraction to round.
    if (ec != std::errc{}) return v;
    double out = v;
    std::from_chars(buf, end, out);
    return out;
}

}  // namespace sonvero

#pragma once
// The three textual forms of JSON the service writes. All keep object member order as the
// value holds it, write integers as integers and doubles in the shortest text that reads
// back as the same double (whole values with ".0"), and refuse strings that are not UTF-8.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/utf8.hpp"

namespace sonvero {

// Files for people: indent 2, a line break before every member and item, ": " after keys,
// non-ASCII kept as UTF-8, no final newline. Empty containers stay "[]" and "{}".
std::string dump_pretty(const nlohmann::json& value);
std::string dump_pretty(const nlohmann::ordered_json& value);

// Stored one-line JSON: ", " and ": " separators, every non-ASCII character (and DEL) as a
// lower-case \uXXXX escape, surrogate pairs above U+FFFF.
std::string dump_ascii_line(const nlohmann::json& value);
std::string dump_ascii_line(const nlohmann::ordered_json& value);

// One line with ", " and ": ", non-ASCII kept as UTF-8.
std::string dump_utf8_line(const nlohmann::json& value);
std::string dump_utf8_line(const nlohmann::ordered_json& value);

// Shortest round-trip text of a double: "1.0", "0.1", "1e-07", "1e+16", "-0.0".
// Non-finite values, which JSON cannot hold, are written as null. The one number form of
// every JSON text the service writes.
std::string format_json_double(double value);
void append_json_double(std::string& out, double value);

}  // namespace sonvero

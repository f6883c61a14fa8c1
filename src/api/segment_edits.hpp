#pragma once
// Pieces shared by the endpoints that cut, join or replace segments.

#include <cstdint>
#include <string>
#include <vector>

#include "http/validation.hpp"
#include "util/clamp.hpp"

namespace sonvero {

// A list member of integers (422 entries for anything else).
std::vector<std::int64_t> read_int_list(http::BodyReader& body, const std::string& name, http::Rule rule);
// A list member of numbers; nulls, other types and numbers above item_le are refused.
std::vector<double> read_number_list(http::BodyReader& body, const std::string& name, http::Rule rule,
                                     double item_le);

// Shortest text that reads back as the same double, whole values with ".0" (5 -> "5.0").
std::string format_seconds(double v);
// At most six significant digits, no trailing zeros or point (2.0 -> "2", 0.5 -> "0.5").
std::string format_general(double v);
// "[7, 9]"
std::string format_id_list_text(const std::vector<std::int64_t>& ids);

// Rounds to thousandths the way decimal rounding of the exact binary value does
// (a value exactly halfway goes to the even thousandth).
double round_to_thousandths(double v);

}  // namespace sonvero

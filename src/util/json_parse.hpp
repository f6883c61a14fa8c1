#pragma once
// The one way the service parses JSON that came from outside (request bodies, files a user
// can edit, stored texts): nesting is limited before the parse, because copying, comparing
// and writing a value recurse once per level and a deep enough value overflows the stack.

#include <optional>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sonvero {

// No request or file of the service needs more than a handful of levels.
inline constexpr int kJsonMaxDepth = 64;

struct JsonParseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// True when arrays and objects nest deeper than max_depth. A linear scan of the brackets
// outside strings; it does not check that the text is JSON.
bool json_nesting_exceeds(std::string_view text, int max_depth = kJsonMaxDepth);

// Parse the text; throws JsonParseError (with the reason) when it is not JSON or nests
// deeper than max_depth.
nlohmann::json parse_json(std::string_view text, int max_depth = kJsonMaxDepth);
nlohmann::ordered_json parse_ordered_json(std::string_view text, int max_depth = kJsonMaxDepth);

// As above, but nothing instead of an error.
std::optional<nlohmann::json> try_parse_json(std::string_view text, int max_depth = kJsonMaxDepth);
std::optional<nlohmann::ordered_json> try_parse_ordered_json(std::string_view text,
                                                             int max_depth = kJsonMaxDepth);

}  // namespace sonvero

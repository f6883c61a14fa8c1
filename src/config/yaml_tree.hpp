#pragma once
// YAML text -> ConfigTree, plain data only, with YAML 1.1-style typing of plain scalars.

#include <string>
#include <string_view>

#include "config/config_tree.hpp"

namespace sonvero {

// Parses one YAML document. Mappings become objects, sequences arrays. Plain (unquoted)
// scalars are typed by plain_scalar_value(); quoted scalars are always text. Only the standard
// tags !!str !!int !!float !!bool !!null !!map !!seq and the non-specific ! and ? are accepted.
// An empty document or one whose value is null, false, 0, "" or an empty collection gives an
// empty object. Throws ConfigError (message starts with `source_name`) on a syntax error, an
// unsupported tag, several documents, invalid UTF-8 or a top level that is not a mapping.
ConfigTree parse_yaml_config(std::string_view text, const std::string& source_name);

// The value of a plain scalar: null (~ null Null NULL, empty), boolean (true/false/yes/no/on/off
// in lower, Capitalised or UPPER case), integer (decimal with optional sign, 0x hex, 0o octal),
// float (digits with a dot or an exponent, .inf/-.inf, .nan), otherwise the text itself.
ConfigTree plain_scalar_value(std::string_view text);

}  // namespace sonvero

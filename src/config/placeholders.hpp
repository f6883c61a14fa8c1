#pragma once
// ${NAME} placeholders in configuration values .

#include <string>
#include <string_view>

#include "config/config_tree.hpp"

namespace sonvero {

// Replaces every ${NAME} (NAME made of A-Z, 0-9 and _, at least one character) by the value of
// that environment variable, or by "" when it is unset. Left to right; inserted values are not
// scanned again; anything else (lower-case names, "${}", "${A-B}") is kept as written.
std::string resolve_placeholders(std::string_view text);

// _resolve_env_vars: resolve_placeholders() on every text value of the tree, in
// mapping values and list items at any depth. Keys, numbers, booleans and nulls are unchanged.
ConfigTree resolve_env_vars(ConfigTree data);

}  // namespace sonvero

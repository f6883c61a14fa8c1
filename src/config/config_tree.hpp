#pragma once
// The configuration as a plain data tree: what the YAML file parses to, what the placeholder
// pass and the decryption of "ENC:" values rewrite, and what the settings record is built from.
// Member order follows the file, so checks and error messages come in the file's order.

#include <nlohmann/json.hpp>

namespace sonvero {

using ConfigTree = nlohmann::ordered_json;

}  // namespace sonvero

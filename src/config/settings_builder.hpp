#pragma once
// Builds the Settings record from the loaded tree and the SONVERO_<KEY> environment variables,
// checking every value.

#include <map>
#include <string>
#include <vector>

#include "config/config_tree.hpp"
#include "config/settings.hpp"

namespace sonvero {

// Environment variables by name.
using Environment = std::map<std::string, std::string>;

// The process's environment variables whose name starts with SONVERO_ (any letter case).
Environment sonvero_environment();

// The top-level keys of Settings, in record order.
const std::vector<std::string>& settings_top_level_keys();

// Overlays the environment on the file's tree and builds the record.
// - A variable named SONVERO_<key> (any letter case) supplies top-level <key>: as text for
//   `mode`, as a JSON object for a section (server, database, ...). Variables that match no key
//   are ignored. A section variable that is not a JSON object fails, naming the variable.
// - The file wins: for a section given in both, the two are merged key by key (recursively),
//   the file's keys winning; any other key given in both takes the file's value.
// - Every value is checked against its key's type; all problems are reported together in one
//   ConfigError ("Invalid configuration: <dotted.path>: <problem>"). Values under api_keys are
//   never quoted in a message.
Settings build_settings(const ConfigTree& file_tree, const Environment& env);

}  // namespace sonvero

#pragma once
// The steps of load_config(), exposed for tests and for the decryption pass of "ENC:" values.
//
//   path  = find_config_path(arg)                 which file
//   tree  = read_config_tree(path)                steps 1-2: YAML -> tree ({} when no file)
//   tree  = resolve_env_vars(tree)                step 3:    ${NAME} placeholders
//   tree  = decrypt_config_values(tree)           "ENC:" values (config/crypto.hpp)
//   build_settings(tree, sonvero_environment())   step 4:    SONVERO_* overlay, type checks

#include <filesystem>
#include <optional>

#include "config/config_tree.hpp"
#include "config/crypto.hpp"
#include "config/placeholders.hpp"
#include "config/settings.hpp"
#include "config/settings_builder.hpp"
#include "config/yaml_tree.hpp"

namespace sonvero {

// The argument if given; else $SONVERO_CONFIG_PATH when set and not empty; else
// backend_root_dir()/config/config.yaml.
std::filesystem::path find_config_path(const std::optional<std::filesystem::path>& config_path);

// Reads and parses the file (UTF-8 YAML, plain data). A file that does not exist gives an empty
// mapping. Throws ConfigError when it exists but cannot be read or parsed.
ConfigTree read_config_tree(const std::filesystem::path& path);

}  // namespace sonvero

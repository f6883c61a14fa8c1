#pragma once
// Encrypted configuration values: "ENC:" + URL-safe Base64 of IV (16) | ciphertext (n) | tag (16).
//   key        = PBKDF2-HMAC-SHA256(passphrase, CONFIG_SALT, 150000 iterations, 32 bytes)
//   key stream = PBKDF2-HMAC-SHA256(key | IV, CONFIG_SALT, 1 iteration, n bytes)
//   ciphertext = UTF-8 plain text XOR key stream
//   tag        = first 16 bytes of HMAC-SHA256(key, IV | ciphertext)
// The passphrase comes only from $SONVERO_CONFIG_PASSPHRASE. The service only decrypts;
// tools/sonvero-encrypt writes the values.

#include <optional>
#include <string>
#include <string_view>

#include "config/config_tree.hpp"

namespace sonvero {

inline constexpr std::string_view ENC_PREFIX = "ENC:";

// Fixed by the value format (changing it makes every existing "ENC:" value unreadable). It is
// not a secret: the passphrase is.
inline constexpr std::string_view CONFIG_SALT = "sonvero-config-v1-s7";
static_assert(CONFIG_SALT.size() == 20);

inline constexpr const char* CONFIG_PASSPHRASE_ENV = "SONVERO_CONFIG_PASSPHRASE";

// The plain text of an "ENC:" value; the value itself when it does not start with "ENC:", when
// the passphrase is unset or empty, or when it does not decrypt (bad Base64, no ciphertext,
// wrong tag, not UTF-8). Never throws, never logs.
std::string decrypt_value(std::string_view value) noexcept;

// A fresh "ENC:" value for `plaintext` (random IV, so two calls differ). Throws
// std::invalid_argument for an empty or non-UTF-8 text and std::runtime_error when the
// passphrase is unset or empty or the crypto library fails.
std::string encrypt_value(std::string_view plaintext);

// The loading pass: decrypt_value() on every text value at any depth of mappings and lists;
// keys, numbers, booleans and nulls unchanged.
ConfigTree decrypt_config_values(ConfigTree data);

// URL-safe Base64 ("-" and "_") with "=" padding.
std::string base64_urlsafe_encode(std::string_view bytes);

// Accepts both the URL-safe and the standard alphabet and skips characters outside both;
// nullopt for a length or padding that does not fit, or for non-zero bits after the last byte
// (so that no two texts decode to the same bytes).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace sonvero

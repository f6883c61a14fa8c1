/*
 * Encrypts single configuration values and decrypts them, one at a time or across a whole tree.
 * Decryption decodes the Base64 payload, splits it, checks the tag and only then recovers the
 * text; encryption runs the same helpers the other way round. The two sides treat failure
 * differently: reading hands back the text as written, writing throws. The slow key derivation
 * sits behind an object that one pass shares among its values, and the crypto library is opened on
 * first need.
 */
#include "config/crypto.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "util/json_text.hpp"
#include "util/log.hpp"
#include "util/shared_library.hpp"

namespace sonvero {

namespace {

// Part of the stored format, together with CONFIG_SALT: a value written under other numbers would
// no longer pass the tag check.
constexpr int KEY_ITERATIONS = 150000;
constexpr std::size_t KEY_SIZE = 32;
constexpr std::size_t IV_SIZE = 16;
constexpr std::size_t TAG_SIZE = 16;

// The position of a character is its six-bit value, so the order must agree with sextet().
constexpr std::string_view URLSAFE_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Opened when a value is first encrypted or decrypted. Linked, libcrypto's relocations were two
// thirds of the dynamic loader's work at every start, for configurations that mostly hold no
// encrypted value at all.
struct CryptoLibrary {
    // Stays ahead of the function members, which take it as their argument: members are
    // initialised in declaration order.
    SharedLibrary library{"libcrypto.so.3", "Encrypted configuration values"};
    SONVERO_LIBRARY_FUNCTION(library, PKCS5_PBKDF2_HMAC);
    SONVERO_LIBRARY_FUNCTION(library, EVP_sha256);
    SONVERO_LIBRARY_FUNCTION(library, HMAC);
    SONVERO_LIBRARY_FUNCTION(library, RAND_bytes);
    SONVERO_LIBRARY_FUNCTION(library, CRYPTO_memcmp);
};

// One per process, as the library's own state is; a failed open is tried again at the next call.
const CryptoLibrary& crypto() {
    static const CryptoLibrary library;
    return library;
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The passphrase, or nullopt when unset or empty.
std::optional<std::string> passphrase() {
    const char* value = std::getenv(CONFIG_PASSPHRASE_ENV);
    if (!value || !*value) return std::nullopt;
    // Copied, since a later change to the environment may invalidate the pointer from getenv().
    return std::string(value);
}

// PBKDF2-HMAC-SHA256; nullopt when the library refuses.
std::optional<std::string> pbkdf2(std::string_view password, int iterations, std::size_t length) {
    // Sized in advance because the library writes straight into the string's buffer.
    std::string out(length, '\0');
    const auto& lib = crypto();
    if (lib.PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), bytes_of(CONFIG_SALT),
                              static_cast<int>(CONFIG_SALT.size()), iterations, lib.EVP_sha256(),
                              static_cast<int>(length), reinterpret_cast<unsigned char*>(out.data())) != 1)
        return std::nullopt;
    return out;
}

std::optional<std::string> derive_key(std::string_view pass, std::size_t length = KEY_SIZE) {
    return pbkdf2(pass, KEY_ITERATIONS, length);
}

// The derivation is slow on purpose (about 0.1 s): a loading pass derives the key once, at its
// first "ENC:" value, for all of them.
class LazyKey {
public:
    const std::optional<std::string>& get() {
        if (!derived_) {
            // Set before the attempt, so a missing passphrase or a failed derivation is remembered
            // as well: later values skip the work and the warning is not repeated for each of
            // them.
            derived_ = true;
            if (const auto pass = passphrase()) {
                try {
                    key_ = derive_key(*pass);
                } catch (const LibraryUnavailable& e) {
                    // As without a passphrase: the values stay as they are written.
                    get_logger("sonvero.config")->warn("Encrypted values are left as they are: {}", e.what());
                }
            }
        }
        return key_;
    }

private:
    bool derived_ = false;
    std::optional<std::string> key_;
};

// One iteration is enough here because `key` has already been through the slow derivation.
// Appending the IV gives each value its own stream, exactly as long as its text.
std::optional<std::string> key_stream(const std::string& key, std::string_view iv, std::size_t length) {
    if (length == 0) return std::nullopt;
    std::string password = key;
    password.append(iv);
    return pbkdf2(password, 1, length);
}

// Covers the IV as well as the ciphertext, so a change to either is noticed. Of the 32 bytes
// SHA-256 gives, the first 16 are kept.
std::optional<std::string> compute_tag(const std::string& key, std::string_view iv, std::string_view ciphertext) {
    std::string message(iv);
    message.append(ciphertext);
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int mac_size = 0;
    const auto& lib = crypto();
    if (!lib.HMAC(lib.EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes_of(message), message.size(),
                  mac.data(), &mac_size) ||
        mac_size < TAG_SIZE)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(mac.data()), TAG_SIZE);
}

// XOR undoes itself, so the same call encrypts and decrypts: 0x41 with stream byte 0x0F gives
// 0x4E, and 0x4E gives 0x41 again. `stream` must be at least as long as `data`.
void xor_into(std::string& data, const std::string& stream) {
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(data[i] ^ stream[i]);
}

// 0-63 for a character of either alphabet, -1 for "=", -2 for anything else.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-' || c == '+') return 62;
    if (c == '_' || c == '/') return 63;
    if (c == '=') return -1;
    return -2;
}

// Expects the "ENC:" prefix to be present; both the Base64 and the length are checked before the
// key is asked for, so a malformed value does not cost a derivation.
std::optional<std::string> try_decrypt(std::string_view value, LazyKey& lazy_key) {
    const auto payload = base64_decode(value.substr(ENC_PREFIX.size()));
    // The shortest payload accepted is 33 bytes: IV, one byte of ciphertext, tag.
    if (!payload || payload->size() <= IV_SIZE + TAG_SIZE) return std::nullopt;
    const auto& key = lazy_key.get();
    if (!key) return std::nullopt;
    // The views below point into `payload`, which has to outlive them. In a 37-byte payload the IV
    // is bytes 0-15, the ciphertext 16-20 and the tag 21-36.
    const std::string_view all(*payload);
    const auto iv = all.substr(0, IV_SIZE);
    const auto ciphertext = all.substr(IV_SIZE, all.size() - IV_SIZE - TAG_SIZE);
    const auto stored_tag = all.substr(all.size() - TAG_SIZE);
    const auto tag = compute_tag(*key, iv, ciphertext);
    // A wrong passphrase normally ends here, before anything is deciphered. CRYPTO_memcmp takes
    // the same time wherever the first difference lies, unlike memcmp.
    if (!tag || crypto().CRYPTO_memcmp(tag->data(), stored_tag.data(), TAG_SIZE) != 0) return std::nullopt;
    const auto stream = key_stream(*key, iv, ciphertext.size());
    if (!stream) return std::nullopt;
    std::string plain(ciphertext);
    xor_into(plain, *stream);
    if (!is_valid_utf8(plain)) return std::nullopt;
    return plain;
}

// Every failure becomes the original text, so a caller sees no difference between a value that
// failed and one that was never encrypted.
std::string decrypt_with(std::string_view value, LazyKey& key) noexcept {
    try {
        if (!value.starts_with(ENC_PREFIX)) return std::string(value);
        if (auto plain = try_decrypt(value, key)) return std::move(*plain);
        return std::string(value);
    } catch (...) {
        // Only allocation can throw here; the caller still gets a usable value when it can.
        try {
            return std::string(value);
        } catch (...) {
            // Reached when even the copy cannot be allocated; an exception leaving a noexcept
            // function would end the process.
            return {};
        }
    }
}

ConfigTree decrypt_tree(ConfigTree data, LazyKey& key) {
    if (data.is_string()) {
        const auto& text = data.get_ref<const std::string&>();
        if (text.starts_with(ENC_PREFIX)) return decrypt_with(text, key);
        return data;
    }
    if (data.is_object() || data.is_array()) {
        // Visits mapping values and list items, not keys. Each item is moved out and at once
        // replaced by its result, which avoids copying subtrees.
        for (auto& item : data) item = decrypt_tree(std::move(item), key);
    }
    return data;
}

}  // namespace

// The key lives for this call only, so each encrypted value costs a full derivation;
// decrypt_config_values() shares one key across a tree.
std::string decrypt_value(std::string_view value) noexcept {
    LazyKey key;
    return decrypt_with(value, key);
}

std::string encrypt_value(std::string_view plaintext) {
    // Refused because try_decrypt() rejects a payload without ciphertext; the UTF-8 check likewise
    // mirrors the one made after decryption.
    if (plaintext.empty()) throw std::invalid_argument("Cannot encrypt an empty text");
    if (!is_valid_utf8(plaintext)) throw std::invalid_argument("The text to encrypt is not valid UTF-8");
    const auto pass = passphrase();
    if (!pass) throw std::runtime_error(std::string(CONFIG_PASSPHRASE_ENV) + " is not set");
    const auto key = derive_key(*pass);
    if (!key) throw std::runtime_error("Key derivation failed");
    std::string iv(IV_SIZE, '\0');
    // Must be fresh for each value: two texts under the same key and IV would share a key stream,
    // and XORing their ciphertexts would cancel it.
    if (crypto().RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), static_cast<int>(IV_SIZE)) != 1)
        throw std::runtime_error("No secure random bytes available");
    const auto stream = key_stream(*key, iv, plaintext.size());
    if (!stream) throw std::runtime_error("Key stream derivation failed");
    std::string ciphertext(plaintext);
    xor_into(ciphertext, *stream);
    // Taken after the XOR, over the ciphertext, because decryption checks the tag before it has
    // the plain text.
    const auto tag = compute_tag(*key, iv, ciphertext);
    if (!tag) throw std::runtime_error("Tag computation failed");
    return std::string(ENC_PREFIX) + base64_urlsafe_encode(iv + ciphertext + *tag);
}

ConfigTree decrypt_config_values(ConfigTree data) {
    LazyKey key;
    return decrypt_tree(std::move(data), key);
}

std::string base64_urlsafe_encode(std::string_view bytes) {
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes need 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    const auto* in = bytes_of(bytes);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form 24 bits, read as four six-bit indexes: "Man" becomes "TWFu".
        const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out += URLSAFE_ALPHABET[(v >> 18) & 63];
        out += URLSAFE_ALPHABET[(v >> 12) & 63];
        out += URLSAFE_ALPHABET[(v >> 6) & 63];
        out += URLSAFE_ALPHABET[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // A single byte fills two characters, the unused low bits being zero: "M" becomes "TQ==". Two
    // bytes fill three: "Ma" becomes "TWE=".
    if (rest == 1) {
        const std::uint32_t v = in[i] << 16;
        out += URLSAFE_ALPHABET[(v >> 18) & 63];
        out += URLSAFE_ALPHABET[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
        out += URLSAFE_ALPHABET[(v >> 18) & 63];
        out += URLSAFE_ALPHABET[(v >> 12) & 63];
        out += URLSAFE_ALPHABET[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    std::string chars;
    chars.reserve(text.size());
    for (char c : text)
        if (sextet(c) != -2) chars += c;
    // Counted after skipping, so line breaks inside the text do no harm, while missing padding is
    // refused.
    if (chars.size() % 4 != 0) return std::nullopt;

    std::string out;
    out.reserve(chars.size() / 4 * 3);
    for (std::size_t g = 0; g < chars.size(); g += 4) {
        const bool last = g + 4 == chars.size();
        int v[4];
        int pads = 0;
        for (int k = 0; k < 4; ++k) {
            v[k] = sextet(chars[g + k]);
            if (v[k] == -1) {
                ++pads;
            } else if (pads > 0) {
                return std::nullopt;  // data after padding
            }
        }
        // Padding may stand only in the last group and take at most two places, so v[0] and v[1]
        // are real values from here on.
        if (pads > 0 && (!last || pads > 2)) return std::nullopt;
        const std::uint32_t bits = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                                   (pads < 2 ? std::uint32_t(v[2]) << 6 : 0) | (pads < 1 ? std::uint32_t(v[3]) : 0);
        out += static_cast<char>((bits >> 16) & 0xFF);
        if (pads == 2) {
            // "TQ==" gives 0x4D0000 and passes as "M"; "TR==" gives 0x4D1000, the same first byte
            // with bits left over, and is refused.
            if (bits & 0xFFFF) return std::nullopt;
            break;
        }
        out += static_cast<char>((bits >> 8) & 0xFF);
        if (pads == 1) {
            if (bits & 0xFF) return std::nullopt;
            break;
        }
        out += static_cast<char>(bits & 0xFF);
    }
    return out;
}

}  // namespace sonvero

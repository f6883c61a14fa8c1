// "ENC:" configuration values: the format checked against a reference built from the OpenSSL
// primitives directly, every way decryption must leave a value alone, the loading pass and the
// encrypting tool.
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "config/crypto.hpp"
#include "config/settings.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace sonvero {
namespace {

using test::EnvGuard;
using test::TempDir;

// Tests that need a passphrase put this one in the environment, where encrypt_value and
// decrypt_value look for it, while the reference takes it as an argument. Both sides must use the
// same text or their keys differ.
const std::string PASS = "correct horse battery staple";

// Reference implementation of the format, independent of crypto.cpp.
struct Reference {
    // One PBKDF2-HMAC-SHA256 call serves two purposes here: the slow master key and, with a single
    // iteration, the key stream. The salt comes from the configuration header, so a changed salt
    // alters both implementations together and goes unnoticed by these comparisons.
    static std::string pbkdf2(const std::string& password, int iterations, std::size_t length) {
        std::string out(length, '\0');
        EXPECT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                                    reinterpret_cast<const unsigned char*>(CONFIG_SALT.data()),
                                    static_cast<int>(CONFIG_SALT.size()), iterations, EVP_sha256(),
                                    static_cast<int>(length), reinterpret_cast<unsigned char*>(out.data())),
                  1);
        return out;
    }
    // The iteration count makes this deliberately slow, so tests that need the key several times
    // derive it once and pass it to tag() and xor_stream(). encrypt() derives it again on each
    // call.
    static std::string key(const std::string& pass) { return pbkdf2(pass, 150000, 32); }
    // HMAC-SHA256 yields 32 bytes, of which the format keeps the first 16.
    static std::string tag(const std::string& key, const std::string& data) {
        std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
        unsigned int size = 0;
        HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), &size);
        return std::string(reinterpret_cast<const char*>(mac.data()), 16);
    }
    // XOR is its own inverse, so the same function encrypts plain text and decrypts ciphertext.
    // The stream depends only on key, IV and length, and empty data returns before a zero-length
    // derivation is requested.
    static std::string xor_stream(const std::string& key, const std::string& iv, std::string data) {
        if (data.empty()) return data;
        const auto stream = pbkdf2(key + iv, 1, data.size());
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(data[i] ^ stream[i]);
        return data;
    }
    // An "ENC:" value whose payload is iv | ciphertext-of(plain) | valid tag.
    static std::string encrypt(const std::string& pass, const std::string& iv, const std::string& plain) {
        // The tag covers the IV and the ciphertext, not the plain text. A six-byte text gives 16 +
        // 6 + 16 = 38 payload bytes before base64.
        const auto k = key(pass);
        const auto ct = xor_stream(k, iv, plain);
        return "ENC:" + std::string(base64_urlsafe_encode(iv + ct + tag(k, iv + ct)));
    }
    // Decodes padded URL-safe base64 without using base64_decode. EVP_DecodeBlock knows only the
    // standard alphabet, hence the mapping first, and it counts padding as zero bytes, hence the
    // trimming after: "aGk=" decodes to 3 bytes, less one '=', leaving "hi". The text must hold at
    // least two characters because the last two are inspected.
    static std::string std_b64(std::string text) {
        for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
        std::string out(text.size() / 4 * 3 + 3, '\0');
        const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        EXPECT_GE(n, 0);
        out.resize(n - std::count(text.end() - 2, text.end(), '='));
        return out;
    }
};

// Exactly 16 bytes, the IV length of the format. Being constant, it makes reference values
// repeatable.
const std::string IV = "0123456789abcdef";

TEST(EncryptedValues, RoundTripsAndMatchesTheFormat) {
    EnvGuard env{{CONFIG_PASSPHRASE_ENV, PASS}};
    // The lengths matter: a single byte, multi-byte UTF-8, and 1000 bytes, which needs 32 SHA-256
    // output blocks of key stream and so exercises more than the first one.
    const std::vector<std::string> texts = {"sk-test-1234567890", "x", "Schlüssel 密钥 ключ 🔑",
                                            std::string(1000, 'k')};
    const auto key = Reference::key(PASS);
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 20));
        const auto a = encrypt_value(text);
        const auto b = encrypt_value(text);
        // Equal texts must give different values, which requires a new IV on every call. A
        // repeated IV would repeat the key stream too.
        EXPECT_NE(a, b);
        EXPECT_EQ(decrypt_value(a), text);
        EXPECT_EQ(decrypt_value(b), text);

        // Output readable by the reference: URL-safe alphabet, iv | ciphertext | tag.
        ASSERT_TRUE(a.starts_with("ENC:"));
        const auto b64 = a.substr(4);
        EXPECT_EQ(b64.find_first_of("+/"), std::string::npos);
        const auto payload = Reference::std_b64(b64);
        // The 32 extra bytes are the IV and the tag, 16 each. This has to be an ASSERT, since the
        // substr calls below throw if the payload is too short.
        ASSERT_EQ(payload.size(), 32 + text.size());
        const auto iv = payload.substr(0, 16);
        const auto ct = payload.substr(16, text.size());
        EXPECT_EQ(payload.substr(16 + text.size()), Reference::tag(key, iv + ct));
        EXPECT_EQ(Reference::xor_stream(key, iv, ct), text);
    }
    // And a value made by the reference decrypts.
    EXPECT_EQ(decrypt_value(Reference::encrypt(PASS, IV, "hello wörld")), "hello wörld");
}

TEST(EncryptedValues, AnyChangedCharacterLeavesTheValueAlone) {
    EnvGuard env{{CONFIG_PASSPHRASE_ENV, PASS}};
    const auto value = encrypt_value("abc");  // 35 bytes: the last character carries two unused bits
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // Starts after the four characters of "ENC:", so only the payload is altered.
    for (std::size_t i = 4; i < value.size(); ++i) {
        if (value[i] == '=') continue;
        std::string changed = value;
        // The neighbour in the alphabet differs only in the lowest bit, the one most likely unused.
        const auto pos = alphabet.find(value[i]);
        // XOR with 1 swaps pairs such as A and B. On the last character the flipped bit carries no
        // data, so a lenient decoder would produce the same bytes and a valid tag; the value stays
        // as written only if stray low bits are rejected.
        changed[i] = alphabet[pos ^ 1];
        EXPECT_EQ(decrypt_value(changed), changed) << "position " << i;
    }
}

TEST(EncryptedValues, ValuesThatDoNotDecryptStayAsWritten) {
    EnvGuard env{{CONFIG_PASSPHRASE_ENV, PASS}};
    const auto key = Reference::key(PASS);
    const auto good = Reference::encrypt(PASS, IV, "secret");
    auto lower = good;
    lower.replace(0, 4, "enc:");
    // IV and a valid tag over IV alone: no ciphertext.
    const auto only_iv_and_tag = "ENC:" + base64_urlsafe_encode(IV + Reference::tag(key, IV));
    // A valid tag over a ciphertext that decrypts to bytes that are not UTF-8.
    const auto bad_ct = Reference::xor_stream(key, IV, "\xff\xfe ok");
    // The tag is computed over this very ciphertext, so it verifies, and only the UTF-8 check on
    // the result can turn the value down.
    const auto not_utf8 = "ENC:" + base64_urlsafe_encode(IV + bad_ct + Reference::tag(key, IV + bad_ct));
    auto unpadded = good;
    while (unpadded.ends_with('=')) unpadded.pop_back();

    // These stop at different stages: no payload, undecodable base64, a prefix in the wrong case,
    // no ciphertext, bytes that are not text, and a tag made with another key.
    const std::vector<std::string> values = {
        "ENC:", "ENC:not base64 at all!", "ENC:@@@@", lower, only_iv_and_tag, not_utf8,
        Reference::encrypt("another passphrase", IV, "secret"),
    };
    for (const auto& value : values) EXPECT_EQ(decrypt_value(value), value);
    // "secret" makes a 38-byte payload, which is two bytes past a multiple of three, so one '='
    // was removed. A payload divisible by three would have no padding to remove.
    if (unpadded != good) {
        EXPECT_EQ(decrypt_value(unpadded), unpadded);
    }
    EXPECT_EQ(decrypt_value("plain value"), "plain value");
    EXPECT_EQ(decrypt_value(""), "");

    // An unset and an empty passphrase both mean that nothing can be decrypted, so even a
    // well-formed value comes back unchanged.
    for (const std::optional<std::string>& pass : {std::optional<std::string>(), std::optional<std::string>("")}) {
        EnvGuard no_pass{{CONFIG_PASSPHRASE_ENV, pass}};
        EXPECT_EQ(decrypt_value(good), good);
    }
}

TEST(EncryptedValues, EncryptRefusesWhatCouldNeverDecrypt) {
    {
        EnvGuard env{{CONFIG_PASSPHRASE_ENV, PASS}};
        // An empty text would give a payload without ciphertext, which decrypt_value leaves alone.
        EXPECT_THROW(encrypt_value(""), std::invalid_argument);
        // The first byte opens a two-byte UTF-8 sequence, but the second is not a continuation
        // byte.
        EXPECT_THROW(encrypt_value("\xc3\x28"), std::invalid_argument);
    }
    EnvGuard env{{CONFIG_PASSPHRASE_ENV, std::nullopt}};
    EXPECT_THROW(encrypt_value("text"), std::runtime_error);
}

TEST(EncryptedValues, Base64DecodingRules) {
    // The characters stand for 62, 63, 62, 63, whose 24 bits regroup as fb ff bf. Both alphabets
    // must decode alike.
    EXPECT_EQ(base64_decode("-_-_"), std::string("\xfb\xff\xbf", 3));
    EXPECT_EQ(base64_decode("+/+/"), std::string("\xfb\xff\xbf", 3));
    EXPECT_EQ(base64_decode(" aGk=\n"), "hi");
    EXPECT_EQ(base64_decode("aG*k="), "hi");  // characters of neither alphabet are skipped
    EXPECT_EQ(base64_decode(""), "");
    // In order: missing padding, too much padding, data after padding, one character holding only
    // six bits, two joined encodings, and spare bits that are not zero.
    for (const char* bad : {"aGk", "aGk==", "aG=k", "a===", "aGk=aGk=", "aGl="})  // aGl=: stray low bits
        EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
    // The explicit length keeps the leading zero byte, which would otherwise end the string at
    // once.
    const std::vector<std::string> samples = {"", "a", "ab", "abc", std::string("\x00\xff\x10\x80", 4)};
    for (const auto& bytes : samples)
        EXPECT_EQ(base64_decode(base64_urlsafe_encode(bytes)), bytes);
    EXPECT_EQ(base64_urlsafe_encode("\xfb\xff"), "-_8=");
}

TEST(EncryptedValues, ConfigurationLoadDecryptsAfterPlaceholders) {
    EnvGuard env{{CONFIG_PASSPHRASE_ENV, PASS}};
    const auto key_value = encrypt_value("sk-from-file");
    const auto mode_value = encrypt_value("production");
    const auto origin_value = encrypt_value("http://tool.example");
    env.set("SONVERO_TEST_ENC_MODE", mode_value);
    // Made with another passphrase, so it must survive as written in the list without making the
    // load fail.
    const auto broken = Reference::encrypt("other", IV, "x");
    TempDir dir;
    const auto path = dir.write("config.yaml", "mode: ${SONVERO_TEST_ENC_MODE}\n"
                                               "server:\n  cors_origins:\n    - " + origin_value + "\n"
                                               "    - " + broken + "\n"
                                               "api_keys:\n  openai: " + key_value + "\n");
    const Settings s = load_config(path);
    EXPECT_EQ(s.api_keys.openai, "sk-from-file");
    EXPECT_EQ(s.mode, "production");
    EXPECT_EQ(s.server.cors_origins, (std::vector<std::string>{"http://tool.example", broken}));

    // A decrypted value is not scanned for placeholders.
    env.set("SONVERO_TEST_ENC_INNER", "expanded");
    // Placeholders are expanded before decryption, so a placeholder inside the secret text has to
    // arrive literally even though its variable is set.
    const auto with_placeholder = encrypt_value("sk-${SONVERO_TEST_ENC_INNER}");
    const auto path2 = dir.write("config2.yaml", "api_keys:\n  openai: " + with_placeholder + "\n");
    EXPECT_EQ(load_config(path2).api_keys.openai, "sk-${SONVERO_TEST_ENC_INNER}");
}

// Runs the tool with `input` on standard input; its exit status and standard output.
std::pair<int, std::string> run_tool(const TempDir& dir, const std::string& input) {
    // popen in read mode connects only the output of the child, so the input goes through a file
    // and a shell redirection.
    const auto in = dir.write("stdin.txt", input);
    const std::string command = std::string("'") + SONVERO_ENCRYPT_EXE + "' < '" + in.string() + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {-1, ""};
    std::string out;
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    const int status = ::pclose(pipe);
    // The -1 stands for a tool that could not be started or did not exit normally; it cannot
    // collide with a real exit status.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(EncryptTool, PrintsAValueTheServiceDecrypts) {
    TempDir dir;
    EnvGuard env{{CONFIG_PASSPHRASE_ENV, PASS}};
    // One trailing newline on the input is not part of the secret, so both inputs must decrypt to
    // the same text.
    for (const std::string input : {"sk-tool ключ\n", "sk-tool ключ"}) {
        const auto [status, out] = run_tool(dir, input);
        ASSERT_EQ(status, 0);
        ASSERT_TRUE(out.ends_with('\n'));
        EXPECT_EQ(decrypt_value(out.substr(0, out.size() - 1)), "sk-tool ключ");
    }
    // With its newline dropped the input is empty, which is refused with status 1 and nothing on
    // standard output.
    EXPECT_EQ(run_tool(dir, "\n"), std::make_pair(1, std::string()));
    env.unset(CONFIG_PASSPHRASE_ENV);
    EXPECT_EQ(run_tool(dir, "sk-tool"), std::make_pair(1, std::string()));
}

}  // namespace
}  // namespace sonvero

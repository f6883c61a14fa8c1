/*
 * Parses YAML text into a ConfigTree whose top level is a mapping. The text is first checked as
 * UTF-8 and loaded by yaml-cpp, then its nodes are converted recursively, with limits on depth and
 * on the total number of nodes. Plain scalars are resolved to null, boolean, integer, float or
 * text by fixed spelling rules; quoted ones stay text, and tags outside the plain data types are
 * refused. Problems found on the way leave as a ConfigError that begins with the source's name
 * and, where known, the position.
 */
#include "config/yaml_tree.hpp"

#include <yaml-cpp/yaml.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "config/settings.hpp"

namespace sonvero {

namespace {

// The long form of the YAML shorthand "!!", so a node written with !!int carries this prefix
// followed by "int".
constexpr std::string_view kStandardTagPrefix = "tag:yaml.org,2002:";
// Aliases can make a small file expand to a huge (or, with yaml-cpp, cyclic) tree.
constexpr int kMaxDepth = 64;
// Counts converted nodes, so a node reached through several aliases counts each time it is
// expanded.
constexpr std::size_t kMaxNodes = 1'000'000;

// The comparison is exact and respects case, so the callers list each accepted spelling; "nULL"
// stays text.
bool is_one_of(std::string_view s, std::initializer_list<std::string_view> options) {
    for (auto o : options)
        if (s == o) return true;
    return false;
}

// The empty text is in the list because a key with nothing after its colon means null.
bool is_null_text(std::string_view s) { return is_one_of(s, {"", "~", "null", "Null", "NULL"}); }

// Narrower than the boolean texts accepted in settings_builder.cpp: "y", "t" and "1" are not
// booleans here.
std::optional<bool> bool_text(std::string_view s) {
    if (is_one_of(s, {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"})) return true;
    if (is_one_of(s, {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"})) return false;
    return std::nullopt;
}

bool all_digits(std::string_view s, int base) {
    // Without this, a lone sign would count as an integer, since the loop would find nothing
    // wrong.
    if (s.empty()) return false;
    for (char c : s) {
        // For base 8 the upper bound is '0' + 8, so '8' and '9' are refused; only base 16 needs
        // letters.
        const bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                                   : (c >= '0' && c < static_cast<char>('0' + base));
        if (!ok) return false;
    }
    return true;
}

// Integer forms: [-+]?[0-9]+, [-+]?0x[0-9a-fA-F]+, [-+]?0o[0-7]+. Values beyond the 64-bit
// range become floats (they fail any integer key later with a clear message).
std::optional<ConfigTree> integer_text(std::string_view s) {
    bool negative = false;
    std::string_view body = s;
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    int base = 10;
    // Needs at least one character after the prefix, so "0x" alone keeps base 10, fails the digit
    // check and ends up as text. A leading zero has no meaning of its own: "010" is 10, while
    // "0o10" is 8.
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o')) {
        base = body[1] == 'x' ? 16 : 8;
        body.remove_prefix(2);
    }
    if (!all_digits(body, base)) return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), magnitude, base);
    if (ec == std::errc{} && end == body.data() + body.size()) {
        constexpr auto max_pos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        // Ordinary values are stored as signed; only those from 2^63 up to 2^64-1 are stored as
        // unsigned.
        if (!negative && magnitude <= max_pos) return ConfigTree(static_cast<std::int64_t>(magnitude));
        if (!negative) return ConfigTree(magnitude);
        // The negative range reaches one further than the positive one. A magnitude of exactly
        // 2^63 cannot be cast and then negated, so it is mapped straight to the minimum.
        if (magnitude <= max_pos + 1) {
            // -magnitude without overflow
            return ConfigTree(magnitude == max_pos + 1 ? std::numeric_limits<std::int64_t>::min()
                                                       : -static_cast<std::int64_t>(magnitude));
        }
    }
    // Out of range: keep the value approximately, as a float.
    double value = 0.0;
    // Builds the value digit by digit: for the hex digits 1F it would go from 1 to 1 * 16 + 15 =
    // 31. The digits were checked above, so a character that is not 0 to 9 is a hex letter.
    for (char c : body) {
        const int digit = std::isdigit(static_cast<unsigned char>(c))
                              ? c - '0'
                              : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        value = value * base + digit;
    }
    return ConfigTree(negative ? -value : value);
}

// Float forms: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? with a dot or an exponent,
// [-+]?.inf (any of inf Inf INF), .nan (nan NaN NAN).
std::optional<ConfigTree> float_text(std::string_view s) {
    std::string_view body = s;
    bool negative = false;
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    if (is_one_of(body, {".inf", ".Inf", ".INF"}))
        return ConfigTree(negative ? -std::numeric_limits<double>::infinity()
                                   : std::numeric_limits<double>::infinity());
    // Compares the whole text, sign included, so "-.nan" is not a float and stays text.
    if (is_one_of(s, {".nan", ".NaN", ".NAN"})) return ConfigTree(std::numeric_limits<double>::quiet_NaN());

    std::size_t i = 0;
    std::size_t int_digits = 0, frac_digits = 0;
    bool dot = false, exponent = false;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++int_digits;
    if (i < body.size() && body[i] == '.') {
        dot = true;
        ++i;
        while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++frac_digits;
    }
    // Refuses text without a digit before the exponent, such as "." or ".e5".
    if (int_digits == 0 && frac_digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        exponent = true;
        ++i;
        if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
        std::size_t exp_digits = 0;
        while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
        // "1e" and "1e+" have an exponent mark but no digits, so they stay text.
        if (exp_digits == 0) return std::nullopt;
    }
    // Left-over characters make it text, as in "1.2.3". Digits with neither dot nor exponent are
    // refused too, because they are integers and belong to integer_text().
    if (i != body.size() || (!dot && !exponent)) return std::nullopt;
    const std::string text(s);
    errno = 0;
    // strtod needs a terminated string, hence the copy of the view. The form was checked above, so
    // the end pointer is not needed. "1e999" becomes infinity here.
    const double value = std::strtod(text.c_str(), nullptr);  // "1." and ".5" read fine
    return ConfigTree(value);
}

std::string position(const YAML::Node& node) {
    const auto mark = node.Mark();
    if (mark.line < 0) return "";
    return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) + ": ";
}

// Turns the long form back into what a user writes, for example "!!binary"; other tags are shown
// unchanged.
std::string short_tag(const std::string& tag) {
    if (tag.rfind(kStandardTagPrefix, 0) == 0) return "!!" + tag.substr(kStandardTagPrefix.size());
    return tag;
}

// Use one instance for each document, because the node count adds up over all calls of convert().
class Converter {
public:
    explicit Converter(std::string source) : source_(std::move(source)) {}

    ConfigTree convert(const YAML::Node& node, int depth) {
        // Checked before going down, so an alias that contains itself ends here rather than
        // exhausting the stack. The root has depth 0, which makes 64 the deepest level accepted.
        if (depth > kMaxDepth) fail(node, "nesting is too deep (recursive alias?)");
        if (++nodes_ > kMaxNodes) fail(node, "too many values (alias expansion?)");
        switch (node.Type()) {
            case YAML::NodeType::Null:
                return nullptr;
            case YAML::NodeType::Scalar:
                return scalar(node);
            case YAML::NodeType::Sequence: {
                check_collection_tag(node, "seq");
                ConfigTree out = ConfigTree::array();
                for (const auto& item : node) out.push_back(convert(item, depth + 1));
                return out;
            }
            case YAML::NodeType::Map: {
                check_collection_tag(node, "map");
                ConfigTree out = ConfigTree::object();
                // Key text is used as written and not resolved to a type, so the key yes stays
                // "yes", and 1 and "1" are the same key.
                for (auto it = node.begin(); it != node.end(); ++it) {
                    // A repeated key: the later value wins.
                    out[key_text(it->first)] = convert(it->second, depth + 1);
                }
                return out;
            }
            case YAML::NodeType::Undefined:
                break;
        }
        fail(node, "undefined value");
    }

private:
    // Being noreturn lets functions with a result end in a call to it without a return statement.
    [[noreturn]] void fail(const YAML::Node& node, const std::string& problem) const {
        throw ConfigError(source_ + ": " + position(node) + problem);
    }

    [[noreturn]] void unsupported_tag(const YAML::Node& node) const {
        fail(node, "unsupported YAML tag '" + short_tag(node.Tag()) +
                       "' (the configuration accepts plain data only)");
    }

    void check_collection_tag(const YAML::Node& node, std::string_view kind) const {
        const std::string& tag = node.Tag();
        // No tag, or one of yaml-cpp's two non-specific tags, leaves the kind to the node itself.
        if (tag.empty() || tag == "?" || tag == "!") return;
        if (tag.rfind(kStandardTagPrefix, 0) == 0 && std::string_view(tag).substr(kStandardTagPrefix.size()) == kind)
            return;
        unsupported_tag(node);
    }

    std::string key_text(const YAML::Node& key) const {
        // A null key is written out as text, because the keys of a ConfigTree are strings.
        if (key.IsNull()) return "null";
        if (!key.IsScalar()) fail(key, "a mapping key must be a plain value, not a list or mapping");
        const std::string& tag = key.Tag();
        // A standard tag on a key is accepted but has no effect: a key tagged !!int is still
        // stored as its text.
        if (!(tag.empty() || tag == "?" || tag == "!" || tag.rfind(kStandardTagPrefix, 0) == 0)) unsupported_tag(key);
        return key.Scalar();
    }

    ConfigTree scalar(const YAML::Node& node) const {
        const std::string& tag = node.Tag();
        const std::string& text = node.Scalar();
        // yaml-cpp gives plain scalars the tag "?" and quoted ones "!". This is what makes a bare
        // 8080 a number and "8080" text.
        if (tag == "?" || tag.empty()) return plain_scalar_value(text);
        if (tag == "!") return text;  // quoted, or explicitly non-specific: text
        if (tag.rfind(kStandardTagPrefix, 0) != 0) unsupported_tag(node);
        const std::string_view kind = std::string_view(tag).substr(kStandardTagPrefix.size());
        // The messages below never quote the value: it may be a secret.
        if (kind == "str") return text;
        if (kind == "null") {
            if (is_null_text(text)) return nullptr;
            fail(node, "a value tagged !!null is not null");
        }
        if (kind == "bool") {
            if (auto b = bool_text(text)) return *b;
            fail(node, "a value tagged !!bool is not a boolean");
        }
        if (kind == "int") {
            if (auto i = integer_text(text)) return *i;
            fail(node, "a value tagged !!int is not an integer");
        }
        if (kind == "float") {
            if (auto f = float_text(text)) return *f;
            // float_text() refuses digits without a dot or exponent, so a 3 tagged !!float is read
            // as an integer and then widened to 3.0.
            if (auto i = integer_text(text)) return i->get<double>();
            fail(node, "a value tagged !!float is not a number");
        }
        unsupported_tag(node);  // !!map/!!seq on a scalar, !!binary, !!timestamp, ...
    }

    std::string source_;
    std::size_t nodes_ = 0;
};

// Position of the first invalid UTF-8 sequence, or npos.
std::size_t invalid_utf8_at(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07;
        } else {
            return i;
        }
        // The sequence runs past the end of the text; checking this first keeps the loop below
        // within bounds.
        if (i + len > s.size()) return i;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return i;
            // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes 3 * 64 + 41 =
            // 233, which is U+00E9.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Indexed by sequence length, this is the smallest code point that needs that many bytes.
        // C0 80 decodes to 0, below 0x80, so it is refused as overlong, like surrogates and values
        // above 0x10FFFF.
        static constexpr std::array<std::uint32_t, 5> min_cp{0, 0, 0x80, 0x800, 0x10000};
        if (cp < min_cp[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
        i += len;
    }
    return std::string_view::npos;
}

// Used for the top level only, where null, false, zero, empty text and an empty list all count as
// no configuration at all.
bool is_empty_value(const ConfigTree& v) {
    if (v.is_null()) return true;
    if (v.is_boolean()) return !v.get<bool>();
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>() == 0;
    if (v.is_number_float()) return v.get<double>() == 0.0;
    if (v.is_string()) return v.get_ref<const std::string&>().empty();
    return v.empty();  // array or object
}

// Null and mappings do not reach this, since parse_yaml_config() has dealt with both before it
// builds the message.
std::string node_kind(const ConfigTree& v) {
    if (v.is_array()) return "a list";
    if (v.is_string()) return "text";
    if (v.is_boolean()) return "a boolean";
    if (v.is_number()) return "a number";
    return "a value";
}

}  // namespace

ConfigTree plain_scalar_value(std::string_view text) {
    // The order of these tests sets the type: null, boolean, integer, float, and text for whatever
    // is left. So "1.10" is a float, while "1.2.3" falls through to text.
    if (is_null_text(text)) return nullptr;
    if (auto b = bool_text(text)) return *b;
    if (auto i = integer_text(text)) return *i;
    if (auto f = float_text(text)) return *f;
    return std::string(text);
}

ConfigTree parse_yaml_config(std::string_view text, const std::string& source_name) {
    // Runs before the YAML parser, so the reported offset counts bytes of the original text,
    // starting from 0.
    if (auto bad = invalid_utf8_at(text); bad != std::string_view::npos)
        throw ConfigError(source_name + ": not valid UTF-8 text (byte " + std::to_string(bad) + ")");

    std::vector<YAML::Node> documents;
    try {
        documents = YAML::LoadAll(std::string(text));
    } catch (const YAML::Exception& e) {
        // Turns the library's exception into a ConfigError, so callers see a syntax error as the
        // same type as the other problems.
        throw ConfigError(source_name + ": " + e.what());
    }
    if (documents.size() > 1)
        throw ConfigError(source_name + ": expected a single YAML document, found " +
                          std::to_string(documents.size()));
    // Text without a document gives an empty mapping, not an error.
    if (documents.empty()) return ConfigTree::object();

    ConfigTree tree = Converter(source_name).convert(documents.front(), 0);
    // Has to come before the mapping check, otherwise a file holding only null or [] would be
    // refused instead of read as empty.
    if (is_empty_value(tree)) return ConfigTree::object();
    if (!tree.is_object())
        throw ConfigError(source_name + ": the top level must be a mapping of keys to values, not " +
                          node_kind(tree));
    return tree;
}

}  // namespace sonvero

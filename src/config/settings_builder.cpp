/*
 * Turns the file's tree and the SONVERO_ variables into one Settings record, or throws a
 * ConfigError that names what is wrong. Variable values are first laid under the file's tree, then
 * the merged tree is read key by key into a record that starts with its defaults. The reading goes
 * through small views that know their dotted path, the file's own part of the tree and the
 * variable behind them, so a message can say where a bad value came from. These views share one
 * problem list: a bad value is noted there, its default stays, and reading goes on until the list
 * is raised at the end.
 */
#include "config/settings_builder.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

// The process's null-terminated array of NAME=value strings; POSIX leaves its declaration to the
// program that uses it.
extern char** environ;

namespace sonvero {

namespace {

// Has to stay in upper case, because sonvero_environment() upper-cases the start of a name before
// comparing it with this. env_for_key() also spells the prefix out in lower case, so the two must
// change together.
constexpr std::string_view kEnvPrefix = "SONVERO_";
// A count of bytes, not characters, since describe() compares it with std::string::size().
constexpr std::size_t kMaxQuotedChars = 60;

std::string lower(std::string_view s) {
    std::string out(s);
    // std::tolower is undefined for negative values other than EOF, and bytes above 127 are
    // negative where char is signed, hence the cast.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Returns a view into the caller's text, which must outlive the result. Text made of blanks alone
// comes back empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// How a value is shown in a message (never used for values under api_keys).
std::string describe(const ConfigTree& v) {
    switch (v.type()) {
        case ConfigTree::value_t::null:
            return "null";
        case ConfigTree::value_t::boolean:
            return v.get<bool>() ? "true" : "false";
        case ConfigTree::value_t::number_float: {
            const double d = v.get<double>();
            // dump() writes NaN and infinity as null, so both are named here before it is reached.
            if (std::isnan(d)) return "nan";
            if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
            return v.dump();
        }
        case ConfigTree::value_t::number_integer:
        case ConfigTree::value_t::number_unsigned:
            return v.dump();
        case ConfigTree::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            if (s.empty()) return "empty text";
            // dump() adds the quotes and escapes control characters. The replace handler is passed
            // because the default one throws on invalid UTF-8, which would lose the message being
            // built.
            if (s.size() <= kMaxQuotedChars)
                return ConfigTree(s).dump(-1, ' ', false, ConfigTree::error_handler_t::replace);
            // The text is longer than the limit here, so s[cut] exists. If a two-byte character
            // fills bytes 59 and 60, s[60] is a continuation byte, cut steps back to 59, and bytes
            // 0 to 58 are kept, so no character is split.
            std::size_t cut = kMaxQuotedChars;
            while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;  // UTF-8 boundary
            return ConfigTree(s.substr(0, cut)).dump(-1, ' ', false, ConfigTree::error_handler_t::replace) +
                   " (shortened)";
        }
        case ConfigTree::value_t::array:
            return "a list";
        case ConfigTree::value_t::object:
            return "a mapping";
        default:
            return "a value of another kind";
    }
}

// The kind of a value, for messages about secrets.
std::string kind_of(const ConfigTree& v) {
    // Names the kind alone, so the content of a secret cannot reach a message through this
    // function.
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "a boolean";
    if (v.is_number()) return "a number";
    if (v.is_string()) return "text";
    if (v.is_array()) return "a list";
    return "a mapping";
}

// Reads "[+-]digits" (surrounding blanks allowed) as a 64-bit integer.
std::optional<std::int64_t> whole_number_text(std::string_view s) {
    s = trim(s);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // After one optional sign only digits may follow, so "+-5", "1 000" and a lone "-" are
    // refused.
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    // More digits than 64 bits can hold make from_chars report an error, which ends up as "not a
    // number" here.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    constexpr auto max_pos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Keeping the magnitude at or below the largest signed value means that both the cast and the
    // negation below stay within range.
    if (magnitude > max_pos) return std::nullopt;
    const auto value = static_cast<std::int64_t>(magnitude);
    return negative ? -value : value;
}

// Reads a decimal number ("1.5", "-2", "1e3", "inf", "nan"; surrounding blanks allowed).
std::optional<double> number_text(std::string_view s) {
    s = trim(s);
    // std::from_chars accepts a leading minus but not a plus, so the plus is dropped first.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    double value = 0.0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    // The whole text has to be used up: "1.5s" stops at the s and is refused. A magnitude beyond
    // double, such as "1e999", is refused through ec, while "inf" and "nan" pass and are left for
    // as_number() to reject.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

std::optional<bool> boolean_text(std::string_view s) {
    // Lower-casing first lets the tables hold one spelling of each word, so " Yes " and "YES" both
    // match "yes".
    const std::string t = lower(trim(s));
    for (const char* yes : {"true", "yes", "on", "1", "t", "y"})
        if (t == yes) return true;
    for (const char* no : {"false", "no", "off", "0", "f", "n"})
        if (t == no) return false;
    return std::nullopt;
}

// The file wins: keys of `over` replace those of `base`, mappings present in both are merged.
ConfigTree merge_file_over_env(ConfigTree base, const ConfigTree& over) {
    // Lists and plain values are replaced whole, not joined. With base {"a":{"x":1,"y":2}} and
    // over {"a":{"y":3}}, both sides hold a mapping at "a", so the call recurses and gives
    // {"a":{"x":1,"y":3}}. A null in `over` replaces the base value as well.
    for (auto it = over.begin(); it != over.end(); ++it) {
        auto existing = base.find(it.key());
        if (existing != base.end() && existing->is_object() && it->is_object())
            *existing = merge_file_over_env(std::move(*existing), *it);
        else
            base[it.key()] = *it;
    }
    return base;
}

// Gathers messages in the order they are found, so that one run can report several mistakes
// together.
class Problems {
public:
    void add(std::string text) { list_.push_back(std::move(text)); }
    [[nodiscard]] bool empty() const { return list_.empty(); }

    // Meant for a list with at least one entry; build_settings() calls it right after add() or
    // after checking empty(). A single problem stays on one line, while two give "2 problems:"
    // followed by an indented line for each.
    [[noreturn]] void raise() const {
        if (list_.size() == 1) throw ConfigError("Invalid configuration: " + list_.front());
        std::string text = "Invalid configuration: " + std::to_string(list_.size()) + " problems:";
        for (const auto& p : list_) text += "\n  - " + p;
        throw ConfigError(text);
    }

private:
    std::vector<std::string> list_;
};

// One mapping of the tree being read: the merged values, the file's own part of it (to tell
// where a value came from), the dotted path, and whether its values are secret.
class Section {
public:
    // The trees and the problem list are borrowed, not copied, and must outlive the section.
    // Either tree pointer may be null, which means that this section is absent there.
    Section(const ConfigTree* merged, const ConfigTree* file, std::string path, std::string env_var,
            bool secret, Problems& problems)
        : merged_(merged), file_(file), path_(std::move(path)), env_var_(std::move(env_var)),
          secret_(secret), problems_(problems) {}

    // A nested section: absent -> all defaults; present but not a mapping -> a problem.
    Section section(const std::string& key, bool secret = false) const {
        const ConfigTree* value = find(merged_, key);
        const ConfigTree* file_value = find(file_, key);
        // Secrecy is passed down: once a section is secret, the sections below it are too,
        // whatever they pass themselves.
        const bool secret_here = secret_ || secret;
        // A key that is present with null is not the same as an absent key: it is reported here.
        // Dropping the pointer afterwards makes the keys below read as absent, so one wrong
        // section gives one message and not one for each of its keys.
        if (value && !value->is_object()) {
            problem(key, "expected a mapping of keys (a section), got " +
                             (secret_here ? kind_of(*value) + " (value not shown)" : describe(*value)));
            value = nullptr;
        }
        // The variable's name goes down unchanged, because a single variable supplies a whole
        // top-level section with all its nested keys.
        return Section(value, file_value && file_value->is_object() ? file_value : nullptr, child_path(key),
                       env_var_, secret_here, problems_);
    }

    // Like the other readers, it writes to `out` only on success. An absent or wrong value leaves
    // whatever default the caller's field already holds.
    void text(const std::string& key, std::string& out) const {
        if (const ConfigTree* v = find(merged_, key)) {
            if (auto s = as_text(*v, key)) out = *s;
        }
    }

    // A value outside [min, max] is a problem like a value of the wrong type.
    void integer(const std::string& key, int& out, int min = std::numeric_limits<int>::min(),
                 int max = std::numeric_limits<int>::max()) const {
        // Each accepted form is first brought to a 64-bit value, then one range check covers them
        // all, and only then is it narrowed to int.
        const ConfigTree* v = find(merged_, key);
        if (!v) return;
        std::optional<std::int64_t> value;
        bool out_of_range = false;
        // nlohmann: is_number_integer() is also true for unsigned values (JSON from the
        // environment reads 9000 as unsigned), so test unsigned first.
        if (v->is_number_unsigned()) {
            // An unsigned value above the signed maximum cannot be cast, so it is marked as out of
            // range and gets the message about limits instead of the one about type.
            const auto u = v->get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                value = static_cast<std::int64_t>(u);
            else
                out_of_range = true;
        } else if (v->is_number_integer()) {
            value = v->get<std::int64_t>();
        } else if (v->is_number_float()) {
            const double d = v->get<double>();
            // 3.0 counts as whole and 3.5 does not; infinity and NaN are stopped by isfinite.
            if (std::isfinite(d) && std::trunc(d) == d) {
                // The limit lies a little below 2^63, about 9.223e18, because casting a double
                // that does not fit into a 64-bit integer is undefined.
                if (std::fabs(d) < 9.2e18)
                    value = static_cast<std::int64_t>(d);
                else
                    out_of_range = true;
            }
        } else if (v->is_string()) {
            // Plain digits are tried first as an integer, so they never go through a double and
            // lose precision. Only other spellings, such as "1e3" for 1000, take the second route.
            value = whole_number_text(v->get_ref<const std::string&>());
            if (!value && number_text(v->get_ref<const std::string&>())) {
                // "2.0" reads as a whole number too; "2.5" does not.
                const double d = *number_text(v->get_ref<const std::string&>());
                if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18)
                    value = static_cast<std::int64_t>(d);
            }
        }
        bool too_small = false;
        if (value && (*value < min || *value > max)) {
            too_small = *value < min;
            // Clearing the value sends a number outside the limits down the same failure path as a
            // wrong type; the two flags only choose the wording.
            value.reset();
            out_of_range = true;
        }
        if (!value) {
            // With limits 0 and 65535, 70000 gives "between 0 and 65535". With a minimum of 1 and
            // no maximum set, 0 gives "at least 1", which avoids quoting the largest int as if it
            // were a real limit.
            const std::string expected =
                !out_of_range ? "expected a whole number"
                : too_small && max == std::numeric_limits<int>::max()
                    ? "expected a whole number of at least " + std::to_string(min)
                    : "expected a whole number between " + std::to_string(min) + " and " + std::to_string(max);
            mismatch(key, expected, *v);
            return;
        }
        // The cast loses nothing, since the value has passed limits that are themselves ints.
        out = static_cast<int>(*value);
    }

    void number(const std::string& key, double& out,
                std::optional<double> min = std::nullopt) const {
        const ConfigTree* v = find(merged_, key);
        if (!v) return;
        auto d = as_number(*v, key);
        // as_number() has already reported the problem, so nothing is added here.
        if (!d) return;
        if (min && !(*d >= *min)) {
            // A whole bound is printed without decimals, since std::to_string would turn 1.0 into
            // "1.000000".
            const std::string bound = std::trunc(*min) == *min ? std::to_string(static_cast<long long>(*min))
                                                               : std::to_string(*min);
            mismatch(key, "expected a number of at least " + bound, *v);
            return;
        }
        out = *d;
    }

    void boolean(const std::string& key, bool& out) const {
        const ConfigTree* v = find(merged_, key);
        if (!v) return;
        std::optional<bool> value;
        if (v->is_boolean()) {
            value = v->get<bool>();
        } else if (v->is_number_unsigned()) {
            // Numbers from the environment's JSON arrive unsigned and those from the YAML file
            // arrive signed, so both branches are needed for 0 and 1. Other numbers leave `value`
            // empty and are reported below.
            const auto u = v->get<std::uint64_t>();
            if (u <= 1) value = u == 1;
        } else if (v->is_number_integer()) {
            const auto i = v->get<std::int64_t>();
            if (i == 0 || i == 1) value = i == 1;
        } else if (v->is_string()) {
            value = boolean_text(v->get_ref<const std::string&>());
        }
        if (!value) {
            mismatch(key, "expected a boolean (true/false, yes/no, on/off, 1/0)", *v);
            return;
        }
        out = *value;
    }

    // All or nothing: each bad item is reported, but `out` is replaced only if all items are text.
    // An empty list is valid and replaces the default with no items.
    void text_list(const std::string& key, std::vector<std::string>& out) const {
        const ConfigTree* v = find(merged_, key);
        if (!v) return;
        if (!v->is_array()) {
            mismatch(key, "expected a list of texts", *v);
            return;
        }
        std::vector<std::string> items;
        bool ok = true;
        for (std::size_t i = 0; i < v->size(); ++i) {
            // The indexed name, such as "cors_origins[1]", is for the message only. The plain key
            // is passed beside it because origin() looks that one up in the file's tree.
            const std::string item_key = key + "[" + std::to_string(i) + "]";
            if (auto s = as_text((*v)[i], item_key, key))
                items.push_back(*s);
            else
                ok = false;
        }
        if (ok) out = std::move(items);
    }

    void mock_segments(const std::string& key, std::vector<MockSegment>& out) const {
        const ConfigTree* v = find(merged_, key);
        if (!v) return;
        if (!v->is_array()) {
            mismatch(key, "expected a list of segments (start_time, end_time, text)", *v);
            return;
        }
        std::vector<MockSegment> segments;
        bool ok = true;
        for (std::size_t i = 0; i < v->size(); ++i) {
            const std::string item_key = key + "[" + std::to_string(i) + "]";
            const ConfigTree& item = (*v)[i];
            if (!item.is_object()) {
                mismatch(item_key, "expected a mapping with start_time, end_time and text", item, key);
                ok = false;
                // The remaining items are still checked, so one run shows the mistakes of the
                // whole list.
                continue;
            }
            MockSegment segment;
            // Finds one required key of the item. A missing key is reported and clears `ok` here,
            // so the callers below only have to handle a value of the wrong type.
            auto field = [&](const char* name) -> const ConfigTree* {
                auto it = item.find(name);
                if (it != item.end()) return &*it;
                problem(item_key + "." + name, "required key is missing", key);
                ok = false;
                return nullptr;
            };
            if (const ConfigTree* f = field("start_time")) {
                if (auto d = as_number(*f, item_key + ".start_time", key)) segment.start_time = *d; else ok = false;
            }
            if (const ConfigTree* f = field("end_time")) {
                if (auto d = as_number(*f, item_key + ".end_time", key)) segment.end_time = *d; else ok = false;
            }
            if (const ConfigTree* f = field("text")) {
                if (auto s = as_text(*f, item_key + ".text", key)) segment.text = *s; else ok = false;
            }
            // A segment with missing or wrong fields is stored too, but the list is thrown away
            // unless `ok` held for all of them.
            segments.push_back(std::move(segment));
        }
        if (ok) out = std::move(segments);
    }

private:
    // Returns null for an absent key and also for an absent section, which is what lets a section
    // without a tree be read as all defaults. The pointer refers into the tree and holds only
    // while that tree is unchanged.
    static const ConfigTree* find(const ConfigTree* obj, const std::string& key) {
        if (!obj || !obj->is_object()) return nullptr;
        auto it = obj->find(key);
        return it == obj->end() ? nullptr : &*it;
    }

    // The top level has an empty path, which gives "mode" there and "server.port" further down,
    // without a leading dot.
    std::string child_path(const std::string& key) const { return path_.empty() ? key : path_ + "." + key; }

    // " (from SONVERO_X)" when the value at `origin_key` came from the environment, not the file.
    std::string origin(const std::string& origin_key) const {
        // A value that is in the merged tree but not in the file's own tree can only have come
        // from the variable. No variable means no origin to name.
        if (env_var_.empty() || find(file_, origin_key)) return "";
        return " (from " + env_var_ + ")";
    }

    // `key` may be a sub-path such as "sample_segments[0].text"; `origin_key` is the key of
    // this section that holds it.
    void problem(const std::string& key, const std::string& what, const std::string& origin_key = "") const {
        // Without an origin key, `key` is itself a direct key of this section and serves for both
        // uses.
        problems_.add(child_path(key) + ": " + what + origin(origin_key.empty() ? key : origin_key));
    }

    void mismatch(const std::string& key, const std::string& expected, const ConfigTree& v,
                  const std::string& origin_key = "") const {
        // The secret case returns before describe() is reached, so only the kind of the value is
        // printed.
        if (secret_) {
            problem(key, expected + ", got " + kind_of(v) + " (value not shown)", origin_key);
            return;
        }
        std::string what = expected + ", got " + describe(v);
        if (v.is_string() && v.get_ref<const std::string&>().empty())
            what += " (a ${NAME} placeholder of an unset variable gives empty text)";
        problem(key, what, origin_key);
    }

    std::optional<std::string> as_text(const ConfigTree& v, const std::string& key,
                                       const std::string& origin_key = "") const {
        // Numbers and booleans are not turned into text. An unquoted yes in the YAML file arrives
        // as a boolean, so a text key set that way is reported as "got true" with the hint to add
        // quotes.
        if (v.is_string()) return v.get<std::string>();
        if (secret_) {
            problem(key, "expected text", origin_key);
        } else if (v.is_number() || v.is_boolean()) {
            problem(key, "expected text, got " + describe(v) + " (put it in quotes to make it text)", origin_key);
        } else {
            problem(key, "expected text, got " + describe(v), origin_key);
        }
        return std::nullopt;
    }

    // Every number the settings hold is a finite quantity: infinity and NaN (".inf", "nan")
    // are refused rather than left to surprise the code that uses them.
    std::optional<double> as_number(const ConfigTree& v, const std::string& key,
                                    const std::string& origin_key = "") const {
        // Text is read as a number too, so a quoted "1.5" works like a bare 1.5.
        std::optional<double> d;
        if (v.is_number())
            d = v.get<double>();
        else if (v.is_string())
            d = number_text(v.get_ref<const std::string&>());
        if (!d) {
            mismatch(key, "expected a number", v, origin_key);
            return std::nullopt;
        }
        if (!std::isfinite(*d)) {
            mismatch(key, "expected a finite number", v, origin_key);
            return std::nullopt;
        }
        return d;
    }

    const ConfigTree* merged_;
    const ConfigTree* file_;
    std::string path_;
    // Empty when no variable was accepted for the top-level key this section belongs to.
    std::string env_var_;
    bool secret_;
    // One list shared by all sections of a build, which is why the reading methods can be const
    // and still report.
    Problems& problems_;
};

// The environment variable that supplies top-level `key`, if any. An exact SONVERO_<KEY> wins
// over other spellings; among those, the first by name.
std::optional<std::pair<std::string, std::string>> env_for_key(const Environment& env, const std::string& key) {
    // `key` must already be in lower case, as the names from settings_top_level_keys() are,
    // because the variable's name is lower-cased before the comparison.
    const std::string wanted = "sonvero_" + key;
    const std::string exact = std::string(kEnvPrefix) + upper(key);
    std::optional<std::pair<std::string, std::string>> found;
    // The map runs in name order, so the first match kept is the first by name: of SONVERO_Mode
    // and SONVERO_mode the former is used, as 'M' sorts before 'm'. An exact SONVERO_MODE returns
    // at once.
    for (const auto& [name, value] : env) {
        if (lower(name) != wanted) continue;
        if (name == exact) return std::pair{name, value};
        if (!found) found = std::pair{name, value};
    }
    return found;
}

}  // namespace

Environment sonvero_environment() {
    Environment env;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        // Only the first '=' separates name and value, so SONVERO_MODE=a=b gives the value "a=b".
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view name = entry.substr(0, eq);
        if (name.size() < kEnvPrefix.size() || upper(name.substr(0, kEnvPrefix.size())) != kEnvPrefix) continue;
        // Name and value are copied, so the result does not depend on later changes to the
        // process's environment. If a name occurs twice, emplace keeps the first entry.
        env.emplace(std::string(name), std::string(entry.substr(eq + 1)));
    }
    return env;
}

const std::vector<std::string>& settings_top_level_keys() {
    // A new key here also needs its own reading step in build_settings(); without one it would be
    // accepted and then have no effect. The names have to be in lower case for env_for_key().
    static const std::vector<std::string> keys{"mode",     "server",   "database", "projects", "history",
                                               "services", "api_keys", "mock"};
    return keys;
}

Settings build_settings(const ConfigTree& file_tree, const Environment& env) {
    Problems problems;
    // Raised at once rather than collected, since everything below looks up keys and needs a
    // mapping.
    if (!file_tree.is_object()) {
        problems.add("the top level must be a mapping of keys to values, got " + kind_of(file_tree));
        problems.raise();
    }

    // 1. Unknown top-level keys.
    const auto& keys = settings_top_level_keys();
    for (auto it = file_tree.begin(); it != file_tree.end(); ++it) {
        if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) {
            std::string known;
            for (const auto& k : keys) known += (known.empty() ? "" : ", ") + k;
            problems.add(it.key() + ": unknown top-level key (the top-level keys are " + known + ")");
        }
    }

    // 2. The environment under the file: SONVERO_<KEY>, the file winning.
    ConfigTree merged = file_tree;
    std::map<std::string, std::string> env_var_of_key;
    for (const auto& key : keys) {
        auto var = env_for_key(env, key);
        if (!var) continue;
        const auto& [name, text] = *var;
        ConfigTree env_value;
        // The mode is taken as it stands, so SONVERO_MODE needs no JSON quotes around its value.
        if (key == "mode") {
            env_value = text;
        } else {
            const std::string expected = "expected a JSON object with the keys of section " + key;
            try {
                env_value = ConfigTree::parse(text);
            } catch (const ConfigTree::parse_error& e) {
                // Never quote the variable (it may hold a key): say where the JSON broke.
                problems.add(name + ": " + expected + ", but it is not valid JSON (error at byte " +
                             std::to_string(e.byte) + ")");
                continue;
            }
            // Valid JSON such as 5 or [1] still is not a section. Only its kind is named, for the
            // same reason as above.
            if (!env_value.is_object()) {
                problems.add(name + ": " + expected + ", got " + kind_of(env_value));
                continue;
            }
        }
        // Recorded only for a variable that was read without a problem, even if the file overrides
        // part of it; origin() decides value by value.
        env_var_of_key[key] = name;
        // With port 8000 in the file's server section and {"port":9000,"host":"x"} in the
        // variable, the merged section has port 8000 and host "x". If the file holds something
        // other than a mapping there, it stays and is reported when the section is read.
        auto existing = merged.find(key);
        if (existing == merged.end())
            merged[key] = std::move(env_value);
        else if (existing->is_object() && env_value.is_object())
            *existing = merge_file_over_env(std::move(env_value), *existing);
        // otherwise the file's value stands
    }

    // 3. Build and check, in record order.
    Settings s;
    // Makes a view of the top level that carries the variable of one key only, so each section
    // names its own variable. It points into `merged`, which must not change from here on.
    auto top = [&](const std::string& key) {
        auto it = env_var_of_key.find(key);
        return Section(&merged, &file_tree, "", it == env_var_of_key.end() ? "" : it->second, false, problems);
    };

    top("mode").text("mode", s.mode);

    const Section server = top("server").section("server");
    server.text("host", s.server.host);
    // 0 asks the system for a free port (the tests use it).
    server.integer("port", s.server.port, 0, 65535);
    server.text_list("cors_origins", s.server.cors_origins);
    server.integer("max_connections", s.server.max_connections, 1);

    top("database").section("database").text("path", s.database.path);
    top("projects").section("projects").text("base_path", s.projects.base_path);

    {
        const Section history = top("history").section("history");
        // The limit is checked after the read and not passed to integer(), so the old value is
        // kept in order to put it back. A value of the wrong type has already been reported by
        // then and leaves the field untouched.
        const int before = s.history.max_entries;
        history.integer("max_entries", s.history.max_entries);
        // Undo needs at least the latest entry.
        if (s.history.max_entries < 1) {
            problems.add("history.max_entries: expected a whole number of at least 1, got " +
                         std::to_string(s.history.max_entries));
            s.history.max_entries = before;
        }
    }

    // Nested sections are made from this one, so their paths build up, as in
    // "services.tts.fit.max_tempo", and their messages name the variable that supplies "services".
    const Section services = top("services").section("services");
    const Section asr = services.section("asr");
    asr.text("provider", s.services.asr.provider);
    asr.text("whisper_model", s.services.asr.whisper_model);
    asr.integer("chunk_threshold_seconds", s.services.asr.chunk_threshold_seconds, 1);
    asr.integer("chunk_duration_seconds", s.services.asr.chunk_duration_seconds, 1);

    const Section retries = services.section("retries");
    retries.integer("max_retries_per_item", s.services.retries.max_retries_per_item, 0);
    retries.number("max_wait_seconds", s.services.retries.max_wait_seconds, 0.0);

    const Section translation = services.section("translation");
    translation.text("provider", s.services.translation.provider);
    translation.text("openai_model", s.services.translation.openai_model);
    translation.integer("concurrency", s.services.translation.concurrency, 1);

    const Section tts = services.section("tts");
    tts.text("provider", s.services.tts.provider);
    tts.text("openai_voice", s.services.tts.openai_voice);
    tts.integer("concurrency", s.services.tts.concurrency, 1);
    const Section fit = tts.section("fit");
    fit.boolean("enabled", s.services.tts.fit.enabled);
    fit.number("max_tempo", s.services.tts.fit.max_tempo, 1.0);
    fit.number("max_borrow_seconds", s.services.tts.fit.max_borrow_seconds, 0.0);
    fit.number("min_gap_seconds", s.services.tts.fit.min_gap_seconds, 0.0);
    fit.boolean("shorten_with_translator", s.services.tts.fit.shorten_with_translator);
    // The only limit in this section with an upper end: 11 is refused with "between 0 and 10".
    fit.integer("max_rounds", s.services.tts.fit.max_rounds, 0, 10);
    fit.boolean("even_pace", s.services.tts.fit.even_pace);

    const Section merger = services.section("segment_merger");
    merger.boolean("enabled", s.services.segment_merger.enabled);
    merger.text("model", s.services.segment_merger.model);
    merger.integer("batch_size", s.services.segment_merger.batch_size, 1);
    merger.integer("overlap_size", s.services.segment_merger.overlap_size, 0);
    merger.integer("concurrency", s.services.segment_merger.concurrency, 1);
    // No minimum is passed, so a negative gap is accepted; it still has to be finite.
    merger.number("max_merge_gap_seconds", s.services.segment_merger.max_merge_gap_seconds);

    const Section separation = services.section("audio_separation");
    separation.text("provider", s.services.audio_separation.provider);
    separation.text("model", s.services.audio_separation.model);
    separation.text("device", s.services.audio_separation.device);

    // The secret flag must be set here, as it is what keeps the key's value out of the messages
    // for this section.
    top("api_keys").section("api_keys", /*secret=*/true).text("openai", s.api_keys.openai);

    const Section mock = top("mock").section("mock");
    mock.number("delay_seconds", s.mock.delay_seconds, 0.0);
    mock.mock_segments("sample_segments", s.mock.sample_segments);

    // Reached after all sections were read, so the error covers the whole tree and a returned
    // record holds no value that failed its check.
    if (!problems.empty()) problems.raise();
    return s;
}

}  // namespace sonvero

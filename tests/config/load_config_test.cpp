// load_config() as a table of cases: file text (or no file), environment, expected outcome.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/loader.hpp"
#include "config/settings.hpp"
#include "host/service_context.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace sonvero {
namespace {

using test::EnvGuard;
using test::TempDir;
using EnvList = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Unsets every SONVERO_* variable of the test process for the scope, then applies `env`.
struct IsolatedEnv {
    // Reachable from tests that change or unset a variable after construction, while the guard is
    // still in scope.
    EnvGuard guard;
    explicit IsolatedEnv(const EnvList& env = {}) {
        // The clearing must come first; run after the second loop, it would erase the SONVERO_
        // variables the case has just asked for.
        for (const auto& [name, value] : sonvero_environment()) guard.unset(name);
        // A value of nullopt makes sure the variable is unset, which the cases about unset
        // placeholders depend on, since names such as SV_T_UNSET are not covered by the loop
        // above.
        for (const auto& [name, value] : env) guard.assign(name, value);
    }
};

// The table fills this aggregate by position, so the order of the fields is part of its use. An
// empty error marks a success case, and such a case must have a check, because calling an empty
// std::function throws.
struct LoadCase {
    std::string name;
    std::optional<std::string> yaml;  // nullopt: no file at all
    EnvList env;
    std::function<void(const Settings&)> check;  // success cases
    std::string error;                           // failure cases: text the message must contain
    // The default lets a case leave this out. It is filled where the input holds something that
    // must not leak into a message, such as an API key.
    std::vector<std::string> not_in_error = {};  // ... and texts it must not contain
};

// GoogleTest prints parameters through this operator; without it, a failing case would be shown as
// raw bytes instead of by its name.
std::ostream& operator<<(std::ostream& os, const LoadCase& c) { return os << c.name; }

// Compares with literal values, so changing a built-in default breaks these cases on purpose. The
// exception is projects.base_path, compared with a default-constructed Settings, which shows only
// that loading left it alone.
void expect_defaults(const Settings& s) {
    const Settings d;
    EXPECT_EQ(s.mode, "development");
    EXPECT_EQ(s.server.host, "127.0.0.1");
    EXPECT_EQ(s.server.port, 8765);
    EXPECT_TRUE(s.server.cors_origins.empty());
    EXPECT_EQ(s.database.path, "data/sonvero.db");
    EXPECT_EQ(s.projects.base_path, d.projects.base_path);
    EXPECT_EQ(s.history.max_entries, 100);
    EXPECT_EQ(s.services.asr.provider, "mock");
    EXPECT_EQ(s.services.asr.whisper_model, "base");
    EXPECT_EQ(s.services.asr.chunk_threshold_seconds, 3600);
    EXPECT_EQ(s.services.translation.concurrency, 5);
    EXPECT_EQ(s.services.tts.openai_voice, "alloy");
    EXPECT_TRUE(s.services.segment_merger.enabled);
    EXPECT_EQ(s.services.segment_merger.max_merge_gap_seconds, 2.0);
    EXPECT_EQ(s.services.audio_separation.model, "htdemucs_ft");
    EXPECT_EQ(s.api_keys.openai, "");
    EXPECT_EQ(s.mock.delay_seconds, 1.0);
    EXPECT_TRUE(s.mock.sample_segments.empty());
}

// A case whose file sets services.segment_merger.enabled to `yaml_value`.
LoadCase boolean_case(const std::string& yaml_value, std::optional<bool> expected) {
    LoadCase c{"boolean " + yaml_value, "services:\n  segment_merger:\n    enabled: " + yaml_value + "\n", {}, {}, {}};
    if (expected)
        c.check = [want = *expected](const Settings& s) { EXPECT_EQ(s.services.segment_merger.enabled, want); };
    else
        c.error = "services.segment_merger.enabled: expected a boolean";
    return c;
}

std::vector<LoadCase> load_cases() {
    // Each entry gives name, file text, environment, check and expected error, in that order. The
    // error is matched as a substring, so many entries quote only the part that matters. Among the
    // documents without keys, null, false, zero and an empty list count as an empty file, but a
    // non-empty list or a text is refused.
    std::vector<LoadCase> cases = {
        // --- no file, empty file, "empty" documents: defaults ---
        {"missing file", std::nullopt, {}, expect_defaults, ""},
        {"empty file", "", {}, expect_defaults, ""},
        {"comment-only file", "# nothing here\n   # at all\n", {}, expect_defaults, ""},
        {"document markers only", "---\n...\n", {}, expect_defaults, ""},
        {"null document", "~\n", {}, expect_defaults, ""},
        {"false document", "false\n", {}, expect_defaults, ""},
        {"zero document", "0\n", {}, expect_defaults, ""},
        {"empty list document", "[]\n", {}, expect_defaults, ""},
        {"empty mapping", "{}\n", {}, expect_defaults, ""},
        {"top level a list", "- mode\n- server\n", {}, {}, "the top level must be a mapping"},
        {"top level text", "hello\n", {}, {}, "the top level must be a mapping"},
        {"yaml syntax error", "server: [1, 2\n", {}, {}, "Invalid configuration file"},
        {"two documents", "mode: a\n---\nmode: b\n", {}, {}, "expected a single YAML document"},

        // --- placeholders ---
        {"two placeholders with text around",
         "database:\n  path: \"pre-${SV_T_A}/mid/${SV_T_B}.db-post\"\n",
         {{"SV_T_A", "alpha"}, {"SV_T_B", "beta"}},
         [](const Settings& s) { EXPECT_EQ(s.database.path, "pre-alpha/mid/beta.db-post"); }, ""},
        {"lower-case placeholder kept", "database:\n  path: \"${sv_t_a}/x\"\n", {{"sv_t_a", "no"}},
         [](const Settings& s) { EXPECT_EQ(s.database.path, "${sv_t_a}/x"); }, ""},
        {"unset placeholder is empty text", "api_keys:\n  openai: ${SV_T_UNSET_KEY}\n", {{"SV_T_UNSET_KEY", std::nullopt}},
         [](const Settings& s) { EXPECT_EQ(s.api_keys.openai, ""); }, ""},
        {"api key from placeholder", "api_keys:\n  openai: \"${SV_T_KEY}\"\n", {{"SV_T_KEY", "sk-from-env"}},
         [](const Settings& s) { EXPECT_EQ(s.api_keys.openai, "sk-from-env"); }, ""},
        {"placeholders in list items",
         "mock:\n  sample_segments:\n"
         "    - {start_time: 0, end_time: 1.5, text: \"Hello ${SV_T_NAME}\"}\n"
         "    - {start_time: \"1.5\", end_time: 3, text: \"${SV_T_NAME}, ${SV_T_UNSET}bye\"}\n",
         {{"SV_T_NAME", "World"}, {"SV_T_UNSET", std::nullopt}},
         [](const Settings& s) {
             // Has to be an ASSERT, because the lines below index both elements.
             ASSERT_EQ(s.mock.sample_segments.size(), 2u);
             EXPECT_EQ(s.mock.sample_segments[0].text, "Hello World");
             EXPECT_EQ(s.mock.sample_segments[0].end_time, 1.5);
             // The file gives this time as quoted text, and it must still be read as a number.
             EXPECT_EQ(s.mock.sample_segments[1].start_time, 1.5);
             // The unset variable expands to nothing, so "World, " is followed directly by "bye".
             EXPECT_EQ(s.mock.sample_segments[1].text, "World, bye");
         }, ""},
        {"port from placeholder of a set variable", "server:\n  port: ${SV_T_PORT}\n", {{"SV_T_PORT", "9123"}},
         [](const Settings& s) { EXPECT_EQ(s.server.port, 9123); }, ""},
        {"port from placeholder of an unset variable", "server:\n  port: ${SV_T_PORT}\n", {{"SV_T_PORT", std::nullopt}},
         {}, "Invalid configuration: server.port: expected a whole number, got empty text"},
        {"boolean from placeholder", "services:\n  segment_merger:\n    enabled: ${SV_T_FLAG}\n", {{"SV_T_FLAG", "off"}},
         [](const Settings& s) { EXPECT_FALSE(s.services.segment_merger.enabled); }, ""},

        // --- SONVERO_<KEY> environment variables ---
        {"SONVERO_MODE alone", std::nullopt, {{"SONVERO_MODE", "production"}},
         [](const Settings& s) { EXPECT_EQ(s.mode, "production"); }, ""},
        {"file beats SONVERO_MODE", "mode: staging\n", {{"SONVERO_MODE", "production"}},
         [](const Settings& s) { EXPECT_EQ(s.mode, "staging"); }, ""},
        {"env name matched in any letter case", std::nullopt, {{"sonvero_Mode", "lower"}},
         [](const Settings& s) { EXPECT_EQ(s.mode, "lower"); }, ""},
        {"section from env JSON", std::nullopt, {{"SONVERO_SERVER", R"({"host": "0.0.0.0", "port": 9001})"}},
         [](const Settings& s) {
             // With no file at all, the JSON object in the variable supplies the section.
             EXPECT_EQ(s.server.host, "0.0.0.0");
             EXPECT_EQ(s.server.port, 9001);
         }, ""},
        {"section merged key by key, file wins", "server:\n  port: 9000\n",
         {{"SONVERO_SERVER", R"({"host": "0.0.0.0", "port": 9001, "cors_origins": ["http://app.local"]})"}},
         [](const Settings& s) {
             // Both sources set the port, 9000 in the file and 9001 in the environment, and the
             // file wins.
             EXPECT_EQ(s.server.port, 9000);
             // The file has a server section but no host in it. Had the file replaced the section
             // as a whole, this would be the default 127.0.0.1.
             EXPECT_EQ(s.server.host, "0.0.0.0");
             EXPECT_EQ(s.server.cors_origins, std::vector<std::string>{"http://app.local"});
         }, ""},
        {"nested sections merged recursively", "services:\n  translation:\n    provider: mock\n",
         {{"SONVERO_SERVICES", R"({"translation": {"provider": "openai", "concurrency": 7}, "tts": {"concurrency": "2"}})"}},
         [](const Settings& s) {
             // The merge has to reach the second level: the provider set in the file overrides the
             // one from the environment.
             EXPECT_EQ(s.services.translation.provider, "mock");
             // The sibling key, absent from the file, keeps its value from the environment.
             EXPECT_EQ(s.services.translation.concurrency, 7);
             // The file has no tts section, so it comes wholly from the environment, where the
             // JSON text "2" is accepted as a whole number.
             EXPECT_EQ(s.services.tts.concurrency, 2);
         }, ""},
        {"api key from SONVERO_API_KEYS", std::nullopt, {{"SONVERO_API_KEYS", R"({"openai": "sk-env-json"})"}},
         [](const Settings& s) { EXPECT_EQ(s.api_keys.openai, "sk-env-json"); }, ""},
        {"env section bad JSON", std::nullopt, {{"SONVERO_SERVER", "{port: 1"}},
         {}, "SONVERO_SERVER: expected a JSON object", {"port: 1"}},
        {"env section JSON not an object", std::nullopt, {{"SONVERO_DATABASE", "[1, 2]"}},
         {}, "SONVERO_DATABASE: expected a JSON object with the keys of section database, got a list"},
        {"env api_keys bad JSON never echoed", std::nullopt, {{"SONVERO_API_KEYS", "sk-secret-123"}},
         {}, "SONVERO_API_KEYS", {"sk-secret-123"}},
        {"env value of the wrong type names its variable", std::nullopt, {{"SONVERO_SERVER", R"({"port": "abc"})"}},
         {}, "server.port: expected a whole number, got \"abc\" (from SONVERO_SERVER)"},
        {"other SONVERO_ variables ignored", std::nullopt,
         {{"SONVERO_CONFIG_PASSPHRASE", "pw"}, {"SONVERO_LOG_DIR", "/nowhere"}, {"SONVERO_PARENT_PID", "1"},
          {"SONVERO_SOMETHING_ELSE", "{"}},
         expect_defaults, ""},

        // --- type checks ---
        {"concurrency 2.5 fails", "services:\n  translation:\n    concurrency: 2.5\n", {}, {},
         "Invalid configuration: services.translation.concurrency: expected a whole number, got 2.5"},
        {"concurrency 2.0 is whole", "services:\n  translation:\n    concurrency: 2.0\n", {},
         [](const Settings& s) { EXPECT_EQ(s.services.translation.concurrency, 2); }, ""},
        {"port as quoted text", "server:\n  port: \"8766\"\n", {},
         [](const Settings& s) { EXPECT_EQ(s.server.port, 8766); }, ""},
        {"port as boolean fails", "server:\n  port: yes\n", {}, {}, "server.port: expected a whole number, got true"},
        {"port out of range fails", "server:\n  port: 99999999999\n", {}, {},
         "server.port: expected a whole number between"},
        {"port above 65535 fails", "server:\n  port: 88786\n", {}, {},
         "server.port: expected a whole number between 0 and 65535, got 88786"},
        {"negative port fails", "server:\n  port: -1\n", {}, {},
         "server.port: expected a whole number between 0 and 65535, got -1"},
        {"port 65535 is a port", "server:\n  port: 65535\n", {},
         [](const Settings& s) { EXPECT_EQ(s.server.port, 65535); }, ""},
        {"port 0 asks for a free port", "server:\n  port: 0\n", {},
         [](const Settings& s) { EXPECT_EQ(s.server.port, 0); }, ""},
        {"concurrency beyond int fails", "services:\n  tts:\n    concurrency: 99999999999\n", {}, {},
         "services.tts.concurrency: expected a whole number between 1 and 2147483647, got 99999999999"},
        {"concurrency 0 fails", "services:\n  translation:\n    concurrency: 0\n", {}, {},
         "services.translation.concurrency: expected a whole number of at least 1, got 0"},
        {"negative concurrency from env fails", std::nullopt, {{"SONVERO_SERVICES", R"({"tts": {"concurrency": -3}})"}},
         {}, "services.tts.concurrency: expected a whole number of at least 1, got -3 (from SONVERO_SERVICES)"},
        {"every size below its minimum is named",
         "services:\n  asr:\n    chunk_threshold_seconds: 0\n    chunk_duration_seconds: -60\n"
         "  segment_merger:\n    batch_size: 0\n    overlap_size: -1\n    concurrency: 0\n"
         "mock:\n  delay_seconds: -0.5\n",
         {}, {},
         "6 problems:\n"
         "  - services.asr.chunk_threshold_seconds: expected a whole number of at least 1, got 0\n"
         "  - services.asr.chunk_duration_seconds: expected a whole number of at least 1, got -60\n"
         "  - services.segment_merger.batch_size: expected a whole number of at least 1, got 0\n"
         "  - services.segment_merger.overlap_size: expected a whole number of at least 0, got -1\n"
         "  - services.segment_merger.concurrency: expected a whole number of at least 1, got 0\n"
         "  - mock.delay_seconds: expected a number of at least 0, got -0.5"},
        {"smallest sizes accepted",
         "services:\n  segment_merger:\n    batch_size: 1\n    overlap_size: 0\n    concurrency: 1\n"
         "mock:\n  delay_seconds: 0\n",
         {},
         [](const Settings& s) {
             // These values sit exactly on the minimum. An overlap may be 0 but a batch may not,
             // and the case before this one shows the values just below being refused.
             EXPECT_EQ(s.services.segment_merger.batch_size, 1);
             EXPECT_EQ(s.services.segment_merger.overlap_size, 0);
             // An integer in the file is good enough for a key that holds a floating-point number.
             EXPECT_EQ(s.mock.delay_seconds, 0.0);
         }, ""},
        {"integer from hex", "services:\n  segment_merger:\n    batch_size: 0x10\n", {},
         [](const Settings& s) { EXPECT_EQ(s.services.segment_merger.batch_size, 16); }, ""},
        {"whisper_model unquoted number fails", "services:\n  asr:\n    whisper_model: 123\n", {}, {},
         "services.asr.whisper_model: expected text, got 123"},
        {"whisper_model quoted number", "services:\n  asr:\n    whisper_model: \"123\"\n", {},
         [](const Settings& s) { EXPECT_EQ(s.services.asr.whisper_model, "123"); }, ""},
        {"text key given null fails", "mode:\n", {}, {}, "mode: expected text, got null"},
        {"number with a fraction", "services:\n  segment_merger:\n    max_merge_gap_seconds: 1.5\n", {},
         [](const Settings& s) { EXPECT_EQ(s.services.segment_merger.max_merge_gap_seconds, 1.5); }, ""},
        {"number from integer and text", "mock:\n  delay_seconds: \"0.25\"\nservices:\n  segment_merger:\n    max_merge_gap_seconds: 3\n",
         {},
         [](const Settings& s) {
             // A number written as text is converted.
             EXPECT_EQ(s.mock.delay_seconds, 0.25);
             // The whole number 3 is widened to 3.0.
             EXPECT_EQ(s.services.segment_merger.max_merge_gap_seconds, 3.0);
         }, ""},
        {"number from other text fails", "mock:\n  delay_seconds: soon\n", {}, {},
         "mock.delay_seconds: expected a number, got \"soon\""},
        // Infinity and NaN are refused wherever a number is read, naming the key.
        {"infinite tempo fails", "services:\n  tts:\n    fit:\n      max_tempo: .inf\n", {}, {},
         "Invalid configuration: services.tts.fit.max_tempo: expected a finite number, got inf"},
        {"negative infinity fails without a minimum", "services:\n  segment_merger:\n    max_merge_gap_seconds: -.inf\n",
         {}, {}, "services.segment_merger.max_merge_gap_seconds: expected a finite number, got -inf"},
        {"NaN fails", "mock:\n  delay_seconds: .nan\n", {}, {}, "mock.delay_seconds: expected a finite number, got nan"},
        {"overflowing literal fails", "services:\n  tts:\n    fit:\n      max_borrow_seconds: 1e999\n", {}, {},
         "services.tts.fit.max_borrow_seconds: expected a finite number, got inf"},
        {"infinite text from env fails", std::nullopt, {{"SONVERO_SERVICES", R"({"retries": {"max_wait_seconds": "inf"}})"}},
         {}, "services.retries.max_wait_seconds: expected a finite number, got \"inf\" (from SONVERO_SERVICES)"},
        {"infinite mock time fails", "mock:\n  sample_segments:\n    - {start_time: 0, end_time: .inf, text: a}\n", {}, {},
         "mock.sample_segments[0].end_time: expected a finite number, got inf"},
        {"infinite whole number fails", "services:\n  tts:\n    concurrency: .inf\n", {}, {},
         "services.tts.concurrency: expected a whole number, got inf"},
        {"cors_origins list", "server:\n  cors_origins: [\"http://a.test\", \"http://b.test\"]\n", {},
         [](const Settings& s) {
             EXPECT_EQ(s.server.cors_origins, (std::vector<std::string>{"http://a.test", "http://b.test"}));
         }, ""},
        {"cors_origins not a list fails", "server:\n  cors_origins: http://a.test\n", {}, {},
         "server.cors_origins: expected a list of texts"},
        {"mock segment missing text", "mock:\n  sample_segments:\n    - {start_time: 0, end_time: 1}\n", {}, {},
         "mock.sample_segments[0].text: required key is missing"},
        {"mock segment not a mapping", "mock:\n  sample_segments:\n    - hello\n", {}, {},
         "mock.sample_segments[0]: expected a mapping with start_time, end_time and text"},
        {"mock segment bad time", "mock:\n  sample_segments:\n    - {start_time: x, end_time: 1, text: a}\n", {}, {},
         "mock.sample_segments[0].start_time: expected a number, got \"x\""},

        // --- history depth ---
        {"history depth", "history:\n  max_entries: 5\n", {},
         [](const Settings& s) { EXPECT_EQ(s.history.max_entries, 5); }, ""},
        {"history depth from the environment", std::nullopt, {{"SONVERO_HISTORY", R"({"max_entries": 1})"}},
         [](const Settings& s) { EXPECT_EQ(s.history.max_entries, 1); }, ""},
        {"history depth 0 fails", "history:\n  max_entries: 0\n", {}, {},
         "history.max_entries: expected a whole number of at least 1, got 0"},
        {"history depth negative fails", "history:\n  max_entries: -3\n", {}, {},
         "history.max_entries: expected a whole number of at least 1, got -3"},
        {"history depth as text fails", "history:\n  max_entries: all\n", {}, {},
         "history.max_entries: expected a whole number, got \"all\""},

        // --- sections and keys ---
        {"null section fails", "server:\n", {}, {}, "server: expected a mapping of keys (a section), got null"},
        {"null nested section fails", "services:\n  asr: ~\n", {}, {}, "services.asr: expected a mapping"},
        {"non-mapping section fails", "database: data/x.db\n", {}, {},
         "database: expected a mapping of keys (a section), got \"data/x.db\""},
        {"null section from file beats env section", "server: ~\n", {{"SONVERO_SERVER", R"({"port": 1})"}}, {},
         "server: expected a mapping"},
        {"unknown top-level key fails", "mode: development\nsevrer:\n  port: 1\n", {}, {},
         "sevrer: unknown top-level key"},
        {"unknown section key ignored", "server:\n  port: 8000\n  workers: 4\nservices:\n  asr:\n    beam: 5\n", {},
         [](const Settings& s) { EXPECT_EQ(s.server.port, 8000); }, ""},
        {"several problems reported together",
         "server:\n  port: x\nservices:\n  tts:\n    concurrency: 1.5\n", {}, {},
         "2 problems:\n  - server.port: expected a whole number, got \"x\"\n  - services.tts.concurrency"},

        // --- secrets never echoed ---
        {"api key number not echoed", "api_keys:\n  openai: 98765432123\n", {}, {},
         "api_keys.openai: expected text", {"98765432123"}},
        {"api key list not echoed", "api_keys:\n  openai: [sk-abc-secret]\n", {}, {},
         "api_keys.openai: expected text", {"sk-abc-secret"}},
        {"api key bad tag not echoed", "api_keys:\n  openai: !!int sk-abc-secret\n", {}, {},
         "!!int", {"sk-abc-secret"}},
        {"api_keys section wrong kind", "api_keys: sk-abc-secret\n", {}, {},
         "api_keys: expected a mapping", {"sk-abc-secret"}},

        // --- tags: plain data only ---
        {"object-constructing tag fails", "mode: !!python/object:os.system echo\n", {}, {},
         "unsupported YAML tag '!!python/object:os.system'"},
        {"local tag fails", "mode: !secret x\n", {}, {}, "unsupported YAML tag '!secret'"},
        {"binary tag fails", "mode: !!binary aGVsbG8=\n", {}, {}, "unsupported YAML tag '!!binary'"},
        {"standard tags accepted",
         "mode: !!str 123\nserver: !!map\n  port: !!int \"9002\"\n  cors_origins: !!seq [!!str a]\n", {},
         [](const Settings& s) {
             // The !!str tag makes the unquoted 123 a text. Without it the value would be a
             // number, which text keys refuse, as the whisper_model cases show.
             EXPECT_EQ(s.mode, "123");
             // The reverse: !!int turns the quoted digits into a number.
             EXPECT_EQ(s.server.port, 9002);
             EXPECT_EQ(s.server.cors_origins, std::vector<std::string>{"a"});
         }, ""},
    };
    // Boolean forms (our choice: YAML booleans, 0/1, and true/false/yes/no/on/off/1/0/t/f/y/n as
    // text in any letter case).
    for (const char* v : {"true", "True", "TRUE", "yes", "Yes", "on", "ON", "1", "\"t\"", "\"Y\"", "\"tRuE\"", "\"1\""})
        cases.push_back(boolean_case(v, true));
    // Quoted and unquoted forms are mixed because they take different routes: unquoted words and
    // digits are typed by YAML, quoted ones arrive as text and are interpreted by the loader.
    for (const char* v : {"false", "False", "NO", "no", "off", "Off", "0", "\"f\"", "\"n\"", "\"OFF\"", "\"0\""})
        cases.push_back(boolean_case(v, false));
    // Near misses, all with the same error: a whole number other than 0 or 1, an unknown word, the
    // fraction form 1.0 although 1 is accepted, empty text, null, and a list around a valid
    // boolean.
    for (const char* v : {"2", "maybe", "1.0", "\"\"", "~", "[true]"}) cases.push_back(boolean_case(v, std::nullopt));
    return cases;
}

// Holds no state of its own; the test body builds its directory and environment afresh for every
// case.
class LoadConfigCase : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadConfigCase, Loads) {
    const LoadCase& c = GetParam();
    TempDir dir;
    // An engaged but empty text writes an empty file, while nullopt yields a path in the new
    // directory that nothing has created. The two must not be merged, as they test different
    // inputs.
    const auto path = c.yaml ? dir.write("config.yaml", *c.yaml) : dir / "absent.yaml";
    // Must be in place before load_config runs, since both placeholders and SONVERO_ variables are
    // read from the environment during the load.
    IsolatedEnv env(c.env);
    if (c.error.empty()) {
        // Declared outside the macro because ASSERT_NO_THROW puts its statement in a block of its
        // own, and the check below needs the result.
        Settings s;
        ASSERT_NO_THROW(s = load_config(path));
        c.check(s);
    } else {
        // Written out instead of using EXPECT_THROW because the message itself is examined. An
        // exception of another type is not caught here and makes the test fail.
        try {
            // If this returns normally, the next line records the failure and leaves the test.
            load_config(path);
            FAIL() << "expected a ConfigError containing: " << c.error;
        } catch (const ConfigError& e) {
            // Copied into a string so that both kinds of search, for the required text and for the
            // forbidden ones, work on the complete message.
            const std::string what = e.what();
            EXPECT_NE(what.find(c.error), std::string::npos) << "message: " << what;
            for (const auto& secret : c.not_in_error)
                EXPECT_EQ(what.find(secret), std::string::npos) << "message echoes '" << secret << "': " << what;
        }
    }
}

// GoogleTest accepts only letters, digits and underscores in parameter names and requires them to
// be unique. Other characters become underscores, and the index separates names that end up equal:
// "missing file" at index 0 becomes missing_file_0.
std::string case_name(const ::testing::TestParamInfo<LoadCase>& info) {
    std::string name;
    // The cast is needed because std::isalnum is undefined for negative values, which a plain char
    // may hold.
    for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadConfigCase, ::testing::ValuesIn(load_cases()), case_name);

// --- finding the file ---

TEST(FindConfigPath, ArgumentThenEnvThenRootDefault) {
    // Neither this path nor the one passed below has to exist: the function only chooses a path,
    // and the tests compare it as such.
    IsolatedEnv env(EnvList{{"SONVERO_CONFIG_PATH", "/from/env.yaml"}});
    EXPECT_EQ(find_config_path(std::filesystem::path("/given.yaml")), "/given.yaml");
    EXPECT_EQ(find_config_path(std::nullopt), "/from/env.yaml");
    // An empty variable counts as unset; otherwise the result would be an empty path.
    env.guard.set("SONVERO_CONFIG_PATH", "");
    EXPECT_EQ(find_config_path(std::nullopt), backend_root_dir() / "config" / "config.yaml");
    env.guard.unset("SONVERO_CONFIG_PATH");
    EXPECT_EQ(find_config_path(std::nullopt), backend_root_dir() / "config" / "config.yaml");
}

TEST(FindConfigPath, BackendRootIsParentOfExecutableDirectory) {
    // On Linux this link names the running executable, so the expected root is found independently
    // of the working directory. For /a/bin/test the two parent_path() calls give /a/bin and then
    // /a.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(backend_root_dir(), exe.parent_path().parent_path());
}

TEST(LoadConfig, UsesSonveroConfigPathWithoutArgument) {
    TempDir dir;
    const auto path = dir.write("c.yaml", "mode: from-env-path\n");
    // The path reaches load_config() through the environment alone, as the call below has no
    // argument.
    IsolatedEnv env(EnvList{{"SONVERO_CONFIG_PATH", path.string()}});
    EXPECT_EQ(load_config().mode, "from-env-path");
}

TEST(LoadConfig, DirectoryInsteadOfFileFails) {
    TempDir dir;
    IsolatedEnv env;
    // A path that exists but is not a readable file is an error, unlike a missing file, which
    // quietly gives the defaults.
    EXPECT_THROW(load_config(dir.path()), ConfigError);
}

TEST(LoadConfig, InvalidUtf8Fails) {
    TempDir dir;
    IsolatedEnv env;
    // The bytes ff and fe never occur in UTF-8, so the file is well-formed YAML apart from its
    // encoding.
    const auto path = dir.write("c.yaml", "mode: \"\xff\xfe\"\n");
    EXPECT_THROW(load_config(path), ConfigError);
}

// --- the cache ---

TEST(GetSettings, EachContextLoadsOnceAndKeepsItsRecord) {
    TempDir dir;
    const auto path = dir.write("c.yaml", "mode: first\n");
    // The contexts built without an argument find their file through this variable; the inner one
    // below is given its path directly.
    IsolatedEnv env(EnvList{{"SONVERO_CONFIG_PATH", path.string()}});
    {
        ServiceContext context;
        // Kept as a reference so that later calls can be compared by address, not just by content.
        const Settings& a = get_settings();
        EXPECT_EQ(a.mode, "first");
        // Changing the file after the first load must have no effect on this context; a reload
        // would show up as "second".
        dir.write("c.yaml", "mode: second\n");
        env.guard.set("SONVERO_MODE", "ignored");
        const Settings& b = get_settings();
        // The same object must come back, so references handed out earlier stay valid while the
        // context lives.
        EXPECT_EQ(&a, &b);
        EXPECT_EQ(b.mode, "first");
        {
            // A later context takes over and gives the earlier one back when it ends.
            ServiceContext inner(dir.write("other.yaml", "mode: inner\n"));
            // The innermost living context answers, although the outer one already holds loaded
            // settings.
            EXPECT_EQ(get_settings().mode, "inner");
        }
        // Comparing addresses shows that the outer record was kept and not loaded again, which by
        // now would read "second".
        EXPECT_EQ(&get_settings(), &a);
    }
    ServiceContext fresh;
    // A new context starts without a record and reads the changed file. SONVERO_MODE is still set
    // to "ignored" here, but the file sets mode and therefore wins.
    EXPECT_EQ(get_settings().mode, "second");
}

TEST(GetSettings, FailedLoadCachesNothing) {
    TempDir dir;
    const auto path = dir.write("c.yaml", "bogus_key: 1\n");
    IsolatedEnv env(EnvList{{"SONVERO_CONFIG_PATH", path.string()}});
    ServiceContext context;
    // The unknown top-level key makes the load fail, and the error reaches the caller of
    // get_settings().
    EXPECT_THROW(get_settings(), ConfigError);
    dir.write("c.yaml", "mode: fixed\n");
    // The same context must try again after a failure. Had it stored the failure or a half-filled
    // record, the corrected file would go unseen.
    EXPECT_EQ(get_settings().mode, "fixed");
}

// Relies on no ServiceContext being alive at this point, so a test that left one behind would
// break this one.
TEST(GetSettings, WithoutAContextIsAnError) { EXPECT_THROW(get_settings(), std::logic_error); }

// --- the shipped file ---

TEST(ShippedConfig, OfflineEnginesAndOnlyTheKeysThatDifferFromTheDefaults) {
    // Keys the file omits can be filled from SONVERO_ variables, so the developer's own
    // environment has to be cleared before the result says anything about the file.
    IsolatedEnv env;
    const std::filesystem::path path = std::filesystem::path(SONVERO_SOURCE_DIR) / "config" / "config.yaml";
    // A missing file would load as defaults without an error, so a wrong path would surface below
    // only as puzzling mismatches.
    ASSERT_TRUE(std::filesystem::exists(path));
    const Settings s = load_config(path);
    EXPECT_EQ(s.services.asr.provider, "whisper_local");
    EXPECT_EQ(s.services.asr.whisper_model, "en-us");
    EXPECT_EQ(s.services.translation.provider, "apertium");
    EXPECT_EQ(s.services.tts.provider, "offline");
    EXPECT_FALSE(s.services.segment_merger.enabled);
    EXPECT_EQ(s.services.audio_separation.provider, "demucs");
    EXPECT_EQ(s.services.audio_separation.model, "centre");
    // The SQL statement log (users' paths and texts) is for developers.
    EXPECT_EQ(s.mode, "production");

    // Every key the file sets differs from its built-in default, so that the environment can
    // set all the others.
    const ConfigTree tree = read_config_tree(path);
    // JSON pointers into the tree read from the file. The loaded Settings cannot serve for this,
    // as they do not show whether a value was written in the file or is a default. A key added to
    // the file has to be added here and to the comparisons at the end.
    const std::vector<std::string> set = {
        "/mode", "/services/asr/provider", "/services/asr/whisper_model", "/services/translation/provider",
        "/services/tts/provider", "/services/segment_merger/enabled", "/services/audio_separation/provider",
        "/services/audio_separation/model"};
    std::size_t leaves = 0;
    // A std::function, because the lambda has to call itself by name. It descends into mappings
    // and counts everything else as one leaf, a list included. The cast to void gives both
    // branches of the conditional the same type.
    std::function<void(const ConfigTree&)> count = [&](const ConfigTree& t) {
        for (const auto& [k, v] : t.items()) v.is_object() ? count(v) : void(++leaves);
    };
    count(tree);
    // Equal counts rule out extra keys and the loop below rules out missing ones, so together they
    // pin down the exact set of keys.
    EXPECT_EQ(leaves, set.size());
    for (const auto& p : set) EXPECT_TRUE(tree.contains(ConfigTree::json_pointer(p))) << p;
    const Settings defaults;
    // A key that merely repeats its default would still beat the environment, taking away the
    // chance to set it there without changing the outcome otherwise.
    EXPECT_NE(s.mode, defaults.mode);
    EXPECT_NE(s.services.asr.provider, defaults.services.asr.provider);
    EXPECT_NE(s.services.asr.whisper_model, defaults.services.asr.whisper_model);
    EXPECT_NE(s.services.translation.provider, defaults.services.translation.provider);
    EXPECT_NE(s.services.tts.provider, defaults.services.tts.provider);
    EXPECT_NE(s.services.segment_merger.enabled, defaults.services.segment_merger.enabled);
    EXPECT_NE(s.services.audio_separation.provider, defaults.services.audio_separation.provider);
    EXPECT_NE(s.services.audio_separation.model, defaults.services.audio_separation.model);
}

TEST(ShippedConfig, ASectionTheFileLeavesOutComesFromTheEnvironment) {
    // Two situations in one environment: the server section is absent from the file, while
    // services is present there and sets only some of its keys.
    IsolatedEnv env(EnvList{{"SONVERO_SERVER", R"({"port": 9137})"},
                            {"SONVERO_SERVICES", R"({"tts": {"concurrency": 2, "provider": "mock"}})"}});
    const Settings s = load_config(std::filesystem::path(SONVERO_SOURCE_DIR) / "config" / "config.yaml");
    EXPECT_EQ(s.server.port, 9137);
    // The file's tts section sets a provider but no concurrency, so this key still comes from the
    // variable.
    EXPECT_EQ(s.services.tts.concurrency, 2);
    EXPECT_EQ(s.services.tts.provider, "offline") << "a key the file sets wins";
}

}  // namespace
}  // namespace sonvero

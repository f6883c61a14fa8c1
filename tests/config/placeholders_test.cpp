// resolve_placeholders / resolve_env_vars as a table.
#include <gtest/gtest.h>

#include "config/placeholders.hpp"
#include "support/env_guard.hpp"

namespace sonvero {
namespace {

using test::EnvGuard;

// One row of the table: the text given to resolve_placeholders and the exact result it must
// return.
struct PlaceholderCase {
    const char* input;
    const char* expected;
};

TEST(ResolvePlaceholders, Table) {
    // The nullopt entry stands for an absent variable, so unset and empty are tested apart, though
    // both resolve to empty text. sv_p_lower does have a value, so its unchanged placeholder shows
    // that lowercase names are not matched, not merely that the lookup failed.
    EnvGuard env{{"SV_P_A", "alpha"}, {"SV_P_B", "beta"}, {"SV_P_EMPTY", ""}, {"SV_P_UNSET", std::nullopt},
                 {"SV_P_NESTED", "${SV_P_A}"}, {"SV_P_9", "nine"}, {"sv_p_lower", "x"}};
    // A well-formed name without a value disappears, while a malformed one stays as written:
    // "x${SV_P_UNSET}y" gives "xy", but "${SV_P-A}" is kept. In "${${SV_P_A}}" only the inner
    // placeholder matches, and the "${alpha}" it leaves is not resolved in turn.
    const PlaceholderCase cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"${SV_P_A}", "alpha"},
        {"${SV_P_A}${SV_P_B}", "alphabeta"},
        {"pre ${SV_P_A} mid ${SV_P_B} post", "pre alpha mid beta post"},
        {"${SV_P_UNSET}", ""},
        {"x${SV_P_UNSET}y", "xy"},
        {"${SV_P_EMPTY}", ""},
        {"${SV_P_9}", "nine"},
        {"${SV_P_NESTED}", "${SV_P_A}"},  // inserted values are not scanned again
        {"${sv_p_lower}", "${sv_p_lower}"},
        {"${SV_P-A}", "${SV_P-A}"},
        {"${SV P}", "${SV P}"},
        {"${}", "${}"},
        {"$SV_P_A", "$SV_P_A"},
        {"${SV_P_A", "${SV_P_A"},
        {"$${SV_P_A}", "$alpha"},
        {"${${SV_P_A}}", "${alpha}"},
        {"{SV_P_A}", "{SV_P_A}"},
        {"€ ${SV_P_A} ü", "€ alpha ü"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_placeholders(c.input), c.expected) << "input: " << c.input;
}

TEST(ResolveEnvVars, WalksValuesAndListItemsNeverKeys) {
    EnvGuard env{{"SV_P_A", "alpha"}, {"SV_P_N", "42"}};
    // The first member has the same text as key and value, so one entry shows that the value is
    // replaced and the key is not.
    const auto tree = ConfigTree::parse(R"({
        "${SV_P_A}": "${SV_P_A}",
        "n": 1, "f": 1.5, "b": true, "z": null,
        "port": "${SV_P_N}",
        "outer": {"inner": {"list": ["${SV_P_A}", ["deep ${SV_P_A}"], {"k": "${SV_P_A}"}, 7]}}
    })");
    const auto out = resolve_env_vars(tree);
    EXPECT_EQ(out["${SV_P_A}"], "alpha");
    EXPECT_FALSE(out.contains("alpha"));
    EXPECT_EQ(out["n"], 1);
    EXPECT_EQ(out["f"], 1.5);
    EXPECT_EQ(out["b"], true);
    EXPECT_TRUE(out["z"].is_null());
    EXPECT_EQ(out["port"], "42");  // placeholders always give text
    const auto& list = out["outer"]["inner"]["list"];
    EXPECT_EQ(list[0], "alpha");
    EXPECT_EQ(list[1][0], "deep alpha");
    EXPECT_EQ(list[2]["k"], "alpha");
    EXPECT_EQ(list[3], 7);
    // Same shape, same member order.
    std::vector<std::string> keys;
    for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
    // Keys must come back in document order; a sorted container would put "b" before "f" and fail
    // here.
    EXPECT_EQ(keys, (std::vector<std::string>{"${SV_P_A}", "n", "f", "b", "z", "port", "outer"}));
}

// A tree need not be a mapping: a lone string is resolved, and a lone number or null passes
// through.
TEST(ResolveEnvVars, ScalarsAtTheTop) {
    EnvGuard env{{"SV_P_A", "alpha"}};
    EXPECT_EQ(resolve_env_vars(ConfigTree("${SV_P_A}")), "alpha");
    EXPECT_EQ(resolve_env_vars(ConfigTree(3)), 3);
    EXPECT_TRUE(resolve_env_vars(ConfigTree(nullptr)).is_null());
}

}  // namespace
}  // namespace sonvero

// YAML -> tree: YAML 1.1-style typing of plain scalars, quoted text, tags, empty documents.
#include <cmath>

#include <gtest/gtest.h>

#include "config/settings.hpp"
#include "config/yaml_tree.hpp"

namespace sonvero {
namespace {

// Fixes the source name to "test.yaml", which the error message test below searches for.
ConfigTree parse(const std::string& text) { return parse_yaml_config(text, "test.yaml"); }

TEST(PlainScalar, Nulls) {
    for (const char* s : {"", "~", "null", "Null", "NULL"}) EXPECT_TRUE(plain_scalar_value(s).is_null()) << s;
    // Only the listed spellings count as null; other mixes of case stay text.
    EXPECT_EQ(plain_scalar_value("nULL"), "nULL");
}

TEST(PlainScalar, Booleans) {
    for (const char* s : {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"})
        EXPECT_EQ(plain_scalar_value(s), true) << s;
    for (const char* s : {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"})
        EXPECT_EQ(plain_scalar_value(s), false) << s;
    // Single letters and irregular case stay text, so a value such as "y" or "n" does not turn
    // into a boolean.
    for (const char* s : {"tRUE", "yES", "oN", "y", "n", "t", "f"}) EXPECT_TRUE(plain_scalar_value(s).is_string()) << s;
}

TEST(PlainScalar, Integers) {
    // A leading zero does not mean octal: "0755" is 755. Octal needs the 0o prefix, so "0o17" is
    // 1*8 + 7 = 15, and a sign may stand before either prefix, as in "-0x10" for -16.
    struct {
        const char* text;
        long long value;
    } cases[] = {{"0", 0}, {"42", 42}, {"-17", -17}, {"+5", 5}, {"0755", 755}, {"0x1F", 31}, {"0xff", 255},
                 {"-0x10", -16}, {"0o17", 15}, {"+0o7", 7}, {"9223372036854775807", 9223372036854775807LL}};
    for (const auto& c : cases) {
        const auto v = plain_scalar_value(c.text);
        EXPECT_TRUE(v.is_number_integer()) << c.text;
        EXPECT_EQ(v.get<long long>(), c.value) << c.text;
    }
    // The smallest 64-bit value has no direct C++ literal, because the minus would apply to a
    // number already out of range, so only the type is checked.
    EXPECT_TRUE(plain_scalar_value("-9223372036854775808").is_number_integer());
    // Digits too large for 64 bits fall back to a float and do not fail or wrap.
    EXPECT_TRUE(plain_scalar_value("99999999999999999999999").is_number_float());
}

TEST(PlainScalar, Floats) {
    // The expected values have exact binary forms, so plain equality works. "2.0" must stay a
    // float even though its value is whole.
    struct {
        const char* text;
        double value;
    } cases[] = {{"1.5", 1.5}, {"-0.25", -0.25}, {"+2.", 2.0}, {".5", 0.5}, {"1e3", 1000.0}, {"2.5E-1", 0.25},
                 {"2.0", 2.0}};
    for (const auto& c : cases) {
        const auto v = plain_scalar_value(c.text);
        EXPECT_TRUE(v.is_number_float()) << c.text;
        EXPECT_EQ(v.get<double>(), c.value) << c.text;
    }
    EXPECT_EQ(plain_scalar_value(".inf").get<double>(), INFINITY);
    EXPECT_EQ(plain_scalar_value("-.Inf").get<double>(), -INFINITY);
    // NaN compares unequal even to itself, so it needs isnan where the infinities can use
    // equality.
    EXPECT_TRUE(std::isnan(plain_scalar_value(".NaN").get<double>()));
}

TEST(PlainScalar, EverythingElseIsText) {
    // Near misses of the number forms: "0x" has no digits, 8 is not an octal digit, "1e" lacks its
    // exponent, and "inf" and "nan" lack the leading dot. "${PORT}" must also come through
    // unchanged as text.
    for (const char* s : {"abc", "12abc", "1_000", "0x", "0o8", "1.2.3", "e5", ".", "-", "1e", "inf", "nan",
                          "2025-03-04", "${PORT}", "http://x:1"})
        EXPECT_EQ(plain_scalar_value(s), s) << s;
}

TEST(YamlTree, QuotedScalarsAreText) {
    // The bare "!" tag on e works like quoting: 12 stays text instead of becoming a number.
    const auto t = parse("a: '123'\nb: \"true\"\nc: \"~\"\nd: ''\ne: ! 12\n");
    EXPECT_EQ(t["a"], "123");
    EXPECT_EQ(t["b"], "true");
    EXPECT_EQ(t["c"], "~");
    EXPECT_EQ(t["d"], "");
    EXPECT_EQ(t["e"], "12");
}

TEST(YamlTree, StructureAndOrder) {
    const auto t = parse("z: 1\na:\n  - x\n  - {k: on, n: ~}\nm:\n");
    // Comparing the dumped text checks order and typing at once: z stays ahead of a, the nested
    // "on" becomes true, and "m:" with no value becomes null.
    EXPECT_EQ(t.dump(), R"({"z":1,"a":["x",{"k":true,"n":null}],"m":null})");
}

TEST(YamlTree, AliasesAreExpanded) {
    const auto t = parse("base: &b {port: 1}\nother: *b\n");
    EXPECT_EQ(t["other"]["port"], 1);
}

TEST(YamlTree, StandardTags) {
    // An explicit tag overrides what the quoting or plain form would give: the quoted '7' becomes
    // a number and the plain 12 becomes text. The h entry spells out in full the tag that !!str
    // abbreviates.
    const auto t = parse("a: !!str 12\nb: !!int '7'\nc: !!float 3\nd: !!bool 'yes'\ne: !!null ''\n"
                         "f: !!map {x: 1}\ng: !!seq [1]\nh: !<tag:yaml.org,2002:str> 5\n");
    EXPECT_EQ(t["a"], "12");
    EXPECT_EQ(t["b"], 7);
    EXPECT_TRUE(t["c"].is_number_float());
    EXPECT_EQ(t["d"], true);
    EXPECT_TRUE(t["e"].is_null());
    EXPECT_EQ(t["f"]["x"], 1);
    EXPECT_EQ(t["g"][0], 1);
    EXPECT_EQ(t["h"], "5");
}

TEST(YamlTree, RejectsNonStandardTagsAndBadTaggedValues) {
    // Three groups must fail: tags outside the accepted set, including YAML's own binary,
    // timestamp, set and omap; accepted tags whose value or node kind does not fit; and a custom
    // tag on the root node.
    for (const char* text : {"a: !!python/object:os.system x\n", "a: !custom x\n", "a: !!binary aGk=\n",
                             "a: !!timestamp 2001-12-14\n", "a: !!set {x: ~}\n", "a: !!omap [x: 1]\n",
                             "a: !!int abc\n", "a: !!bool maybe\n", "a: !!map [1]\n", "a: !!seq {x: 1}\n",
                             "a: !!str [1]\n", "!foo {a: 1}\n"})
        EXPECT_THROW(parse(text), ConfigError) << text;
}

TEST(YamlTree, ErrorsNameTheSourceAndLine) {
    try {
        parse("mode: x\nserver:\n  port: !weird 1\n");
        // Reached only if the parse did not throw, so a silently accepted tag fails the test.
        FAIL();
    } catch (const ConfigError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("test.yaml"), std::string::npos) << what;
        EXPECT_NE(what.find("line 3"), std::string::npos) << what;
        EXPECT_NE(what.find("plain data only"), std::string::npos) << what;
    }
}

TEST(YamlTree, EmptyValuesBecomeAnEmptyMapping) {
    // Besides missing documents, values that are empty or zero-like also count as an empty
    // configuration. Compare the next test: false and 0 give {}, while true and 42 are errors.
    for (const char* text : {"", "# c\n", "~", "null", "false", "0", "0.0", "''", "[]", "{}", "---\n"})
        EXPECT_EQ(parse(text), ConfigTree::object()) << "'" << text << "'";
}

TEST(YamlTree, NonMappingTopLevelFails) {
    for (const char* text : {"- a\n", "hello\n", "42\n", "true\n"}) EXPECT_THROW(parse(text), ConfigError) << text;
}

TEST(YamlTree, RecursiveAliasDoesNotHang) {
    // yaml-cpp may build a cyclic node for a self-referencing alias; either way the load ends.
    try {
        // Only ConfigError is tolerated; another exception type would still fail the test.
        parse("a: &x [*x]\n");
    } catch (const ConfigError&) {
    }
    SUCCEED();
}

}  // namespace
}  // namespace sonvero

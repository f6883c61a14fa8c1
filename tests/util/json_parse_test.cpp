/*
 * Checks the depth guard in front of the JSON parser and the parse functions that rely on it. The
 * first test measures nesting on raw text, valid or not; the second feeds too deep and malformed
 * text to the throwing and the optional-returning forms, which must agree on what they reject.
 * Both build their inputs with arrays().
 */
#include <gtest/gtest.h>

#include <string>

#include "util/json_parse.hpp"

using namespace sonvero;

namespace {
std::string arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }
}  // namespace

TEST(JsonParse, NestingIsMeasuredOnBracketsOutsideStrings) {
    struct Case {
        std::string text;
        bool too_deep;
    };
    // Objects count like arrays, so one object around 63 arrays reaches exactly 64 and passes, and
    // one more level fails. Surplus closing brackets must not disturb the count for what follows.
    const Case cases[] = {
        {arrays(64), false},
        {arrays(65), true},
        {R"({"a":)" + arrays(63) + "}", false},
        {R"({"a":)" + arrays(64) + "}", true},
        {"[" + arrays(63) + "," + arrays(63) + "]", false},  // siblings do not add up
        {R"([")" + std::string(500, '[') + R"("])", false},
        {R"(["\"[[[[" ,")" + std::string(500, '{') + R"("])", false},  // an escaped quote does not end the string
        {R"(["\\")" + std::string(65, '['), true},                   // an escaped backslash does
        {std::string(200000, '['), true},                              // unclosed
        {std::string(200000, ']') + arrays(2), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        EXPECT_EQ(json_nesting_exceeds(c.text), c.too_deep);
    }
}

TEST(JsonParse, TooDeepOrBrokenTextIsAnErrorNotACrash) {
    // Two texts are balanced but too deep, one is cut off, and one holds a byte that is not valid
    // UTF-8.
    for (const std::string& bad : {arrays(200000), std::string("{\"segments\": ") + arrays(100000) + "}",
                                   std::string("{\"a\": [1,"), std::string("\"\xff\"")}) {
        SCOPED_TRACE(bad.substr(0, 40));
        EXPECT_THROW(parse_json(bad), JsonParseError);
        EXPECT_THROW(parse_ordered_json(bad), JsonParseError);
        EXPECT_EQ(try_parse_json(bad), std::nullopt);
        EXPECT_EQ(try_parse_ordered_json(bad), std::nullopt);
    }
    try {
        parse_json(arrays(65));
        ADD_FAILURE() << "no error";
    } catch (const JsonParseError& e) {
        EXPECT_STREQ(e.what(), "JSON nested deeper than 64 levels");
    }
    // Within the limit the value is the ordinary parse, member order kept by the ordered form.
    EXPECT_EQ(parse_ordered_json(R"({"b": [1, {"c": null}], "a": "x"})").dump(), R"({"b":[1,{"c":null}],"a":"x"})");
    EXPECT_EQ(parse_json(arrays(64)).dump(), arrays(64));
    EXPECT_EQ(try_parse_json("3.5"), nlohmann::json(3.5));
    // The second argument replaces the limit of 64: "[1]" has one level and fits, "[[1]]" has two.
    EXPECT_EQ(parse_json("[1]", 1).dump(), "[1]");
    EXPECT_THROW(parse_json("[[1]]", 1), JsonParseError);
}

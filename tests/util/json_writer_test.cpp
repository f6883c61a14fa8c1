/*
 * Pins the exact text the streaming JSON writer produces, then parses some of it back with
 * nlohmann::json to confirm the values survive. The default style is compact and keeps non-ASCII
 * characters as they are; StoredLine puts a space after separators and escapes them. Number
 * formatting is the same in both.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "util/json_writer.hpp"

using namespace sonvero;

TEST(JsonWriter, WritesCompactTextThatReadsBackEqual) {
    JsonWriter w;
    w.begin_object();
    w.member("text", std::string("quote \" backslash \\ tab \t nl \n bell \x07 日本 \U0001F600"));
    w.member("whole", 2.0);
    w.member("fraction", 0.1);
    w.member("tiny", 1e-07);
    w.member("big", 1e22);
    w.member("negative", -3);
    w.member("flag", false);
    w.member("none", std::optional<std::string>{});
    w.member("ids", std::vector<std::int64_t>{12, 13});
    w.key("empty").begin_array().end_array();
    // The value after end_object() lands in the still open array, giving two elements, {"a":1} and
    // "x".
    w.key("nested").begin_array().begin_object().member("a", 1).end_object().value("x").end_array();
    w.end_object();
    std::string text = w.take();
    EXPECT_EQ(text,
              "{\"text\":\"quote \\\" backslash \\\\ tab \\t nl \\n bell \\u0007 日本 \U0001F600\",\"whole\":2.0,"
              "\"fraction\":0.1,\"tiny\":1e-07,\"big\":1e+22,\"negative\":-3,\"flag\":false,\"none\":null,"
              "\"ids\":[12,13],\"empty\":[],\"nested\":[{\"a\":1},\"x\"]}");
    auto parsed = nlohmann::json::parse(text);
    EXPECT_EQ(parsed["whole"].get<double>(), 2.0);
    EXPECT_EQ(parsed["tiny"].get<double>(), 1e-07);
}

TEST(JsonWriter, DoublesAreShortestRoundTripAndNonFiniteIsNull) {
    // Positional from 1e-4 up to below 1e16, as in the stored files: both writers share one form.
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.0"}, {1.5, "1.5"}, {12.3456, "12.3456"}, {1.0 / 3.0, "0.3333333333333333"},
        {-0.0, "-0.0"}, {123456789.0, "123456789.0"}, {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {100000.0, "100000.0"}, {1000000.0, "1000000.0"}, {0.0001, "0.0001"}, {-0.00012, "-0.00012"},
        {1e15, "1000000000000000.0"}, {1e16, "1e+16"}, {0.00001, "1e-05"}, {1.5e300, "1.5e+300"},
        {5e-324, "5e-324"},
    };
    for (const auto& [v, expected] : cases) {
        SCOPED_TRACE(expected);
        JsonWriter w(JsonWriter::Style::StoredLine);
        w.begin_array().value(v).end_array();
        EXPECT_EQ(w.text(), std::string("[") + expected + "]");
        EXPECT_EQ(JsonWriter().value(v).text(), expected);
        EXPECT_EQ(format_json_double(v), expected);
        // NaN and infinity were written as null, which cannot be read as a double. For -0.0 this
        // comparison ignores the sign, since -0.0 == 0.0; the text checks above cover it.
        if (std::isfinite(v)) {
            EXPECT_EQ(nlohmann::json::parse(expected).get<double>(), v) << "reads back as the same double";
        }
    }
}

TEST(JsonWriter, StoredLineFormSpacesSeparatorsAndEscapesNonAscii) {
    JsonWriter w(JsonWriter::Style::StoredLine);
    w.begin_array();
    w.begin_object().member("text", std::string("Grüße 日本 \U0001F600 \"q\"")).member("t", 1.0).end_object();
    w.begin_object().member("bad", std::string("a\xff" "b")).member("ids", std::vector<std::int64_t>{1, 2}).end_object();
    w.end_array();
    EXPECT_EQ(w.text(),
              "[{\"text\": \"Gr\\u00fc\\u00dfe \\u65e5\\u672c \\ud83d\\ude00 \\\"q\\\"\", \"t\": 1.0}, "
              "{\"bad\": \"a\\ufffdb\", \"ids\": [1, 2]}]");
}

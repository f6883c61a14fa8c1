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
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.0"}, {1.5, "1.5"}, {12.3456, "12.3456"}, {1.0 / 3.0, "0.3333333333333333"},
        {-0.0, "-0.0"}, {123456789.0, "123456789.0"}, {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& [v, expected] : cases) {
        std::string out;
        append_json_double(out, v);
        EXPECT_EQ(out, expected);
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

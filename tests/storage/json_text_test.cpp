/*
 * Compares the output of the JSON writers and the timestamp formatters with exact strings. One
 * table drives both one-line writers, ASCII and UTF-8, and parses the ASCII form back; separate
 * tests cover the indented writer, key order, malformed UTF-8 and non-finite doubles. The
 * local-time checks run in a fixture that sets the process time zone to UTC and afterwards
 * restores the earlier setting, because their expected strings hold for that zone only.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "util/json_text.hpp"
#include "util/time_format.hpp"

using nlohmann::ordered_json;
using namespace sonvero;

namespace {

// One value with the text expected from each writer. The two texts differ just in the entries that
// hold non-ASCII characters or DEL (0x7f), which the ASCII form escapes and the UTF-8 form writes
// raw.
struct LineCase {
    const char* name;
    ordered_json value;
    std::string ascii;
    std::string utf8;
};

}  // namespace

TEST(JsonText, OneLineForms) {
    // Characters above U+FFFF need a surrogate pair in the ASCII form: U+1F600 less 0x10000 is
    // 0xF600, whose upper ten bits give d83d and lower ten give de00. Doubles switch to exponent
    // form below 0.0001 and from 1e16 on, and a whole double keeps its ".0" so that it reads back
    // as a double.
    const std::vector<LineCase> cases = {
        {"member order kept, separators", ordered_json::parse(R"({"b": 1, "a": [1, 2.5, "x", true, null]})"),
         R"({"b": 1, "a": [1, 2.5, "x", true, null]})", R"({"b": 1, "a": [1, 2.5, "x", true, null]})"},
        {"nested", ordered_json::parse(R"([{"k": [[], {}]}, [1, [2]]])"),
         R"([{"k": [[], {}]}, [1, [2]]])", R"([{"k": [[], {}]}, [1, [2]]])"},
        {"empty list", ordered_json::array(), "[]", "[]"},
        {"empty object", ordered_json::object(), "{}", "{}"},
        {"non-ASCII", ordered_json("h\xc3\xa9 \xe6\x97\xa5"), R"("h\u00e9 \u65e5")", "\"h\xc3\xa9 \xe6\x97\xa5\""},
        {"non-ASCII key", ordered_json::parse("{\"\xc3\xa9\": 1}"), R"({"\u00e9": 1})", "{\"\xc3\xa9\": 1}"},
        {"astral plane", ordered_json("\xf0\x9f\x98\x80"), R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
        {"control characters", ordered_json(std::string("\x01\n\t\r\b\f\"\\/\x1f\x7f", 11)),
         R"("\u0001\n\t\r\b\f\"\\/\u001f\u007f")", "\"\\u0001\\n\\t\\r\\b\\f\\\"\\\\/\\u001f\x7f\""},
        {"whole double", ordered_json(1.0), "1.0", "1.0"},
        {"zero and negative zero", ordered_json::parse("[0.0, -0.0]"), "[0.0, -0.0]", "[0.0, -0.0]"},
        {"tenth", ordered_json(0.1), "0.1", "0.1"},
        {"small exponent", ordered_json(1e-07), "1e-07", "1e-07"},
        {"positional limits", ordered_json::parse("[0.0001, 1e-05, 1e15, 1e16]"),
         "[0.0001, 1e-05, 1000000000000000.0, 1e+16]", "[0.0001, 1e-05, 1000000000000000.0, 1e+16]"},
        {"shortest digits", ordered_json::parse("[12345.678, 0.3333333333333333, 1.7976931348623157e308, 5e-324]"),
         "[12345.678, 0.3333333333333333, 1.7976931348623157e+308, 5e-324]",
         "[12345.678, 0.3333333333333333, 1.7976931348623157e+308, 5e-324]"},
        {"large integers", ordered_json::parse("[123456789012345678, -9223372036854775808, 18446744073709551615]"),
         "[123456789012345678, -9223372036854775808, 18446744073709551615]",
         "[123456789012345678, -9223372036854775808, 18446744073709551615]"},
    };
    for (const auto& c : cases) {
        // The entries share the same assertion lines, so a failure needs the name to show which
        // one broke.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dump_ascii_line(c.value), c.ascii);
        EXPECT_EQ(dump_utf8_line(c.value), c.utf8);
        // What is written reads back as the same value.
        EXPECT_EQ(ordered_json::parse(dump_ascii_line(c.value)), c.value);
    }
}

TEST(JsonText, PrettyForm) {
    const auto value = ordered_json::parse(
        "{\"z\": \"\xe6\x97\xa5\xe6\x9c\xac\", \"a\": [], \"b\": {}, \"c\": [1, {\"d\": null, \"e\": 2.0}]}");
    // Members keep the parsed order z, a, b, c, empty containers stay on one line, and there is no
    // newline after the last brace.
    EXPECT_EQ(dump_pretty(value),
              "{\n"
              "  \"z\": \"\xe6\x97\xa5\xe6\x9c\xac\",\n"
              "  \"a\": [],\n"
              "  \"b\": {},\n"
              "  \"c\": [\n"
              "    1,\n"
              "    {\n"
              "      \"d\": null,\n"
              "      \"e\": 2.0\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_EQ(dump_pretty(ordered_json::array()), "[]");
}

TEST(JsonText, UnorderedJsonWritesItsOwnKeyOrder) {
    // Plain nlohmann::json keeps object members sorted by key, so "b" has already moved behind "a"
    // before the writer sees the value.
    const auto value = nlohmann::json::parse(R"({"b": 1, "a": 2})");
    EXPECT_EQ(dump_ascii_line(value), R"({"a": 2, "b": 1})");
}

TEST(JsonText, RefusesInvalidUtf8) {
    // In turn: a byte that never occurs in UTF-8, a two-byte sequence cut short, an overlong
    // slash, the surrogate U+D800, and U+110000, one past the last code point.
    for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
        SCOPED_TRACE(bad);
        const ordered_json v = std::string("a") + bad;
        EXPECT_THROW(dump_ascii_line(v), std::invalid_argument);
        EXPECT_THROW(dump_utf8_line(v), std::invalid_argument);
        EXPECT_THROW(dump_pretty(v), std::invalid_argument);
        EXPECT_FALSE(is_valid_utf8(std::string("a") + bad));
    }
    EXPECT_TRUE(is_valid_utf8("\xf0\x9f\x98\x80 \xe6\x97\xa5"));
}

TEST(JsonText, NonFiniteDoublesBecomeNull) {
    // JSON has no literal for NaN or infinity.
    EXPECT_EQ(format_json_double(std::numeric_limits<double>::quiet_NaN()), "null");
    EXPECT_EQ(format_json_double(-std::numeric_limits<double>::infinity()), "null");
}

// ---- time formats ----

class TimeFormat : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is copied into a string at once, since the setenv below may invalidate the
        // storage getenv points to.
        if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the changed variable.
        tzset();
    }
    void TearDown() override {
        // An unset TZ must end up unset again, as an empty value is a different setting.
        if (saved_tz_) {
            setenv("TZ", saved_tz_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    std::optional<std::string> saved_tz_;
};

TEST_F(TimeFormat, LocalForms) {
    using namespace std::chrono;
    const system_clock::time_point t{seconds{1741083072}};  // 2025-03-04 10:11:12 UTC
    EXPECT_EQ(local_iso_datetime(t), "2025-03-04T10:11:12");
    // The fraction appears only when it is not zero, and then with six digits: 5 microseconds give
    // .000005.
    EXPECT_EQ(local_iso_datetime(t + microseconds{123456}), "2025-03-04T10:11:12.123456");
    EXPECT_EQ(local_iso_datetime(t + microseconds{5}), "2025-03-04T10:11:12.000005");
    EXPECT_EQ(local_date(t), "2025-03-04");
    EXPECT_EQ(local_time_of_day(t - hours{10}), "00:11:12");
}

TEST(TimeFormatApi, StoredToApiForm) {
    // The space becomes a T and the rest is kept, so a fraction of .5 is not padded.
    EXPECT_EQ(api_datetime("2025-03-04 10:11:12"), "2025-03-04T10:11:12");
    EXPECT_EQ(api_datetime("2025-03-04 10:11:12.5"), "2025-03-04T10:11:12.5");
}

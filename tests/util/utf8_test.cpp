// Repair of outside bytes into valid UTF-8.
#include <string>

#include <gtest/gtest.h>

#include "util/utf8.hpp"

using namespace sonvero;

namespace {
const std::string R = "\xEF\xBF\xBD";  // U+FFFD
}

TEST(ToValidUtf8, ReplacesEachByteThatStartsNoWellFormedSequence) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain ascii\n", "plain ascii\n"},
        {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80"},  // kept as is
        {"title=caf\xE9\n", "title=caf" + R + "\n"},                                                // Latin-1
        {"\xFF\xFE", R + R},
        {"\xC0\xAF", R + R},                          // overlong '/'
        {"\xED\xA0\x80", R + R + R},                  // a surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},          // above U+10FFFF
        {"end \xE6\x97", "end " + R + R},             // truncated at the end
        {"\xE6\x97" "x", R + R + "x"},                // truncated in the middle
        {"\x80" "abc", R + "abc"},                    // a lone continuation byte
        {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
    };
    for (const auto& [in, expected] : cases) {
        SCOPED_TRACE(in);
        const std::string out = to_valid_utf8(in);
        EXPECT_EQ(out, expected);
        EXPECT_TRUE(is_valid_utf8(out));
        EXPECT_EQ(is_valid_utf8(in), in == expected);
    }
}

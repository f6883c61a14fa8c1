#pragma once
// Text helpers of the hosted providers: log heads and reply trimming, in Unicode characters.

#include <string>
#include <string_view>
#include <utility>

namespace sonvero {

// The code point that starts at text[i] and its length in bytes; a malformed byte is one
// U+FFFD character of length 1.
std::pair<char32_t, std::size_t> utf8_decode_at(std::string_view text, std::size_t i);

// The first `chars` Unicode characters of UTF-8 text (all of it when shorter).
std::string utf8_head(std::string_view text, std::size_t chars = 50);

// True for the code points that count as white space in replies: ASCII blanks and controls
// \t \n \v \f \r and 0x1C-0x1F, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000.
bool is_unicode_space(char32_t cp);

// Text without leading and trailing white space (as above).
std::string strip_unicode_space(std::string_view text);

}  // namespace sonvero

#pragma once
// UTF-8 checks and repair for bytes that come from outside: child-process output, file names,
// engine output, stored rows written by older versions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sonvero {

// Decodes the sequence that starts at bytes[i] (i < size) into code_point and returns its
// length, or 0 when it is not well-formed UTF-8 (truncated, overlong, a surrogate or above
// U+10FFFF).
std::size_t decode_utf8(std::string_view bytes, std::size_t i, std::uint32_t& code_point);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The bytes with every byte that does not start a well-formed sequence replaced by U+FFFD;
// valid text comes back unchanged.
std::string to_valid_utf8(std::string bytes);

}  // namespace sonvero

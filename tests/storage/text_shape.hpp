#pragma once

#include <string_view>

namespace sonvero::test {

// True when text has the shape's length and a digit wherever the shape has 'd'; every
// other character must match exactly.
inline bool matches_shape(std::string_view text, std::string_view shape) {
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (shape[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != shape[i]) return false;
    }
    return true;
}

}  // namespace sonvero::test

/*
 * Translates by exact look-up in a small phrase table and marks texts it does not know. translate
 * waits, looks the text up and then applies the character budget, so the marker counts towards the
 * budget too. Lengths are counted in UTF-8 characters, not bytes.
 */
#include "providers/mock/mock_translation.hpp"

#include <array>
#include <utility>

#include "config/settings.hpp"
#include "util/async_sleep.hpp"

namespace sonvero {

namespace {

// English -> Chinese; read right to left for Chinese -> English.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> EN_TO_ZH{{
    {"Hello, welcome to this video.", "你好，欢迎观看这个视频。"},
    {"Today we will learn about AI dubbing.", "今天我们将学习AI配音技术。"},
    {"Let's get started with the demonstration.", "让我们开始演示吧。"},
}};

// UTF-8 bytes of the form 10xxxxxx continue a character; other bytes start one.
bool is_continuation_byte(unsigned char c) { return (c & 0xC0) == 0x80; }

std::size_t count_chars(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if (!is_continuation_byte(c)) ++n;
    return n;
}

// Byte length of the first `chars` characters.
std::size_t prefix_bytes(std::string_view s, std::size_t chars) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (!is_continuation_byte(static_cast<unsigned char>(s[i]))) {
            // Stops at the first byte of the character after the prefix, so a multi-byte character
            // is not split: for "你好" and 1 the result is 3. A text with fewer characters gives its
            // full size.
            if (seen == chars) return i;
            ++seen;
        }
    }
    return s.size();
}

}  // namespace

std::string mock_translation_of(std::string_view text, std::string_view target_lang) {
    const bool to_zh = target_lang == "zh";
    for (const auto& [en, zh] : EN_TO_ZH) {
        // Only the exact code "zh" selects this direction, and the match covers the whole text
        // including punctuation.
        if (to_zh && text == en) return std::string(zh);
        if (!to_zh && text == zh) return std::string(en);
    }
    return std::string(to_zh ? "[中文翻译] " : "[EN Translation] ") + std::string(text);
}

std::string apply_char_budget(std::string text, int max_chars) {
    if (max_chars <= 0) return text;
    const auto budget = static_cast<std::size_t>(max_chars);
    if (count_chars(text) <= budget) return text;
    if (budget < 3) return text.substr(0, prefix_bytes(text, budget));
    // For the 29-character "Hello, welcome to this video." a budget of 10 keeps "Hello, " and adds
    // the dots. A budget of 3 leaves the dots alone.
    return text.substr(0, prefix_bytes(text, budget - 3)) + "...";
}

boost::asio::awaitable<std::string> MockTranslationService::translate(std::string text, std::string source_lang,
                                                                      std::string target_lang,
                                                                      std::optional<int> max_chars) {
    co_await sleep_for(get_settings().mock.delay_seconds / 2);
    std::string result = mock_translation_of(text, target_lang);
    if (max_chars) result = apply_char_budget(std::move(result), *max_chars);
    co_return result;
}

}  // namespace sonvero

#pragma once
// Translator without a service: a three-sentence phrase table, otherwise a marked copy.

#include <string>
#include <string_view>

#include "providers/contracts.hpp"

namespace sonvero {

class MockTranslationService : public BaseTranslationService {
public:
    // Pauses half of mock.delay_seconds. Into "zh": the English-to-Chinese table, else
    // "[中文翻译] {text}"; into anything else: the reverse table, else "[EN Translation] {text}".
    // A budget (max_chars > 0) cuts longer results to exactly max_chars characters.
    boost::asio::awaitable<std::string> translate(std::string text, std::string source_lang, std::string target_lang,
                                                  std::optional<int> max_chars) override;
};

// Without a pause: the table look-up or the marked copy.
std::string mock_translation_of(std::string_view text, std::string_view target_lang);

// Fits text into max_chars Unicode characters: longer texts keep their first max_chars - 3
// characters followed by "...". Budgets of 1 and 2 leave no room for the dots and keep the
// first 1 or 2 characters. A budget of 0 or below sets no limit.
std::string apply_char_budget(std::string text, int max_chars);

}  // namespace sonvero

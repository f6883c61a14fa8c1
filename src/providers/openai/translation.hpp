#pragma once
// Translation by one chat-completion request per text.

#include <optional>
#include <string>

#include "providers/contracts.hpp"
#include "providers/openai/client.hpp"

namespace sonvero {

class OpenAITranslationService : public BaseTranslationService {
public:
    explicit OpenAITranslationService(std::string api_key, std::string model = "gpt-4o-mini");

    // The reply's content without surrounding white space. max_chars (when given and not 0) is
    // only asked for in the prompt; the reply is not cut. Failures are logged and rethrown.
    boost::asio::awaitable<std::string> translate(std::string text, std::string source_lang, std::string target_lang,
                                                  std::optional<int> max_chars) override;
    bool can_shorten() const override { return true; }

    const std::string& model() const { return model_; }

private:
    OpenAIClient client_;
    std::string model_;
};

// The system prompt of a translation request (lines joined by "\n", none after the last).
std::string translation_system_prompt(const std::string& source_lang, const std::string& target_lang,
                                      std::optional<int> max_chars);

}  // namespace sonvero

/*
 * Translates a text by sending one chat request and trimming the content of the reply. The
 * language codes and the optional length limit shape the system prompt, while the text itself
 * travels unchanged as the user message. The request carries the service's abort token, and an
 * exception from the request or from reading its reply is logged and passed on to the caller.
 */
#include "providers/openai/translation.hpp"

#include <stdexcept>
#include <utility>

#include "providers/openai/text.hpp"
#include "util/log.hpp"

namespace sonvero {

namespace {

std::shared_ptr<spdlog::logger> translation_log() { return get_logger("sonvero.translation"); }

// Codes outside the three known ones go into the prompt as they are, so "fr" to "en" reads "from
// fr to English".
std::string language_name(const std::string& code) {
    if (code == "zh") return "Chinese";
    if (code == "en") return "English";
    if (code == "auto") return "the source language";
    return code;
}

// Built outside the coroutine: braced lists in a coroutine frame miscompile with GCC 12.
nlohmann::ordered_json chat_request(const std::string& model, const std::string& system_prompt,
                                    const std::string& text) {
    // The ordered JSON type keeps insertion order, so the members go out in the order they are set
    // here.
    nlohmann::ordered_json system_message;
    system_message["role"] = "system";
    system_message["content"] = system_prompt;
    nlohmann::ordered_json user_message;
    user_message["role"] = "user";
    user_message["content"] = text;
    nlohmann::ordered_json body;
    body["model"] = model;
    body["messages"] = nlohmann::ordered_json::array();
    body["messages"].push_back(std::move(system_message));
    body["messages"].push_back(std::move(user_message));
    body["temperature"] = 0.3;
    // Bounds the reply in tokens, whatever max_chars asks for in characters.
    body["max_tokens"] = 500;
    return body;
}

}  // namespace

std::string translation_system_prompt(const std::string& source_lang, const std::string& target_lang,
                                      std::optional<int> max_chars) {
    const std::string source_name = language_name(source_lang);
    const std::string target_name = language_name(target_lang);
    std::string prompt = "You are a professional translator. Translate the following text from " + source_name +
                         " to " + target_name + ".\n";
    prompt += "\n";
    prompt += "Requirements:\n";
    prompt += "- Maintain the original meaning and tone\n";
    prompt += "- Use natural, fluent " + target_name + "\n";
    prompt += "- Keep the translation concise and suitable for video dubbing\n";
    // A limit of 80 adds a line asking for "under 80 characters if possible"; the test for 0 keeps
    // a zero limit from asking for an empty translation.
    if (max_chars && *max_chars != 0)
        prompt += "- Keep the translation under " + std::to_string(*max_chars) +
                  " characters if possible, to fit the time window\n";
    prompt += "\n";
    prompt += "Only output the translation, nothing else.";
    return prompt;
}

OpenAITranslationService::OpenAITranslationService(std::string api_key, std::string model)
    : client_(std::move(api_key)), model_(std::move(model)) {}

boost::asio::awaitable<std::string> OpenAITranslationService::translate(std::string text, std::string source_lang,
                                                                        std::string target_lang,
                                                                        std::optional<int> max_chars) {
    const std::string system_prompt = translation_system_prompt(source_lang, target_lang, max_chars);
    translation_log()->info("Translating: '{}...' ({} \u2192 {})", utf8_head(text), source_lang, target_lang);
    std::string translation;
    try {
        nlohmann::ordered_json body = chat_request(model_, system_prompt, text);
        nlohmann::json reply = co_await client_.post_json("chat/completions", std::move(body), abort_token());
        // Kept inside the try so that a reply without usable content is logged like a failed
        // request when reading it throws.
        translation = strip_unicode_space(first_choice_content(reply));
        translation_log()->info("Translation result: '{}...'", utf8_head(translation));
    } catch (const std::exception& e) {
        translation_log()->error("Translation error: {}", e.what());
        // A bare throw passes on the original exception; throwing e would slice it down to
        // std::exception and lose its type and message.
        throw;
    }
    co_return translation;
}

}  // namespace sonvero

#pragma once
// Speech synthesis by one speech request per text ("tts-1", WAV). The file holds the bytes
// exactly as the API returned them.

#include <string>

#include "providers/contracts.hpp"
#include "providers/openai/client.hpp"

namespace sonvero {

class OpenAITTSService : public BaseTTSService {
public:
    explicit OpenAITTSService(std::string api_key, std::string voice = "alloy");

    // `language` is not sent: the spoken language follows the text. Creates output_path's
    // directory; on any failure (including an empty reply) nothing is written to output_path.
    // Failures are logged and rethrown.
    boost::asio::awaitable<std::string> synthesize(std::string text, std::string language,
                                                   std::string output_path) override;

    // The request's `speed`.
    double max_rate() const override { return 4.0; }
    boost::asio::awaitable<std::string> synthesize_at_rate(std::string text, std::string language,
                                                           std::string output_path, double rate) override;

    const std::string& voice() const { return voice_; }

private:
    boost::asio::awaitable<std::string> speak(std::string text, std::string output_path, double speed);

    OpenAIClient client_;
    std::string voice_;
};

}  // namespace sonvero

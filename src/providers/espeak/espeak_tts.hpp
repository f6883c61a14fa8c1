#pragma once
// The "espeak" synthesiser: offline speech from the espeak-ng engine in process. Clips are
// 16-bit mono WAV at the engine's rate (22050 Hz). The voice is the engine's voice for the
// target language with the variant and pitch of the voice role (providers/voice_roles.hpp).

#include <memory>
#include <optional>
#include <string>

#include "providers/contracts.hpp"
#include "providers/espeak/engine.hpp"

namespace sonvero {

class EspeakTTSService : public BaseTTSService {
public:
    // role: a voice-role key; an unknown or absent role speaks with the language voice as it is.
    EspeakTTSService(std::shared_ptr<espeak::Engine> engine, std::optional<std::string> role);

    // At the normal rate.
    boost::asio::awaitable<std::string> synthesize(std::string text, std::string language,
                                                   std::string output_path) override;
    // At rate_wpm words per minute (espeak::MIN_RATE_WPM..MAX_RATE_WPM). A language the engine
    // has no voice for fails with "No offline voice for {language}"; text that gives no sound
    // fails; in both cases nothing is written. Runs on the worker pool; the abort token is
    // checked before the clip and during it.
    boost::asio::awaitable<std::string> synthesize(std::string text, std::string language, std::string output_path,
                                                   int rate_wpm);

    boost::asio::awaitable<void> check_language(std::string language) override;

    double max_rate() const override;
    // At the normal rate times `rate`, rounded to whole words per minute.
    boost::asio::awaitable<std::string> synthesize_at_rate(std::string text, std::string language,
                                                           std::string output_path, double rate) override;

    boost::asio::awaitable<std::optional<std::string>> voice_description(std::string language) override;

    const espeak::VoiceSettings& voice() const { return voice_; }
    // The engine's voice for the language ("roa/es"), nothing when it has none.
    boost::asio::awaitable<std::optional<std::string>> language_voice(std::string language);
    const std::optional<std::string>& role() const { return role_; }

private:
    std::shared_ptr<espeak::Engine> engine_;
    std::optional<std::string> role_;
    espeak::VoiceSettings voice_;
};

// "No offline voice for {language}".
std::string no_offline_voice_message(const std::string& language);

}  // namespace sonvero

#pragma once
// The "festival" synthesiser: festival's HTS voices, through the engine's persistent processes
// (providers/festival/engine.hpp), 16-bit mono WAV at the voice's rate. Debian ships one such
// voice we use, Catalan "ona", a woman's: the female roles speak with it, each at a pitch and
// pace of its own (a tape played faster or slower, as flite's female roles), and the male roles
// are left to another engine, since a woman's voice pitched down does not pass for a man's.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "providers/contracts.hpp"
#include "providers/festival/engine.hpp"

namespace sonvero {

struct FestivalRendering {
    double pitch = 1.0;  // times the voice's own
    double rate = 1.0;   // times its normal pace
};

// How the voice speaks the role; nothing when it does not speak for the role (a role of the
// other gender). An absent or unknown role is the voice as it is.
std::optional<FestivalRendering> festival_rendering(const std::optional<std::string>& role,
                                                    const festival::VoiceInfo& voice);
// "voice=upc_ca_ona_hts pitch=1.08 rate=1.05".
std::string describe_rendering(const festival::VoiceInfo& voice, const FestivalRendering& rendering);

class FestivalTTSService : public BaseTTSService {
public:
    // engines: the service's (festival::service_engines()), or null for engines of its own.
    FestivalTTSService(std::shared_ptr<festival::Engines> engines, std::optional<std::string> role);

    // Whether an installed voice speaks the language for this service's role.
    bool speaks(std::string_view language) const;

    boost::asio::awaitable<std::string> synthesize(std::string text, std::string language,
                                                   std::string output_path) override;
    // A language it does not speak fails with "No offline voice for {language}"; text that gives
    // no sound fails; nothing is written then.
    boost::asio::awaitable<std::string> synthesize_at_rate(std::string text, std::string language,
                                                           std::string output_path, double rate) override;
    boost::asio::awaitable<void> check_language(std::string language) override;
    double max_rate() const override;
    boost::asio::awaitable<std::optional<std::string>> voice_description(std::string language) override;

    const std::shared_ptr<festival::Engines>& engines() const { return engines_; }

private:
    std::shared_ptr<festival::Engines> engines_;
    std::optional<std::string> role_;
};

}  // namespace sonvero

#pragma once
// The "flite" synthesiser: offline English speech from the flite engine in process, 16-bit mono
// WAV at 16 kHz. Each voice role has its own rendering: the male roles their own voices, the
// female roles the one female voice at a pitch and pace of their own, so no two sound alike.
// The "offline" synthesiser picks, per language, the best engine installed: flite for
// English, festival's voice where one speaks the language for the role (Catalan's female
// roles), espeak-ng for everything else.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "media/pcm_audio.hpp"
#include "providers/contracts.hpp"
#include "providers/espeak/espeak_tts.hpp"
#include "providers/festival/festival_tts.hpp"
#include "providers/flite/engine.hpp"

namespace sonvero {

// How flite speaks a voice role.
struct FliteRendering {
    std::string_view voice;  // one of flite::VOICE_NAMES
    double pitch = 1.0;      // times the voice's own
    double rate = 1.0;       // times its normal pace
};
// The role's rendering; the default female one for an unknown or absent role.
FliteRendering flite_rendering(const std::optional<std::string>& role);

// True for the languages flite speaks ("en", "en-US").
bool flite_speaks(std::string_view language);

// "voice=slt pitch=1.08 rate=1.05".
std::string describe_rendering(const FliteRendering& rendering);

// The role's speech at `rate` times its normal pace. A pitch other than 1 is made as a tape
// played faster or slower (voice and formants move together, the length is kept by
// synthesising that much slower or faster first): a pitch shift that keeps the formants makes
// the voice much harder to understand (bench_voices). Blocking; any thread.
PcmAudio flite_speech(flite::Engine& engine, const std::string& text, const FliteRendering& rendering, double rate,
                      const AbortToken& abort = AbortToken());

class FliteTTSService : public BaseTTSService {
public:
    FliteTTSService(std::shared_ptr<flite::Engine> engine, std::optional<std::string> role);

    boost::asio::awaitable<std::string> synthesize(std::string text, std::string language,
                                                   std::string output_path) override;
    // A language other than English fails with "No offline voice for {language}"; text that
    // gives no sound fails; nothing is written then. Runs on the worker pool.
    boost::asio::awaitable<std::string> synthesize_at_rate(std::string text, std::string language,
                                                           std::string output_path, double rate) override;
    boost::asio::awaitable<void> check_language(std::string language) override;
    double max_rate() const override;
    boost::asio::awaitable<std::optional<std::string>> voice_description(std::string language) override;

    const FliteRendering& rendering() const { return rendering_; }

private:
    std::shared_ptr<flite::Engine> engine_;
    FliteRendering rendering_;
};

// "offline": flite where it speaks the language, then festival, then espeak-ng.
class OfflineTTSService : public BaseTTSService {
public:
    // festival may be null (not installed, or not wanted).
    OfflineTTSService(std::unique_ptr<FliteTTSService> flite, std::unique_ptr<EspeakTTSService> espeak,
                      std::unique_ptr<FestivalTTSService> festival = nullptr);

    boost::asio::awaitable<std::string> synthesize(std::string text, std::string language,
                                                   std::string output_path) override;
    boost::asio::awaitable<std::string> synthesize_at_rate(std::string text, std::string language,
                                                           std::string output_path, double rate) override;
    boost::asio::awaitable<void> check_language(std::string language) override;
    // The lowest of the engines' limits: the stage asks before it knows the clip's engine.
    double max_rate() const override;
    boost::asio::awaitable<std::optional<std::string>> voice_description(std::string language) override;

    // The engine that speaks the language for this role: "flite", "festival" or "espeak-ng".
    std::string_view engine_name(std::string_view language) const;

private:
    BaseTTSService& engine(std::string_view language);

    std::unique_ptr<FliteTTSService> flite_;
    std::unique_ptr<EspeakTTSService> espeak_;
    std::unique_ptr<FestivalTTSService> festival_;
};

}  // namespace sonvero

#pragma once
// Provider selection: each call reads get_settings() and builds a new provider, so a
// provider lives only as long as the stage work that asked for it.
// An unknown provider name throws std::invalid_argument ("Unknown ASR provider: {name}");
// a known provider that cannot be built throws its own error.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "providers/contracts.hpp"

namespace sonvero {

// services.asr.provider: "mock", "whisper_local", "whisper_api".
std::unique_ptr<BaseASRService> get_asr_service();

// services.translation.provider: "mock", "openai", "apertium" (offline, on the installed pairs).
std::unique_ptr<BaseTranslationService> get_translation_service();

// services.tts.provider: "mock" (voice arguments ignored), "openai" (voice by resolve_tts_voice),
// "espeak" (offline; the role, else the default role of the gender, picks variant and pitch),
// "flite" (offline English; the role picks voice, pitch and pace), "offline" (flite for
// English, espeak-ng for every other language).
std::unique_ptr<BaseTTSService> get_tts_service(const std::optional<std::string>& voice_gender = std::nullopt,
                                                const std::optional<std::string>& voice_role = std::nullopt);

namespace espeak {
class Engine;
}
namespace flite {
class Engine;
}
// The process's one espeak-ng engine, made on first use (any thread) and kept until the
// process ends; every "espeak" synthesiser shares it.
std::shared_ptr<espeak::Engine> espeak_engine();
// The flite engine, made on first use and kept (its voices are the library's, process-wide).
std::shared_ptr<flite::Engine> flite_engine();

// services.segment_merger.enabled: null when false.
std::unique_ptr<BaseSegmentMerger> get_segment_merger();

// services.audio_separation.provider: "mock" (default delay), "demucs".
std::unique_ptr<BaseAudioSeparationService> get_audio_separation_service();

// The OpenAI voice for a synthesis: a non-empty role decides alone (its voice, or the
// configured voice for a key not in the table); otherwise gender "male"/"female" gives the
// default role's voice; otherwise the configured voice.
std::string resolve_tts_voice(const std::optional<std::string>& voice_gender,
                              const std::optional<std::string>& voice_role, const std::string& configured_voice);

// How the job logs name what get_asr_service(), get_translation_service() and get_tts_service()
// build now ("the local Sphinx model en-us", "the offline Apertium engine", ...); empty when a
// test's factory decides.
std::string asr_provider_label();
std::string translation_provider_label();
// The configured name ("openai", "mock", ...); empty when a test's factory decides.
std::string tts_provider_name();

// ---- seam for tests ----
// A set factory replaces the configured provider of its kind, whatever the configuration
// says (the merger factory also when the merger is disabled). The service context owns the
// set in force. Loop thread only.
struct ProviderOverrides {
    std::function<std::unique_ptr<BaseASRService>()> asr;
    std::function<std::unique_ptr<BaseTranslationService>()> translation;
    std::function<std::unique_ptr<BaseTTSService>(const std::optional<std::string>& voice_role)> tts;
    std::function<std::unique_ptr<BaseSegmentMerger>()> segment_merger;
    std::function<std::unique_ptr<BaseAudioSeparationService>()> audio_separation;
};
void set_provider_overrides(ProviderOverrides overrides);
void clear_provider_overrides();

}  // namespace sonvero

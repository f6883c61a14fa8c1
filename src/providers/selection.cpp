/*
 * Turns the configured provider names into provider objects, and into the labels that describe
 * them. The getters and label functions look first at the context's override set and only then at
 * the settings, so a set factory wins without the configuration being read. Providers are built
 * anew on each call, while the espeak and flite engines behind them are shared and outlive them.
 * Voice choice follows two paths: role_for yields a role for the offline synthesisers,
 * resolve_tts_voice an OpenAI voice name.
 */
#include "providers/selection.hpp"

#include <mutex>
#include <stdexcept>

#include "config/settings.hpp"
#include "providers/apertium/apertium_translation.hpp"
#include "providers/espeak/espeak_tts.hpp"
#include "providers/festival/festival_tts.hpp"
#include "providers/flite/flite_tts.hpp"
#include "providers/local_asr/whisper_local.hpp"
#include "providers/mock/mock_asr.hpp"
#include "providers/mock/mock_separation.hpp"
#include "providers/mock/mock_translation.hpp"
#include "providers/mock/mock_tts.hpp"
#include "providers/openai/segment_merger.hpp"
#include "providers/openai/translation.hpp"
#include "providers/openai/tts.hpp"
#include "providers/openai/whisper_api.hpp"
#include "providers/separation/demucs_service.hpp"
#include "providers/voice_roles.hpp"
#include "util/context_slot.hpp"

namespace sonvero {

namespace {

// Returns a reference into the context's slot, so assigning through it replaces the set that later
// selections in that context see.
ProviderOverrides& overrides() { return ContextSlot<ProviderOverrides>::get(); }

// The speech engine's one owner. The library's state is process-wide, so the engine is made
// by the first selection that needs it and kept until the process ends.
struct EspeakOwner {
    // Held over both the null test and the construction, so two threads asking at once cannot make
    // two engines.
    std::mutex mutex;
    // Null until the first request; afterwards this reference keeps the engine alive when the last
    // synthesiser using it is gone.
    std::shared_ptr<espeak::Engine> engine;
};
EspeakOwner espeak_owner;

// Works as EspeakOwner does, with a mutex of its own, so making one engine does not block a
// request for the other.
struct FliteOwner {
    std::mutex mutex;
    std::shared_ptr<flite::Engine> engine;
};
FliteOwner flite_owner;

// The voice role the offline synthesiser speaks in: the role when given, else the default
// role of the gender.
std::optional<std::string> role_for(const std::optional<std::string>& voice_gender,
                                    const std::optional<std::string>& voice_role) {
    // An empty role counts as no role, so the gender still gets its say.
    if (voice_role && !voice_role->empty()) return voice_role;
    // The comparison is exact and false for an absent gender: "Male" matches neither line and ends
    // in nullopt, which leaves the voice to the synthesiser.
    if (voice_gender == "male") return std::string(DEFAULT_MALE_VOICE);
    if (voice_gender == "female") return std::string(DEFAULT_FEMALE_VOICE);
    return std::nullopt;
}

}  // namespace

std::shared_ptr<espeak::Engine> espeak_engine() {
    std::lock_guard lock(espeak_owner.mutex);
    // If the constructor throws, the pointer stays null and the next call tries again.
    if (!espeak_owner.engine) espeak_owner.engine = std::make_shared<espeak::Engine>();
    return espeak_owner.engine;
}

std::shared_ptr<flite::Engine> flite_engine() {
    std::lock_guard lock(flite_owner.mutex);
    if (!flite_owner.engine) flite_owner.engine = std::make_shared<flite::Engine>();
    return flite_owner.engine;
}

// Replaces the whole set rather than merging: a factory left empty in the new set puts its kind
// back on the configured provider, even if the previous set had one.
void set_provider_overrides(ProviderOverrides o) { overrides() = std::move(o); }
void clear_provider_overrides() { overrides() = ProviderOverrides{}; }

std::unique_ptr<BaseASRService> get_asr_service() {
    if (overrides().asr) return overrides().asr();
    const auto& config = get_settings().services.asr;
    if (config.provider == "mock") return std::make_unique<MockASRService>();
    if (config.provider == "whisper_local") return std::make_unique<WhisperLocalService>(config.whisper_model);
    if (config.provider == "whisper_api") return std::make_unique<WhisperAPIService>(get_settings().api_keys.openai);
    // Names are matched exactly, so "Mock" ends up here too. The error appears when a stage asks
    // for the service, not when the settings are loaded.
    throw std::invalid_argument("Unknown ASR provider: " + config.provider);
}

std::unique_ptr<BaseTranslationService> get_translation_service() {
    if (overrides().translation) return overrides().translation();
    const auto& config = get_settings().services.translation;
    if (config.provider == "mock") return std::make_unique<MockTranslationService>();
    if (config.provider == "openai")
        return std::make_unique<OpenAITranslationService>(get_settings().api_keys.openai, config.openai_model);
    if (config.provider == "apertium") return std::make_unique<ApertiumTranslationService>();
    throw std::invalid_argument("Unknown translation provider: " + config.provider);
}

std::unique_ptr<BaseTTSService> get_tts_service(const std::optional<std::string>& voice_gender,
                                                const std::optional<std::string>& voice_role) {
    // The factory receives the role only; the gender is dropped.
    if (overrides().tts) return overrides().tts(voice_role);
    const auto& config = get_settings().services.tts;
    if (config.provider == "mock") return std::make_unique<MockTTSService>();
    // The voice is settled here, before construction, so the service gets a finished voice name
    // and never sees gender or role.
    if (config.provider == "openai")
        return std::make_unique<OpenAITTSService>(get_settings().api_keys.openai,
                                                  resolve_tts_voice(voice_gender, voice_role, config.openai_voice));
    if (config.provider == "espeak")
        return std::make_unique<EspeakTTSService>(espeak_engine(), role_for(voice_gender, voice_role));
    if (config.provider == "flite")
        return std::make_unique<FliteTTSService>(flite_engine(), role_for(voice_gender, voice_role));
    if (config.provider == "festival")
        return std::make_unique<FestivalTTSService>(festival::service_engines(), role_for(voice_gender, voice_role));
    // All three synthesisers are built up front with the same role, so the shared flite and espeak
    // engines come into being here even if just one of them ends up speaking. An exception from
    // building any of them fails the whole selection.
    if (config.provider == "offline")
        return std::make_unique<OfflineTTSService>(
            std::make_unique<FliteTTSService>(flite_engine(), role_for(voice_gender, voice_role)),
            std::make_unique<EspeakTTSService>(espeak_engine(), role_for(voice_gender, voice_role)),
            std::make_unique<FestivalTTSService>(festival::service_engines(), role_for(voice_gender, voice_role)));
    throw std::invalid_argument("Unknown TTS provider: " + config.provider);
}

// The override is tested before the enabled flag, which is why a factory works with merging
// switched off. Callers must be ready for a null result, which here means "do not merge" and is
// not an error.
std::unique_ptr<BaseSegmentMerger> get_segment_merger() {
    if (overrides().segment_merger) return overrides().segment_merger();
    const auto& config = get_settings().services.segment_merger;
    if (!config.enabled) return nullptr;
    return std::make_unique<OpenAISegmentMerger>(get_settings().api_keys.openai, config.model, config.batch_size,
                                                 config.overlap_size, config.concurrency);
}

std::unique_ptr<BaseAudioSeparationService> get_audio_separation_service() {
    if (overrides().audio_separation) return overrides().audio_separation();
    const auto& config = get_settings().services.audio_separation;
    if (config.provider == "mock") return std::make_unique<MockAudioSeparationService>();
    if (config.provider == "demucs") return std::make_unique<DemucsService>(config.model, config.device);
    throw std::invalid_argument("Unknown audio separation provider: " + config.provider);
}

// The branches mirror those of get_asr_service and need to change together with them. An unknown
// name is returned as it stands instead of throwing, so writing a log line cannot fail on it.
std::string asr_provider_label() {
    if (overrides().asr) return {};
    const auto& config = get_settings().services.asr;
    if (config.provider == "mock") return "the mock recogniser (built-in sample sentences)";
    if (config.provider == "whisper_local") return "the local Sphinx model " + config.whisper_model;
    if (config.provider == "whisper_api") return "the OpenAI Whisper API";
    return config.provider;
}

std::string translation_provider_label() {
    if (overrides().translation) return {};
    const auto& config = get_settings().services.translation;
    if (config.provider == "mock") return "the mock translator";
    if (config.provider == "openai") return "the OpenAI model " + config.openai_model;
    if (config.provider == "apertium") return "the offline Apertium engine";
    return config.provider;
}

// Returns the setting unchecked; an unknown name is rejected only by get_tts_service.
std::string tts_provider_name() {
    if (overrides().tts) return {};
    return get_settings().services.tts.provider;
}

std::string resolve_tts_voice(const std::optional<std::string>& voice_gender,
                              const std::optional<std::string>& voice_role, const std::string& configured_voice) {
    // A role missing from the table does not fall through to the gender: with such a role, gender
    // "male" and configured voice "alloy", the result is "alloy".
    if (voice_role && !voice_role->empty()) return get_openai_voice_for_role(*voice_role).value_or(configured_voice);
    // The default role keys must stay in the voice table, because the lookup's result is
    // dereferenced without a test.
    if (voice_gender == "male") return std::string(find_voice_role(DEFAULT_MALE_VOICE)->openai_voice);
    if (voice_gender == "female") return std::string(find_voice_role(DEFAULT_FEMALE_VOICE)->openai_voice);
    return configured_voice;
}

}  // namespace sonvero

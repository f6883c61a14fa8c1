#pragma once
// What the configured providers can do on this machine: the languages the recogniser takes,
// the translation directions, the languages that have a voice, the separation model. The
// capabilities answer and the refusal of jobs that cannot work both read it, so they never
// disagree. Discovering the offline engines' lists is done once per service (the modes
// folder's listing, the speech engine's voices: CapabilityCache); the rest follows the
// settings in force.
// Loop thread only.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "providers/apertium/text.hpp"

namespace sonvero {

// "overridden" is the provider of a stage whose implementation a test's factory supplies
// (ProviderOverrides); such a stage takes anything.
inline constexpr const char* OVERRIDDEN_PROVIDER = "overridden";

struct RecognitionCapability {
    std::string provider;  // services.asr.provider
    std::string engine;    // asr_provider_label()
    std::optional<std::string> model;
    bool any_language = false;
    std::vector<std::string> languages;  // when not any
    std::optional<std::string> problem;  // why it cannot run at all (a model that is not installed)
};

struct TranslationDirection {
    std::string source, target;
};

struct TranslationCapability {
    std::string provider;  // services.translation.provider
    std::string engine;
    bool any_direction = false;
    std::vector<TranslationDirection> directions;  // when not any, in the engine's listing order
};

struct Voice {
    std::string name;
    std::optional<std::vector<std::string>> languages;  // null: speaks any language
};

// The speech engine's languages, and the voice each is spoken in.
struct SpeechListing {
    std::vector<std::string> codes;  // sorted
    std::vector<Voice> voices;
};

// What discovering the offline engines found, kept for the service's life: the service
// context owns it. Its lists are read from any thread.
struct CapabilityCache {
    std::mutex mutex;
    std::map<std::filesystem::path, std::vector<apertium::LanguagePair>> apertium_pairs;  // by modes folder
    std::optional<SpeechListing> espeak_listing;
};

// An offline engine and what it speaks: its languages and how it renders each voice role.
struct SpeechEngine {
    std::string engine;  // "flite", "espeak-ng"
    std::vector<std::string> languages;
    std::vector<std::pair<std::string, std::string>> roles;  // role -> "voice=slt pitch=1.08 rate=1.05"
};

struct SpeechCapability {
    std::string provider;  // services.tts.provider
    bool any_language = false;
    std::vector<std::string> languages;  // codes with a voice, when not any (sorted)
    std::vector<Voice> voices;
    std::vector<SpeechEngine> engines;  // the offline engines, each language in one of them
};

struct SeparationCapability {
    std::string provider;  // services.audio_separation.provider
    std::optional<std::string> model;
    std::vector<std::string> available_models;  // the models the provider can run, when it names them
    std::optional<std::string> problem;         // why it cannot run at all (an unknown model)
    std::string condition;                      // what the sound must be for a background to come out
};

struct MergerCapability {
    std::string provider;
    std::optional<std::string> model;
};

struct Capabilities {
    RecognitionCapability recognition;
    TranslationCapability translation;
    SpeechCapability speech;
    SeparationCapability separation;
    std::optional<MergerCapability> segment_merger;  // none when disabled
};

// Discovers, on the worker pool, what is costly to list and not yet known (the speech
// engine's voices), so that capabilities() does not block the loop.
boost::asio::awaitable<void> prepare_capabilities();

// The capabilities under the settings and overrides in force.
Capabilities capabilities();

// Why a stage cannot serve a language, with what is installed; nullopt when it can.
// "No offline recognition of fr (installed: en)"
std::optional<std::string> recognition_refusal(const Capabilities& caps, const std::string& language);
// "No offline translation from en to de (installed: en→es, …)"
std::optional<std::string> translation_refusal(const Capabilities& caps, const std::string& source,
                                               const std::string& target);
// With the source still unknown: whether some direction reaches the target.
// "No offline translation to de from any language (installed: en→es, …)"
std::optional<std::string> translation_target_refusal(const Capabilities& caps, const std::string& target);
// "No offline voice for gl (installed: af, am, …)"
std::optional<std::string> speech_refusal(const Capabilities& caps, const std::string& language);

// The languages among `languages` that have no voice (each once, in order).
std::vector<std::string> languages_without_voice(const Capabilities& caps, const std::vector<std::string>& languages);

// Why a job of that type ("ASR", "TRANSLATE", "TTS") cannot serve a project with these
// languages ("auto": not known yet, not checked for recognition); nullopt for other types.
std::optional<std::string> job_refusal(const Capabilities& caps, const std::string& job_type,
                                       const std::string& source_language, const std::string& target_language);

// What a whole dub would run into, stage by stage in order: recognition (when the source is
// known and the transcript does not come from subtitles), translation (to the target from the
// source, or from any source), speech in the target, and separation when asked for.
std::vector<std::string> dub_problems(const Capabilities& caps, const std::optional<std::string>& source_language,
                                      const std::string& target_language, bool separation, bool recognition = true);

}  // namespace sonvero

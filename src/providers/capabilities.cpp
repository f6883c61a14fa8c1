/*
 * Turns the settings in force and any provider overrides into one Capabilities value, then answers
 * from it whether a job or a whole dub can run. Each stage has its own builder, which looks for an
 * override first and returns early, so an overridden stage consults neither settings nor engines.
 * The refusal functions return a message or nullopt, and job_refusal and dub_problems choose which
 * of them to ask. The two costly listings, the Apertium pairs and the espeak voices, are kept in a
 * CapabilityCache behind its mutex. Awaiting prepare_capabilities() before capabilities() keeps
 * the first espeak load off the loop.
 */
#include "providers/capabilities.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "config/settings.hpp"
#include "providers/apertium/engine.hpp"
#include "providers/apertium/text.hpp"
#include "providers/espeak/engine.hpp"
#include "providers/festival/engine.hpp"
#include "providers/festival/festival_tts.hpp"
#include "providers/flite/flite_tts.hpp"
#include "providers/local_asr/model.hpp"
#include "providers/local_asr/model_files.hpp"
#include "providers/selection.hpp"
#include "providers/separation/runtime.hpp"
#include "providers/voice_roles.hpp"
#include "util/context_slot.hpp"
#include "util/offload.hpp"

namespace sonvero {

// Named rather than unnamed: unity batches share one translation unit.
namespace caps_detail {

// The languages the hosted transcription model is documented to recognise.
constexpr const char* HOSTED_RECOGNITION_LANGUAGES[] = {
    "af", "ar", "az", "be", "bg", "bs", "ca", "cs", "cy", "da", "de", "el", "en", "es", "et", "fa", "fi", "fr", "gl",
    "he", "hi", "hr", "hu", "hy", "id", "is", "it", "ja", "kk", "kn", "ko", "lt", "lv", "mi", "mk", "mr", "ms", "ne",
    "nl", "no", "pl", "pt", "ro", "ru", "sk", "sl", "sr", "sv", "sw", "ta", "th", "tl", "tr", "uk", "ur", "vi", "zh"};

// Folds ASCII letters only, so the result does not depend on the locale and the bytes of
// multi-byte characters pass unchanged.
std::string lowered(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// "pt_BR" -> "pt-br", as the speech engine compares codes.
std::string speech_code(const std::string& code) {
    std::string out = lowered(code);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

// The hosted recogniser is sent the language as given, apart from two English names
// (map_whisper_language), and takes two-letter codes only: "en-US" is not one.
bool hosted_recognises(const std::string& language) {
    // The whole lowered string must equal an entry: "EN" passes, while "pt_BR" becomes "pt_br" and
    // fails. No subtag is cut here, unlike in has_voice().
    std::string code = lowered(language);
    if (code == "english") code = "en";
    if (code == "chinese") code = "zh";
    return std::any_of(std::begin(HOSTED_RECOGNITION_LANGUAGES), std::end(HOSTED_RECOGNITION_LANGUAGES),
                       [&](const char* known) { return code == known; });
}

// An empty list gives "none", so that a refusal reads "(installed: none)" instead of ending in an
// empty bracket.
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
    return out.empty() ? "none" : out;
}

// Rebuilds the engine's own pair type so that its lookup and message helpers can work on a
// finished Capabilities value. The third field stays empty because translation() keeps only source
// and target.
std::vector<apertium::LanguagePair> as_pairs(const std::vector<TranslationDirection>& directions) {
    std::vector<apertium::LanguagePair> pairs;
    for (const auto& d : directions) pairs.push_back(apertium::LanguagePair{d.source, d.target, {}});
    return pairs;
}

CapabilityCache& cache() { return ContextSlot<CapabilityCache>::get(); }

// The directions of a modes folder, listed once per service.
std::vector<apertium::LanguagePair> installed_pairs_of(const std::filesystem::path& modes_dir) {
    // The lock is held while the folder is listed, so two callers cannot both list it. A throw
    // stores nothing and the next call tries again. An empty listing is kept like any other, and
    // modes added to the folder later do not show up in the stored entry.
    CapabilityCache& c = cache();
    std::lock_guard lock(c.mutex);
    auto it = c.apertium_pairs.find(modes_dir);
    if (it == c.apertium_pairs.end()) it = c.apertium_pairs.emplace(modes_dir, apertium::installed_pairs(modes_dir)).first;
    return it->second;
}

// Blocking the first time (the engine loads its data); any thread.
SpeechListing espeak_listing() {
    CapabilityCache& c = cache();
    {
        // The lock covers only the look at the cache and is released before the engine loads, so
        // espeak_listed() on the loop does not wait behind a slow load. Two first callers may
        // therefore both build the listing; the later one simply overwrites the earlier.
        std::lock_guard lock(c.mutex);
        if (c.espeak_listing) return *c.espeak_listing;
    }
    auto engine = espeak_engine();
    SpeechListing listing;
    listing.codes = engine->languages();
    // Turns code -> voice round into voice -> codes: if two codes resolve to the same voice, one
    // Voice carrying both comes out. The map puts the voices in name order. A code for which the
    // engine gives no voice stays in listing.codes but appears under no Voice.
    std::map<std::string, std::vector<std::string>> by_voice;
    for (const auto& code : listing.codes)
        if (auto voice = engine->voice_for_language(code)) by_voice[*voice].push_back(code);
    for (auto& [name, codes] : by_voice) listing.voices.push_back(Voice{name, std::move(codes)});
    std::lock_guard lock(c.mutex);
    // Stored only once complete, so a load that throws leaves the cache empty and a later call
    // starts afresh.
    c.espeak_listing = listing;
    return listing;
}

// Reads the cache and loads nothing, so it is cheap enough for the loop. It stays false after a
// failed load, and prepare_capabilities() then tries again.
bool espeak_listed() {
    CapabilityCache& c = cache();
    std::lock_guard lock(c.mutex);
    return c.espeak_listing.has_value();
}

// A code has a voice when it, or it without its last subtags, is listed (as the engine picks
// its voice).
bool has_voice(const std::vector<std::string>& codes, const std::string& language) {
    // codes must be sorted, since each step is a binary search. "zh_Hant_TW" is tried as
    // "zh-hant-tw", then "zh-hant", then "zh". An empty language has no voice.
    std::string code = speech_code(language);
    while (!code.empty()) {
        if (std::binary_search(codes.begin(), codes.end(), code)) return true;
        const auto dash = code.rfind('-');
        if (dash == std::string::npos) break;
        code.resize(dash);
    }
    return false;
}

// A null from find() means that nothing is overridden. The test is a plain function pointer, so
// the lambdas passed to it cannot capture anything.
bool overridden(bool (*has)(const ProviderOverrides&)) {
    const ProviderOverrides* o = ContextSlot<ProviderOverrides>::find();
    return o && has(*o);
}

RecognitionCapability recognition() {
    RecognitionCapability r;
    if (overridden([](const ProviderOverrides& o) { return bool(o.asr); })) {
        r.provider = OVERRIDDEN_PROVIDER;
        r.any_language = true;
        return r;
    }
    const auto& config = get_settings().services.asr;
    r.provider = config.provider;
    r.engine = asr_provider_label();
    if (config.provider == "whisper_local") {
        r.model = config.whisper_model;
        r.languages = local_asr::model_languages();
        // The lookup is made for its exception alone: the files found are dropped, and the message
        // of a failure becomes the reported problem. Catching it here lets the other stages still
        // be described.
        try {
            local_asr::find_model_files(config.whisper_model);
        } catch (const std::exception& e) {
            r.problem = e.what();
        }
    } else if (config.provider == "whisper_api") {
        r.model = "whisper-1";
        r.languages.assign(std::begin(HOSTED_RECOGNITION_LANGUAGES), std::end(HOSTED_RECOGNITION_LANGUAGES));
    } else if (config.provider == "mock") {
        r.any_language = true;
    } else {
        r.problem = "Unknown ASR provider: " + config.provider;
    }
    return r;
}

TranslationCapability translation() {
    TranslationCapability t;
    if (overridden([](const ProviderOverrides& o) { return bool(o.translation); })) {
        t.provider = OVERRIDDEN_PROVIDER;
        t.any_direction = true;
        return t;
    }
    const auto& config = get_settings().services.translation;
    t.provider = config.provider;
    t.engine = translation_provider_label();
    if (config.provider == "apertium") {
        const auto engines = apertium::service_engines();
        // Without service engines the default folder is listed. The folder is also the cache key,
        // so a different one gets a listing of its own.
        const std::filesystem::path modes = engines ? engines->modes_dir() : apertium::DEFAULT_MODES_DIR;
        for (const auto& pair : installed_pairs_of(modes)) t.directions.push_back({pair.source, pair.target});
    } else {
        // The hosted model and the mock take any pair; an unknown name fails at selection.
        t.any_direction = config.provider == "openai" || config.provider == "mock";
    }
    return t;
}

// Merges the engines that the provider setting switches on; "offline" switches on espeak-ng, flite
// and festival together. Whatever adds to s.languages must keep it sorted and free of repeats,
// because the code below and speech_refusal() search it by halves.
SpeechCapability speech() {
    SpeechCapability s;
    if (overridden([](const ProviderOverrides& o) { return bool(o.tts); })) {
        s.provider = OVERRIDDEN_PROVIDER;
        s.any_language = true;
        return s;
    }
    const auto& config = get_settings().services.tts;
    s.provider = config.provider;
    const bool espeak_used = config.provider == "espeak" || config.provider == "offline";
    const bool flite_used = config.provider == "flite" || config.provider == "offline";
    if (espeak_used) {
        // The voice roles vary these voices; they add no language. An engine that cannot load
        // has none, and says why when a job asks it for speech.
        try {
            SpeechListing listing = espeak_listing();
            SpeechEngine engine{"espeak-ng", {}, {}};
            // With both engines in use, a code that flite speaks is left out of the espeak-ng
            // entry, so the entry shows what espeak-ng is really used for. The code still counts
            // in s.languages.
            for (const auto& code : listing.codes)
                if (!flite_used || !flite_speaks(code)) engine.languages.push_back(code);
            for (const auto& role : VOICE_ROLES)
                engine.roles.emplace_back(role.key, "variant=" + std::string(role.espeak_variant) +
                                                        " pitch=" + std::to_string(role.espeak_pitch));
            // The results are moved into s last: the loop above still needs listing.codes, and a
            // throw before this point leaves no half-filled espeak-ng entry behind.
            s.languages = std::move(listing.codes);
            s.voices = std::move(listing.voices);
            s.engines.push_back(std::move(engine));
        } catch (const std::exception&) {
        }
    }
    if (flite_used) {
        SpeechEngine engine{"flite", {"en"}, {}};
        for (const auto& role : VOICE_ROLES) {
            const FliteRendering r = flite_rendering(std::string(role.key));
            engine.roles.emplace_back(role.key, describe_rendering(r));
        }
        for (const char* name : flite::VOICE_NAMES) s.voices.push_back(Voice{name, std::vector<std::string>{"en"}});
        // "en" is already there when the espeak-ng listing supplied it. With flite alone, or after
        // espeak-ng failed to load, the list is empty and becomes {"en"}.
        if (!std::binary_search(s.languages.begin(), s.languages.end(), "en"))
            s.languages.insert(std::lower_bound(s.languages.begin(), s.languages.end(), "en"), "en");
        // Put at the front although espeak-ng was discovered first, so flite heads the list of
        // engines.
        s.engines.insert(s.engines.begin(), std::move(engine));
    }
    const bool festival_used = config.provider == "festival" || config.provider == "offline";
    if (festival_used) {
        // Only the roles of its voice's gender: the others stay with espeak-ng.
        const auto engines = festival::service_engines();
        const std::filesystem::path root = engines ? engines->root() : std::filesystem::path("/usr/share/festival");
        for (const auto& code : festival::installed_languages(root)) {
            // The same root serves both calls: each code listed as installed is expected to have a
            // voice there, as the voice is read below without a test.
            const auto voice = festival::installed_voice(code, root);
            SpeechEngine engine{"festival", {code}, {}};
            for (const auto& role : VOICE_ROLES)
                if (const auto r = festival_rendering(std::string(role.key), *voice))
                    engine.roles.emplace_back(role.key, describe_rendering(*voice, *r));
            s.voices.push_back(Voice{std::string(voice->name), std::vector<std::string>{code}});
            if (!std::binary_search(s.languages.begin(), s.languages.end(), code))
                s.languages.insert(std::lower_bound(s.languages.begin(), s.languages.end(), code), code);
            // Index 1 is valid when flite is used, because its entry was inserted above. Every
            // festival entry goes in at the same index, so for codes x and then y the list [flite,
            // espeak-ng] ends as [flite, y, x, espeak-ng].
            s.engines.insert(s.engines.begin() + (flite_used ? 1 : 0), std::move(engine));
        }
    }
    if (config.provider == "openai") {
        s.any_language = true;
        // The configured voice comes first, followed by those of the roles. It may also be a
        // role's voice, and roles may share one, so the set lets each name through once, at its
        // first place.
        std::vector<std::string> names{config.openai_voice};
        for (const auto& role : VOICE_ROLES) names.emplace_back(role.openai_voice);
        std::set<std::string> seen;
        for (const auto& name : names)
            if (seen.insert(name).second) s.voices.push_back(Voice{name, std::nullopt});
    } else if (config.provider == "mock") {
        s.any_language = true;
    }
    return s;
}

SeparationCapability separation_capability() {
    SeparationCapability s;
    if (overridden([](const ProviderOverrides& o) { return bool(o.audio_separation); })) {
        s.provider = OVERRIDDEN_PROVIDER;
        return s;
    }
    const auto& config = get_settings().services.audio_separation;
    s.provider = config.provider;
    if (config.provider == "demucs") {
        s.model = config.model;
        s.available_models = separation::available_models();
        // As with the local recognition model, the call is made for its exception, and the message
        // is reported rather than thrown.
        try {
            separation::require_model(config.model);
        } catch (const std::exception& e) {
            s.problem = e.what();
        }
        s.condition =
            "stereo sound: the voice is told from the background by where it sits between left and right; "
            "mono or dual-mono sound gives no background";
    } else if (config.provider == "mock") {
        s.condition = "none: both tracks are copies of the sound";
    } else {
        s.problem = "Unknown audio separation provider: " + config.provider;
    }
    return s;
}

// The override is tested before the enabled flag, so a supplied merger is reported even when the
// settings switch merging off.
std::optional<MergerCapability> merger() {
    if (overridden([](const ProviderOverrides& o) { return bool(o.segment_merger); }))
        return MergerCapability{OVERRIDDEN_PROVIDER, std::nullopt};
    const auto& config = get_settings().services.segment_merger;
    if (!config.enabled) return std::nullopt;
    return MergerCapability{"openai", config.model};
}

}  // namespace caps_detail

boost::asio::awaitable<void> prepare_capabilities() {
    const bool speech_overridden = caps_detail::overridden([](const ProviderOverrides& o) { return bool(o.tts); });
    const std::string& tts = get_settings().services.tts.provider;
    // These provider names must match those that make speech() ask for the espeak listing. A name
    // added there but not here would load the engine on the loop. The settings reference is read
    // only before the suspension.
    if (!speech_overridden && (tts == "espeak" || tts == "offline") && !caps_detail::espeak_listed())
        co_await offload([] {
            try {
                caps_detail::espeak_listing();
            } catch (const std::exception&) {
                // capabilities() reports it as no voices
            }
        });
}

// The braces fill the members in declaration order, so the calls must keep that order. If the
// espeak listing is not cached yet, speech() loads it here and blocks the caller.
Capabilities capabilities() {
    return Capabilities{caps_detail::recognition(), caps_detail::translation(), caps_detail::speech(),
                        caps_detail::separation_capability(), caps_detail::merger()};
}

std::optional<std::string> recognition_refusal(const Capabilities& caps, const std::string& language) {
    const auto& r = caps.recognition;
    if (r.any_language) return std::nullopt;
    if (r.provider == "whisper_local") {
        // The model itself decides what it covers; r.languages only fills in the message. The
        // hosted branch likewise decides through hosted_recognises(), which also accepts the two
        // English names.
        if (local_asr::model_covers(language)) return std::nullopt;
        return "No offline recognition of " + language + " (installed: " + caps_detail::joined(r.languages) + ")";
    }
    if (r.provider == "whisper_api") {
        if (caps_detail::hosted_recognises(language)) return std::nullopt;
        return "No recognition of " + language + " by " + r.engine +
               " (supported: " + caps_detail::joined(r.languages) + ")";
    }
    return std::nullopt;  // an unknown provider fails at selection with its own message
}

std::optional<std::string> translation_refusal(const Capabilities& caps, const std::string& source,
                                               const std::string& target) {
    const auto& t = caps.translation;
    // Only Apertium has a finite list to check. An unknown provider passes here as well, since it
    // fails at selection.
    if (t.any_direction || t.provider != "apertium") return std::nullopt;
    const auto pairs = caps_detail::as_pairs(t.directions);
    if (apertium::find_pair(pairs, source, target)) return std::nullopt;
    return apertium::unavailable_pair_message(source, target, pairs);
}

std::optional<std::string> translation_target_refusal(const Capabilities& caps, const std::string& target) {
    const auto& t = caps.translation;
    if (t.any_direction || t.provider != "apertium") return std::nullopt;
    const auto pairs = caps_detail::as_pairs(t.directions);
    if (apertium::reaches(pairs, target)) return std::nullopt;
    // "… from any language (installed: …)" in the pair message's form.
    std::string message = apertium::unavailable_pair_message("any language", target, pairs);
    // Only the tail of the pair message is used: " (installed: en→es)" is cut out and put behind
    // this function's own wording. The cut relies on the text " (installed" being in that message;
    // if it were missing, substr would throw std::out_of_range.
    return "No offline translation to " + target + " from any language" + message.substr(message.find(" (installed"));
}

std::optional<std::string> speech_refusal(const Capabilities& caps, const std::string& language) {
    const auto& s = caps.speech;
    // Only the offline engines are judged by their list of languages. Any other provider name
    // passes, an unknown one included.
    if (s.any_language ||
        (s.provider != "espeak" && s.provider != "flite" && s.provider != "festival" && s.provider != "offline"))
        return std::nullopt;
    if (caps_detail::has_voice(s.languages, language)) return std::nullopt;
    return "No offline voice for " + language + " (installed: " + caps_detail::joined(s.languages) + ")";
}

std::vector<std::string> languages_without_voice(const Capabilities& caps, const std::vector<std::string>& languages) {
    std::vector<std::string> out;
    // Repeats are found by exact text, so "pt_BR" and "pt-br" are both returned if neither has a
    // voice, although has_voice() treats them alike.
    for (const auto& language : languages)
        if (speech_refusal(caps, language) && std::find(out.begin(), out.end(), language) == out.end())
            out.push_back(language);
    return out;
}

std::optional<std::string> job_refusal(const Capabilities& caps, const std::string& job_type,
                                       const std::string& source_language, const std::string& target_language) {
    if (job_type == "ASR") {
        if (source_language == "auto") return std::nullopt;
        return recognition_refusal(caps, source_language);
    }
    // Only recognition exempts "auto"; here the source goes to the pair lookup as given.
    if (job_type == "TRANSLATE") return translation_refusal(caps, source_language, target_language);
    if (job_type == "TTS") return speech_refusal(caps, target_language);
    return std::nullopt;
}

std::vector<std::string> dub_problems(const Capabilities& caps, const std::optional<std::string>& source_language,
                                      const std::string& target_language, bool separation, bool recognition) {
    std::vector<std::string> problems;
    // Drops a nullopt, so that each stage below can be added without a test of its own. All
    // problems are gathered instead of stopping at the first.
    auto add = [&](std::optional<std::string> problem) {
        if (problem) problems.push_back(std::move(*problem));
    };
    // Null and "auto" both count as unknown. Recognition is then not checked, and translation asks
    // only whether some direction reaches the target.
    const bool source_known = source_language && *source_language != "auto";
    if (source_known && recognition) add(recognition_refusal(caps, *source_language));
    add(source_known ? translation_refusal(caps, *source_language, target_language)
                     : translation_target_refusal(caps, target_language));
    add(speech_refusal(caps, target_language));
    if (separation) add(caps.separation.problem);
    return problems;
}

}  // namespace sonvero

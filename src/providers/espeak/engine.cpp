#include "providers/espeak/engine.hpp"

#include <espeak-ng/espeak_ng.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "util/utf8.hpp"

namespace sonvero::espeak {

namespace {

// Not state: a guard on the library's own globals, which a second owner would share.
std::atomic<bool> engine_exists{false};

// Where the samples of the running synthesis go; passed to the library as the message's user data.
struct Sink {
    std::vector<std::int16_t>* samples;
    const AbortToken* abort;
};

// The library hands the user data on every event, including the list's terminator: walk the
// list for it rather than trusting the first event.
int on_samples(short* wav, int count, espeak_EVENT* events) {
    Sink* sink = nullptr;
    for (espeak_EVENT* e = events; e; ++e) {
        if (e->user_data) {
            sink = static_cast<Sink*>(e->user_data);
            break;
        }
        if (e->type == espeakEVENT_LIST_TERMINATED) break;
    }
    if (!sink) return 0;
    if (sink->abort->tripped()) return 1;  // stops the synthesis
    if (wav && count > 0) sink->samples->insert(sink->samples->end(), wav, wav + count);
    return 0;
}

std::string status_text(espeak_ng_STATUS status) {
    char buffer[512] = {};
    espeak_ng_GetStatusCodeMessage(status, buffer, sizeof buffer);
    return buffer;
}

void check(espeak_ng_STATUS status, const std::string& what) {
    if (status != ENS_OK) throw std::runtime_error("espeak-ng: " + what + ": " + status_text(status));
}

void require_range(const char* name, int value, int low, int high) {
    if (value < low || value > high)
        throw std::invalid_argument(std::string("espeak-ng ") + name + " " + std::to_string(value) + " is outside " +
                                    std::to_string(low) + ".." + std::to_string(high));
}

std::string normalise_language(const std::string& code) {
    std::string out;
    for (char c : code) out.push_back(c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return out;
}

// The variant names the library ships: a letter and a digit.
bool is_variant_name(const std::string& v) {
    return v.size() == 2 && (v[0] == 'm' || v[0] == 'f') && v[1] >= '1' && v[1] <= '9';
}

}  // namespace

Engine::Engine() {
    if (engine_exists.exchange(true)) throw std::logic_error("espeak-ng already has an owner in this process");
}

Engine::~Engine() {
    std::lock_guard lock(mutex_);
    if (loaded_) espeak_ng_Terminate();
    engine_exists.store(false);
}

void Engine::ensure_loaded() {
    if (loaded_) return;
    espeak_ng_InitializePath(nullptr);
    espeak_ng_ERROR_CONTEXT context = nullptr;
    const espeak_ng_STATUS status = espeak_ng_Initialize(&context);
    espeak_ng_ClearErrorContext(&context);
    check(status, "cannot load its data");
    check(espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, 0, nullptr), "cannot set up its output");
    espeak_SetSynthCallback(on_samples);
    sample_rate_ = espeak_ng_GetSampleRate();

    // The list is the library's and is replaced by the next listing: copy what is needed.
    std::vector<LanguageVoice> found;
    for (const espeak_VOICE** v = espeak_ListVoices(nullptr); v && *v; ++v) {
        const std::string identifier = (*v)->identifier ? (*v)->identifier : "";
        // Voices of the separate diphone engine need data Debian does not install with ours.
        if (identifier.empty() || identifier.rfind("mb/", 0) == 0) continue;
        // "languages": (priority byte, name, NUL) repeated, ending with an empty name.
        for (const char* p = (*v)->languages; p && *p;) {
            const int priority = static_cast<unsigned char>(*p++);
            const std::string language(p);
            p += language.size() + 1;
            if (!language.empty()) found.push_back(LanguageVoice{normalise_language(language), identifier, priority});
        }
    }
    languages_ = std::move(found);
    loaded_ = true;
}

int Engine::sample_rate() {
    std::lock_guard lock(mutex_);
    ensure_loaded();
    return sample_rate_;
}

std::optional<std::string> Engine::voice_for_language(const std::string& language) {
    std::lock_guard lock(mutex_);
    ensure_loaded();
    std::string code = normalise_language(language);
    while (!code.empty()) {
        const LanguageVoice* best = nullptr;
        for (const auto& entry : languages_)
            if (entry.language == code && (!best || entry.priority < best->priority)) best = &entry;
        if (best) return best->voice;
        const auto dash = code.rfind('-');
        if (dash == std::string::npos) break;
        code.resize(dash);
    }
    return std::nullopt;
}

std::vector<std::string> Engine::languages() {
    std::lock_guard lock(mutex_);
    ensure_loaded();
    std::vector<std::string> codes;
    for (const auto& entry : languages_) codes.push_back(entry.language);
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    return codes;
}

Clip Engine::synthesize(const std::string& text, const std::string& voice, const VoiceSettings& settings,
                        int rate_wpm, const AbortToken& abort) {
    require_range("rate", rate_wpm, MIN_RATE_WPM, MAX_RATE_WPM);
    require_range("pitch", settings.pitch, 0, 100);
    require_range("pitch range", settings.range, 0, 100);
    require_range("volume", settings.volume, 0, 200);
    if (!settings.variant.empty() && !is_variant_name(settings.variant))
        throw std::invalid_argument("Unknown espeak-ng variant: " + settings.variant);
    // A NUL would end the text early.
    std::string input = to_valid_utf8(text);
    std::replace(input.begin(), input.end(), '\0', ' ');

    std::lock_guard lock(mutex_);
    abort.throw_if_tripped();
    ensure_loaded();
    const std::string name = settings.variant.empty() ? voice : voice + "+" + settings.variant;
    check(espeak_ng_SetVoiceByName(name.c_str()), "voice " + name);
    // Every parameter on every call: the library keeps them across calls and voice changes.
    check(espeak_ng_SetParameter(espeakRATE, rate_wpm, 0), "rate");
    check(espeak_ng_SetParameter(espeakVOLUME, settings.volume, 0), "volume");
    check(espeak_ng_SetParameter(espeakPITCH, settings.pitch, 0), "pitch");
    check(espeak_ng_SetParameter(espeakRANGE, settings.range, 0), "pitch range");
    check(espeak_ng_SetParameter(espeakWORDGAP, 0, 0), "word gap");
    // Punctuation and capitals stay at the library's defaults (none announced): nothing here
    // changes them, and 1.51 answers EINVAL to setting them although it has the values.

    Clip clip;
    clip.sample_rate = sample_rate_;
    Sink sink{&clip.samples, &abort};
    const espeak_ng_STATUS status = espeak_ng_Synthesize(input.c_str(), input.size() + 1, 0, POS_CHARACTER, 0,
                                                         espeakCHARS_UTF8, nullptr, &sink);
    const espeak_ng_STATUS done = espeak_ng_Synchronize();
    abort.throw_if_tripped();
    check(status, "synthesis");
    check(done, "synthesis");
    return clip;
}

}  // namespace sonvero::espeak

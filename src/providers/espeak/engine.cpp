#include "providers/espeak/engine.hpp"

#include <espeak-ng/espeak_ng.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "util/shared_library.hpp"
#include "util/utf8.hpp"

namespace sonvero::espeak {

// The functions used, resolved when the library is opened.
struct Engine::Library {
    explicit Library(const std::string& soname) : library(soname, "Offline speech (espeak-ng)") {}
    SharedLibrary library;
    SONVERO_LIBRARY_FUNCTION(library, espeak_ng_InitializePath);
    SONVERO_LIBRARY_FUNCTION(library, espeak_ng_Initialize);
    SONVERO_LIBRARY_FUNCTION(library, espeak_ng_ClearErrorContext);
    SONVERO_LIBRARY_FUNCTION(library, espeak_ng_InitializeOutput);
    SONVERO_LIBRARY_FUNCTION(library, espeak_ng_GetStatusCodeMessage);
    SONVERO_LIBRARY_FUNCTION(library, espeak_SetSynthCallback);
    SONVERO_LIBRARY_FUNCTION(library, espeak_ng_GetSampleRate);
    SONVERO_LIBRARY_FUNCTION(library, espeak_ListVoices);
    SONVERO_LIBRARY_FUNCTION(library, espeak_ng_SetVoiceByName);
    SONVERO_LIBRARY_FUNCTION(library, espeak_ng_SetParameter);
    SONVERO_LIBRARY_FUNCTION(library, espeak_ng_Synthesize);
    SONVERO_LIBRARY_FUNCTION(library, espeak_ng_Synchronize);
    SONVERO_LIBRARY_FUNCTION(library, espeak_ng_Terminate);
};

namespace {

// Not state: a guard on the library's own globals, which a second owner would share.
std::atomic<bool> espeak_library_owned{false};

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

void check(const Engine::Library& lib, espeak_ng_STATUS status, const std::string& what) {
    if (status == ENS_OK) return;
    char buffer[512] = {};
    lib.espeak_ng_GetStatusCodeMessage(status, buffer, sizeof buffer);
    throw std::runtime_error("espeak-ng: " + what + ": " + buffer);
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

Engine::Engine(std::string library) : library_name_(std::move(library)) {}

Engine::~Engine() {
    std::lock_guard lock(mutex_);
    if (!library_) return;
    if (loaded_) library_->espeak_ng_Terminate();
    espeak_library_owned.store(false);
}

void Engine::ensure_loaded() {
    if (loaded_) return;
    if (!library_) {
        // Each failed call tries again: a library installed meanwhile is found.
        auto library = std::make_unique<Library>(library_name_);
        if (espeak_library_owned.exchange(true)) throw std::logic_error("espeak-ng already has an owner in this process");
        library_ = std::move(library);
    }
    const Library& lib = *library_;
    lib.espeak_ng_InitializePath(nullptr);
    espeak_ng_ERROR_CONTEXT context = nullptr;
    const espeak_ng_STATUS status = lib.espeak_ng_Initialize(&context);
    lib.espeak_ng_ClearErrorContext(&context);
    check(lib, status, "cannot load its data");
    check(lib, lib.espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, 0, nullptr), "cannot set up its output");
    lib.espeak_SetSynthCallback(on_samples);
    sample_rate_ = lib.espeak_ng_GetSampleRate();

    // The list is the library's and is replaced by the next listing: copy what is needed.
    std::vector<LanguageVoice> found;
    for (const espeak_VOICE** v = lib.espeak_ListVoices(nullptr); v && *v; ++v) {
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
    const Library& lib = *library_;
    const std::string name = settings.variant.empty() ? voice : voice + "+" + settings.variant;
    check(lib, lib.espeak_ng_SetVoiceByName(name.c_str()), "voice " + name);
    // Every parameter on every call: the library keeps them across calls and voice changes.
    check(lib, lib.espeak_ng_SetParameter(espeakRATE, rate_wpm, 0), "rate");
    check(lib, lib.espeak_ng_SetParameter(espeakVOLUME, settings.volume, 0), "volume");
    check(lib, lib.espeak_ng_SetParameter(espeakPITCH, settings.pitch, 0), "pitch");
    check(lib, lib.espeak_ng_SetParameter(espeakRANGE, settings.range, 0), "pitch range");
    check(lib, lib.espeak_ng_SetParameter(espeakWORDGAP, 0, 0), "word gap");
    // Punctuation and capitals stay at the library's defaults (none announced): nothing here
    // changes them, and 1.51 answers EINVAL to setting them although it has the values.

    Clip clip;
    clip.sample_rate = sample_rate_;
    Sink sink{&clip.samples, &abort};
    const espeak_ng_STATUS status = lib.espeak_ng_Synthesize(input.c_str(), input.size() + 1, 0, POS_CHARACTER, 0,
                                                             espeakCHARS_UTF8, nullptr, &sink);
    const espeak_ng_STATUS done = lib.espeak_ng_Synchronize();
    abort.throw_if_tripped();
    check(lib, status, "synthesis");
    check(lib, done, "synthesis");
    return clip;
}

}  // namespace sonvero::espeak

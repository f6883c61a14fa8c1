#pragma once
// The espeak-ng speech engine, in process. The library keeps its state in globals and crashes
// when two threads synthesise at once, so one Engine owns it for the whole process and every
// call goes through its lock. Only one Engine may have it loaded at a time (a second one's
// load throws); the provider selection makes it (providers/selection.hpp, espeak_engine()).
// The library is opened on first use, not linked: a service that never speaks never maps it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/abort_token.hpp"

namespace sonvero::espeak {

// Words per minute; the engine's own range. Faster than the maximum it hands over to another
// time-stretcher, which changes how length follows the rate, so the range is enforced.
inline constexpr int MIN_RATE_WPM = 80;
inline constexpr int NORMAL_RATE_WPM = 175;
inline constexpr int MAX_RATE_WPM = 450;

inline constexpr const char* LIBRARY_NAME = "libespeak-ng.so.1";

// What the voice sounds like; every field is set on every call (the library keeps them).
struct VoiceSettings {
    std::string variant;  // "m1".."m7", "f1".."f5", or empty for the language voice's own
    int pitch = 50;       // 0..100, 50 normal
    int range = 50;       // pitch range 0..100, 50 normal
    int volume = 100;     // 0..200, 100 normal
};

struct Clip {
    std::vector<std::int16_t> samples;  // mono
    int sample_rate = 0;
};

class Engine {
public:
    // Cheap: the library is loaded on the first call that needs it (on that call's thread).
    // Every call that needs it throws LibraryUnavailable, naming it, when it cannot be loaded;
    // `library` is its SONAME (another only in tests).
    explicit Engine(std::string library = LIBRARY_NAME);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The voice for a language code ("es", "pt-BR", "zh-Hans-CN"): the most preferred voice
    // that lists the code, else the code without its last subtag, and so on; nullopt when the
    // engine has no voice for the language. Blocking; any thread.
    std::optional<std::string> voice_for_language(const std::string& language);

    // Every language code the installed voices list (lower case, sorted, each once); a code
    // voice_for_language() finds a voice for is one of these or starts with one and a '-'.
    // Blocking (loads the library); any thread.
    std::vector<std::string> languages();

    // Speech of UTF-8 text (read as plain text: no markup, no phoneme codes) in a voice named
    // by voice_for_language(). Blocking; any thread; calls are serialised. A tripped token
    // stops the synthesis and throws OperationAborted; a rate outside MIN..MAX_RATE_WPM or a
    // pitch, range or volume outside their ranges throws std::invalid_argument.
    Clip synthesize(const std::string& text, const std::string& voice, const VoiceSettings& settings,
                    int rate_wpm, const AbortToken& abort = AbortToken());

    // The output sample rate (loads the library when needed).
    int sample_rate();

    struct Library;  // the library's functions

private:
    struct LanguageVoice {
        std::string language;  // lower case, e.g. "es-419"
        std::string voice;     // identifier, e.g. "roa/es-419"
        int priority = 0;      // lower is preferred
    };

    void ensure_loaded();  // with mutex_ held

    const std::string library_name_;
    std::mutex mutex_;
    std::unique_ptr<Library> library_;
    bool loaded_ = false;
    int sample_rate_ = 0;
    std::vector<LanguageVoice> languages_;
};

}  // namespace sonvero::espeak

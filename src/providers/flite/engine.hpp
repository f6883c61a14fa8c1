#pragma once
// The flite speech engine, in process: Debian's English voices (slt female; rms, awb and kal16
// male). A voice is a process-wide object whose features a synthesis reads and we set (the
// speaking rate), so each voice has its own lock: clips of different voices run in parallel,
// clips of one voice one after another. The libraries (the engine's and each voice's) are
// opened on first use, not linked: a service that never speaks English never maps them.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/abort_token.hpp"

struct cst_voice_struct;

namespace sonvero::flite {

struct Clip {
    std::vector<std::int16_t> samples;  // mono
    int sample_rate = 0;
};

// The voices this engine offers, in the order roles are given them.
inline constexpr const char* VOICE_NAMES[] = {"slt", "rms", "awb", "kal16"};

// Fastest rate asked of the engine (its duration stretch is 1 / rate).
inline constexpr double MAX_RATE = 2.0;

inline constexpr const char* LIBRARY_NAME = "libflite.so.1";
// A voice's library: the prefix, its name of VOICE_NAMES, then ".so.1".
inline constexpr const char* VOICE_LIBRARY_PREFIX = "libflite_cmu_us_";

class Engine {
public:
    // Loads nothing; a voice is loaded the first time it speaks. `library` is the engine's
    // SONAME (another only in tests).
    explicit Engine(std::string library = LIBRARY_NAME);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Speech of the text (English) in a voice of VOICE_NAMES at `rate` times its normal rate
    // (0.5..MAX_RATE). Blocking; any thread. A tripped token throws OperationAborted before and
    // after the clip; an unknown voice or a rate outside the range throws
    // std::invalid_argument; a library that cannot be loaded throws LibraryUnavailable naming it.
    Clip synthesize(const std::string& text, const std::string& voice, double rate,
                    const AbortToken& abort = AbortToken());

    // The languages its voices speak.
    static std::vector<std::string> languages() { return {"en"}; }

    struct Library;  // the library's functions

private:
    struct Loaded;
    Loaded& voice(const std::string& name);

    const std::string library_name_;
    std::mutex mutex_;  // guards library_ and voices_
    std::unique_ptr<Library> library_;
    std::map<std::string, std::unique_ptr<Loaded>> voices_;
};

}  // namespace sonvero::flite

#pragma once
// The flite speech engine, in process: Debian's English voices (slt female; rms, awb and kal16
// male). A voice is a process-wide object whose features a synthesis reads and we set (the
// speaking rate), so each voice has its own lock: clips of different voices run in parallel,
// clips of one voice one after another.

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

class Engine {
public:
    Engine();  // loads nothing; a voice is loaded the first time it speaks
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Speech of the text (English) in a voice of VOICE_NAMES at `rate` times its normal rate
    // (0.5..MAX_RATE). Blocking; any thread. A tripped token throws OperationAborted before and
    // after the clip; an unknown voice or a rate outside the range throws
    // std::invalid_argument.
    Clip synthesize(const std::string& text, const std::string& voice, double rate,
                    const AbortToken& abort = AbortToken());

    // The languages its voices speak.
    static std::vector<std::string> languages() { return {"en"}; }

private:
    struct Loaded {
        std::mutex mutex;
        cst_voice_struct* voice = nullptr;
    };
    Loaded& voice(const std::string& name);

    std::mutex mutex_;  // guards voices_
    std::map<std::string, std::unique_ptr<Loaded>> voices_;
};

}  // namespace sonvero::flite

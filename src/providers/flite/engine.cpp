/*
 * Opens flite and its voices on demand and turns text into samples in memory. synthesize() gets
 * its voice from voice(), which loads the engine library and then the voice under mutex_, and
 * speaks under that voice's own lock. Whatever has been loaded is kept for later clips.
 */
#include "providers/flite/engine.hpp"

#include <flite/flite.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "util/abort_token.hpp"
#include "util/shared_library.hpp"

extern "C" {
// Declared for the function type: voice() looks the functions up by name in the opened libraries,
// so nothing here has to be linked.
cst_voice* register_cmu_us_slt(const char* voxdir);
cst_voice* register_cmu_us_rms(const char* voxdir);
cst_voice* register_cmu_us_awb(const char* voxdir);
cst_voice* register_cmu_us_kal16(const char* voxdir);
}

namespace sonvero::flite {

struct Engine::Library {
    explicit Library(const std::string& soname) : library(soname, "Offline English speech (flite)") {}
    SharedLibrary library;
    SONVERO_LIBRARY_FUNCTION(library, flite_init);
    SONVERO_LIBRARY_FUNCTION(library, flite_text_to_wave);
    SONVERO_LIBRARY_FUNCTION(library, feat_set_float);
    SONVERO_LIBRARY_FUNCTION(library, delete_wave);
};

struct Engine::Loaded {
    // Its voice's library, held for as long as the voice is used.
    Loaded(const std::string& soname, const std::string& name) : library(soname, "The flite voice " + name) {}
    SharedLibrary library;
    std::mutex mutex;
    cst_voice* voice = nullptr;
};

Engine::Engine(std::string library) : library_name_(std::move(library)) {}
Engine::~Engine() = default;  // the voices belong to the library for the process's life

Engine::Loaded& Engine::voice(const std::string& name) {
    // The voice's library name is made only from a name of our own table.
    if (std::find(std::begin(VOICE_NAMES), std::end(VOICE_NAMES), name) == std::end(VOICE_NAMES))
        throw std::invalid_argument("Unknown flite voice: " + name);
    std::lock_guard lock(mutex_);
    if (!library_) {
        auto library = std::make_unique<Library>(library_name_);
        library->flite_init();
        library_ = std::move(library);
    }
    // The slot is filled only after registration has succeeded, so a failed load leaves it null
    // and the next call tries again. Entries are not erased, which keeps the returned reference
    // good once mutex_ is released.
    auto& slot = voices_[name];
    if (!slot) {
        auto loaded = std::make_unique<Loaded>(VOICE_LIBRARY_PREFIX + name + ".so.1", name);
        // Each voice library registers under its own function name.
        using Register = decltype(::register_cmu_us_slt);
        loaded->voice = loaded->library.function<Register>(("register_cmu_us_" + name).c_str())(nullptr);
        if (!loaded->voice) throw std::runtime_error("The flite voice " + name + " cannot be loaded");
        slot = std::move(loaded);
    }
    return *slot;
}

Clip Engine::synthesize(const std::string& text, const std::string& name, double rate, const AbortToken& abort) {
    // The negated form refuses NaN as well, since both comparisons are false for it.
    if (!(rate >= 0.5 && rate <= MAX_RATE)) throw std::invalid_argument("flite rate out of range: " + std::to_string(rate));
    abort.throw_if_tripped();
    Loaded& loaded = voice(name);
    const Library& lib = *library_;  // set before any voice, never reset
    Clip clip;
    {
        std::lock_guard lock(loaded.mutex);
        // The stretch stays on the shared voice object, so it is set for each clip, under the same
        // lock as the synthesis that reads it. Rate 2.0 gives 0.5, rate 0.5 gives 2.0.
        lib.feat_set_float(loaded.voice->features, "duration_stretch", static_cast<float>(1.0 / rate));
        cst_wave* wave = lib.flite_text_to_wave(text.c_str(), loaded.voice);
        if (!wave) throw std::runtime_error("flite produced no sound");
        const int n = cst_wave_num_samples(wave);
        clip.sample_rate = cst_wave_sample_rate(wave);
        // The samples are copied before delete_wave() releases them. A wave that is not mono or
        // has no samples gives an empty clip, not an exception.
        if (cst_wave_num_channels(wave) == 1 && n > 0) clip.samples.assign(wave->samples, wave->samples + n);
        lib.delete_wave(wave);
    }
    abort.throw_if_tripped();
    return clip;
}

}  // namespace sonvero::flite

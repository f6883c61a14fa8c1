#include "providers/flite/engine.hpp"

#include <flite/flite.h>

#include <stdexcept>

#include "util/abort_token.hpp"

extern "C" {
cst_voice* register_cmu_us_slt(const char* voxdir);
cst_voice* register_cmu_us_rms(const char* voxdir);
cst_voice* register_cmu_us_awb(const char* voxdir);
cst_voice* register_cmu_us_kal16(const char* voxdir);
}

namespace sonvero::flite {

namespace {

std::once_flag g_initialised;

cst_voice* register_voice(const std::string& name) {
    std::call_once(g_initialised, [] { flite_init(); });
    if (name == "slt") return register_cmu_us_slt(nullptr);
    if (name == "rms") return register_cmu_us_rms(nullptr);
    if (name == "awb") return register_cmu_us_awb(nullptr);
    if (name == "kal16") return register_cmu_us_kal16(nullptr);
    throw std::invalid_argument("Unknown flite voice: " + name);
}

}  // namespace

Engine::Engine() = default;
Engine::~Engine() = default;  // the voices belong to the library for the process's life

Engine::Loaded& Engine::voice(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto& slot = voices_[name];
    if (!slot) {
        auto loaded = std::make_unique<Loaded>();
        loaded->voice = register_voice(name);
        if (!loaded->voice) throw std::runtime_error("The flite voice " + name + " cannot be loaded");
        slot = std::move(loaded);
    }
    return *slot;
}

Clip Engine::synthesize(const std::string& text, const std::string& name, double rate, const AbortToken& abort) {
    if (!(rate >= 0.5 && rate <= MAX_RATE)) throw std::invalid_argument("flite rate out of range: " + std::to_string(rate));
    abort.throw_if_tripped();
    Loaded& loaded = voice(name);
    Clip clip;
    {
        std::lock_guard lock(loaded.mutex);
        feat_set_float(loaded.voice->features, "duration_stretch", static_cast<float>(1.0 / rate));
        cst_wave* wave = flite_text_to_wave(text.c_str(), loaded.voice);
        if (!wave) throw std::runtime_error("flite produced no sound");
        const int n = cst_wave_num_samples(wave);
        clip.sample_rate = cst_wave_sample_rate(wave);
        if (cst_wave_num_channels(wave) == 1 && n > 0) clip.samples.assign(wave->samples, wave->samples + n);
        delete_wave(wave);
    }
    abort.throw_if_tripped();
    return clip;
}

}  // namespace sonvero::flite

/*
 * Speaks English clips with flite and, in OfflineTTSService, picks an offline engine by language.
 * flite_speech() makes one clip: the engine speaks at a corrected rate and the result is played as
 * a tape to reach the role's pitch. FliteTTSService wraps that with the language check, the test
 * for sound and the file write, done in offloaded work. OfflineTTSService passes its calls to
 * flite, festival or espeak-ng through engine(), which also hands the chosen service the current
 * abort token.
 */
#include "providers/flite/flite_tts.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "media/pcm_audio.hpp"
#include "media/resampler.hpp"
#include "providers/openai/text.hpp"
#include "util/language_codes.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"
#include "util/temp_file.hpp"

namespace sonvero {

namespace {

namespace fs = std::filesystem;

struct RoleRendering {
    std::string_view role;
    FliteRendering rendering;
};

// Four voices for six roles: the three male voices differ by themselves (medians measured about
// 100, 125 and 90 Hz); the female roles share the one female voice (about 160 Hz), set apart:
// adult (the voice as it is, the clearest), young (higher, quicker), middle-aged (lower,
// slower). Every shift costs intelligibility (bench_voices), so they stay small.
constexpr std::array<RoleRendering, 6> ROLE_RENDERINGS{{
    {"david", {"rms", 1.0, 1.0}},
    {"james", {"awb", 1.0, 1.0}},
    {"mike", {"kal16", 1.0, 1.0}},
    {"sarah", {"slt", 1.0, 1.0}},
    {"emily", {"slt", 1.08, 1.05}},
    {"lisa", {"slt", 0.96, 0.93}},
}};

}  // namespace

// The tape multiplies speed by the pitch, so the engine is asked for that much less. For emily at
// rate 1.5 it gets 1.5 × 1.05 / 1.08 = 1.458, and the tape at 1.08 gives 1.575, which is 1.5 ×
// 1.05. The clamp keeps the request inside the range outside which Engine::synthesize() throws.
PcmAudio flite_speech(flite::Engine& engine, const std::string& text, const FliteRendering& rendering, double rate,
                      const AbortToken& abort) {
    const double engine_rate = std::clamp(rate * rendering.rate / rendering.pitch, 0.5, flite::MAX_RATE);
    flite::Clip clip = engine.synthesize(text, std::string(rendering.voice), engine_rate, abort);
    return play_as_tape(PcmAudio{clip.sample_rate, std::move(clip.samples)}, rendering.pitch);
}

FliteRendering flite_rendering(const std::optional<std::string>& role) {
    if (role)
        for (const auto& r : ROLE_RENDERINGS)
            if (r.role == *role) return r.rendering;
    // An absent or unknown role gets the row at index 3, sarah's plain slt voice. The index
    // depends on the order of the table, so moving rows changes this default.
    return ROLE_RENDERINGS[3].rendering;
}

bool flite_speaks(std::string_view language) { return two_letter_language(language) == "en"; }

std::string describe_rendering(const FliteRendering& r) {
    return fmt::format("voice={} pitch={:g} rate={:g}", r.voice, r.pitch, r.rate);
}

// The rendering is fixed here, since flite's choice depends on the role alone. The engine must not
// be null: synthesis dereferences it unchecked.
FliteTTSService::FliteTTSService(std::shared_ptr<flite::Engine> engine, std::optional<std::string> role)
    : engine_(std::move(engine)), rendering_(flite_rendering(role)) {}

boost::asio::awaitable<void> FliteTTSService::check_language(std::string language) {
    if (!flite_speaks(language)) throw std::runtime_error(no_offline_voice_message(language));
    co_return;
}

// The engine is asked for pace × rate / pitch, which must stay within its range.
double FliteTTSService::max_rate() const { return flite::MAX_RATE * std::min(1.0, rendering_.pitch / rendering_.rate); }

// The language is not looked at; OfflineTTSService comes here only for one that flite_speaks()
// accepts.
boost::asio::awaitable<std::optional<std::string>> FliteTTSService::voice_description(std::string language) {
    co_return "engine=flite " + describe_rendering(rendering_);
}

boost::asio::awaitable<std::string> FliteTTSService::synthesize(std::string text, std::string language,
                                                                std::string output_path) {
    co_return co_await synthesize_at_rate(std::move(text), std::move(language), std::move(output_path), 1.0);
}

boost::asio::awaitable<std::string> FliteTTSService::synthesize_at_rate(std::string text, std::string language,
                                                                        std::string output_path, double rate) {
    abort_token().throw_if_tripped();
    if (!flite_speaks(language)) throw std::runtime_error(no_offline_voice_message(language));
    const std::string head = utf8_head(text);
    // Slower requests are raised to 1.0, so 0.8 speaks at the role's own pace.
    const double pace = std::clamp(rate, 1.0, max_rate());
    get_logger("sonvero.tts.flite")
        ->info("Generating TTS for: '{}...' (flite, voice: {}, pitch: {:g}, rate: {:.2f})", head, rendering_.voice,
               rendering_.pitch, pace * rendering_.rate);
    const fs::path path(output_path);
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    // A copy of the token as it stands now: a later set_abort_token() on this service does not
    // change which token this clip watches.
    const AbortToken abort = abort_token();
    co_await offload([&] {
        PcmAudio audio = flite_speech(*engine_, text, rendering_, pace, abort);
        // An empty clip, which the engine returns without an exception, also ends here as an
        // error. The write comes last, so a clip that failed or was aborted does not reach path.
        const bool audible = std::any_of(audio.samples.begin(), audio.samples.end(),
                                         [](std::int16_t s) { return s > 64 || s < -64; });
        if (!audible) throw std::runtime_error("flite produced no sound for: '" + head + "...'");
        write_file_replacing(path, encode_wav(audio));
    });
    co_return output_path;
}

// The flite and espeak services must be given, as they are used without a check. The festival one
// may be null, and its languages then go to espeak-ng.
OfflineTTSService::OfflineTTSService(std::unique_ptr<FliteTTSService> flite, std::unique_ptr<EspeakTTSService> espeak,
                                     std::unique_ptr<FestivalTTSService> festival)
    : flite_(std::move(flite)), espeak_(std::move(espeak)), festival_(std::move(festival)) {}

// The order is the preference: English goes to flite even if festival has a voice for it. A
// language whose festival voice does not suit the role falls through to espeak-ng, which takes
// whatever is left, so refusing a language there is up to its own check_language().
std::string_view OfflineTTSService::engine_name(std::string_view language) const {
    if (flite_speaks(language)) return "flite";
    if (festival_ && festival_->speaks(language)) return "festival";
    return "espeak-ng";
}

BaseTTSService& OfflineTTSService::engine(std::string_view language) {
    const std::string_view name = engine_name(language);
    // The names must match those of engine_name() exactly, as any other value selects espeak-ng.
    // The casts give the branches one common type.
    BaseTTSService& chosen = name == "flite"      ? static_cast<BaseTTSService&>(*flite_)
                             : name == "festival" ? static_cast<BaseTTSService&>(*festival_)
                                                  : *espeak_;
    // Each engine service holds a token of its own, so it is passed on at every call; without
    // this, an abort set on this service would not reach the engine.
    chosen.set_abort_token(abort_token());
    return chosen;
}

boost::asio::awaitable<std::string> OfflineTTSService::synthesize(std::string text, std::string language,
                                                                  std::string output_path) {
    // The engine is chosen before language is moved into the call; the other way round the choice
    // could see an emptied string.
    BaseTTSService& e = engine(language);
    co_return co_await e.synthesize(std::move(text), std::move(language), std::move(output_path));
}

boost::asio::awaitable<std::string> OfflineTTSService::synthesize_at_rate(std::string text, std::string language,
                                                                          std::string output_path, double rate) {
    BaseTTSService& e = engine(language);
    co_return co_await e.synthesize_at_rate(std::move(text), std::move(language), std::move(output_path), rate);
}

boost::asio::awaitable<void> OfflineTTSService::check_language(std::string language) {
    BaseTTSService& e = engine(language);
    co_await e.check_language(std::move(language));
}

double OfflineTTSService::max_rate() const {
    // No language is given here, so the lowest limit of the engines counts: a rate within it suits
    // whichever one engine() picks later.
    const double limit = std::min(flite_->max_rate(), espeak_->max_rate());
    return festival_ ? std::min(limit, festival_->max_rate()) : limit;
}

boost::asio::awaitable<std::optional<std::string>> OfflineTTSService::voice_description(std::string language) {
    BaseTTSService& e = engine(language);
    co_return co_await e.voice_description(std::move(language));
}

}  // namespace sonvero

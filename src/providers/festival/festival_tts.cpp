/*
 * Speaks clips through the festival engines and gives female roles a pitch and pace of their own.
 * A request looks up the installed voice for the language, then festival_rendering() decides
 * whether and how that voice serves the role. The engine writes a temporary WAV at a corrected
 * speaking rate; that audio is played as a tape to move its pitch, tested for sound and written to
 * the output path. speaks(), check_language() and voice_description() rest on the same two
 * lookups, so they follow the same rule as synthesis.
 */
#include "providers/festival/festival_tts.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "media/pcm_audio.hpp"
#include "media/resampler.hpp"
#include "providers/espeak/espeak_tts.hpp"
#include "providers/openai/text.hpp"
#include "providers/voice_roles.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"
#include "util/temp_file.hpp"

namespace sonvero {

namespace {

namespace fs = std::filesystem;

struct FestivalRoleRendering {
    std::string_view role;
    FestivalRendering rendering;
};

// The female roles on a woman's voice: as it is, younger (higher, quicker) and older (lower,
// slower), the shifts kept small as flite's, which cost little intelligibility there.
constexpr std::array<FestivalRoleRendering, 3> FEMALE_RENDERINGS{{
    {"sarah", {1.0, 1.0}},
    {"emily", {1.08, 1.05}},
    {"lisa", {0.96, 0.93}},
}};

}  // namespace

// A role of the voice's gender without a row in the table gets the plain voice, 1.0 and 1.0. The
// empty result is kept for a known role of the other gender, and synthesis reports it just like a
// language without a voice.
std::optional<FestivalRendering> festival_rendering(const std::optional<std::string>& role,
                                                    const festival::VoiceInfo& voice) {
    const VoiceRole* known = role ? find_voice_role(*role) : nullptr;
    if (!known) return FestivalRendering{};
    if (known->gender != voice.gender) return std::nullopt;
    for (const auto& r : FEMALE_RENDERINGS)
        if (r.role == known->key && voice.gender == "female") return r.rendering;
    return FestivalRendering{};
}

std::string describe_rendering(const festival::VoiceInfo& voice, const FestivalRendering& r) {
    return fmt::format("voice={} pitch={:g} rate={:g}", voice.name, r.pitch, r.rate);
}

FestivalTTSService::FestivalTTSService(std::shared_ptr<festival::Engines> engines, std::optional<std::string> role)
    : engines_(engines ? std::move(engines) : std::make_shared<festival::Engines>()), role_(std::move(role)) {}

bool FestivalTTSService::speaks(std::string_view language) const {
    const auto voice = festival::installed_voice(language, engines_->root());
    return voice && festival_rendering(role_, *voice);
}

// The co_return makes this a coroutine, so the refusal reaches the caller at the co_await, not at
// the call.
boost::asio::awaitable<void> FestivalTTSService::check_language(std::string language) {
    if (!speaks(language)) throw std::runtime_error(no_offline_voice_message(language));
    co_return;
}

// The engine is asked for pace × rate / pitch, which must stay within its range; the lowest
// pitch of the roles bounds it.
double FestivalTTSService::max_rate() const {
    double limit = festival::MAX_RATE;
    // For lisa 0.96 / 0.93 is above 1, so the limit stays 2.0, and that pace asks the engine for
    // 2.0 × 0.93 / 0.96 = 1.94. A row with rate 1.25 and pitch 1.0 would lower the limit to 1.6.
    for (const auto& r : FEMALE_RENDERINGS)
        if (role_ == r.role) limit = festival::MAX_RATE * std::min(1.0, r.rendering.pitch / r.rendering.rate);
    return limit;
}

boost::asio::awaitable<std::optional<std::string>> FestivalTTSService::voice_description(std::string language) {
    const auto voice = festival::installed_voice(language, engines_->root());
    if (!voice) co_return std::nullopt;
    const auto rendering = festival_rendering(role_, *voice);
    if (!rendering) co_return std::nullopt;
    co_return "engine=festival " + describe_rendering(*voice, *rendering);
}

boost::asio::awaitable<std::string> FestivalTTSService::synthesize(std::string text, std::string language,
                                                                   std::string output_path) {
    co_return co_await synthesize_at_rate(std::move(text), std::move(language), std::move(output_path), 1.0);
}

boost::asio::awaitable<std::string> FestivalTTSService::synthesize_at_rate(std::string text, std::string language,
                                                                           std::string output_path, double rate) {
    abort_token().throw_if_tripped();
    const auto voice_info = festival::installed_voice(language, engines_->root());
    const auto rendering = voice_info ? festival_rendering(role_, *voice_info) : std::nullopt;
    if (!rendering) throw std::runtime_error(no_offline_voice_message(language));
    const std::string head = utf8_head(text);
    // A rate below 1.0 is raised to 1.0, the role's own pace.
    const double pace = std::clamp(rate, 1.0, max_rate());
    get_logger("sonvero.tts.festival")
        ->info("Generating TTS for: '{}...' (festival, voice: {}, pitch: {:g}, rate: {:.2f})", head, voice_info->name,
               rendering->pitch, pace * rendering->rate);
    const fs::path path(output_path);
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    auto voice = engines_->voice(co_await boost::asio::this_coro::executor, language);
    festival::Prosody prosody;
    // The tape changes speed along with pitch, so the pitch is divided out beforehand. For emily
    // at pace 1.0 the engine gets 1.05 / 1.08 = 0.972, and the tape at 1.08 brings the clip back
    // to 1.05.
    prosody.rate = std::clamp(pace * rendering->rate / rendering->pitch, 0.5, festival::MAX_RATE);
    // The engine writes its own file; ours gets the clip only once it is whole and heard.
    TempFile spoken = TempFile::beside(path.has_parent_path() ? path.parent_path() : fs::path("."), "festival", ".wav");
    co_await voice->synthesize(text, prosody, spoken.path(), abort_token());
    const double pitch = rendering->pitch;
    co_await offload([&] {
        PcmAudio audio = play_as_tape(read_wav_file(spoken.path()), pitch);
        // One sample beyond ±64 is enough; an empty clip has none and fails like a silent one. The
        // throw comes before the write, so path is not written for a failed clip.
        const bool audible = std::any_of(audio.samples.begin(), audio.samples.end(),
                                         [](std::int16_t s) { return s > 64 || s < -64; });
        if (!audible) throw std::runtime_error("festival produced no sound for: '" + head + "...'");
        write_file_replacing(path, encode_wav(audio));
    });
    co_return output_path;
}

}  // namespace sonvero

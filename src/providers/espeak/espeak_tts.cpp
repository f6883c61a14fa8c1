/*
 * Turns text into WAV files through the shared in-process espeak-ng engine. The voice role is
 * resolved once, in the constructor, to a variant and a pitch, while the language picks the
 * engine's voice anew on each call. The plain call and the one taking a relative rate both end in
 * the overload that takes words per minute, which does the work. Engine calls block, so they go
 * through offload() and the coroutine waits for them.
 */
#include "providers/espeak/espeak_tts.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "media/pcm_audio.hpp"
#include "providers/openai/text.hpp"
#include "providers/voice_roles.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"
#include "util/temp_file.hpp"

namespace sonvero {

namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> espeak_tts_log() { return get_logger("sonvero.tts.espeak"); }

// The engine's default pitch range (50) reads a sentence almost on one note; a wider one moves
// like speech (measured on a Spanish paragraph: bench_voices).
constexpr int SPEECH_PITCH_RANGE = 80;

// An absent or unknown role keeps the empty variant and pitch 50 of the defaults, but still gets
// the wider pitch range. Volume is never touched here and stays at 100.
espeak::VoiceSettings settings_for_role(const std::optional<std::string>& role) {
    espeak::VoiceSettings settings;
    settings.range = SPEECH_PITCH_RANGE;
    if (!role) return settings;
    if (const VoiceRole* r = find_voice_role(*role)) {
        settings.variant = std::string(r->espeak_variant);
        settings.pitch = r->espeak_pitch;
    }
    return settings;
}

}  // namespace

std::string no_offline_voice_message(const std::string& language) { return "No offline voice for " + language; }

// voice_ is computed from the member role_, since the parameter has been moved from by then; this
// needs role_ declared before voice_ in the class.
EspeakTTSService::EspeakTTSService(std::shared_ptr<espeak::Engine> engine, std::optional<std::string> role)
    : engine_(std::move(engine)), role_(std::move(role)), voice_(settings_for_role(role_)) {}

boost::asio::awaitable<void> EspeakTTSService::check_language(std::string language) {
    auto voice = co_await offload([&] { return engine_->voice_for_language(language); });
    if (!voice) throw std::runtime_error(no_offline_voice_message(language));
}

boost::asio::awaitable<std::optional<std::string>> EspeakTTSService::language_voice(std::string language) {
    co_return co_await offload([&] { return engine_->voice_for_language(language); });
}

// For display: a language without a voice gives "voice=none" instead of an error.
boost::asio::awaitable<std::optional<std::string>> EspeakTTSService::voice_description(std::string language) {
    const std::optional<std::string> voice = co_await language_voice(std::move(language));
    co_return fmt::format("engine=espeak-ng voice={} variant={} pitch={}", voice.value_or("none"),
                          voice_.variant.empty() ? "default" : voice_.variant, voice_.pitch);
}

boost::asio::awaitable<std::string> EspeakTTSService::synthesize(std::string text, std::string language,
                                                                 std::string output_path) {
    co_return co_await synthesize(std::move(text), std::move(language), std::move(output_path),
                                  espeak::NORMAL_RATE_WPM);
}

double EspeakTTSService::max_rate() const {
    return static_cast<double>(espeak::MAX_RATE_WPM) / espeak::NORMAL_RATE_WPM;
}

boost::asio::awaitable<std::string> EspeakTTSService::synthesize_at_rate(std::string text, std::string language,
                                                                         std::string output_path, double rate) {
    // A rate below 1 is raised to 1, so speech is never slower than normal. 1.5 gives 262.5,
    // rounded to 263 wpm; 3 is cut to 450/175 and gives 450, the most the engine accepts.
    const long wpm = std::lround(espeak::NORMAL_RATE_WPM * std::clamp(rate, 1.0, max_rate()));
    co_return co_await synthesize(std::move(text), std::move(language), std::move(output_path),
                                  static_cast<int>(wpm));
}

boost::asio::awaitable<std::string> EspeakTTSService::synthesize(std::string text, std::string language,
                                                                 std::string output_path, int rate_wpm) {
    abort_token().throw_if_tripped();
    const std::string head = utf8_head(text);
    espeak_tts_log()->info("Generating TTS for: '{}...' (espeak-ng, language: {}, variant: {}, pitch: {}, rate: {} wpm)", head,
                   language, voice_.variant.empty() ? "default" : voice_.variant, voice_.pitch, rate_wpm);
    const fs::path path(output_path);
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    const AbortToken abort = abort_token();
    // The lambda may capture by reference because the parameters and locals live in this
    // coroutine's frame, which stays suspended until the work is done.
    co_await offload([&] {
        const auto voice = engine_->voice_for_language(language);
        if (!voice) throw std::runtime_error(no_offline_voice_message(language));
        espeak::Clip clip = engine_->synthesize(text, *voice, voice_, rate_wpm, abort);
        // Checked before the write, so text without sound leaves no file, though the directory may
        // already have been made.
        if (clip.samples.empty()) throw std::runtime_error("espeak-ng produced no sound for: '" + head + "...'");
        write_file_replacing(path, encode_wav(PcmAudio{clip.sample_rate, std::move(clip.samples)}));
    });
    co_return output_path;
}

}  // namespace sonvero

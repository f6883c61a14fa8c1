#include "providers/espeak/espeak_tts.hpp"

#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "providers/openai/text.hpp"
#include "providers/voice_roles.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"

namespace sonvero {

namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return get_logger("sonvero.tts.espeak"); }

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

// Written beside the target and renamed over it: the stage takes any file at the path for a
// finished clip, so a failed write must leave none (or the previous clip).
void write_replacing(const fs::path& path, const std::string& bytes) {
    static std::atomic<unsigned> counter{0};
    fs::path temp = path;
    temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            const int err = errno;
            std::error_code ignored;
            fs::remove(temp, ignored);
            throw std::runtime_error("Cannot write " + path.string() + ": " + std::strerror(err));
        }
    }
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw std::runtime_error("Cannot write " + path.string() + ": " + ec.message());
    }
}

espeak::VoiceSettings settings_for_role(const std::optional<std::string>& role) {
    espeak::VoiceSettings settings;
    if (!role) return settings;
    if (const VoiceRole* r = find_voice_role(*role)) {
        settings.variant = std::string(r->espeak_variant);
        settings.pitch = r->espeak_pitch;
    }
    return settings;
}

}  // namespace

std::string no_offline_voice_message(const std::string& language) { return "No offline voice for " + language; }

std::string pcm16_mono_wav(const std::vector<std::int16_t>& samples, int sample_rate) {
    const std::uint64_t data_size = samples.size() * 2;
    if (data_size > UINT32_MAX - 36) throw std::length_error("Speech clip too long for a WAV file");
    const auto size32 = static_cast<std::uint32_t>(data_size);
    const auto rate = static_cast<std::uint32_t>(sample_rate);
    std::string out;
    out.reserve(44 + data_size);
    out += "RIFF";
    put_u32(out, 36 + size32);
    out += "WAVEfmt ";
    put_u32(out, 16);
    put_u16(out, 1);  // PCM
    put_u16(out, 1);  // mono
    put_u32(out, rate);
    put_u32(out, rate * 2);
    put_u16(out, 2);
    put_u16(out, 16);
    out += "data";
    put_u32(out, size32);
    if constexpr (std::endian::native == std::endian::little) {
        out.append(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
    } else {
        for (std::int16_t s : samples) put_u16(out, static_cast<std::uint16_t>(s));
    }
    return out;
}

EspeakTTSService::EspeakTTSService(std::shared_ptr<espeak::Engine> engine, std::optional<std::string> role)
    : engine_(std::move(engine)), role_(std::move(role)), voice_(settings_for_role(role_)) {}

boost::asio::awaitable<void> EspeakTTSService::check_language(std::string language) {
    auto voice = co_await offload([&] { return engine_->voice_for_language(language); });
    if (!voice) throw std::runtime_error(no_offline_voice_message(language));
}

boost::asio::awaitable<std::string> EspeakTTSService::synthesize(std::string text, std::string language,
                                                                 std::string output_path) {
    co_return co_await synthesize(std::move(text), std::move(language), std::move(output_path),
                                  espeak::NORMAL_RATE_WPM);
}

boost::asio::awaitable<std::string> EspeakTTSService::synthesize(std::string text, std::string language,
                                                                 std::string output_path, int rate_wpm) {
    abort_token().throw_if_tripped();
    const std::string head = utf8_head(text);
    logger()->info("Generating TTS for: '{}...' (espeak-ng, language: {}, variant: {}, pitch: {}, rate: {} wpm)", head,
                   language, voice_.variant.empty() ? "default" : voice_.variant, voice_.pitch, rate_wpm);
    const fs::path path(output_path);
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    const AbortToken abort = abort_token();
    co_await offload([&] {
        const auto voice = engine_->voice_for_language(language);
        if (!voice) throw std::runtime_error(no_offline_voice_message(language));
        espeak::Clip clip = engine_->synthesize(text, *voice, voice_, rate_wpm, abort);
        if (clip.samples.empty()) throw std::runtime_error("espeak-ng produced no sound for: '" + head + "...'");
        write_replacing(path, pcm16_mono_wav(clip.samples, clip.sample_rate));
    });
    co_return output_path;
}

}  // namespace sonvero

/*
 * Synthesizes speech by posting the text to the speech endpoint and writing the returned bytes to
 * the output path. Both public calls end in speak and differ only in the speed they pass: the
 * plain one fixes it at 1.0, the other clamps the caller's rate. The file is written only after a
 * non-empty reply has arrived, and the path is returned as it was given.
 */
#include "providers/openai/tts.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "providers/openai/text.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"
#include "util/temp_file.hpp"

namespace sonvero {

namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> tts_log() { return get_logger("sonvero.tts"); }

nlohmann::ordered_json speech_request(const std::string& voice, const std::string& text, double speed) {
    nlohmann::ordered_json body;
    body["model"] = "tts-1";
    body["voice"] = voice;
    body["input"] = text;
    body["response_format"] = "wav";
    // Normal speed is left out of the request. The exact comparison is sound because synthesize
    // passes the literal 1.0.
    if (speed != 1.0) body["speed"] = speed;
    return body;
}


}  // namespace

OpenAITTSService::OpenAITTSService(std::string api_key, std::string voice)
    : client_(std::move(api_key)), voice_(std::move(voice)) {}

boost::asio::awaitable<std::string> OpenAITTSService::synthesize(std::string text, std::string language,
                                                                 std::string output_path) {
    co_return co_await speak(std::move(text), std::move(output_path), 1.0);
}

boost::asio::awaitable<std::string> OpenAITTSService::synthesize_at_rate(std::string text, std::string language,
                                                                         std::string output_path, double rate) {
    // Rates outside the range are pulled to its ends: 5.0 is sent as 4.0 and 0.1 as 0.25.
    co_return co_await speak(std::move(text), std::move(output_path), std::clamp(rate, 0.25, max_rate()));
}

boost::asio::awaitable<std::string> OpenAITTSService::speak(std::string text, std::string output_path, double speed) {
    const std::string head = utf8_head(text);
    if (speed == 1.0)
        tts_log()->info("Generating TTS for: '{}...' (voice: {})", head, voice_);
    else
        tts_log()->info("Generating TTS for: '{}...' (voice: {}, speed: {:.3f})", head, voice_, speed);
    const fs::path path(output_path);
    // A bare file name has no parent path, so there is no directory to create.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    try {
        nlohmann::ordered_json body = speech_request(voice_, text, speed);
        std::string audio = co_await client_.post_json_for_bytes("audio/speech", std::move(body), abort_token());
        // Checked before the write, so an empty reply leaves a file already at the path untouched.
        if (audio.empty()) throw std::runtime_error("OpenAI TTS returned empty content for text: '" + head + "...'");
        // The lambda refers to path and audio in this coroutine's frame, so the write has to be
        // awaited here and not started and left.
        co_await offload([&] { write_file_replacing(path, audio); });
        tts_log()->info("TTS audio saved to: {} ({} bytes)", output_path, audio.size());
    } catch (const std::exception& e) {
        tts_log()->error("TTS error: {}", e.what());
        throw;
    }
    co_return output_path;
}

}  // namespace sonvero

#include "providers/openai/tts.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "providers/openai/text.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"

namespace sonvero {

namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return get_logger("sonvero.tts"); }

nlohmann::ordered_json speech_request(const std::string& voice, const std::string& text) {
    nlohmann::ordered_json body;
    body["model"] = "tts-1";
    body["voice"] = voice;
    body["input"] = text;
    body["response_format"] = "wav";
    return body;
}

// Writes next to the target and renames over it, so a failed write never leaves a partial
// clip at `path` (the stage takes any file there for a finished clip).
void write_file_replacing(const fs::path& path, const std::string& bytes) {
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

}  // namespace

OpenAITTSService::OpenAITTSService(std::string api_key, std::string voice)
    : client_(std::move(api_key)), voice_(std::move(voice)) {}

boost::asio::awaitable<std::string> OpenAITTSService::synthesize(std::string text, std::string language,
                                                                 std::string output_path) {
    const std::string head = utf8_head(text);
    logger()->info("Generating TTS for: '{}...' (voice: {})", head, voice_);
    const fs::path path(output_path);
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    try {
        nlohmann::ordered_json body = speech_request(voice_, text);
        std::string audio = co_await client_.post_json_for_bytes("audio/speech", std::move(body), abort_token());
        if (audio.empty()) throw std::runtime_error("OpenAI TTS returned empty content for text: '" + head + "...'");
        co_await offload([&] { write_file_replacing(path, audio); });
        logger()->info("TTS audio saved to: {} ({} bytes)", output_path, audio.size());
    } catch (const std::exception& e) {
        logger()->error("TTS error: {}", e.what());
        throw;
    }
    co_return output_path;
}

}  // namespace sonvero

/*
 * Produces a silent WAV file whose length follows the length of the text. synthesize waits, has
 * mock_clip_samples turn characters into a sample count, builds the complete file in memory with
 * silent_wav and writes it in one go. The format constants feed both the sample count and the
 * header, so the two agree.
 */
#include "providers/mock/mock_tts.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "config/settings.hpp"
#include "util/async_sleep.hpp"

namespace sonvero {

namespace {

constexpr std::uint32_t SAMPLE_RATE = 22050;
constexpr std::uint16_t CHANNELS = 1;
constexpr std::uint16_t BITS_PER_SAMPLE = 16;
constexpr std::uint32_t HEADER_SIZE = 44;

// Shifts out the lowest byte first, so the header is little-endian on any host.
void put_le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_le16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

}  // namespace

std::uint64_t mock_clip_samples(std::string_view text) {
    std::uint64_t chars = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++chars;
    // Exact integer form of 22050 x max(1, chars / 10), truncated.
    return chars < 10 ? SAMPLE_RATE : chars * SAMPLE_RATE / 10;
}

std::string silent_wav(std::uint64_t samples) {
    const std::uint64_t data_size = samples * (BITS_PER_SAMPLE / 8) * CHANNELS;
    // The RIFF size fields are 32-bit.
    if (data_size > UINT32_MAX - 36) throw std::length_error("Text too long for a mock speech clip");
    const auto size32 = static_cast<std::uint32_t>(data_size);
    std::string out;
    out.reserve(HEADER_SIZE + data_size);
    out += "RIFF";
    put_le32(out, 36 + size32);
    out += "WAVE";
    out += "fmt ";
    put_le32(out, 16);
    put_le16(out, 1);  // PCM
    put_le16(out, CHANNELS);
    put_le32(out, SAMPLE_RATE);
    put_le32(out, SAMPLE_RATE * CHANNELS * BITS_PER_SAMPLE / 8);
    put_le16(out, CHANNELS * BITS_PER_SAMPLE / 8);
    put_le16(out, BITS_PER_SAMPLE);
    out += "data";
    put_le32(out, size32);
    out.append(data_size, '\0');
    return out;
}

boost::asio::awaitable<std::string> MockTTSService::synthesize(std::string text, std::string language,
                                                               std::string output_path) {
    co_await sleep_for(get_settings().mock.delay_seconds);

    const std::filesystem::path path(output_path);
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    const std::string wav = silent_wav(mock_clip_samples(text));
    // Cleared so that an old value is not reported as the cause; EIO stands in when the stream
    // fails without setting errno.
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(wav.data(), static_cast<std::streamsize>(wav.size()));
    // Closing flushes the buffer, so a write error that shows up only then is still caught by the
    // check below.
    if (out) out.close();
    if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category(), "Cannot write " + output_path);
    co_return output_path;
}

}  // namespace sonvero

/*
 * Streams the samples of a 16-bit mono PCM WAV file at the recogniser's rate, so that a long file
 * need not be held in memory. The constructor walks the RIFF chunks, checks the format and leaves
 * the stream at the first sample; read then carries on from there, with remaining_ counting down
 * to the end. Failures are thrown as errors that name the path. Each reader has its own stream and
 * position, so one file can be read by two readers independently.
 */
#include "providers/local_asr/wav_file.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

namespace sonvero::local_asr {

namespace {

constexpr std::uint16_t FORMAT_PCM = 1;
constexpr std::uint16_t FORMAT_EXTENSIBLE = 0xFFFE;

// Built byte by byte, so the result does not depend on the host's byte order or on alignment: 80
// 3E 00 00 gives 0x3E80, which is 16000.
std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return std::uint16_t(p[0] | p[1] << 8); }

[[noreturn]] void fail(const std::string& path, const std::string& why) {
    throw std::runtime_error(fmt::format("Cannot read WAV file '{}': {}", path, why));
}

std::string format_name(std::uint16_t tag) {
    switch (tag) {
        case FORMAT_PCM: return "PCM";
        case 3: return "floating-point";
        case 6: return "A-law";
        case 7: return "mu-law";
        default: return fmt::format("format 0x{:04X}", tag);
    }
}

}  // namespace

WavReader::WavReader(const std::string& path) : path_(path), in_(path, std::ios::binary) {
    auto& in = in_;
    if (!in) fail(path, std::strerror(errno));

    // "RIFF", a four-byte size, then "WAVE". The size is not looked at; the chunks themselves
    // decide where the samples are.
    std::array<unsigned char, 12> riff{};
    if (!in.read(reinterpret_cast<char*>(riff.data()), riff.size()) || std::memcmp(riff.data(), "RIFF", 4) != 0 ||
        std::memcmp(riff.data() + 8, "WAVE", 4) != 0)
        fail(path, "not a RIFF/WAVE file");

    // Only a data chunk or an exception ends the loop. When the headers run out, this flag tells
    // which chunk was missing.
    bool have_format = false;
    while (true) {
        std::array<unsigned char, 8> header{};
        if (!in.read(reinterpret_cast<char*>(header.data()), header.size()))
            fail(path, have_format ? "no data chunk" : "no format chunk");
        const std::string id(reinterpret_cast<const char*>(header.data()), 4);
        const std::uint32_t size = le32(header.data() + 4);

        if (id == "fmt ") {
            // The fields read below reach up to byte 15, so 16 bytes are the least that keeps them
            // inside the body.
            if (size < 16) fail(path, "format chunk too short");
            std::vector<unsigned char> body(size);
            if (!in.read(reinterpret_cast<char*>(body.data()), size)) fail(path, "format chunk truncated");
            // Chunks start at even offsets, and the pad byte after an odd-sized one is not counted
            // in its size.
            if (size % 2) in.ignore(1);
            std::uint16_t tag = le16(body.data());
            const std::uint16_t channels = le16(body.data() + 2);
            const std::uint32_t rate = le32(body.data() + 4);
            const std::uint16_t bits = le16(body.data() + 14);
            // WAVE_FORMAT_EXTENSIBLE keeps the real format in the first two bytes of its sub-format GUID.
            if (tag == FORMAT_EXTENSIBLE && size >= 26) tag = le16(body.data() + 24);
            // An extensible header with a PCM sub-format passes here, as its tag has been
            // replaced; one too short to hold a sub-format keeps 0xFFFE and is refused.
            if (tag != FORMAT_PCM || channels != 1 || rate != RECOGNITION_SAMPLE_RATE || bits != 16)
                throw std::runtime_error(fmt::format(
                    "Unsupported WAV format in '{}': {} Hz, {} channel(s), {}-bit {}; expected {} Hz mono 16-bit PCM",
                    path, rate, channels, bits, format_name(tag), RECOGNITION_SAMPLE_RATE));
            have_format = true;
            continue;
        }
        if (id == "data") {
            if (!have_format) fail(path, "data chunk before the format chunk");
            // A writer that could not seek back leaves the size at 0xFFFFFFFF: read to the end then.
            const auto here = in.tellg();
            // The end is measured and the position put back, since read expects the stream at the
            // first sample.
            in.seekg(0, std::ios::end);
            const auto available = static_cast<std::uint64_t>(in.tellg() - here);
            in.seekg(here);
            std::uint64_t bytes = size;
            if (bytes > available) bytes = available;
            // Two bytes make a sample and an odd last byte is dropped: a size of 0xFFFFFFFF with
            // 32001 bytes left in the file gives 16000 samples.
            samples_ = remaining_ = bytes / 2;
            return;
        }
        // Other chunks are skipped with their padding: a size of 27 moves on 28 bytes.
        in.seekg(static_cast<std::streamoff>(size) + (size % 2), std::ios::cur);
        if (!in) fail(path, "chunk '" + id + "' truncated");
    }
}

// Gives fewer than count samples only when the data runs out, and 0 once it has, which callers
// take as the end.
std::size_t WavReader::read(std::int16_t* out, std::size_t count) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, remaining_));
    if (n == 0) return 0;
    // The constructor capped the length at what the file held, so a short read means the file has
    // changed since or failed to read.
    if (!in_.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(n * 2))) fail(path_, "data chunk truncated");
    if constexpr (std::endian::native == std::endian::big)
        for (std::size_t i = 0; i < n; ++i)
            out[i] = static_cast<std::int16_t>(std::uint16_t(out[i]) >> 8 | std::uint16_t(out[i]) << 8);
    remaining_ -= n;
    return n;
}

// Holds the whole file at once, at two bytes a sample; a file with an empty data chunk gives an
// empty vector.
std::vector<std::int16_t> read_pcm16_mono_wav(const std::string& path) {
    WavReader reader(path);
    std::vector<std::int16_t> samples(static_cast<std::size_t>(reader.samples()));
    const std::size_t got = reader.read(samples.data(), samples.size());
    samples.resize(got);
    return samples;
}

}  // namespace sonvero::local_asr

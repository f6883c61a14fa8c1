/*
 * Checks the WAV reader against files put together byte by byte, so that each header field can be
 * set to a wrong or unusual value. Small builders nest: integers go into chunks, chunks into a
 * RIFF container, and the result is written to a temporary directory and read back by path. One
 * test covers layouts that must yield exactly the original samples, the other those that must be
 * refused with an error naming the problem and the file.
 */
#include "providers/local_asr/wav_file.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace sonvero::local_asr {
namespace {

// Low byte first, as RIFF requires: 16000 is 0x3E80 and becomes 80 3E.
std::string le16(std::uint16_t v) { return {char(v & 0xFF), char(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(std::uint16_t(v & 0xFFFF)) + le16(std::uint16_t(v >> 16)); }

// The size field counts the body without its padding byte. "odd" is stored with size 3 but takes 4
// bytes after the 8-byte chunk header.
std::string chunk(const std::string& id, const std::string& body) {
    std::string c = id + le32(std::uint32_t(body.size())) + body;
    if (body.size() % 2) c += '\0';
    return c;
}

// Block size and byte rate follow from the other values: 16-bit mono at 16000 Hz gives 2 and
// 32000.
std::string fmt_chunk(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    const std::uint16_t align = std::uint16_t(channels * bits / 8);
    return chunk("fmt ", le16(tag) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(bits));
}

std::string samples_body(const std::vector<std::int16_t>& samples) {
    std::string body;
    // The cast keeps the two's complement bits, so -1 is written as FF FF.
    for (auto s : samples) body += le16(std::uint16_t(s));
    return body;
}

// The extra 4 is the "WAVE" tag, which the RIFF size includes.
std::string riff(const std::string& chunks) { return "RIFF" + le32(std::uint32_t(4 + chunks.size())) + "WAVE" + chunks; }

TEST(WavFile, ReadsPcmSamplesPastOtherChunks) {
    test::TempDir dir;
    const std::vector<std::int16_t> samples = {0, 1, -1, 32767, -32768, 1234};
    // ffmpeg puts a LIST chunk before the data; an odd-sized chunk is padded to an even length.
    const auto path = dir.write("a.wav", riff(fmt_chunk(1, 1, 16000, 16) + chunk("LIST", "odd") +
                                              chunk("data", samples_body(samples))));
    EXPECT_EQ(read_pcm16_mono_wav(path.string()), samples);

    // WAVE_FORMAT_EXTENSIBLE with the PCM sub-format.
    std::string ext = le16(0xFFFE) + le16(1) + le32(16000) + le32(32000) + le16(2) + le16(16) + le16(22) + le16(16) +
                      le32(4) + le16(1) + std::string(14, '\x01');
    // Only the first two bytes of the sub-format carry the PCM tag. The other 14 are filler, so
    // the reader has to decide by the tag alone.
    const auto ext_path = dir.write("ext.wav", riff(chunk("fmt ", ext) + chunk("data", samples_body(samples))));
    EXPECT_EQ(read_pcm16_mono_wav(ext_path.string()), samples);

    // A data size the writer never filled in: the samples run to the end of the file.
    const auto open_path = dir.write("open.wav", riff(fmt_chunk(1, 1, 16000, 16) + "data" + le32(0xFFFFFFFF) +
                                                      samples_body(samples)));
    EXPECT_EQ(read_pcm16_mono_wav(open_path.string()), samples);

    // A data chunk of size zero is valid and gives no samples, unlike a file with no data chunk,
    // which is refused below.
    const auto empty = dir.write("empty.wav", riff(fmt_chunk(1, 1, 16000, 16) + chunk("data", "")));
    EXPECT_TRUE(read_pcm16_mono_wav(empty.string()).empty());
}

TEST(WavFile, RejectsWhatItCannotReadFaithfully) {
    test::TempDir dir;
    const std::string data = chunk("data", samples_body({1, 2, 3, 4}));
    struct Case {
        const char* name;
        std::string bytes;
        std::string message;
    };
    // Each message is only a part of the expected error text, so the wording around it may change.
    // The sample data is valid throughout, which leaves the header as the sole reason for refusal.
    const std::vector<Case> cases = {
        {"stereo", riff(fmt_chunk(1, 2, 16000, 16) + data), "16000 Hz, 2 channel(s), 16-bit PCM; expected 16000 Hz mono 16-bit PCM"},
        {"22 kHz", riff(fmt_chunk(1, 1, 22050, 16) + data), "22050 Hz, 1 channel(s), 16-bit PCM"},
        {"8-bit", riff(fmt_chunk(1, 1, 16000, 8) + data), "16000 Hz, 1 channel(s), 8-bit PCM"},
        {"float", riff(fmt_chunk(3, 1, 16000, 32) + data), "32-bit floating-point"},
        {"mu-law", riff(fmt_chunk(7, 1, 16000, 8) + data), "8-bit mu-law"},
        {"not RIFF", "ID3\x03 this is an mp3", "not a RIFF/WAVE file"},
        {"RIFF but not WAVE", "RIFF" + le32(4) + "AVI ", "not a RIFF/WAVE file"},
        {"no format chunk", riff(data), "data chunk before the format chunk"},
        {"no data chunk", riff(fmt_chunk(1, 1, 16000, 16)), "no data chunk"},
        {"short format chunk", riff(chunk("fmt ", "abcd") + data), "format chunk too short"},
        {"empty file", "", "not a RIFF/WAVE file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.write("bad.wav", c.bytes);
        try {
            read_pcm16_mono_wav(path.string());
            // Reached only when the reader accepted the file. An exception of a type other than
            // runtime_error is not caught here and fails the test as well.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.message), std::string::npos) << what;
            // The path has to be in the message so that a user can tell which file was refused.
            EXPECT_NE(what.find(path.string()), std::string::npos) << what;
        }
    }
    try {
        read_pcm16_mono_wav((dir / "missing.wav").string());
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        // A missing file must give the system's reason, not a complaint about the format.
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace sonvero::local_asr

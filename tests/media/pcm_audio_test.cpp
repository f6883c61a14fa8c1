// Speech clips in memory: WAV forms read, silence trimmed, tempo changed at the same pitch.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "media/pcm_audio.hpp"
#include "support/temp_dir.hpp"

using namespace sonvero;

namespace {

constexpr int RATE = 22050;

// A 220 Hz tone of `seconds`, with digital silence before and after.
PcmAudio tone(double seconds, double lead = 0.0, double trail = 0.0, double hz = 220.0) {
    PcmAudio a;
    a.sample_rate = RATE;
    const auto n = static_cast<std::size_t>(seconds * RATE);
    a.samples.assign(static_cast<std::size_t>(lead * RATE), 0);
    for (std::size_t i = 0; i < n; ++i)
        a.samples.push_back(static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * hz * static_cast<double>(i) / RATE)));
    a.samples.insert(a.samples.end(), static_cast<std::size_t>(trail * RATE), 0);
    return a;
}

// Frequency by rising zero crossings.
double frequency(const PcmAudio& a) {
    int crossings = 0;
    for (std::size_t i = 1; i < a.samples.size(); ++i)
        if (a.samples[i - 1] < 0 && a.samples[i] >= 0) ++crossings;
    return crossings / a.seconds();
}

void put(std::string& s, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A WAV header of any layout around `data`; data_size overrides the stored size.
std::string wav(std::uint16_t format, std::uint16_t channels, std::uint16_t bits, const std::string& data,
                std::optional<std::uint32_t> data_size = std::nullopt) {
    std::string s = "RIFF";
    put(s, 36 + static_cast<std::uint32_t>(data.size()), 4);
    s += "WAVEfmt ";
    put(s, 16, 4);
    put(s, format, 2);
    put(s, channels, 2);
    put(s, RATE, 4);
    put(s, RATE * channels * bits / 8, 4);
    put(s, channels * bits / 8, 2);
    put(s, bits, 2);
    s += "LIST";  // a chunk to skip
    put(s, 3, 4);
    s += "abc";
    s.push_back('\0');
    s += "data";
    put(s, data_size.value_or(static_cast<std::uint32_t>(data.size())), 4);
    return s + data;
}

}  // namespace

TEST(PcmAudio, ReadsTheWavFormsSynthesisersWriteAsMonoSixteenBit) {
    const PcmAudio a = tone(0.5);
    const std::string encoded = encode_wav(a);
    auto same = parse_wav(encoded);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->samples, a.samples);
    EXPECT_EQ(same->sample_rate, RATE);

    // Stereo float with opposite channels mixes to silence; left-only to half level.
    std::string floats;
    for (float l : {0.5f, -0.25f}) {
        put(floats, std::bit_cast<std::uint32_t>(l), 4);
        put(floats, std::bit_cast<std::uint32_t>(-l), 4);
    }
    auto f = parse_wav(wav(3, 2, 32, floats));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->samples, (std::vector<std::int16_t>{0, 0}));

    std::string pcm24;
    put(pcm24, 0x400000, 3);  // 0.5 on the left
    put(pcm24, 0, 3);
    auto p = parse_wav(wav(1, 2, 24, pcm24));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->samples, (std::vector<std::int16_t>{8192}));

    // A streamed answer leaves the size unknown: read to the end, not past it.
    std::string mono;
    put(mono, 1000, 2);
    put(mono, 2000, 2);
    auto streamed = parse_wav(wav(1, 1, 16, mono, 0xFFFFFFFFu));
    ASSERT_TRUE(streamed);
    EXPECT_EQ(streamed->samples, (std::vector<std::int16_t>{1000, 2000}));

    for (const std::string& bad : {std::string("ID3 not a wav"), wav(6, 1, 8, "ab"), wav(1, 0, 16, "ab"),
                                  encoded.substr(0, 30)})
        EXPECT_FALSE(parse_wav(bad));
}

TEST(PcmAudio, FileLengthComesFromTheHeaderAndUnreadableFilesHaveNone) {
    test::TempDir dir;
    const auto path = dir / "a.wav";
    std::ofstream(path, std::ios::binary) << encode_wav(tone(1.5));
    ASSERT_TRUE(wav_file_seconds(path));
    EXPECT_NEAR(*wav_file_seconds(path), 1.5, 1e-4);
    EXPECT_NEAR(read_wav_file(path).seconds(), 1.5, 1e-4);
    std::ofstream(dir / "b.mp3", std::ios::binary) << "ID3....";
    EXPECT_FALSE(wav_file_seconds(dir / "b.mp3"));
    EXPECT_FALSE(wav_file_seconds(dir / "missing.wav"));
    EXPECT_THROW(read_wav_file(dir / "b.mp3"), std::runtime_error);
}

TEST(PcmAudio, TrimmingDropsSilentEndsButKeepsAMarginAndLeavesSilenceAlone) {
    const PcmAudio padded = tone(1.0, 0.4, 0.7);
    const PcmAudio t = trim_silence(padded, 0.02);
    EXPECT_NEAR(t.seconds(), 1.04, 0.002);
    // The margin is silence, the sound starts right after it.
    EXPECT_EQ(t.samples.front(), 0);
    EXPECT_NE(t.samples[static_cast<std::size_t>(0.02 * RATE) + 2], 0);

    PcmAudio silent;
    silent.sample_rate = RATE;
    silent.samples.assign(RATE, 0);
    EXPECT_EQ(trim_silence(silent).samples.size(), silent.samples.size());
    // Quiet noise far below the speech is silence; the speech is kept whole.
    PcmAudio noisy = tone(1.0, 0.3, 0.3);
    for (std::size_t i = 0; i < noisy.samples.size(); ++i)
        if (noisy.samples[i] == 0) noisy.samples[i] = static_cast<std::int16_t>(i % 2 ? 30 : -30);
    EXPECT_NEAR(trim_silence(noisy, 0.0).seconds(), 1.0, 0.002);
}

TEST(PcmAudio, TempoShortensByTheFactorAndKeepsThePitch) {
    const PcmAudio a = tone(3.0);
    for (double tempo : {1.1, 1.3, 1.6}) {
        const PcmAudio b = change_tempo(a, tempo);
        EXPECT_NEAR(b.seconds(), 3.0 / tempo, 3.0 / tempo * 0.01) << tempo;
        EXPECT_NEAR(frequency(b), 220.0, 220.0 * 0.03) << tempo;
    }
    EXPECT_EQ(change_tempo(a, 1.0).samples, a.samples);
    EXPECT_THROW(change_tempo(a, 0.0), std::invalid_argument);
    EXPECT_THROW(change_tempo(a, std::nan("")), std::invalid_argument);
}

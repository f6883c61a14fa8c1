// Clip loudness against the reference signals of the loudness standard, and normalisation that
// meets its target without clipping.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "media/loudness.hpp"

using namespace sonvero;

namespace {

PcmAudio sine(double frequency, double amplitude, double seconds, int rate = 48000) {
    PcmAudio a;
    a.sample_rate = rate;
    for (int i = 0; i < static_cast<int>(seconds * rate); ++i)
        a.samples.push_back(static_cast<std::int16_t>(
            std::lround(32767.0 * amplitude * std::sin(2.0 * std::numbers::pi * frequency * i / rate))));
    return a;
}

}  // namespace

TEST(Loudness, ReferenceSinesMeasureAsTheStandardSays) {
    // A 997 Hz sine at full scale in one channel is -3.01 LUFS; K-weighting lifts highs, cuts lows.
    struct Case {
        double frequency, amplitude;
        int rate;
        double lufs;
    } cases[] = {{997, 1.0, 48000, -3.01}, {997, 0.5, 48000, -9.03}, {997, 0.1, 22050, -23.01},
                 {997, 0.1, 16000, -23.01}, {100, 0.5, 48000, -9.03 - 1.82}, {4000, 0.5, 48000, -9.03 + 3.28}};
    for (const auto& c : cases) {
        const auto measured = integrated_loudness(sine(c.frequency, c.amplitude, 2.0, c.rate));
        ASSERT_TRUE(measured);
        EXPECT_NEAR(*measured, c.lufs, 0.3) << c.frequency << " Hz at " << c.amplitude << ", " << c.rate << " Hz";
    }
    PcmAudio silence;
    silence.sample_rate = 22050;
    silence.samples.assign(22050, 0);
    EXPECT_FALSE(integrated_loudness(silence));
    // Pauses hardly pull speech down (a plain mean over the 4 s would be 6 dB lower): the gates
    // leave them out, all but the blocks that straddle the edge.
    PcmAudio gappy = sine(997, 0.1, 1.0, 16000);
    gappy.samples.insert(gappy.samples.end(), 16000 * 3, 0);
    EXPECT_NEAR(*integrated_loudness(gappy), -23.01, 1.0);
}

TEST(Loudness, NormalisationMeetsTheTargetOrStopsBelowThePeak) {
    PcmAudio quiet = sine(440, 0.02, 1.5, 22050);
    const double gain = normalise_loudness(quiet);
    EXPECT_GT(gain, 10.0);
    EXPECT_NEAR(*integrated_loudness(quiet), CLIP_LOUDNESS_LUFS, 0.2);

    // A loud click in quiet speech: the peak limit wins over the loudness target.
    PcmAudio spiky = sine(440, 0.02, 1.5, 22050);
    spiky.samples[1000] = 30000;
    normalise_loudness(spiky);
    EXPECT_LE(sample_peak_dbfs(spiky), CLIP_PEAK_DBFS + 0.01);
    EXPECT_LT(*integrated_loudness(spiky), CLIP_LOUDNESS_LUFS);

    PcmAudio loud = sine(440, 1.0, 1.5, 22050);  // full scale: turned down, nothing clipped
    normalise_loudness(loud);
    EXPECT_NEAR(*integrated_loudness(loud), CLIP_LOUDNESS_LUFS, 0.2);
    EXPECT_LT(sample_peak_dbfs(loud), CLIP_PEAK_DBFS);

    PcmAudio silence;
    silence.sample_rate = 22050;
    silence.samples.assign(1000, 0);
    EXPECT_EQ(normalise_loudness(silence), 0.0);
}

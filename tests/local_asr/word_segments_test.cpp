/*
 * Checks how recognised words become timed text segments and how long audio is cut into utterances
 * at its quiet spots. Word times are in seconds while cuts are sample indexes, so the audio tests
 * pass a sample rate to link the two. The grouping tests run on literal words, the others on small
 * synthetic signals whose loud and quiet parts are known by index. The last test chains the cuts,
 * each search starting where the previous cut fell, as a long recording would be consumed.
 */
#include "providers/local_asr/word_segments.hpp"

#include <gtest/gtest.h>

namespace sonvero::local_asr {
namespace {

struct GroupCase {
    const char* name;
    std::vector<RecognizedWord> words;
    std::vector<RecognizedSegment> expected;
};

// The limits are tested from both sides. Words ending at exactly 15.0 s stay together, while "d",
// ending at 15.3 s, opens a new segment. A gap of 1.39 - 0.91 = 0.48 s joins, but 1.39 - 0.89 must
// split although neither number is exact in binary, so a bare comparison with 0.5 could go either
// way.
TEST(GroupWords, Table) {
    const std::vector<GroupCase> cases = {
        {"no words", {}, {}},
        {"only fillers",
         {{"<s>", 0.0, 0.2}, {"<sil>", 0.2, 1.0}, {"[NOISE]", 1.0, 1.3}, {"++BREATH++", 1.3, 1.5}, {"</s>", 1.5, 2.0}},
         {}},
        {"fillers dropped, words joined by blanks",
         {{"<s>", 0.0, 0.23}, {"we", 0.23, 0.36}, {"<sil>", 0.36, 0.53}, {"don't", 0.53, 0.74}, {"</s>", 0.74, 1.0}},
         {{0.23, 0.74, "we don't"}}},
        {"alternate pronunciations lose their suffix",
         {{"the(2)", 1.0, 1.2}, {"to(3)", 1.2, 1.3}, {"word(12)", 1.3, 1.6}},
         {{1.0, 1.6, "the to word"}}},
        {"a pause of 0.5 s splits, as does a longer one",
         {{"one", 0.0, 0.4}, {"two", 0.9, 1.2}, {"<sil>", 1.2, 3.0}, {"three", 3.0, 3.4}},
         {{0.0, 0.4, "one"}, {0.9, 1.2, "two"}, {3.0, 3.4, "three"}}},
        {"a pause of 0.5 s in hundredths still splits", {{"a", 0.23, 0.89}, {"b", 1.39, 1.5}},
         {{0.23, 0.89, "a"}, {1.39, 1.5, "b"}}},
        {"a pause just under 0.5 s does not split", {{"a", 0.0, 0.91}, {"b", 1.39, 1.6}}, {{0.0, 1.6, "a b"}}},
        {"a segment is cut before it would exceed 15 s",
         {{"a", 0.0, 5.0}, {"b", 5.0, 10.0}, {"c", 10.0, 15.0}, {"d", 15.0, 15.3}, {"e", 15.3, 16.0}},
         {{0.0, 15.0, "a b c"}, {15.0, 16.0, "d e"}}},
        {"a single word longer than 15 s stands alone", {{"long", 0.0, 16.0}, {"next", 16.0, 16.5}},
         {{0.0, 16.0, "long"}, {16.0, 16.5, "next"}}},
        {"fillers between words do not reset the pause measure",
         {{"a", 0.0, 0.3}, {"[NOISE]", 0.3, 0.9}, {"b", 0.9, 1.0}}, {{0.0, 0.3, "a"}, {0.9, 1.0, "b"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = group_words(c.words);
        // A size mismatch ends the whole test here, which keeps the indexing of c.expected below
        // within bounds.
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_DOUBLE_EQ(got[i].start, c.expected[i].start) << i;
            EXPECT_DOUBLE_EQ(got[i].end, c.expected[i].end) << i;
            EXPECT_EQ(got[i].text, c.expected[i].text) << i;
        }
    }
}

// An empty token counts as filler, so it adds no stray blank to a segment. A suffix is removed
// only when digits stand between the brackets and a word stands before them: "(2)" alone would
// otherwise become empty.
TEST(GroupWords, TokenRules) {
    EXPECT_TRUE(is_filler_token("<sil>"));
    EXPECT_TRUE(is_filler_token("[NOISE]"));
    EXPECT_TRUE(is_filler_token("++UH++"));
    EXPECT_TRUE(is_filler_token(""));
    EXPECT_FALSE(is_filler_token("a"));
    EXPECT_EQ(strip_pronunciation_variant("the(2)"), "the");
    EXPECT_EQ(strip_pronunciation_variant("read(10)"), "read");
    EXPECT_EQ(strip_pronunciation_variant("(2)"), "(2)");
    EXPECT_EQ(strip_pronunciation_variant("word()"), "word()");
    EXPECT_EQ(strip_pronunciation_variant("x(a)"), "x(a)");
    EXPECT_EQ(strip_pronunciation_variant("o'clock"), "o'clock");
}

}  // namespace
}  // namespace sonvero::local_asr

namespace sonvero::local_asr {
namespace {

TEST(DropWordsInSilence, KeepsOnlyWordsOverSound) {
    // 10 samples a second: silence, then sound from 0.5 s to 0.8 s, then near-silence.
    std::vector<std::int16_t> samples = {0, 0, 0, 0, 0, 900, -2000, 300, 20, -64};
    // At 10 samples a second, "ghost" covers samples 0 to 4, all zero, while "real" covers 4 to 6
    // and reaches the 900. "edge" has only sample 7, whose 300 is enough; the -64 under "quiet" is
    // not. "past" begins where the samples end, so there is no sound for it to lie over.
    const std::vector<RecognizedWord> words = {
        {"<s>", 0.0, 0.2},  {"ghost", 0.0, 0.5}, {"real", 0.4, 0.7},
        {"edge", 0.7, 0.8}, {"quiet", 0.8, 1.0}, {"past", 1.0, 1.5},
    };
    const auto kept = drop_words_in_silence(words, samples, 10);
    std::vector<std::string> tokens;
    for (const auto& w : kept) tokens.push_back(w.token);
    // "<s>" survives although it lies over silence: fillers pass through here and are left for
    // group_words to drop.
    EXPECT_EQ(tokens, (std::vector<std::string>{"<s>", "real", "edge"}));
}

TEST(QuietestCut, FallsInThePauseOrAtTheEndOfTheRange) {
    // 1 kHz samples (10-sample frames): loud speech with a 0.3 s pause at 4.0-4.3 s and a
    // quieter, shorter dip at 2.0-2.1 s.
    std::vector<std::int16_t> samples(6000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::int16_t(i % 2 ? 3000 : -3000);
    for (std::size_t i = 4000; i < 4300; ++i) samples[i] = std::int16_t(i % 2 ? 20 : -20);
    // The dip is digital zero, quieter than the pause at 20, but lasts only 100 ms. A 200 ms
    // stretch around it still takes in 100 ms of loud speech, so the longer pause must win.
    for (std::size_t i = 2000; i < 2100; ++i) samples[i] = 0;

    const std::size_t in_pause = quietest_cut(samples, 1000, 5000, 1000);
    EXPECT_GE(in_pause, 4000u);
    EXPECT_LE(in_pause, 4300u);
    // Only the range is searched: with the pause outside it, the dip wins.
    const std::size_t in_dip = quietest_cut(samples, 1000, 3500, 1000);
    EXPECT_GE(in_dip, 2000u);
    EXPECT_LE(in_dip, 2100u);
    // Shorter than the 200 ms stretch, or past the end: the end of the range, within the samples.
    EXPECT_EQ(quietest_cut(samples, 1000, 1150, 1000), 1150u);
    // The range is first clamped to the 6000 samples, which leaves 100, too few for a 200 ms
    // stretch. In the next call even the start lies past the end, and the answer is still 6000.
    EXPECT_EQ(quietest_cut(samples, 5900, 9000, 1000), 6000u);
    EXPECT_EQ(quietest_cut(samples, 7000, 9000, 1000), 6000u);
}

TEST(QuietestCut, UtterancesOfReadSpeechEndInThePausesBetweenSentences) {
    // Sentences as long as the LibriVox readings' (and a longer one), their words 80 ms apart,
    // each followed by 1 s of silence; cut as the recogniser cuts a file.
    constexpr int rate = 1000;
    const std::vector<double> sentences = {7.1, 3.0, 5.3, 6.05, 3.3, 12.0, 2.5};
    std::vector<std::int16_t> samples;
    // Marks, sample for sample, whether a position lies in the silence between sentences, so a cut
    // can be judged by its index alone.
    std::vector<bool> pause;
    for (double seconds : sentences) {
        const auto length = static_cast<std::size_t>(seconds * rate);
        for (std::size_t i = 0; i < length; ++i) {
            // Each 380 ms cycle is a 300 ms word and an 80 ms gap at a lower level. The gap is
            // shorter than the 200 ms stretch, so it can't pass for a pause.
            const bool gap = i % 380 >= 300;
            samples.push_back(std::int16_t((gap ? 200 : 3000) * (i % 2 ? 1 : -1)));
            pause.push_back(false);
        }
        samples.insert(samples.end(), rate, 0);
        pause.insert(pause.end(), rate, true);
    }
    const auto shortest = static_cast<std::size_t>(UTTERANCE_MIN_SECONDS * rate);
    const auto longest = static_cast<std::size_t>(UTTERANCE_MAX_SECONDS * rate);
    std::size_t at = 0;
    int cuts = 0;
    // A remainder no longer than the maximum is the last utterance and needs no cut. While the
    // loop runs, more than `longest` samples are left, so a cut of at most `longest` keeps
    // pause[at] in range.
    while (samples.size() - at > longest) {
        // The result counts from the start of the subspan, hence the addition to `at`.
        at += quietest_cut(std::span(samples).subspan(at, longest), shortest, longest, rate);
        ++cuts;
        EXPECT_TRUE(pause[at]) << "cut at " << double(at) / rate << " s";
    }
    // Guards against a loop that passes because it hardly ran: the audio lasts 39.25 s of speech
    // plus 7 s of silence.
    EXPECT_GE(cuts, 3);
}

}  // namespace
}  // namespace sonvero::local_asr

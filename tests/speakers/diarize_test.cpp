/*
 * Checks speaker detection on synthesised talks whose speakers are known in advance.
 * conversation() has flite speak the lines into one track and extracts features from each turn's
 * span, and diarize turns those segments into a label per segment and a list of speakers. The
 * labels are compared with the voices used, and the speakers go on to gender_of and to
 * match_known, which links them to those of an earlier run. Each test builds its own talks, so
 * they share only the lines.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "providers/flite/engine.hpp"
#include "speakers/clustering.hpp"
#include "speakers/features.hpp"

namespace {

using namespace sonvero::speakers;

// The positions matter: the one-word lines at indices 3 and 8 give the short turns, and one test
// starts at index 3 to get "Yes." first.
const char* const LINES[] = {
    "We are going to record a short video about cooking dinner.",
    "That sounds good. What do we need first?",
    "First, cut the onions and the carrots into small pieces.",
    "Yes.",
    "Then put a little oil in the pan and wait until it is hot.",
    "How long does the whole recipe take?",
    "This recipe takes about twenty minutes from start to finish.",
    "The train to the city leaves every hour from platform two.",
    "Right.",
    "My brother works at a hospital near the river.",
    "It rained all night, but the morning was bright and warm.",
    "Can you tell me where the nearest library is?",
};

// truth[i] is the index in the voice list of the speaker of segments[i].
struct Conversation {
    std::vector<SegmentVoice> segments;
    std::vector<int> truth;
};

// Turn i spoken by voices[i % size] (flite speaks at 16 kHz), half a second apart, each
// turn's features taken from its span of the one track as the pass does.
Conversation conversation(const std::vector<std::string>& voices, std::size_t turns, std::size_t first_line = 0) {
    sonvero::flite::Engine engine;
    // 8000 zero samples are half a second at 16 kHz, so the first turn also has silence before it.
    std::vector<std::int16_t> track(8000, 0);
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    Conversation out;
    for (std::size_t i = 0; i < turns; ++i) {
        const auto clip = engine.synthesize(LINES[(first_line + i) % std::size(LINES)], voices[i % voices.size()], 1.0);
        EXPECT_EQ(clip.sample_rate, SAMPLE_RATE);
        // The span is taken before the clip is appended, while the track's size is still the start
        // of the turn. A first clip of 20000 samples covers 8000 to 28000, and the next turn
        // starts at 36000.
        spans.emplace_back(track.size(), track.size() + clip.samples.size());
        track.insert(track.end(), clip.samples.begin(), clip.samples.end());
        track.insert(track.end(), 8000, 0);
        out.truth.push_back(static_cast<int>(i % voices.size()));
    }
    // Features are taken only once the track is complete. The spans are offsets because growing
    // the vector may move its samples.
    FeatureExtractor extractor;
    for (const auto& [a, b] : spans)
        out.segments.push_back({double(a) / SAMPLE_RATE, double(b) / SAMPLE_RATE, extractor.extract(track.data() + a, b - a)});
    return out;
}

TEST(Diarize, FindsTheSpeakersTheirTurnsAndGenders) {
    struct Case {
        std::vector<std::string> voices;
        std::vector<std::string> genders;  // of the voices, in order of first appearance
    };
    const std::vector<Case> cases = {
        {{"slt", "rms"}, {"female", "male"}},
        {{"rms", "awb"}, {"male", "male"}},
        {{"awb", "slt", "rms"}, {"male", "female", "male"}},
        {{"slt"}, {"female"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.voices.front() + " and " + std::to_string(c.voices.size() - 1) + " more");
        const auto talk = conversation(c.voices, 12);
        const auto found = diarize(talk.segments);
        // The gender loop indexes both lists, so a wrong count has to stop the test here.
        ASSERT_EQ(found.speakers.size(), c.voices.size());
        // Labels come in order of first appearance, as the voices do; the short "Yes." and
        // "Right." turns follow their voice too.
        EXPECT_EQ(found.labels, talk.truth);
        for (std::size_t s = 0; s < found.speakers.size(); ++s) EXPECT_EQ(gender_of(found.speakers[s]), c.genders[s]);
    }
}

TEST(Diarize, SilenceHasNoSpeakerAndShortTurnsFollowTheirVoice) {
    auto talk = conversation({"slt", "rms"}, 6);
    FeatureExtractor extractor;
    const std::vector<std::int16_t> quiet(16000, 0);
    // The silent second becomes segment 2. It must get -1 without shifting the labels of the turns
    // around it.
    talk.segments.insert(talk.segments.begin() + 2, SegmentVoice{0.0, 1.0, extractor.extract(quiet.data(), quiet.size())});
    const auto found = diarize(talk.segments);
    EXPECT_EQ(found.labels, (std::vector<int>{0, 1, -1, 0, 1, 0, 1}));

    EXPECT_TRUE(diarize({}).labels.empty());
    // Nothing reliable at all: every heard segment is one speaker.
    const auto yes = conversation({"rms"}, 4, 3);
    // The front segment is the lone "Yes.", too short to rely on but still heard.
    const auto alone = diarize({yes.segments.front()});
    EXPECT_EQ(alone.labels, (std::vector<int>{0}));
    EXPECT_EQ(alone.speakers.size(), 1u);
}

TEST(Diarize, ARerunMatchesKnownVoicesAndOnlyThem) {
    const auto before = diarize(conversation({"slt", "rms"}, 8).segments);
    ASSERT_EQ(before.speakers.size(), 2u);
    // Other sentences, a voice order swapped and one voice new.
    const auto after = diarize(conversation({"awb", "rms", "slt"}, 9, 4).segments);
    ASSERT_EQ(after.speakers.size(), 3u);
    // Each entry belongs to a new speaker and holds the index of the known one, or -1. The new
    // order is awb, rms, slt and the known one slt, rms, which gives -1, 1, 0.
    EXPECT_EQ(match_known(after.speakers, before.speakers), (std::vector<int>{-1, 1, 0}));
    EXPECT_EQ(match_known(after.speakers, {}), (std::vector<int>{-1, -1, -1}));
}

}  // namespace

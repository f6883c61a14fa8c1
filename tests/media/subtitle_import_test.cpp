// Cues into sentences and into translations of existing segments.

#include <gtest/gtest.h>

#include "media/subtitle_import.hpp"
#include "util/language_codes.hpp"

using namespace sonvero;
using namespace sonvero::subtitles;

namespace {

// The counter is shared by all tests in the program, so each cue gets a line number of its own,
// but its value depends on which tests ran before. Compare with the line of the cue itself, as the
// overlap test does, not with a literal. Cues in a braced list are numbered from left to right,
// because such lists are evaluated in order.
Cue cue(double start, double end, std::string text, std::optional<std::string> speaker = std::nullopt,
        bool dash = false) {
    static int line = 0;
    Cue c;
    c.start = start;
    c.end = end;
    c.text = std::move(text);
    c.speaker = std::move(speaker);
    c.speaker_change = dash;
    c.line = ++line;
    return c;
}

// Reduces a plan to its sentence texts, so that one vector comparison checks number, order and
// wording together.
std::vector<std::string> texts(const TranscriptPlan& plan) {
    std::vector<std::string> out;
    for (const auto& s : plan.sentences) out.push_back(s.text);
    return out;
}

}  // namespace

// Closing quotes and brackets after the final mark are looked through, so a quoted or bracketed
// sentence still counts as ended. A comma, a bare abbreviation and empty text do not end one. When
// joining, the blank is dropped only if both sides are CJK; Latin next to CJK keeps it.
TEST(SubtitleImport, SentenceEndsAndJoins) {
    struct Case {
        const char* text;
        bool ends;
    } cases[] = {{"Hello.", true},       {"Really?!", true},     {"Wait\u2026", true},      {"\u3053\u3093\u306B\u3061\u306F\u3002", true},
                 {"\"Go away.\"", true}, {"(He left.)", true},   {"and then", false},        {"well,", false},
                 {"", false},            {"Mr", false},          {"\u00BFQu\u00E9?\u00BB", true}};
    for (const auto& c : cases) EXPECT_EQ(ends_sentence(c.text), c.ends) << c.text;

    EXPECT_EQ(join_texts("and then", "we left."), "and then we left.");
    EXPECT_EQ(join_texts("\u4F60\u597D", "\u4E16\u754C"), "\u4F60\u597D\u4E16\u754C");  // no blank inside CJK
    EXPECT_EQ(join_texts("OK", "\u4E16\u754C"), "OK \u4E16\u754C");
}

TEST(SubtitleImport, MergeRules) {
    struct Case {
        const char* name;
        std::vector<Cue> cues;
        std::vector<std::string> expected;
    };
    // The pause is measured from the end of one cue to the start of the next: 2 to 3.1 is 1.1 s
    // and separates, 2 to 3.0 is exactly 1 s and joins. The span runs from the first start to the
    // last end: one and two cover 0 to 14, but adding three would make it 16 s, over the limit of
    // 15. In the voice case Ann and Bob are kept apart, while Bob's own two cues still join.
    const std::vector<Case> cases = {
        {"an unfinished sentence joins the next cue",
         {cue(0, 2, "When we got"), cue(2.2, 4, "to the station,"), cue(4.5, 6, "it was gone."), cue(6.1, 7, "Oh.")},
         {"When we got to the station, it was gone.", "Oh."}},
        {"a pause over one second keeps them apart", {cue(0, 2, "When we got"), cue(3.1, 4, "there")}, {"When we got", "there"}},
        {"a pause of exactly one second still joins", {cue(0, 2, "When we got"), cue(3.0, 4, "there.")}, {"When we got there."}},
        {"the joined span stays within 15 s",
         {cue(0, 7, "one"), cue(7.5, 14, "two"), cue(14.5, 16, "three.")},
         {"one two", "three."}},
        {"a dialogue dash starts a new speaker", {cue(0, 2, "Are you"), cue(2.1, 3, "Yes.", std::nullopt, true)}, {"Are you", "Yes."}},
        {"a different voice starts a new speaker",
         {cue(0, 2, "Are you", "Ann"), cue(2.1, 3, "coming", "Bob"), cue(3.1, 4, "home?", "Bob")},
         {"Are you", "coming home?"}},
        {"CJK cues join without a blank", {cue(0, 1, "\u4F60\u597D"), cue(1.1, 2, "\u4E16\u754C\u3002")}, {"\u4F60\u597D\u4E16\u754C\u3002"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(texts(plan_transcript(c.cues, true)), c.expected) << c.name;
        // One sentence per cue holds here because no case has overlapping cues; overlaps are
        // joined even with merging off, as the next test shows.
        EXPECT_EQ(plan_transcript(c.cues, false).sentences.size(), c.cues.size()) << c.name << " (no merging)";
    }

    // A joined sentence takes the start of its first cue and the end of its last, and keeps the
    // indices of both in the input list.
    const auto plan = plan_transcript({cue(1, 2, "When we got"), cue(2.5, 4, "there.")}, true);
    ASSERT_EQ(plan.sentences.size(), 1u);
    EXPECT_DOUBLE_EQ(plan.sentences[0].start, 1.0);
    EXPECT_DOUBLE_EQ(plan.sentences[0].end, 4.0);
    EXPECT_EQ(plan.sentences[0].cues, (std::vector<std::size_t>{0, 1}));
}

// Overlaps are resolved even though merging is off and every text ends its sentence. First is cut
// from 3 to 2, where Second starts. Inside lies within Third, whose end stays at 9. Fourth would
// keep only 0.1 s if it were cut at 10.1, so Together is joined to it and the end moves to 12.
TEST(SubtitleImport, OverlapsNeverReachTheSegments) {
    // Cut short where the next starts; joined when it lies within, or starts almost together.
    const std::vector<Cue> cues = {cue(0, 3, "First."), cue(2, 4, "Second."), cue(5, 9, "Third."),
                                   cue(6, 7, "Inside."), cue(10, 11, "Fourth."), cue(10.1, 12, "Together.")};
    const auto plan = plan_transcript(cues, false);
    ASSERT_EQ(texts(plan), (std::vector<std::string>{"First.", "Second.", "Third. Inside.", "Fourth. Together."}));
    EXPECT_DOUBLE_EQ(plan.sentences[0].end, 2.0);
    EXPECT_DOUBLE_EQ(plan.sentences[2].end, 9.0);
    EXPECT_DOUBLE_EQ(plan.sentences[3].end, 12.0);
    for (std::size_t i = 1; i < plan.sentences.size(); ++i)
        EXPECT_LE(plan.sentences[i - 1].end, plan.sentences[i].start);
    // Each change is reported once, under the cue that lost its own timing: the earlier cue when
    // it is cut short, the later one when it is absorbed.
    ASSERT_EQ(plan.adjusted.size(), 3u);
    EXPECT_EQ(plan.adjusted[0].line, cues[0].line);
    EXPECT_EQ(plan.adjusted[0].reason, "overlaps the next cue; now ends where it starts");
    EXPECT_EQ(plan.adjusted[1].line, cues[3].line);
    EXPECT_EQ(plan.adjusted[1].reason, "overlaps the previous cue; joined to it");
    EXPECT_EQ(plan.adjusted[2].text, "Together.");
}

// Each result pairs a segment index with the texts of its cues, joined in cue order. Coverage need
// not be complete: the cue from 19 to 21 shares only its second half with the segment starting at
// 20 and still belongs to it.
TEST(SubtitleImport, TranslationGoesToTheSegmentOverlappedMost) {
    const std::vector<std::pair<double, double>> segments = {{0, 4}, {4, 8}, {10, 12}, {20, 30}};
    const std::vector<Cue> cues = {
        cue(0.5, 2, "Hola"),       // inside the first
        cue(2, 3.5, "amigos."),    // also the first: joined
        cue(3, 7, "Buenos"),       // 1 s in the first, 3 s in the second
        cue(7.5, 8.5, "d\u00EDas."),  // 0.5 s in the second
        cue(8.5, 9.5, "Nada."),    // between segments: skipped
        cue(11, 13, "Adi\u00F3s."),
        cue(19, 21, "Ya.")};
    const auto plan = plan_translation(cues, segments);
    ASSERT_EQ(plan.texts.size(), 4u);
    EXPECT_EQ(plan.texts[0], (std::pair<std::size_t, std::string>{0, "Hola amigos."}));
    EXPECT_EQ(plan.texts[1], (std::pair<std::size_t, std::string>{1, "Buenos d\u00EDas."}));
    EXPECT_EQ(plan.texts[2], (std::pair<std::size_t, std::string>{2, "Adi\u00F3s."}));
    EXPECT_EQ(plan.texts[3], (std::pair<std::size_t, std::string>{3, "Ya."}));
    ASSERT_EQ(plan.skipped.size(), 1u);
    EXPECT_EQ(plan.skipped[0].text, "Nada.");
    EXPECT_EQ(plan.skipped[0].reason, "overlaps no segment");

    // A tie goes to the earlier segment; a long segment before reaches a late cue.
    const auto tie = plan_translation({cue(3, 5, "x")}, {{0, 4}, {4, 8}});
    ASSERT_EQ(tie.texts.size(), 1u);
    EXPECT_EQ(tie.texts[0].first, 0u);
    // The segment with the nearest earlier start is 10 to 11, which ended long before the cue at
    // 40. A search that looked only there would skip the cue, so earlier segments that are still
    // running have to be considered too.
    const auto long_first = plan_translation({cue(40, 41, "late")}, {{0, 50}, {10, 11}});
    ASSERT_EQ(long_first.texts.size(), 1u);
    EXPECT_EQ(long_first.texts[0].first, 0u);
}

// Input is matched without regard to case, a region suffix is ignored, and a code already in two
// letters comes back as it is. Undetermined or unknown codes give no value, so callers have to
// handle an empty result.
TEST(LanguageCodes, BothWays) {
    struct Case {
        const char* two;
        const char* three;
    } cases[] = {{"es", "spa"}, {"en", "eng"}, {"de", "deu"}, {"zh", "zho"}, {"ca", "cat"}, {"eo", "epo"}};
    for (const auto& c : cases) {
        EXPECT_EQ(three_letter_language(c.two), c.three);
        EXPECT_EQ(two_letter_language(c.three), c.two);
    }
    EXPECT_EQ(two_letter_language("ger"), "de");  // the bibliographic form files are often tagged with
    EXPECT_EQ(two_letter_language("chi"), "zh");
    EXPECT_EQ(language_english_name("spa"), "Spanish");
    EXPECT_EQ(two_letter_language("FRA"), "fr");
    EXPECT_EQ(two_letter_language("es"), "es");
    EXPECT_EQ(three_letter_language("pt-BR"), "por");
    EXPECT_EQ(two_letter_language("und"), std::nullopt);
    EXPECT_EQ(three_letter_language("xx"), std::nullopt);
}

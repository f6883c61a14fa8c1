/*
 * Pins the exact text that the SRT and WebVTT writers produce from stored segments, comparing
 * whole outputs so that numbering, separators and the final newline are covered as well as the
 * wording. The seg helper builds the input, the time formatters are checked on bare seconds, and
 * the generators run for both translated and original text. The WebVTT output is then fed to the
 * subtitle parser, so writer and reader have to agree on escaping and times.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "media/srt.hpp"
#include "media/subtitle_parse.hpp"

using namespace sonvero;

TEST(Srt, TimeStamps) {
    const std::pair<double, const char*> cases[] = {
        {0.0, "00:00:00,000"},
        {1.5, "00:00:01,500"},
        {2.3, "00:00:02,299"},  // truncated: 2.3 % 1 is just below 0.3
        {59.9999, "00:00:59,999"},
        {60.0, "00:01:00,000"},
        {3661.25, "01:01:01,250"},
        {35999.999, "09:59:59,999"},
        {360000.5, "100:00:00,500"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(format_srt_time(seconds), text) << seconds;
}

// The upper limit is 1,000,000 s: 277 h is 997,200 s, 46 min adds 2,760 and the last 40 s complete
// it. NaN compares false with both limits, so an ordinary range check alone would not catch it; it
// has to come out as zero, like the negative values.
TEST(Srt, StoredTimesOutsideTheMediaRangeAreClampedIntoIt) {
    // Old databases may hold anything; the SRT must stay well-formed.
    const std::pair<double, const char*> cases[] = {
        {-5.0, "00:00:00,000"},
        {std::nan(""), "00:00:00,000"},
        {-std::numeric_limits<double>::infinity(), "00:00:00,000"},
        {std::numeric_limits<double>::infinity(), "277:46:40,000"},
        {1e300, "277:46:40,000"},
        {1e9, "277:46:40,000"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(format_srt_time(seconds), text) << seconds;
}

namespace {
Segment seg(double start, double end, std::string original, std::string translated) {
    Segment s;
    s.start_time = start;
    s.end_time = end;
    s.original_text = std::move(original);
    s.translated_text = std::move(translated);
    return s;
}
}  // namespace

// Segments that start together keep their input order: third ends at 5.0 and still precedes
// fourth, which ends at 4.75. The fallback works one way only: a missing translation is replaced
// by the original, but sexto, whose original is blank, gets no cue when original text is asked
// for.
TEST(Srt, BlocksInStartOrderWithTextFallbacksAndNoneWithoutText) {
    const std::vector<Segment> segments = {
        seg(4.0, 5.0, "third", ""),           // no translation: the original stands in
        seg(1.5, 3.0, "first", "primero"),
        seg(4.0, 4.5, "", ""),                // no text at all: no cue, and the numbers run on
        seg(4.0, 4.75, "fourth", " \n\t"),     // a blank translation is none
        seg(3.0, 4.0, "second\nline", "segunda\nlínea"),
        seg(5.0, 6.0, "  ", "sexto"),         // translated, but no original
    };
    EXPECT_EQ(generate_srt(segments, true),
              "1\n00:00:01,500 --> 00:00:03,000\nprimero\n\n"
              "2\n00:00:03,000 --> 00:00:04,000\nsegunda\nlínea\n\n"
              "3\n00:00:04,000 --> 00:00:05,000\nthird\n\n"
              "4\n00:00:04,000 --> 00:00:04,750\nfourth\n\n"
              "5\n00:00:05,000 --> 00:00:06,000\nsexto\n");
    EXPECT_EQ(generate_srt(segments, false),
              "1\n00:00:01,500 --> 00:00:03,000\nfirst\n\n"
              "2\n00:00:03,000 --> 00:00:04,000\nsecond\nline\n\n"
              "3\n00:00:04,000 --> 00:00:05,000\nthird\n\n"
              "4\n00:00:04,000 --> 00:00:04,750\nfourth\n");
    EXPECT_EQ(generate_srt({}, true), "");
    EXPECT_EQ(generate_srt({seg(1.0, 2.0, "", " ")}, true), "");
}

// A bare ampersand or less-than sign is escaped, while tags and ready-made entities pass through,
// so that an existing entity is not escaped twice. Unlike SRT, the cues carry no numbers.
TEST(Vtt, SameCuesAsTheSrtWithDotTimesAndSafeText) {
    const std::vector<Segment> segments = {
        seg(3.0, 4.0, "second", "a --> b\r\n\r\nc--->d"),  // no arrow survives; no blank line inside a cue
        seg(1.5, 2.3, "first", "<i>x</i> & y &amp; 1<2 <v Ana>hi</v> &#233; <00:00:01.000>z"),
        seg(4.0, 4.5, "", ""),
        seg(3600.0, 3601.0, "late", ""),
    };
    EXPECT_EQ(generate_vtt(segments, true),
              "WEBVTT\n\n"
              "00:00:01.500 --> 00:00:02.299\n"
              "<i>x</i> &amp; y &amp; 1&lt;2 <v Ana>hi</v> &#233; <00:00:01.000>z\n\n"
              "00:00:03.000 --> 00:00:04.000\na -> b\nc->d\n\n"
              "01:00:00.000 --> 01:00:01.000\nlate\n");
    EXPECT_EQ(generate_vtt(segments, false),
              "WEBVTT\n\n00:00:01.500 --> 00:00:02.299\nfirst\n\n00:00:03.000 --> 00:00:04.000\nsecond\n\n"
              "01:00:00.000 --> 01:00:01.000\nlate\n");
    EXPECT_EQ(generate_vtt({seg(1.0, 2.0, " ", "")}, true), "WEBVTT\n");

    // A WebVTT reader gets the cues and their text back.
    const auto parsed = subtitles::parse_subtitles(generate_vtt(segments, true), subtitles::SubtitleFormat::Vtt);
    EXPECT_TRUE(parsed.skipped.empty());
    ASSERT_EQ(parsed.cues.size(), 3u);
    EXPECT_DOUBLE_EQ(parsed.cues[0].start, 1.5);
    // Fifteen characters reach to the blank after "hi" and stop before the numeric character
    // reference, so this line does not cover how that is decoded.
    EXPECT_EQ(parsed.cues[0].text.substr(0, 15), "x & y & 1<2 hi ");
    EXPECT_EQ(parsed.cues[1].text, "a -> b c->d");
    EXPECT_DOUBLE_EQ(parsed.cues[2].end, 3601.0);
    EXPECT_EQ(format_vtt_time(360000.5), "100:00:00.500");
    EXPECT_EQ(format_vtt_time(-1.0), "00:00:00.000");
}

/*
 * Runs the subtitle parser over small SRT, WebVTT and ASS inputs written out in the tests and
 * compares the cues, the skipped entries and the line numbers it reports. Valid inputs sit in
 * tables of ParseCase, and expect_parsed checks one row at a time. Malformed inputs have a table
 * of their own, where the parse must throw an error naming a line. The remaining tests cover blank
 * input, the decoding of raw bytes to UTF-8 and the choice of format from a file name.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "media/subtitle_parse.hpp"

using namespace sonvero::subtitles;

namespace {

// The defaults keep the rows short, but they are still compared: a row that names no speaker
// claims that the cue has none. Only line has a value that switches its check off.
struct ExpectedCue {
    double start;
    double end;
    std::string text;
    std::optional<std::string> speaker = std::nullopt;
    bool speaker_change = false;
    bool overlaps_previous = false;
    int line = 0;  // 0: not checked
};

struct ExpectedSkip {
    int line;
    std::string reason;
};

// Rows are filled by position, so a new field belongs at the end. Leaving out skipped is a claim
// too, namely that the parser dropped nothing.
struct ParseCase {
    const char* name;
    SubtitleFormat format;
    std::string input;
    std::vector<ExpectedCue> cues;
    std::vector<ExpectedSkip> skipped = {};
};

// An exception is turned into a failure of this row, and a failed ASSERT returns from this
// function only, so the rest of the table still runs. The sizes are asserted before the loops
// because these index both lists. Times are compared with a small tolerance, since decimal
// fractions such as 0.1 have no exact binary form.
void expect_parsed(const ParseCase& c) {
    SCOPED_TRACE(c.name);
    ParsedSubtitles got;
    try {
        got = parse_subtitles(c.input, c.format);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "threw " << e.what();
        return;
    }
    ASSERT_EQ(got.cues.size(), c.cues.size());
    for (std::size_t i = 0; i < c.cues.size(); ++i) {
        const auto& want = c.cues[i];
        const auto& cue = got.cues[i];
        EXPECT_NEAR(cue.start, want.start, 1e-9) << i;
        EXPECT_NEAR(cue.end, want.end, 1e-9) << i;
        EXPECT_EQ(cue.text, want.text) << i;
        EXPECT_EQ(cue.speaker, want.speaker) << i;
        EXPECT_EQ(cue.speaker_change, want.speaker_change) << i;
        EXPECT_EQ(cue.overlaps_previous, want.overlaps_previous) << i;
        if (want.line != 0) {
            EXPECT_EQ(cue.line, want.line) << i;
        }
    }
    ASSERT_EQ(got.skipped.size(), c.skipped.size());
    for (std::size_t i = 0; i < c.skipped.size(); ++i) {
        EXPECT_EQ(got.skipped[i].line, c.skipped[i].line) << i;
        EXPECT_EQ(got.skipped[i].reason, c.skipped[i].reason) << i;
    }
}

}  // namespace

TEST(SubtitleParse, Srt) {
    // Cue numbers carry no meaning, but a number directly before a timing line must not end up in
    // the text above it: the 3 after Two starts a new cue. A short fraction is a decimal one, so
    // 01:02,5 is 62.5 s and not 62.005. Only a dash at the start of the cue is removed and sets
    // speaker_change; later ones stay in the text. Cues that merely overlap are kept, and the
    // later one carries the flag.
    const ParseCase cases[] = {
        {"CRLF, numbered, multi-line text joined with one blank", SubtitleFormat::Srt,
         "1\r\n00:00:01,000 --> 00:00:02,500\r\nHello\r\n  there  \r\n\r\n"
         "2\r\n00:00:03,000 --> 00:00:04,000\r\nBye\r\n",
         {{1.0, 2.5, "Hello there", {}, false, false, 2}, {3.0, 4.0, "Bye", {}, false, false, 7}}},
        {"LF, missing and wrong numbers, dot or comma, no blank line before a number",
         SubtitleFormat::Srt,
         "00:00:01.250 --> 00:00:02,000\nOne\n\n7\n00:00:02,000 --> 00:00:03,000\nTwo\n"
         "3\n00:00:03,000 --> 00:00:04,000\nThree",
         {{1.25, 2.0, "One", {}, false, false, 1}, {2.0, 3.0, "Two", {}, false, false, 5},
          {3.0, 4.0, "Three", {}, false, false, 8}}},
        {"hours left out, short fractions, large hours", SubtitleFormat::Srt,
         "1\n01:02,5 --> 01:03.75\nA\n\n2\n100:00:00,000 --> 100:00:01,000\nB\n",
         {{62.5, 63.75, "A"}, {360000.0, 360001.0, "B"}}},
        {"formatting tags and override blocks removed, a lone '<' kept", SubtitleFormat::Srt,
         "1\n00:00:01,000 --> 00:00:02,000\n{\\an8}<i>Hi</i> <b>you</b>, "
         "<font color=\"#ff0000\">I <3 <u>you</u></font>\n",
         {{1.0, 2.0, "Hi you, I <3 you"}}},
        {"dialogue dashes mark a speaker change; a negative number does not", SubtitleFormat::Srt,
         "1\n00:00:01,000 --> 00:00:02,000\n- Hi\n- Hello\n\n"
         "2\n00:00:02,000 --> 00:00:03,000\n-5 degrees\n\n"
         "3\n00:00:03,000 --> 00:00:04,000\n<i>-Really?</i>\n",
         {{1.0, 2.0, "Hi - Hello", {}, true}, {2.0, 3.0, "-5 degrees"},
          {3.0, 4.0, "Really?", {}, true}}},
        {"zero-length, negative and empty cues skipped with a reason; overlap kept and noted",
         SubtitleFormat::Srt,
         "1\n00:00:01,000 --> 00:00:01,000\nZero\n\n"
         "2\n00:00:05,000 --> 00:00:04,000\nBackwards\n\n"
         "3\n00:00:06,000 --> 00:00:07,000\n<i></i>\n\n"
         "4\n00:00:08,000 --> 00:00:10,000\nFirst\n\n"
         "5\n00:00:09,000 --> 00:00:11,000\nSecond\n",
         {{8.0, 10.0, "First"}, {9.0, 11.0, "Second", {}, false, true, 18}},
         {{2, "zero length"}, {6, "ends before it starts"}, {10, "no text"}}},
        {"cues out of order are sorted by start", SubtitleFormat::Srt,
         "1\n00:00:05,000 --> 00:00:06,000\nLater\n\n2\n00:00:01,000 --> 00:00:02,000\nEarlier\n",
         {{1.0, 2.0, "Earlier", {}, false, false, 6}, {5.0, 6.0, "Later", {}, false, false, 2}}},
    };
    for (const auto& c : cases) expect_parsed(c);
}

TEST(SubtitleParse, WebVtt) {
    // A NOTE block runs to the next blank line, so the arrow in its second line is not read as a
    // timing. The voice tag gives the speaker without its class: v.loud Mary Ann yields Mary Ann,
    // and a span that is not closed works too. Tags have to be removed before entities are
    // decoded; otherwise the escaped b in angle brackets would turn into a tag and vanish from the
    // text.
    const ParseCase cases[] = {
        {"header text, identifiers, settings, NOTE/STYLE/REGION skipped, minutes-only times",
         SubtitleFormat::Vtt,
         "WEBVTT - a title\nKind: captions\n\n"
         "REGION\nid:fred\nwidth:40%\n\n"
         "STYLE\n::cue { color: red }\n\n"
         "NOTE this is\na comment --> not a cue\n\n"
         "intro\n00:01.000 --> 00:02.500 align:start position:10%\nHello\n\n"
         "00:00:03.000 --> 00:00:04.000\nWorld\n",
         {{1.0, 2.5, "Hello", {}, false, false, 15}, {3.0, 4.0, "World", {}, false, false, 18}}},
        {"voice spans give the speaker; other tags removed; entities decoded",
         SubtitleFormat::Vtt,
         "WEBVTT\n\n00:01.000 --> 00:02.000\n<v.loud Mary Ann>Tom &amp; <c.x>Jerry</c></v>\n\n"
         "00:02.000 --> 00:04.000\n<v Bob>a&lt;b&gt;c&nbsp;d <00:03.000><i>now</i>\n",
         {{1.0, 2.0, "Tom & Jerry", std::string("Mary Ann")},
          {2.0, 4.0, "a<b>c d now", std::string("Bob")}}},
        {"empty cue listed as skipped", SubtitleFormat::Vtt,
         "WEBVTT\r\n\r\n00:01.000 --> 00:02.000\r\n<i> </i>\r\n\r\n"
         "00:02.000 --> 00:03.000\r\nok\r\n",
         {{2.0, 3.0, "ok"}},
         {{3, "no text"}}},
    };
    for (const auto& c : cases) expect_parsed(c);
}

TEST(SubtitleParse, Ass) {
    const std::string head =
        "[Script Info]\nTitle: x\n\n[V4+ Styles]\nFormat: Name, Fontname\nStyle: Default,Arial\n\n";
    // With ten fields in Format, only the first nine commas of a Dialogue line separate fields;
    // the rest belong to Text, which is why "Well, hello, there" survives whole. Start and End are
    // found by name, so their order may change. Fractions are hundredths here: 1:00:01.25 is
    // 3601.25 s. A drawing is listed as skipped, because its text is path commands rather than
    // speech.
    const ParseCase cases[] = {
        {"Format gives the field order; Text keeps its commas; Comment lines ignored",
         SubtitleFormat::Ass,
         head + "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, "
                "Effect, Text\n"
                "Comment: 0,0:00:00.00,0:00:09.00,Default,,0,0,0,,not this\n"
                "Dialogue: 0,0:00:01.50,0:00:03.00,Default,Ann,0,0,0,,Well, hello, there\n"
                "Dialogue: 0,1:00:00.00,1:00:01.25,Default,,0,0,0,,Late\n",
         {{1.5, 3.0, "Well, hello, there", std::string("Ann"), false, false, 11},
          {3600.0, 3601.25, "Late", {}, false, false, 12}}},
        {"another field order (SSA v4, End before Start, Actor)", SubtitleFormat::Ass,
         "[Events]\nFormat: Marked, End, Start, Actor, Text\n"
         "Dialogue: Marked=0,0:00:02.00,0:00:01.00,Bo,Hi\n",
         {{1.0, 2.0, "Hi", std::string("Bo")}}},
        {"\\N \\n \\h become blanks, override blocks removed, drawings skipped, dashes",
         SubtitleFormat::Ass,
         "[Events]\nFormat: Start, End, Text\n"
         "Dialogue: 0:00:01.00,0:00:02.00,{\\pos(10,20)\\i1}One\\NTwo\\nThree\\hFour{\\i0}\n"
         "Dialogue: 0:00:02.00,0:00:03.00,{\\p1}m 0 0 l 100 0 100 100{\\p0}\n"
         "Dialogue: 0:00:03.00,0:00:03.00,zero\n"
         "Dialogue: 0:00:04.00,0:00:05.00,{\\an8}- Hi\\N-Bye\n",
         {{1.0, 2.0, "One Two Three Four"}, {4.0, 5.0, "Hi -Bye", {}, true, false, 6}},
         {{4, "drawing"}, {5, "zero length"}}},
    };
    for (const auto& c : cases) expect_parsed(c);
}

TEST(SubtitleParse, BadInputNamesTheFirstLineItCouldNotRead) {
    const struct {
        const char* name;
        SubtitleFormat format;
        std::string input;
        int line;
    } cases[] = {
        {"unreadable SRT timing", SubtitleFormat::Srt,
         "1\n00:00:01,000 --> 00:00:02,000\nA\n\n2\n00:00:0x,000 --> 00:00:03,000\nB\n", 6},
        {"SRT minutes out of range", SubtitleFormat::Srt,
         "1\n00:61:00,000 --> 01:00:00,000\nA\n", 2},
        {"SRT time without its fraction", SubtitleFormat::Srt, "1\n00:01 --> 00:02\nA\n", 2},
        {"SRT text where a cue should start", SubtitleFormat::Srt,
         "\n\nJust some prose\nwith no timings\n", 3},
        {"WebVTT without its header", SubtitleFormat::Vtt, "00:01.000 --> 00:02.000\nHi\n", 1},
        {"WebVTT header only", SubtitleFormat::Vtt, "WEBVTT\n\n", 1},
        {"unreadable WebVTT timing", SubtitleFormat::Vtt,
         "WEBVTT\n\n00:01.000 --> soon\nHi\n", 3},
        {"ASS without [Events]", SubtitleFormat::Ass, "[Script Info]\nTitle: x\n", 1},
        {"ASS Dialogue before Format", SubtitleFormat::Ass,
         "[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,,,0,0,0,,Hi\n", 2},
        {"ASS Format without Text last", SubtitleFormat::Ass,
         "[Events]\nFormat: Start, Text, End\n", 2},
        {"ASS Dialogue with too few fields", SubtitleFormat::Ass,
         "[Events]\nFormat: Layer, Start, End, Text\nDialogue: 0,0:00:01.00\n", 3},
        {"ASS unreadable time", SubtitleFormat::Ass,
         "[Events]\nFormat: Start, End, Text\nDialogue: 0:00:01.00,later,Hi\n", 3},
        {"ASS events without a single Dialogue", SubtitleFormat::Ass,
         "\n[Events]\nFormat: Start, End, Text\n", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            parse_subtitles(c.input, c.format);
            ADD_FAILURE() << "no error";
        } catch (const SubtitleParseError& e) {
            EXPECT_EQ(e.line, c.line);
            // Searching backwards from position 0 can match only at the start, so this checks that
            // the message begins with the line number.
            EXPECT_EQ(std::string(e.what()).rfind("Line " + std::to_string(c.line) + ": ", 0), 0u)
                << e.what();
        }
    }
}

// Input that holds nothing but a byte order mark and white space is empty rather than malformed,
// even for WebVTT, where a header without cues or cues without a header are errors.
TEST(SubtitleParse, BlankInputHasNoCuesAndNoError) {
    for (const auto format : {SubtitleFormat::Srt, SubtitleFormat::Vtt, SubtitleFormat::Ass}) {
        const auto got = parse_subtitles("\xEF\xBB\xBF \r\n\n", format);
        EXPECT_TRUE(got.cues.empty());
        EXPECT_TRUE(got.skipped.empty());
    }
}

TEST(SubtitleParse, DecodesBytes) {
    // Strings with embedded zero bytes are given an explicit length, because construction from a
    // plain literal would stop at the first zero. Some literals are split after the byte order
    // mark, since a hex escape swallows every hex digit that follows and c, a and f are such
    // digits. A surrogate pair has to become one four-byte UTF-8 character. One invalid UTF-8
    // sequence makes the text fall back to Windows-1252.
    const std::pair<std::string, std::string> cases[] = {
        {"\xEF\xBB\xBF" "caf\xC3\xA9", "caf\xC3\xA9"},             // UTF-8 BOM removed
        {"caf\xC3\xA9", "caf\xC3\xA9"},                             // UTF-8 kept
        {std::string("\xFF\xFE" "c\0\xE9\0=\xD8\0\xDE", 10), "c\xC3\xA9\xF0\x9F\x98\x80"},
        {std::string("\xFE\xFF\0c\0\xE9\xD8=\xDE\0", 10), "c\xC3\xA9\xF0\x9F\x98\x80"},
        {std::string("\xFF\xFE" "a\0\0\xD8", 6), "a\xEF\xBF\xBD"},  // lone surrogate
        {"caf\xE9", "caf\xC3\xA9"},                                 // Windows-1252
        {"\x93Hi\x94 \x80 \x85", "\xE2\x80\x9CHi\xE2\x80\x9D \xE2\x82\xAC \xE2\x80\xA6"},
        {"\xC3(", "\xC3\x83("},  // broken UTF-8 read as Windows-1252
    };
    for (const auto& [bytes, want] : cases) EXPECT_EQ(decode_subtitle_bytes(bytes), want);

    // A UTF-16 file parses the same as its UTF-8 form.
    const std::string srt = "1\r\n00:00:01,000 --> 00:00:02,000\r\nSe\xC3\xB1or\r\n";
    std::string utf16 = "\xFF\xFE";
    // Appending a zero byte to each character gives little-endian UTF-16 only because every
    // character here is below 256; anything higher would need a real high byte.
    for (const char c : std::string("1\r\n00:00:01,000 --> 00:00:02,000\r\nSe\xF1or\r\n")) {
        utf16 += c;
        utf16 += '\0';
    }
    const auto got = parse_subtitles(utf16, SubtitleFormat::Srt);
    ASSERT_EQ(got.cues.size(), 1u);
    EXPECT_EQ(got.cues[0].text, "Se\xC3\xB1or");
    EXPECT_EQ(parse_subtitles(srt, SubtitleFormat::Srt).cues[0].text, got.cues[0].text);
}

// A bare extension, one with its dot and a full path are all accepted, in either case. Only the
// last extension counts, so the es in movie.es.ass is ignored, and .ssa shares the ASS parser.
TEST(SubtitleParse, FormatForExtensionOrName) {
    EXPECT_EQ(subtitle_format_for("srt"), SubtitleFormat::Srt);
    EXPECT_EQ(subtitle_format_for(".VTT"), SubtitleFormat::Vtt);
    EXPECT_EQ(subtitle_format_for("/a/movie.es.ass"), SubtitleFormat::Ass);
    EXPECT_EQ(subtitle_format_for("old.ssa"), SubtitleFormat::Ass);
    EXPECT_EQ(subtitle_format_for("movie.txt"), std::nullopt);
    EXPECT_EQ(subtitle_format_for(""), std::nullopt);
}

// The command line's pieces that need no service: progress texts, output names, --server
// checks and error details.

#include <gtest/gtest.h>

#include "cli/client.hpp"
#include "cli/commands.hpp"
#include "cli/progress.hpp"

using namespace sonvero::cli;

TEST(CliProgress, ClockAndTimeLeft) {
    // Fractions are cut off, not rounded, and hours appear only when needed: 754 is 12 × 60 + 34,
    // and 3723 is 3600 + 2 × 60 + 3. A negative time shows as zero.
    EXPECT_EQ(format_clock(0), "0:00");
    EXPECT_EQ(format_clock(7.9), "0:07");
    EXPECT_EQ(format_clock(754), "12:34");
    EXPECT_EQ(format_clock(3723), "1:02:03");
    EXPECT_EQ(format_clock(-3), "0:00");

    EXPECT_EQ(estimate_left(0.0, 10), std::nullopt);  // nothing done yet: no guess
    EXPECT_EQ(estimate_left(0.005, 10), std::nullopt);
    // A quarter took 10 s, so the remaining three quarters take 30 s.
    EXPECT_DOUBLE_EQ(*estimate_left(0.25, 10), 30.0);
    EXPECT_DOUBLE_EQ(*estimate_left(1.0, 10), 0.0);
}

// The pace is what the stage gained since it started, not where it stands: a stage that
// began at 40 % and reached 50 % in 20 s has 100 s left, not 20 s.
TEST(CliProgress, TimeLeftFollowsThePaceOfTheStage) {
    struct Case {
        double progress, elapsed, start;
        // Empty when no estimate may be given.
        std::optional<double> left;
    };
    const Case cases[] = {
        {0.5, 20, 0.4, 100.0},
        {0.5, 20, 0.0, 20.0},
        {0.405, 20, 0.4, std::nullopt},  // less than 1 % gained: no pace yet
        {0.4, 20, 0.4, std::nullopt},
        {0.5, 0, 0.0, std::nullopt},     // no time has passed
        {0.3, 10, 0.5, std::nullopt},    // a stage that went back has no pace
        {1.0, 20, 0.4, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.progress << " after " << c.elapsed << " s from " << c.start);
        const auto left = estimate_left(c.progress, c.elapsed, c.start);
        // Asserted before the values are compared, since reading an empty optional is undefined.
        ASSERT_EQ(left.has_value(), c.left.has_value());
        if (left) {
            EXPECT_NEAR(*left, *c.left, 1e-9);
        }
    }
    // The lines show it.
    EXPECT_EQ(plain_line("Recognition", 0.5, 20, "", 0.4), "Recognition 50% elapsed 0:20 left 1:40");
    EXPECT_NE(bar_line("Recognition", 0.5, 20, 10, 0.4).find("about 1:40 left"), std::string::npos);
}

// The shown progress never goes back, whatever a poll returns, and the first value seen is
// where the stage's pace is counted from.
TEST(CliProgress, TheViewNeverShowsLessThanItShowed) {
    char* text = nullptr;
    std::size_t size = 0;
    // The stream collects the output in memory. text and size are reliable only after a flush or
    // fclose, so they are read after the stream is closed.
    std::FILE* out = open_memstream(&text, &size);
    {
        // The inner block destroys the view before its stream is closed, so the view never
        // outlives the stream it writes to.
        ProgressView view(out, false);
        view.begin("Recognition");
        view.update(0.6, "");
        // Lower than the 0.6 already shown, so no line with 39% may appear.
        view.update(0.396, "");
        view.update(1.0, "");
    }
    std::fclose(out);
    std::string all(text, size);
    // open_memstream allocates the buffer with malloc and leaves it to the caller to free, here
    // after it has been copied.
    std::free(text);
    EXPECT_EQ(all.find("Recognition 39%"), std::string::npos) << all;
    EXPECT_NE(all.find("Recognition 60%"), std::string::npos) << all;
    EXPECT_NE(all.find("Recognition 100%"), std::string::npos) << all;
}

TEST(CliProgress, LinesShowStagePercentClocksAndLastLogMessage) {
    // Takes the last line and drops its time stamp. A line without a stamp is returned whole.
    EXPECT_EQ(last_log_message("[10:00:01] Starting ASR job\n[10:00:02] Transcribing audio...\n"),
              "Transcribing audio...");
    EXPECT_EQ(last_log_message(""), "");
    EXPECT_EQ(last_log_message("no stamp"), "no stamp");

    // Everything is cut down to whole units: 0.456 shows as 45%, and the time left, 9.2 × 0.544 /
    // 0.456 or about 10.97 s, as 0:10.
    EXPECT_EQ(plain_line("Recognition", 0.456, 9.2, "Transcribing"),
              "Recognition 45% elapsed 0:09 left 0:10: Transcribing");
    EXPECT_EQ(plain_line("Rendering", 0.0, 0.1, ""), "Rendering 0% elapsed 0:00");

    // With a width of 10, half the progress fills five places.
    const std::string bar = bar_line("Synthesis", 0.5, 10, 10);
    EXPECT_NE(bar.find("[#####-----]"), std::string::npos) << bar;
    EXPECT_NE(bar.find(" 50%"), std::string::npos) << bar;
    EXPECT_NE(bar.find("0:10 elapsed, about 0:10 left"), std::string::npos) << bar;
}

TEST(CliProgress, PlainModeWritesOneLinePerChangeOnly) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    {
        // Of the four lines expected, begin() writes the first, the new message the second, the
        // step to 50% the third and end() the last. The two updates in between add nothing.
        ProgressView view(out, false);
        view.begin("Translation");
        view.update(0.0, "[10:00:00] Starting TRANSLATE job\n");  // new message
        view.update(0.0, "[10:00:00] Starting TRANSLATE job\n");  // nothing changed
        view.update(0.004, "[10:00:00] Starting TRANSLATE job\n");  // same whole percent
        view.update(0.5, "[10:00:00] Starting TRANSLATE job\n");
        view.end("done");
    }
    std::fclose(out);
    std::string all(text, size);
    std::free(text);
    std::vector<std::string> lines;
    // Collects only text that ends in a newline, so an unfinished last line would be missing from
    // the count.
    for (std::size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(all.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 4u) << all;
    // rfind with position 0 looks only at the start, so a result of 0 means that the line begins
    // with this text.
    EXPECT_EQ(lines[0].rfind("Translation 0% ", 0), 0u);
    EXPECT_NE(lines[1].find(": Starting TRANSLATE job"), std::string::npos);
    EXPECT_EQ(lines[2].rfind("Translation 50% ", 0), 0u);
    EXPECT_EQ(lines[3].rfind("Translation done after ", 0), 0u);
}

TEST(CliOptions, OutputNamesBesideTheDubbedVideo) {
    // Without an output path, the language goes between the name and the extension, beside the
    // source. With one, as below, the subtitles follow that path and the language does not appear
    // in any name.
    auto p = dub_paths("/v/talk.mp4", "es", std::nullopt);
    EXPECT_EQ(p.video, "/v/talk.es.mp4");
    EXPECT_EQ(p.srt, "/v/talk.es.srt");
    EXPECT_EQ(p.original_srt, "/v/talk.es.original.srt");
    p = dub_paths("/v/talk.mkv", "zh-Hans", std::filesystem::path("/out/dubbed.mp4"));
    EXPECT_EQ(p.video, "/out/dubbed.mp4");
    EXPECT_EQ(p.srt, "/out/dubbed.srt");
    EXPECT_EQ(p.original_srt, "/out/dubbed.original.srt");
}

TEST(CliOptions, ServerMustBeHttpOnLoopback) {
    // A closing slash is dropped, so API paths can be appended directly.
    EXPECT_EQ(checked_server_url("http://127.0.0.1:8765/"), "http://127.0.0.1:8765");
    EXPECT_EQ(checked_server_url("http://localhost:9000"), "http://localhost:9000");
    EXPECT_EQ(checked_server_url("http://[::1]:9000"), "http://[::1]:9000");
    // Among the refused are a missing port, a port above 65535, a path after the port, a private
    // address that is not loopback, and a longer host name that merely begins with 127.0.0.1.
    for (const char* bad : {"http://example.com:80", "https://127.0.0.1:8765", "127.0.0.1:8765", "http://127.0.0.1",
                            "http://10.0.0.1:80", "http://127.0.0.1:80/api", "http://127.0.0.1.evil.com:80",
                            "http://127.0.0.1:123456"})
        EXPECT_THROW(checked_server_url(bad), std::invalid_argument) << bad;
}

TEST(CliOptions, ErrorDetailsOfTheApiReadAsText) {
    // The detail is either plain text or a list of validation errors. For a list, the parts of
    // each location are joined with dots, numbers included, and the entries with semicolons. A
    // body that is not JSON is returned unchanged.
    EXPECT_EQ(detail_text(R"({"detail": "Project not found"})"), "Project not found");
    EXPECT_EQ(detail_text(R"({"detail": [{"type": "missing", "loc": ["body", "video_path"], "msg": "Field required"},)"
                          R"( {"type": "x", "loc": ["body", "updates", 0], "msg": "bad"}]})"),
              "body.video_path: Field required; body.updates.0: bad");
    EXPECT_EQ(detail_text("not json"), "not json");
}

TEST(CliOptions, SubtitleStreamValues) {
    // Everything after "stream:" has to be digits and at least one is needed. 99999999999 would
    // fit the 64-bit result but is still refused, so the accepted range is narrower than the type.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases{
        {"stream:0", 0}, {"stream:12", 12}, {"stream:", std::nullopt}, {"stream:-1", std::nullopt},
        {"stream:1a", std::nullopt}, {"auto", std::nullopt}, {"talk.srt", std::nullopt},
        {"stream:99999999999", std::nullopt}};
    for (const auto& [value, stream] : cases) EXPECT_EQ(subtitle_stream_of(value), stream) << value;
}

/*
 * Checks what is read from ffprobe: a file's duration and the list of its subtitle streams. The
 * parsers are fed literal JSON, so odd or broken answers can be tried without media files. The
 * parsed streams then go to stream_refusal, which decides by subtitle index whether one can be
 * imported. Only the last test starts the program itself, first on a junk file and then with a
 * search path that doesn't hold it.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "media/probe.hpp"
#include "support/env_guard.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

using namespace sonvero;
using namespace sonvero::test;

// The duration may come as a string or as a number. Whatever gives no number, including empty
// output and text that isn't JSON, yields nullopt and no exception.
TEST(Probe, DurationMemberOfFfprobeOutput) {
    const std::pair<const char*, std::optional<double>> cases[] = {
        {R"({"format": {"duration": "12.345000"}})", 12.345},
        {R"({"format": {"duration": 7.5}})", 7.5},
        {R"({"format": {}})", std::nullopt},
        {R"({"format": {"duration": "N/A"}})", std::nullopt},
        {R"({"streams": []})", std::nullopt},
        {"", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& [out, expected] : cases) {
        SCOPED_TRACE(out);
        EXPECT_EQ(parse_ffprobe_duration(out), expected);
    }
}

TEST(Probe, SubtitleStreamsCountOnlySubtitlesAndTellImagesFromText) {
    const std::string out = R"({"streams": [
        {"codec_type": "video", "codec_name": "h264"},
        {"codec_type": "subtitle", "codec_name": "subrip", "tags": {"language": "spa", "title": "Forced"}},
        {"codec_type": "audio", "codec_name": "aac", "tags": {"language": "eng"}},
        {"codec_type": "subtitle", "codec_name": "hdmv_pgs_subtitle", "tags": {"language": ""}},
        {"codec_type": "subtitle", "codec_name": "mov_text"},
        {"codec_type": "subtitle", "codec_name": "dvd_subtitle", "tags": {"title": "caf\u00e9"}}]})";
    const auto streams = parse_subtitle_streams(out);
    ASSERT_EQ(streams.size(), 4u);
    const std::tuple<const char*, std::optional<std::string>, std::optional<std::string>, bool> expected[] = {
        {"subrip", "spa", "Forced", true},
        {"hdmv_pgs_subtitle", std::nullopt, std::nullopt, false},
        {"mov_text", std::nullopt, std::nullopt, true},
        {"dvd_subtitle", std::nullopt, "caf\u00e9", false},
    };
    for (int i = 0; i < 4; ++i) {
        const auto& [codec, language, title, text] = expected[i];
        // The index counts subtitle streams only: hdmv_pgs_subtitle is the fourth stream of the
        // file but has index 1, the numbering ffmpeg uses for "0:s:1".
        EXPECT_EQ(streams[i].index, i);
        EXPECT_EQ(streams[i].codec, codec);
        EXPECT_EQ(streams[i].language, language) << i;
        EXPECT_EQ(streams[i].title, title) << i;
        EXPECT_EQ(streams[i].text, text) << i;
    }
    EXPECT_TRUE(parse_subtitle_streams(R"({"streams": []})").empty());
    EXPECT_TRUE(parse_subtitle_streams("not json").empty());

    // Which of them an import takes.
    EXPECT_EQ(stream_refusal(streams, 0), std::nullopt);
    EXPECT_EQ(stream_refusal(streams, 2), std::nullopt);
    EXPECT_EQ(stream_refusal(streams, 1), "Subtitle stream 1 is made of images; only text subtitles can be imported");
    EXPECT_EQ(stream_refusal(streams, 3), "Subtitle stream 3 is made of images; only text subtitles can be imported");
    // Indexes start at 0, so with four streams the last valid one is 3 and 4 is refused by count.
    EXPECT_EQ(stream_refusal(streams, 4), "The video has no subtitle stream 4 (it has 4)");
}

TEST(Probe, AnUnreadableFileFailsWithFfprobesReasonInOneLineAndAMissingProgramFails) {
    TempDir dir;
    auto junk = dir.write("junk.mp4", "this is not media");
    boost::asio::io_context io;
    try {
        run_on(io, get_video_duration(junk.string()));
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        // rfind with position 0 can match only at the start, so this tests that the message begins
        // with the text and the path.
        EXPECT_EQ(text.rfind("Cannot read the duration of " + junk.string() + ": ", 0), 0u) << text;
        EXPECT_NE(text.find("Invalid data found when processing input"), std::string::npos) << text;
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    }

    // Set only after the first run, which still needs to find ffprobe. The directory holds just
    // the junk file, so the next start fails.
    EnvGuard env;
    env.set("PATH", dir.path().string());
    // system_error is itself a runtime_error; naming the narrower type tells a program that can't
    // be started from one that ran and reported a bad file.
    EXPECT_THROW(run_on(io, get_video_duration(junk.string())), std::system_error);
}

// What a failed ffmpeg run leaves in a job's error: the reason, not the banner.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "media/ffmpeg_errors.hpp"
#include "support/media_files.hpp"

namespace sonvero {
namespace {

// Runs the real ffmpeg, so the expected reasons are its own wording. The cases fail at different
// stages: parsing a filter option, opening the input and choosing an encoder.
TEST(FfmpegFailureCause, RealFailuresKeepTheirReasonAndLoseTheBanner) {
    struct Case {
        std::vector<std::string> argv;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {{"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i", "sine=d=0.2", "-af", "volume=abc", "/tmp/sonvero-x.wav"},
         "Error when evaluating the volume expression 'abc'"},
        {{"ffmpeg", "-nostdin", "-y", "-i", "/no/such/input.mp4", "/tmp/sonvero-x.wav"},
         "/no/such/input.mp4: No such file or directory"},
        {{"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i", "sine=d=0.2", "-c:a", "no_such_codec", "/tmp/sonvero-x.wav"},
         "Unknown encoder 'no_such_codec'"},
    };
    for (const Case& c : cases) {
        const test::ToolResult run = test::run_tool(c.argv);
        ASSERT_NE(run.exit_code, 0);
        // The commands leave out "-v error" on purpose, since without a long banner the checks for
        // its absence would prove nothing.
        ASSERT_GT(run.err.size(), 1000u) << "the banner is there to be dropped";
        const std::string cause = ffmpeg_failure_cause(run.err);
        EXPECT_NE(cause.find(c.reason), std::string::npos) << cause;
        // These mark the version block, the library list and the stream dump, routine output that
        // precedes or surrounds the real error.
        for (const char* routine : {"ffmpeg version", "configuration:", "libavutil", "Input #0", "Stream #0"})
            EXPECT_EQ(cause.find(routine), std::string::npos) << routine << " in\n" << cause;
        EXPECT_LT(cause.size(), 600u) << cause;
        EXPECT_EQ(cause.find('\n'), std::string::npos) << cause;
    }
}

TEST(FfmpegFailureCause, AVideoWithoutSoundIsToldApartFromOtherFailures) {
    const auto video = std::filesystem::temp_directory_path() / "sonvero-silent-test.mp4";
    // The clip must really be made: if it were missing, the runs below would still fail, but for a
    // missing input instead of missing sound. Five tiny frames keep the encode short.
    ASSERT_EQ(test::run_tool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                              "testsrc=size=64x48:rate=5", "-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                              video.string()})
                  .exit_code,
              0);
    // Taking the first audio stream, and converting whatever audio there is.
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"ffmpeg", "-nostdin", "-v", "error", "-i", video.string(), "-map", "0:a:0", "-f",
                                   "flac", "-y", "/tmp/sonvero-x.flac"},
          std::vector<std::string>{"ffmpeg", "-nostdin", "-i", video.string(), "-vn", "-y", "/tmp/sonvero-x.wav"}}) {
        // One command runs at "-v error" and the other with the full banner, so the detection has
        // to work with and without routine lines around the message.
        const test::ToolResult run = test::run_tool(argv);
        ASSERT_NE(run.exit_code, 0);
        EXPECT_TRUE(ffmpeg_found_no_audio(run.err)) << run.err;
        // ffmpeg follows a failed -map with a hint about making it optional, which is advice about
        // the command line and no cause.
        EXPECT_EQ(ffmpeg_failure_cause(run.err).find("To ignore this"), std::string::npos);
    }
    // The counterpart: a missing input also yields no audio, yet must not be reported as a silent
    // video.
    const test::ToolResult missing = test::run_tool({"ffmpeg", "-nostdin", "-i", "/no/such.mp4", "/tmp/sonvero-x.wav"});
    EXPECT_FALSE(ffmpeg_found_no_audio(missing.err));
    std::filesystem::remove(video);
}

TEST(FfmpegFailureCause, OneLineOfTheFirstAndLastCausesOrTheLastLineWhenOnlyRoutineOnesAreLeft) {
    // With only routine lines there is no cause to pick, so the last one is returned as it stands,
    // indentation included, rather than an empty error.
    EXPECT_EQ(ffmpeg_failure_cause("ffmpeg version 5\n  libavutil 57\n"), "  libavutil 57");
    EXPECT_EQ(ffmpeg_failure_cause("[mov,mp4 @ 0x55f0a1] moov atom not found\nin.mp4: Invalid data\n"),
              "moov atom not found; in.mp4: Invalid data");
    // Repeats in a row collapse, but "[flac] odd" and "odd" differ as text and both stay. This tag
    // has no address, so it is kept, unlike the "[mov,mp4 @ 0x55f0a1]" above.
    EXPECT_EQ(ffmpeg_failure_cause("[flac] odd\nodd\nodd\n"), "[flac] odd; odd");
    EXPECT_EQ(ffmpeg_failure_cause(""), "");
    // A carriage return ends a line too, so progress updates are separated from the error and
    // dropped. The byte 0xff is not valid UTF-8 and becomes U+FFFD, which keeps the result valid
    // text.
    EXPECT_EQ(ffmpeg_failure_cause("size=1kB time=0\rsize=2kB time=1\r\nbad \xff name: Invalid data\n"),
              "bad \xEF\xBF\xBD name: Invalid data");
    std::string many;
    for (int i = 1; i <= 10; ++i) many += "line " + std::to_string(i) + "\n";
    // Of ten causes the first two and the last two remain, with "..." for the six between.
    EXPECT_EQ(ffmpeg_failure_cause(many), "line 1; line 2; ...; line 9; line 10");
    const std::string huge = ffmpeg_failure_cause(std::string(5000, 'x') + ": Permission denied\n");
    EXPECT_LE(huge.size(), 2003u);
    // Shortening must spare the end of the line, where the reason stands after a long path; ":
    // Permission denied" is 19 bytes.
    EXPECT_EQ(huge.substr(huge.size() - 19), ": Permission denied");
}

}  // namespace
}  // namespace sonvero

// What a failed ffmpeg run leaves in a job's error: the reason, not the banner.
#include <gtest/gtest.h>

#include <string>

#include "media/ffmpeg_errors.hpp"
#include "support/media_files.hpp"

namespace sonvero {
namespace {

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
        ASSERT_GT(run.err.size(), 1000u) << "the banner is there to be dropped";
        const std::string cause = ffmpeg_failure_cause(run.err);
        EXPECT_NE(cause.find(c.reason), std::string::npos) << cause;
        for (const char* routine : {"ffmpeg version", "configuration:", "libavutil", "Input #0", "Stream #0"})
            EXPECT_EQ(cause.find(routine), std::string::npos) << routine << " in\n" << cause;
        EXPECT_LT(cause.size(), 600u) << cause;
    }
}

TEST(FfmpegFailureCause, TheLastLinesAsTheyAreWhenOnlyRoutineOnesAreLeftAndBadBytesRepaired) {
    EXPECT_EQ(ffmpeg_failure_cause("ffmpeg version 5\n  libavutil 57\n"), "ffmpeg version 5\n  libavutil 57");
    EXPECT_EQ(ffmpeg_failure_cause(""), "");
    EXPECT_EQ(ffmpeg_failure_cause("size=1kB time=0\rsize=2kB time=1\r\nbad \xff name: Invalid data\n"),
              "bad \xEF\xBF\xBD name: Invalid data");
    std::string many;
    for (int i = 1; i <= 10; ++i) many += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(ffmpeg_failure_cause(many), "line 5\nline 6\nline 7\nline 8\nline 9\nline 10");
    const std::string huge = ffmpeg_failure_cause(std::string(5000, 'x') + ": Permission denied\n");
    EXPECT_LE(huge.size(), 2003u);
    EXPECT_EQ(huge.substr(huge.size() - 19), ": Permission denied");
}

}  // namespace
}  // namespace sonvero

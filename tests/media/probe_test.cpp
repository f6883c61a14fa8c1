#include <gtest/gtest.h>

#include <fstream>

#include "media/probe.hpp"
#include "support/env_guard.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

using namespace sonvero;
using namespace sonvero::test;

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

TEST(Probe, AnUnreadableFileFailsWithFfprobesReasonInOneLineAndAMissingProgramFails) {
    TempDir dir;
    auto junk = dir.write("junk.mp4", "this is not media");
    boost::asio::io_context io;
    try {
        run_on(io, get_video_duration(junk.string()));
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("Cannot read the duration of " + junk.string() + ": ", 0), 0u) << text;
        EXPECT_NE(text.find("Invalid data found when processing input"), std::string::npos) << text;
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    }

    EnvGuard env;
    env.set("PATH", dir.path().string());
    EXPECT_THROW(run_on(io, get_video_duration(junk.string())), std::system_error);
}

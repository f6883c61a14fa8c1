// The recognisers' ffmpeg runner with a real ffmpeg: its failure text quotes outside bytes.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "providers/recognition_audio.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "util/utf8.hpp"

using namespace sonvero;
using sonvero::test::run_on;

TEST(RecognitionAudio, AFailureEchoingAFileNameThatIsNotUtf8IsValidText) {
    sonvero::test::TempDir dir;
    // ffmpeg repeats the Latin-1 name byte for byte in its error.
    const std::string video = (dir.path() / "caf\xe9.mp4").string();
    boost::asio::io_context io;
    try {
        run_on(io, run_ffmpeg(wav_extract_args(video, (dir.path() / "out.wav").string()), "Failed to extract audio: "));
        FAIL() << "ffmpeg succeeded on a missing file";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_TRUE(is_valid_utf8(what)) << what;
        EXPECT_EQ(what.rfind("Failed to extract audio: ", 0), 0u) << what;
        EXPECT_NE(what.find("caf\xEF\xBF\xBD.mp4"), std::string::npos) << what;
    }
}

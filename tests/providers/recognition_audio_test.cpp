// The recognisers' ffmpeg runner with a real ffmpeg: its failure text quotes outside bytes.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "providers/recognition_audio.hpp"
#include "support/media_files.hpp"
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

// Each recogniser's extraction of a video without sound says so, in the user's words, rather
// than quoting ffmpeg ("Output file #0 does not contain any stream").
TEST(RecognitionAudio, AVideoWithoutSoundHasNoSoundTrack) {
    sonvero::test::TempDir dir;
    const auto video = dir.path() / "silent.mp4";
    sonvero::test::make_video(video, 1.0, /*with_audio=*/false);
    const std::string out = (dir.path() / "out").string();
    const AudioQuality quality = audio_quality_for(1.0);
    for (const auto& args : {wav_extract_args(video.string(), out + ".wav"), mp3_extract_args(video.string(), out + ".mp3", quality),
                             wav_chunk_args(video.string(), 0.0, 1.0, out + ".wav"),
                             mp3_chunk_args(video.string(), 0.0, 1.0, out + ".mp3", quality)}) {
        SCOPED_TRACE(args.back());
        boost::asio::io_context io;
        try {
            run_on(io, run_ffmpeg(args, "Failed to extract audio: "));
            FAIL() << "ffmpeg succeeded without sound";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "The video has no sound track");
        }
    }
}

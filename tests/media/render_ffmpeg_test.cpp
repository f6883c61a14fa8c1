// Renders with the real ffmpeg on tiny generated media.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "media/renderer.hpp"
#include "support/file_list.hpp"
#include "support/env_guard.hpp"
#include "support/media_files.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "util/context_slot.hpp"
#include "util/offload.hpp"

using namespace sonvero;
using namespace sonvero::test;
namespace fs = std::filesystem;

namespace {

// The result points into `streams`, so the vector must outlive it. With several streams of one
// type the first wins; with none the result is null.
const StreamInfo* stream_of(const std::vector<StreamInfo>& streams, const std::string& type) {
    for (const auto& s : streams)
        if (s.codec_type == type) return &s;
    return nullptr;
}

// The generated media and the probe of the source are made once for the suite and only read by the
// tests. Temporary and project directories are made anew for each test, so a file found in them
// comes from that test.
class RenderFfmpegTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        media = new TempDir("sonvero-render-media");
        make_video(*media / "in.mp4", 3.0);
        make_tone(*media / "tone.wav", 0.4);
        make_tone(*media / "blip.wav", 0.03);
        // Separated backgrounds are stereo.
        make_tone(*media / "bg.wav", 3.0, 220, 44100, 2);
        // Probed with the same flag as the results are, so that the frame counts can be compared.
        // It must come after in.mp4 has been written.
        source = new std::vector<StreamInfo>(probe_streams(*media / "in.mp4", true));
    }
    static void TearDownTestSuite() {
        delete source;
        delete media;
    }

    // Set before a renderer is built, so its temporary files land in `tmp`, where the tests look
    // for leftovers.
    RenderFfmpegTest() { env.set("TMPDIR", tmp.path().string()); }

    // The renderer is gone when this returns; a test that reads skipped_clips() has to build its
    // own.
    std::string render(std::vector<ClipEntry> clips, FFmpegRenderer::RenderOptions options = {}) {
        FFmpegRenderer renderer((work / "english").string(), (*media / "in.mp4").string());
        return run_on(io, renderer.render(std::move(clips), std::move(options)));
    }
    // Copies of one tone; overlapping copies of a sine can cancel out, so dense runs use a blip.
    static std::vector<ClipEntry> tones(const std::vector<double>& starts, const char* file = "tone.wav") {
        std::vector<ClipEntry> out;
        // The end is 0.4 s after the start whatever the file's real length: a start of 0.2 gives a
        // clip from 0.2 to 0.6.
        for (double s : starts) out.push_back(ClipEntry{s, s + 0.4, (*media / file).string()});
        return out;
    }

    // The picture is the source's, copied; the sound is one stereo AAC track as long as it.
    void expect_dubbed(const fs::path& out) {
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(fs::exists(out));
        EXPECT_TRUE(decodes_cleanly(out));
        const auto streams = probe_streams(out, true);
        const StreamInfo* video = stream_of(streams, "video");
        const StreamInfo* audio = stream_of(streams, "audio");
        // Both pointers are dereferenced below, so a missing stream has to stop here.
        ASSERT_TRUE(video && audio);
        const StreamInfo* src = stream_of(*source, "video");
        EXPECT_EQ(video->codec_name, src->codec_name);
        EXPECT_EQ(video->frames, src->frames);
        EXPECT_EQ(audio->codec_name, "aac");
        EXPECT_EQ(audio->channels, 2);
        EXPECT_EQ(audio->sample_rate, 44100);
        // AAC holds whole blocks of 1024 samples, about 23 ms at 44100 Hz, so the two lengths
        // can't be expected to match exactly.
        EXPECT_NEAR(audio->duration, src->duration, 0.1);
        EXPECT_TRUE(regular_files_under(tmp.path()).empty());
    }

    static inline TempDir* media = nullptr;
    static inline std::vector<StreamInfo>* source = nullptr;
    TempDir tmp{"sonvero-render-tmp"};
    TempDir work{"sonvero-render-work"};
    EnvGuard env;
    WorkerPool pool{2};
    // Declared after the pool, so it is destroyed first and the slot never refers to a dead pool.
    ContextSlot<WorkerPool>::Installed pool_slot{pool};
    boost::asio::io_context io;
};

}  // namespace

TEST_F(RenderFfmpegTest, ClipsReplaceTheSoundAtTheirStarts) {
    // The first two tones overlap from 0.4 to 0.6 s, the third sounds from 2.0 to 2.4 s, and the
    // gap between them is checked for silence.
    const fs::path out = render(tones({0.2, 0.4, 2.0}));
    EXPECT_EQ(out, work / "english" / "output" / "dubbed.mp4");
    expect_dubbed(out);
    // The window from 0.25 to 0.55 s lies wholly inside the first tone, clear of its edges.
    EXPECT_GT(audio_peak_db(out, 0.25, 0.3), -20.0);
    // Between the clips the track is silent: the source's own tone is gone.
    EXPECT_LT(audio_peak_db(out, 1.1, 0.6), -60.0);
}

TEST_F(RenderFfmpegTest, BackgroundIsMixedUnderTheSpeech) {
    FFmpegRenderer::RenderOptions options;
    options.bg_audio_path = (*media / "bg.wav").string();
    // One gain step is 3 dB: the background is lowered by 3 dB and the speech raised by 3 dB.
    options.bg_gain = -1;
    options.vocal_gain = 1;
    const fs::path out = render(tones({0.5}), options);
    expect_dubbed(out);
    // The only clip ends at 0.9 s, so what is heard from 1.5 to 2.5 s is the background.
    EXPECT_GT(audio_peak_db(out, 1.5, 1.0), -30.0);
}

TEST_F(RenderFfmpegTest, NoUsableClipCopiesTheSourceStreams) {
    const auto empty = work.write("empty.wav", "");
    std::vector<ClipEntry> clips = {{0.5, 1.0, empty.string()}, {1.0, 2.0, (work / "missing.wav").string()}};
    const fs::path out = render(clips);
    const auto streams = probe_streams(out, true);
    // The loop indexes both lists together, so their sizes must agree first.
    ASSERT_EQ(streams.size(), source->size());
    for (std::size_t i = 0; i < streams.size(); ++i) {
        EXPECT_EQ(streams[i].codec_name, (*source)[i].codec_name);
        EXPECT_EQ(streams[i].frames, (*source)[i].frames);
    }
    EXPECT_TRUE(regular_files_under(tmp.path()).empty());
}

// A clip that is no audio at all is left out like a missing one, and named; the render goes on.
TEST_F(RenderFfmpegTest, BrokenClipIsSkippedAndNamed) {
    // One good clip keeps the render on the mixing path; with the junk alone it would fall back to
    // copying the source.
    auto clips = tones({0.2});
    // The file is not empty, so it gets past the check for empty clips and fails only as audio.
    const std::string junk = work.write("junk.wav", "this is no audio").string();
    clips.push_back(ClipEntry{1.0, 2.0, junk});
    FFmpegRenderer renderer((work / "english").string(), (*media / "in.mp4").string());
    const fs::path out = run_on(io, renderer.render(clips));
    EXPECT_TRUE(fs::is_regular_file(out));
    ASSERT_EQ(renderer.skipped_clips().size(), 1u);
    EXPECT_EQ(renderer.skipped_clips()[0].first, junk);
    EXPECT_TRUE(regular_files_under(tmp.path()).empty());
}

TEST_F(RenderFfmpegTest, HundredsOfClipsSoundAtTheirStartsInTheResult) {
    // A silent picture of 40 s and 300 blips of 30 ms at four sample rates, starts spread
    // irregularly over the milliseconds.
    const fs::path video = work / "silent.mp4";
    make_video(video, 40.0, false);
    // Neighbouring clips differ in rate, and all but the 44100 Hz ones need resampling, so an
    // offset that depends on the rate would show.
    const int rates[] = {22050, 24000, 44100, 16000};
    for (int rate : rates) make_tone(work / ("blip" + std::to_string(rate) + ".wav"), 0.03, 880, rate);
    std::vector<ClipEntry> clips;
    for (int i = 0; i < 300; ++i) {
        // Clip 1 starts at 0.1 + 0.12 + 0.037 + 0.0007 = 0.2577 s. Starts always rise, by at least
        // 106.7 ms, which leaves over 76 ms of quiet after a 30 ms blip; the last one, near 35.99
        // s, still fits the picture.
        const double start = 0.1 + 0.12 * i + ((i * 37) % 50) / 1000.0 + ((i * 7) % 10) / 10000.0;
        const int rate = rates[i % 4];
        clips.push_back(ClipEntry{start, start + 0.03, (work / ("blip" + std::to_string(rate) + ".wav")).string()});
    }
    FFmpegRenderer renderer((work / "english").string(), video.string());
    const fs::path out = run_on(io, renderer.render(clips));
    EXPECT_TRUE(regular_files_under(tmp.path()).empty());

    // The result's sound, decoded as ffmpeg plays it (edit list and encoder delay applied).
    const ToolResult decoded =
        run_tool({"ffmpeg", "-v", "error", "-i", out.string(), "-f", "s16le", "-ac", "1", "-ar", "44100", "-"});
    ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
    std::vector<int> samples(decoded.out.size() / 2);
    // Samples are little-endian. Going through unsigned char keeps the low byte's sign from
    // spreading into the high one: 0x18 0xFC becomes 0xFC18, which is -1000.
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(static_cast<unsigned char>(decoded.out[2 * i]) |
                                                static_cast<unsigned char>(decoded.out[2 * i + 1]) << 8);
    int peak = 0;
    for (int v : samples) peak = std::max(peak, std::abs(v));
    // With a silent result the peak would be 0 and the threshold below would count every sample as
    // loud.
    ASSERT_GT(peak, 1000);

    // An onset is the first sample above a fifth of the peak after at least 60 ms of quiet.
    std::vector<double> onsets;
    // 2646 samples.
    const std::size_t quiet = 44100 * 60 / 1000;
    std::size_t last_loud = 0;
    bool any = false;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Multiplying avoids a rounded division: with a peak of 10000, 2000 counts as loud and
        // 1999 does not.
        if (std::abs(samples[i]) * 5 < peak) continue;
        // The sine's zero crossings inside a blip are far shorter than the quiet span, so they
        // start no new onset. `any` lets the first loud sample count however early it comes.
        if (!any || i - last_loud > quiet) onsets.push_back(static_cast<double>(i) / 44100.0);
        any = true;
        last_loud = i;
    }
    // Onsets and clips are both in time order, so equal counts let them be paired by index; one
    // lost or doubled blip would shift all later pairs.
    ASSERT_EQ(onsets.size(), clips.size());
    std::vector<double> errors_ms;
    for (std::size_t i = 0; i < clips.size(); ++i) {
        const double error = std::abs(onsets[i] - clips[i].start_time) * 1000.0;
        EXPECT_LE(error, 10.0) << "clip " << i << " at " << clips[i].start_time << " s sounds at " << onsets[i];
        errors_ms.push_back(error);
    }
    // Both figures recorded below are read by position: the middle one, index 150 of 300, and the
    // last.
    std::sort(errors_ms.begin(), errors_ms.end());
    RecordProperty("median_onset_error_ms", std::to_string(errors_ms[errors_ms.size() / 2]));
    RecordProperty("max_onset_error_ms", std::to_string(errors_ms.back()));
}

// The subtitles are drawn only while their cue lasts, at the picture's own size, from a project
// directory whose name ffmpeg's filter syntax would otherwise misread; with or without a clip.
TEST_F(RenderFfmpegTest, BurntSubtitlesShowOnlyDuringTheirCue) {
    const fs::path blue = work / "blue.mp4";
    // A plain blue picture, so pixels that change inside the cue come from the text. At 10 frames
    // a second for 3 s it has 30 frames.
    const ToolResult made = run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=blue:s=320x240:r=10:d=3",
                                      "-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:v", "libx264", "-pix_fmt",
                                      "yuv420p", "-c:a", "aac", "-shortest", blue.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const fs::path project = work / "it's [a], b; c: d\\e";
    const fs::path srt = project / "a, b [c]'s.srt";
    fs::create_directories(project);
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before ffmpeg reads it.
    std::ofstream(srt) << "1\n00:00:00,500 --> 00:00:02,500\nHola mundo, ¿qué tal?\n";
    const std::string source_inside = frame_rgb(blue, 1.5);
    const std::string source_before = frame_rgb(blue, 0.2);

    // With a clip the sound is replaced; without one the original sound is kept and only the
    // picture is encoded again.
    for (const bool with_clip : {true, false}) {
        SCOPED_TRACE(with_clip);
        FFmpegRenderer::RenderOptions options;
        // The same file is both added as a selectable track and burnt in, hence three streams in
        // the result: picture, sound, subtitles.
        options.subtitles = {SubtitleTrack{srt.string(), "spa", "Spanish", true}};
        options.burn_subtitles = srt.string();
        FFmpegRenderer renderer(project.string(), blue.string());
        const fs::path out = run_on(io, renderer.render(with_clip ? tones({0.5}) : std::vector<ClipEntry>{}, options));
        const auto streams = probe_streams(out, true);
        ASSERT_EQ(streams.size(), 3u);
        EXPECT_EQ(streams[0].codec_name, "h264");
        EXPECT_EQ(streams[0].width, 320);
        EXPECT_EQ(streams[0].height, 240);
        EXPECT_EQ(streams[0].frames, 30);
        EXPECT_EQ(streams[2].codec_name, "mov_text");
        // Of 76800 pixels, over 384 must change inside the cue and fewer than 39 before it. The
        // second limit isn't zero because re-encoding alone may alter a few.
        EXPECT_GT(differing_pixel_share(source_inside, frame_rgb(out, 1.5)), 0.005);
        EXPECT_LT(differing_pixel_share(source_before, frame_rgb(out, 0.2)), 0.0005);
        EXPECT_TRUE(regular_files_under(tmp.path()).empty());
    }
}

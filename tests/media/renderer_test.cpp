// The renderer's runs, the track it streams into the muxing run, its progress reports and its
// file handling, with the child programs replaced by recorders (no ffmpeg involved).

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "media/pcm_audio.hpp"
#include "media/renderer.hpp"
#include "support/env_guard.hpp"
#include "support/file_list.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "util/context_slot.hpp"
#include "util/offload.hpp"

using namespace sonvero;
using namespace sonvero::test;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Records every command. ffprobe answers a duration; a clip conversion writes a WAV of
// `converted` samples; the muxing run drains its input into `track` (left channel and right
// channel kept apart) and exits with mux_exit. The ffmpeg run numbered fail_at (1 = first,
// the muxing run included) fails with "boom".
struct Recorder {
    std::mutex mutex;
    std::vector<std::vector<std::string>> commands;
    std::vector<std::pair<double, std::string>> reports;
    // One second, so the track is at least 44100 frames long unless a test sets another duration.
    std::string probe_stdout = "1.000000\n";
    int probe_exit = 0;
    // Runs are counted from 1, so 0 lets all of them succeed.
    int fail_at = 0;
    int ffmpeg_runs = 0;
    std::vector<std::int16_t> left, right;
    // What a converted clip sounds like whatever its source: ten samples of 1000.
    PcmAudio converted{44100, std::vector<std::int16_t>(10, 1000)};
    // Called between reads of the muxing run's input.
    std::function<void()> between_reads;
    // Counted as the input is taken, so it holds a value even for a cancelled run, which never
    // gets to fill `left` and `right`.
    std::atomic<std::size_t> bytes_read{0};

    // Each call counts as one ffmpeg run, so a recorder must call it once per command. With one
    // clip to convert, the conversion is run 1 and the muxing run 2.
    bool fails_now() {
        std::lock_guard lock(mutex);
        return ++ffmpeg_runs == fail_at;
    }
};

// Parameters are taken by value because a coroutine's frame must own what it uses after the
// caller's expression has ended.
asio::awaitable<ProcessResult> record(std::shared_ptr<Recorder> rec, std::vector<std::string> cmd) {
    // Stored before the outcome is decided, so failing commands are listed too.
    rec->commands.push_back(cmd);
    ProcessResult r;
    // Answered before fails_now(), so a probe doesn't shift the numbering of the ffmpeg runs.
    if (cmd.front() == "ffprobe") {
        r.exit_code = rec->probe_exit;
        r.stdout_text = rec->probe_stdout;
        r.stderr_text = rec->probe_exit ? "in.mp4: No such file or directory\n" : "";
        co_return r;
    }
    if (rec->fails_now()) {
        r.exit_code = 1;
        r.stderr_text = "boom \xff\n";  // not UTF-8
        co_return r;
    }
    // Only whole arguments match, so the "s16le" of a muxing command wouldn't. The last argument
    // is the file to write.
    if (std::find(cmd.begin(), cmd.end(), "pcm_s16le") != cmd.end()) {
        const std::string wav = encode_wav(rec->converted);
        std::ofstream(cmd.back(), std::ios::binary).write(wav.data(), static_cast<std::streamsize>(wav.size()));
    }
    co_return r;
}

// Stands for the runs whose streams the renderer handles itself. With a stdin source it collects
// the track; without one it plays ffmpeg's progress output into the sink. A tripped token ends
// either kind by an exception.
ProcessResult record_mux(std::shared_ptr<Recorder> rec, const std::vector<std::string>& cmd,
                         const ProcessStreams& streams, const AbortToken& abort) {
    {
        // The inner block releases the lock before fails_now() takes the same mutex, which is not
        // recursive and would deadlock.
        std::lock_guard lock(rec->mutex);
        rec->commands.push_back(cmd);
    }
    ProcessResult r;
    if (rec->fails_now()) {
        r.exit_code = 1;
        r.stderr_text = "boom \xff\n";
        return r;
    }
    if (!streams.stdin_source) {
        // No track to read: ffmpeg reports how far it has got ("-progress pipe:1"), in pieces
        // that split its lines, until the end of the probed duration.
        const double seconds = std::stod(rec->probe_stdout);
        // Both ends are included and 0.25 adds up exactly, so a duration of 1 s gives five blocks
        // and 20 s gives 81.
        for (double t = 0.0; t <= seconds; t += 0.25) {
            if (rec->between_reads) rec->between_reads();
            // Checked before each block, so no progress is sent once a cancel has come.
            abort.throw_if_tripped();
            // At 0.25 s the line reads out_time_us=250000. The out_time line has no number, so a
            // parser that matched it by prefix would stumble.
            const std::string block = "frame=3\nout_time_us=" + std::to_string(std::llround(t * 1e6)) +
                                      "\nout_time=whatever\nprogress=continue\n";
            // The first pieces are "frame=3" and "\nout_ti", so the sink must keep an unfinished
            // line until the rest comes. substr shortens the last piece at the block's end.
            for (std::size_t i = 0; i < block.size(); i += 7) streams.stdout_sink(std::string_view(block).substr(i, 7));
        }
        return r;
    }
    // Room for 1024 frames of 4 bytes and 2 bytes more, so a source that filled the buffer would
    // cut a frame in half.
    std::vector<char> buf(4096 + 2);  // not a whole number of frames: the source must not split one
    std::string bytes;
    for (;;) {
        if (rec->between_reads) rec->between_reads();
        const std::size_t n = streams.stdin_source(buf.data(), buf.size());
        // Zero bytes mean the end of the track.
        if (n == 0) break;
        EXPECT_EQ(n % 4, 0u);
        bytes.append(buf.data(), n);
        rec->bytes_read += n;
    }
    // An input that ended because of a cancel must not pass for a finished track, so this comes
    // before the samples are stored.
    abort.throw_if_tripped();
    // A frame is two bytes for the left channel followed by two for the right.
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        // Low byte first: 0x30 0x75 gives 0x7530, which is 30000.
        auto sample = [&](std::size_t at) {
            return static_cast<std::int16_t>(static_cast<unsigned char>(bytes[at]) |
                                             static_cast<unsigned char>(bytes[at + 1]) << 8);
        };
        rec->left.push_back(sample(i));
        rec->right.push_back(sample(i + 2));
    }
    return r;
}

asio::awaitable<void> note(std::shared_ptr<Recorder> rec, double p, std::string message) {
    rec->reports.emplace_back(p, std::move(message));
    co_return;
}

// The recorder is shared with the callbacks handed to a renderer, which outlive the function that
// makes them. A test sets the recorder up, renders, then reads what was recorded.
class RendererTest : public ::testing::Test {
protected:
    RendererTest() { env.set("TMPDIR", tmp.path().string()); }

    // A WAV clip of `count` samples of one value.
    ClipEntry clip(double start, std::int16_t value, std::size_t count, int rate = 44100) {
        // Numbered names keep one test's clips from overwriting each other.
        const std::string name = "clips/" + std::to_string(next_clip++) + ".wav";
        const auto path = work.write(name, encode_wav(PcmAudio{rate, std::vector<std::int16_t>(count, value)}));
        // The end time ignores `count`. The tests expect a clip to sound for as long as its
        // samples last, so this value must not cut it.
        return ClipEntry{start, start + 0.5, path.string()};
    }

    FFmpegRenderer renderer() {
        // A copy of the pointer is captured, not `this`: a renderer keeps writing to the recorder
        // that was current when it was built, even after fresh_recorder().
        auto r = rec;
        return FFmpegRenderer(
            (work / "english").string(), "/v/in.mp4", [r](std::vector<std::string> cmd) { return record(r, std::move(cmd)); },
            [r](const std::vector<std::string>& cmd, const ProcessStreams& s, const AbortToken& a) {
                return record_mux(r, cmd, s, a);
            });
    }

    std::string render(std::vector<ClipEntry> segments, FFmpegRenderer::RenderOptions options = {}) {
        auto r = rec;
        // A test that brings its own callback has to call note() itself if it wants the reports
        // recorded. Only this function's copy of the options is changed.
        if (!options.progress_callback)
            options.progress_callback = [r](double p, std::string m) { return note(r, p, std::move(m)); };
        FFmpegRenderer ren = renderer();
        return run_on(io, ren.render(std::move(segments), std::move(options)));
    }

    std::string render_error(std::vector<ClipEntry> segments, FFmpegRenderer::RenderOptions options = {}) {
        try {
            render(std::move(segments), std::move(options));
        } catch (const std::exception& e) {
            return e.what();
        }
        // Differs from every expected message, so a render that wrongly succeeds fails the
        // comparison.
        return "no error";
    }

    // Settings go back to their defaults along with the records, so probe_stdout, fail_at and
    // between_reads have to be set after this call.
    void fresh_recorder() { rec = std::make_shared<Recorder>(); }

    // Files in the temporary directory and in the output directory other than a finished video.
    std::vector<std::string> leftovers() {
        std::vector<std::string> names;
        for (const auto& path : regular_files_under(tmp.path())) names.push_back(path);
        // Partial results have names that begin with a dot; a finished video doesn't and is not
        // counted.
        for (const auto& path : regular_files_under(work / "english" / "output"))
            if (fs::path(path).filename().string().front() == '.') names.push_back(path);
        return names;
    }

    TempDir tmp{"sonvero-render-tmp"};
    TempDir work{"sonvero-render-work"};
    EnvGuard env;
    WorkerPool pool{2};
    ContextSlot<WorkerPool>::Installed pool_slot{pool};
    asio::io_context io;
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    int next_clip = 0;
};

using Reports = std::vector<std::pair<double, std::string>>;
constexpr double LEVEL = M_SQRT1_2;  // ffmpeg's level for each channel of an up-mixed mono track

}  // namespace

TEST_F(RendererTest, ClipsAreSummedAtTheirStartSamplesIntoTheMuxInput) {
    // Given out of order; two overlap; one starts before the video; one runs past its end.
    const std::vector<ClipEntry> clips = {clip(0.5, 30000, 100), clip(0.5 + 50.0 / 44100, 20000, 100),
                                          clip(-2.0, 1000, 10), clip(0.99, 3000, 44100)};
    // A partial result of a render that a crash cut short goes; another file's stays.
    work.write("english/output/.dubbed.part-a1B2c3.mp4", "stale");
    work.write("english/output/.other.part-a1B2c3.mp4", "kept");
    const std::string out = render(clips);
    EXPECT_TRUE(fs::exists(work / "english/output/.other.part-a1B2c3.mp4"));
    // Removed by hand because leftovers() counts any hidden file in the output directory.
    fs::remove(work / "english/output/.other.part-a1B2c3.mp4");
    EXPECT_EQ(out, (work / "english" / "output" / "dubbed.mp4").string());
    // Neither recorder writes a video, so the file found here is one the renderer put there
    // itself.
    EXPECT_TRUE(fs::is_regular_file(out));
    EXPECT_TRUE(leftovers().empty());

    // The clips are WAV files already, so no conversion runs between the probe and the muxing.
    ASSERT_EQ(rec->commands.size(), 2u);
    EXPECT_EQ(rec->commands[0].front(), "ffprobe");
    const auto& mux = rec->commands[1];
    const std::vector<std::string> head = {"ffmpeg", "-y", "-i", "/v/in.mp4", "-f", "s16le", "-ar", "44100",
                                           "-ac", "2", "-i", "pipe:0", "-map", "0:v", "-map", "1:a"};
    // Raw samples carry no header, so their format, rate and channel count have to stand before
    // the "-i pipe:0" they describe.
    EXPECT_EQ(std::vector<std::string>(mux.begin(), mux.begin() + 16), head);
    // Written beside the result under a hidden name, then renamed.
    EXPECT_EQ(fs::path(mux.back()).parent_path(), fs::path(out).parent_path());
    EXPECT_EQ(fs::path(mux.back()).filename().string().rfind(".dubbed.part-", 0), 0u);
    // ffmpeg picks the container from the extension, so the hidden name has to keep it.
    EXPECT_EQ(fs::path(mux.back()).extension(), ".mp4");

    // 0.99 s + 1 s of clip: longer than the 1 s video.
    ASSERT_EQ(rec->left.size(), 43659u + 44100u);
    // The clips are mono, and both channels get the same level.
    EXPECT_EQ(rec->left, rec->right);
    auto at = [&](std::size_t i) { return rec->left.at(i); };
    // Rounded to the nearest step: 1000 becomes 707, 20000 becomes 14142 and 30000 becomes 21213.
    auto level = [](double v) { return static_cast<std::int16_t>(std::lround(v * LEVEL)); };
    // A start of -2.0 s is moved to sample 0 and all ten samples are kept; cutting off what lies
    // before zero would leave nothing of this clip.
    EXPECT_EQ(at(0), level(1000));
    EXPECT_EQ(at(9), level(1000));
    EXPECT_EQ(at(10), 0);
    EXPECT_EQ(at(22049), 0);
    // 0.5 s is sample 22050. The second clip joins 50 samples later, so the two sound together
    // from 22100 to 22149, where 21213 + 14142 = 35355 is too much for 16 bits.
    EXPECT_EQ(at(22050), level(30000));
    EXPECT_EQ(at(22099), level(30000));
    EXPECT_EQ(at(22100), 32767);  // the sum is not normalised: past full scale it clips
    EXPECT_EQ(at(22149), 32767);
    EXPECT_EQ(at(22150), level(20000));
    EXPECT_EQ(at(22199), level(20000));
    EXPECT_EQ(at(22200), 0);
    EXPECT_EQ(at(43658), 0);
    // 0.99 s is sample 43659; the sample before it must still be silent.
    EXPECT_EQ(at(43659), level(3000));
    EXPECT_EQ(rec->left.back(), level(3000));

    // The list is exact, so a timed report during this short muxing run would fail the test.
    EXPECT_EQ(rec->reports, (Reports{{0.0, "Processing 4 audio segments..."},
                                     {0.02, "Combining video with dubbed audio..."},
                                     {0.9, "Audio processing complete"}}));
}

TEST_F(RendererTest, ClipsAtOtherRatesKeepTheirStartAndLength) {
    for (const int rate : {8000, 16000, 22050, 24000, 48000}) {
        SCOPED_TRACE(rate);
        // Without a new recorder the samples of the previous rate would still be at the front of
        // `left`.
        fresh_recorder();
        // A constant clip of 0.1 s at 0.25 s.
        render({clip(0.25, 8000, static_cast<std::size_t>(rate / 10), rate)});
        // The clip ends at 0.35 s, so the video's one second sets the length.
        ASSERT_EQ(rec->left.size(), 44100u);
        const double expected = 8000 * LEVEL;
        const double input_sample = 44100.0 / rate;  // in output samples
        // The filter rings at the clip's edges (its half-width is at most 19 input samples);
        // inside the clip the level is exact.
        const auto ring = static_cast<std::size_t>(std::ceil(20 * input_sample));
        // 0.25 s is sample 11025 and 0.1 s is 4410 samples. At 8000 Hz an input sample spans
        // 5.5125 output samples, so `ring` is 111 and samples 11136 to 15323 are checked.
        for (std::size_t i = 11025 + ring; i < 11025 + 4410 - ring; ++i) ASSERT_NEAR(rec->left[i], expected, 2.0) << i;
        // Nothing of the clip sounds before its start; its end falls where its last input
        // sample ends, give or take the half sample where the level crosses half-way.
        EXPECT_EQ(rec->left[11024], 0);
        // Half the level has to be there at the very first sample, so the resampler may not delay
        // the clip.
        EXPECT_GE(rec->left[11025], expected / 2);
        // The search for the end begins in the middle of the clip, where ringing from its start
        // can't stop it early.
        std::size_t end = 11025 + 4410 / 2;
        while (end < rec->left.size() && rec->left[end] >= expected / 2) ++end;
        // At 8000 Hz the last of 800 input samples is followed by silence, and the level crosses
        // half-way between them, at 799.5 × 5.5125, about 4407 output samples after the start.
        EXPECT_NEAR(static_cast<double>(end), 11025.0 + 4410.0 - input_sample / 2, 1.5);
        // Past the ringing the clip must be all but gone: 30 is about half a percent of its level
        // of 5657.
        EXPECT_LT(std::abs(rec->left[11025 + 4410 + ring]), 30);
    }
}

TEST_F(RendererTest, AClipThatIsNotWavIsConvertedFirstAndItsCopyRemoved) {
    auto mp3 = ClipEntry{0.5, 1.0, work.write("clips/a.mp3", "ID3 not really").string()};
    // The MP3 comes first in the list but later in time, so both positions are checked below.
    const std::string out = render({mp3, clip(0.0, 500, 5)});
    ASSERT_EQ(rec->commands.size(), 3u);  // probe, conversion, mux
    const auto& convert = rec->commands[1];
    // The last argument is left out because it is a temporary path, checked on its own below.
    EXPECT_EQ(std::vector<std::string>(convert.begin(), convert.end() - 1),
              (std::vector<std::string>{"ffmpeg", "-y", "-i", mp3.audio_path, "-vn", "-ac", "1", "-ar", "44100",
                                        "-c:a", "pcm_s16le"}));
    EXPECT_EQ(fs::path(convert.back()).parent_path(), tmp.path() / ("sonvero-" + std::to_string(::getpid())));
    // The value 1000 comes from the recorder's `converted`, which shows that the converted copy
    // was mixed and not the original file.
    EXPECT_EQ(rec->left.at(22050), static_cast<std::int16_t>(std::lround(1000 * LEVEL)));
    EXPECT_EQ(rec->left.at(0), static_cast<std::int16_t>(std::lround(500 * LEVEL)));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(RendererTest, FailuresLeaveNoVideoAndNoTemporaryFile) {
    struct Case {
        const char* name;
        int probe_exit;
        std::string probe_stdout;
        int fail_at;  // ffmpeg run that fails
        std::string error;
    };
    // The third case needs the MP3 clip: its conversion is ffmpeg run 1, so run 2 is the muxing.
    // The byte \xff in ffmpeg's message has to come back as the UTF-8 replacement character.
    const std::vector<Case> cases = {
        {"probe", 1, "", 0, "Failed to get video duration: in.mp4: No such file or directory"},
        {"no duration", 0, "N/A\n", 0, "Invalid video duration from ffprobe: 'N/A'"},
        {"mux", 0, "1.0\n", 2, "FFmpeg failed: boom \xEF\xBF\xBD"},
    };
    const auto mp3 = ClipEntry{0.5, 1.0, work.write("clips/a.mp3", "ID3").string()};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_recorder();
        rec->probe_exit = c.probe_exit;
        rec->probe_stdout = c.probe_stdout;
        rec->fail_at = c.fail_at;
        EXPECT_EQ(render_error({mp3, clip(0.1, 100, 10)}), c.error);
        EXPECT_FALSE(fs::exists(work / "english" / "output" / "dubbed.mp4"));
        // In the muxing case the converted copy exists by the time of the failure, so this also
        // checks that it is removed on the error path.
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }

    // A clip that cannot be converted is left out like a missing one, and named.
    fresh_recorder();
    rec->probe_stdout = "1.0\n";
    // Run 1 is now the conversion itself. The WAV clip needs none, so something is left to mix and
    // the render succeeds.
    rec->fail_at = 1;
    // Built after fresh_recorder(), since it captures the recorder that is current now; kept in a
    // variable because skipped_clips() is read after the render.
    FFmpegRenderer ren = renderer();
    EXPECT_NO_THROW(run_on(io, ren.render({mp3, clip(0.1, 100, 10)}, {})));
    ASSERT_EQ(ren.skipped_clips().size(), 1u);
    EXPECT_EQ(ren.skipped_clips()[0].first, mp3.audio_path);
    EXPECT_EQ(ren.skipped_clips()[0].second, "FFmpeg failed: boom \xEF\xBF\xBD");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(RendererTest, UnusableClipsAreSkippedAndNoneLeftCopiesTheVideo) {
    LogCapture log("sonvero.media.ffmpeg");
    const auto empty = work.write("clips/empty.wav", "");
    fs::create_directories(work / "clips/dir.wav");
    // Four ways for a clip to be unusable: no path, no such file, a file of no bytes, and a
    // directory.
    std::vector<ClipEntry> segments = {{1.0, 2.0, ""},
                                       {2.0, 3.0, (work / "clips/missing.wav").string()},
                                       {3.0, 4.0, empty.string()},
                                       {4.0, 5.0, (work / "clips/dir.wav").string()}};
    // Background, gain and original sound are all asked for, yet without a usable clip none of
    // them may change the plain copy.
    FFmpegRenderer::RenderOptions options;
    options.bg_audio_path = work.write("bg.wav", "RIFF").string();
    options.vocal_gain = 2;
    options.mix_original = true;
    const std::string out = render(segments, options);
    // Not even the duration is probed for a plain copy.
    ASSERT_EQ(rec->commands.size(), 1u);
    // The question mark in "0:a:0?" makes the sound optional, so a video without any can be copied
    // as well.
    const auto& copy = rec->commands[0];
    EXPECT_EQ(std::vector<std::string>(copy.begin(), copy.end() - 1),
              (std::vector<std::string>{"ffmpeg", "-y", "-i", "/v/in.mp4", "-map", "0:v:0", "-map", "0:a:0?", "-c:v",
                                        "copy", "-c:a", "copy"}));
    EXPECT_EQ(fs::path(copy.back()).parent_path(), fs::path(out).parent_path());
    EXPECT_TRUE(fs::is_regular_file(out));
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(rec->reports, (Reports{{0.9, "No audio segments, copying original video"}}));
    EXPECT_TRUE(log.contains("Skipping empty audio file: " + empty.string()));
    EXPECT_TRUE(log.contains("No valid audio segments, copying original video"));

    // One usable clip among them: only it is mixed.
    fresh_recorder();
    // Added after fresh_recorder() and mixed with default options, so this part tests the skipping
    // alone.
    segments.push_back(clip(0.0, 100, 3));
    render(segments);
    ASSERT_EQ(rec->commands.size(), 2u);
    // The clip's three samples fill positions 0 to 2, so silence begins at 3.
    EXPECT_EQ(rec->left.at(2), static_cast<std::int16_t>(std::lround(100 * LEVEL)));
    EXPECT_EQ(rec->left.at(3), 0);
}

TEST_F(RendererTest, BackgroundAndGainsReachTheMuxCommand) {
    FFmpegRenderer::RenderOptions options;
    // This file doesn't exist, so the render has to go on as if no background had been given, and
    // its gain must have no effect.
    options.bg_audio_path = (work / "gone.wav").string();
    options.bg_gain = 2;
    options.output_filename = "other.mkv";
    const std::string out = render({clip(0.0, 1, 1)}, options);
    EXPECT_EQ(fs::path(out).filename(), "other.mkv");
    // A copy, because fresh_recorder() below drops the recorder that owns the command.
    auto mux = rec->commands.back();
    EXPECT_EQ(fs::path(mux.back()).extension(), ".mkv");
    // Only the video and the piped track are inputs.
    EXPECT_EQ(std::count(mux.begin(), mux.end(), "-i"), 2);
    EXPECT_EQ(mux[mux.size() - 2], "-shortest");
    EXPECT_EQ(std::find(mux.begin(), mux.end(), "-filter_complex"), mux.end());

    // With the file present the background case applies.
    fresh_recorder();
    options.bg_audio_path = work.write("bg.wav", "RIFF").string();
    // A gain step is 3 dB, so the 2 set above becomes 6dB and -1 becomes -3dB. The background
    // takes input 1 and pushes the piped track to input 2, which the filter's labels must follow.
    // normalize=0 keeps amix from scaling the two down.
    options.vocal_gain = -1;
    render({clip(0.0, 1, 1)}, options);
    mux = rec->commands.back();
    const std::vector<std::string> expected = {
        "ffmpeg", "-y", "-i", "/v/in.mp4", "-i", *options.bg_audio_path, "-f", "s16le", "-ar", "44100", "-ac", "2",
        "-i", "pipe:0", "-filter_complex",
        "[1:a]volume=1.0,volume=6dB[bg];[2:a]volume=-3dB[vocal];[vocal][bg]amix=inputs=2:normalize=0[out]",
        "-map", "0:v", "-map", "[out]", "-c:v", "copy", "-c:a", "aac", "-b:a", "192k"};
    EXPECT_EQ(std::vector<std::string>(mux.begin(), mux.end() - 1), expected);
}

TEST_F(RendererTest, ProgressMovesWhileTheTrackIsMuxed) {
    // 20 s of track are 3528000 bytes, or about 860 reads of 4096 bytes, which the delay below
    // spreads over nearly two seconds.
    rec->probe_stdout = "20.0\n";
    // The muxing run takes its input slowly: about 2 s for the whole track.
    rec->between_reads = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
    FFmpegRenderer::RenderOptions options;
    options.progress_interval = std::chrono::milliseconds(100);
    render({clip(0.0, 1, 1), clip(19.0, 1, 1)}, options);
    // Three fixed reports and at least three timed ones. Far more would fit into the run, which
    // leaves room for a slow machine.
    ASSERT_GE(rec->reports.size(), 6u);
    EXPECT_EQ(rec->reports[1], (std::pair<double, std::string>{0.02, "Combining video with dubbed audio..."}));
    double last = 0.02;
    // Skips the two opening reports and the closing one; the timed ones in between must rise
    // strictly and never pass the closing 0.9.
    for (std::size_t i = 2; i + 1 < rec->reports.size(); ++i) {
        SCOPED_TRACE(rec->reports[i].second);
        EXPECT_GT(rec->reports[i].first, last);
        EXPECT_LE(rec->reports[i].first, 0.9);
        last = rec->reports[i].first;
        EXPECT_EQ(rec->reports[i].second.rfind("Combining video with dubbed audio: 0:", 0), 0u);
        EXPECT_NE(rec->reports[i].second.find(" of 0:20"), std::string::npos);
    }
    EXPECT_EQ(rec->reports.back(), (std::pair<double, std::string>{0.9, "Audio processing complete"}));
}

TEST_F(RendererTest, ACancelStopsTheMuxAndLeavesNoVideo) {
    // Long enough that the whole track would need some 26000 reads of at least 1 ms each, so a
    // cancel after about 50 ms falls well inside the run.
    rec->probe_stdout = "600.0\n";
    rec->between_reads = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    FFmpegRenderer::RenderOptions options;
    options.abort = AbortToken::create();
    auto r = rec;
    // The copy trips the same token that the render watches through its options.
    const AbortToken token = options.abort;
    // The cancel arrives with the first progress report of the mux.
    options.progress_interval = std::chrono::milliseconds(50);
    options.progress_callback = [r, token](double p, std::string m) {
        // The colon matters: the opening report ends in "..." instead, and a cancel there could
        // come before any byte was read.
        if (m.rfind("Combining video with dubbed audio: ", 0) == 0) token.trip();
        return note(r, p, std::move(m));
    };
    EXPECT_EQ(render_error({clip(0.0, 1, 1), clip(599.0, 1, 1)}, options), "Operation aborted");
    // Shows that the muxing had begun, so the cancel interrupted it and didn't prevent it.
    EXPECT_GT(rec->bytes_read.load(), 0u);
    EXPECT_LT(rec->bytes_read.load(), 600u * 44100u * 4u);  // stopped long before the track's end
    EXPECT_FALSE(fs::exists(work / "english" / "output" / "dubbed.mp4"));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_NE(rec->reports.back().second, "Audio processing complete");
}

// Without a clip, burning subtitles re-encodes the whole picture: it reports ffmpeg's own
// progress and a cancel stops it like a dub.
TEST_F(RendererTest, BurningWithoutAClipReportsProgressAndCancels) {
    const std::string srt = work.write("subs/s.srt", "1\n00:00:01,000 --> 00:00:02,000\nHola\n").string();
    // The recorder sends 81 progress blocks 10 ms apart, so the run lasts about 0.8 s and has time
    // for several timed reports.
    rec->probe_stdout = "20.0\n";
    rec->between_reads = [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
    FFmpegRenderer::RenderOptions options;
    options.progress_interval = std::chrono::milliseconds(100);
    options.subtitles = {SubtitleTrack{srt, "spa", "Spanish", true}};
    options.burn_subtitles = srt;
    const std::string out = render({}, options);
    EXPECT_TRUE(fs::is_regular_file(out));
    EXPECT_TRUE(leftovers().empty());
    // Unlike a plain copy this run needs the duration, to turn ffmpeg's position into a share of
    // the whole.
    ASSERT_EQ(rec->commands.size(), 2u);
    const auto& run = rec->commands[1];
    // The progress lines go to standard output, which the renderer reads through its stdout sink.
    EXPECT_EQ(std::vector<std::string>(run.begin(), run.begin() + 6),
              (std::vector<std::string>{"ffmpeg", "-progress", "pipe:1", "-nostats", "-y", "-i"}));
    EXPECT_NE(std::find(run.begin(), run.end(), burn_subtitles_filter(srt)), run.end());
    // The subtitles are also kept as a track of their own, beside the burnt picture.
    EXPECT_NE(std::find(run.begin(), run.end(), "-c:s"), run.end());

    ASSERT_GE(rec->reports.size(), 5u);
    EXPECT_EQ(rec->reports.front(), (std::pair<double, std::string>{0.02, "No audio segments, keeping the original sound"}));
    EXPECT_EQ(rec->reports.back(), (std::pair<double, std::string>{0.9, "Subtitles burnt into the picture"}));
    double last = 0.02;
    // Only one opening report comes before the timed ones here, so the loop starts at 1.
    for (std::size_t i = 1; i + 1 < rec->reports.size(); ++i) {
        SCOPED_TRACE(rec->reports[i].second);
        EXPECT_GT(rec->reports[i].first, last);
        EXPECT_LE(rec->reports[i].first, 0.9);
        last = rec->reports[i].first;
        EXPECT_EQ(rec->reports[i].second.rfind("Burning subtitles into the picture: 0:", 0), 0u);
        EXPECT_NE(rec->reports[i].second.find(" of 0:20"), std::string::npos);
    }

    fresh_recorder();
    // 2401 blocks at 1 ms or more each, so the run is far from over when the first timed report
    // trips the token.
    rec->probe_stdout = "600.0\n";
    rec->between_reads = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    options.abort = AbortToken::create();
    options.progress_interval = std::chrono::milliseconds(50);
    auto r = rec;
    const AbortToken token = options.abort;
    options.progress_callback = [r, token](double p, std::string m) {
        if (m.rfind("Burning subtitles into the picture: ", 0) == 0) token.trip();
        return note(r, p, std::move(m));
    };
    // The first render's video has to go, or the check that the cancelled one leaves none would
    // find it.
    fs::remove(out);
    EXPECT_EQ(render_error({}, options), "Operation aborted");
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_NE(rec->reports.back().second, "Subtitles burnt into the picture");
}

// The renderer's sequence of runs, progress reports and temporary-file handling, with the
// child programs replaced by a recorder (no ffmpeg involved).

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "media/renderer.hpp"
#include "support/file_list.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

using namespace sonvero;
using namespace sonvero::test;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Records every command; answers ffprobe with a duration and ffmpeg with success, except for
// the run numbered fail_at (1 = the first ffmpeg run), which fails with "boom".
struct Recorder {
    std::vector<std::vector<std::string>> commands;
    std::vector<std::pair<double, std::string>> reports;
    std::string probe_stdout = "60.000000\n";
    int probe_exit = 0;
    int fail_at = 0;
    int ffmpeg_runs = 0;
    // Which files named by earlier commands existed when each command started.
    std::vector<std::size_t> temp_files_at_start;
    fs::path tmp;
};

asio::awaitable<ProcessResult> record(std::shared_ptr<Recorder> rec, std::vector<std::string> cmd) {
    rec->commands.push_back(cmd);
    rec->temp_files_at_start.push_back(regular_files_under(rec->tmp).size());
    ProcessResult r;
    if (cmd.front() == "ffprobe") {
        r.exit_code = rec->probe_exit;
        r.stdout_text = rec->probe_stdout;
        r.stderr_text = rec->probe_exit ? "in.mp4: No such file or directory\n" : "";
        co_return r;
    }
    if (++rec->ffmpeg_runs == rec->fail_at) {
        r.exit_code = 1;
        r.stderr_text = "boom \xff\n";  // not UTF-8
    }
    co_return r;
}

asio::awaitable<void> note(std::shared_ptr<Recorder> rec, double p, std::string message) {
    rec->reports.emplace_back(p, std::move(message));
    co_return;
}

class RendererTest : public ::testing::Test {
protected:
    RendererTest() {
        env.set("TMPDIR", tmp.path().string());
        rec->tmp = tmp.path();
    }

    // n clip files with distinct start times, in descending start order.
    std::vector<ClipEntry> clips(std::size_t n) {
        std::vector<ClipEntry> out;
        for (std::size_t i = 0; i < n; ++i) {
            const auto path = work.write("clips/" + std::to_string(i) + ".wav", "RIFF");
            out.push_back(ClipEntry{static_cast<double>(n - i), static_cast<double>(n - i) + 0.5, path.string()});
        }
        return out;
    }

    std::string render(std::vector<ClipEntry> segments, FFmpegRenderer::RenderOptions options = {}) {
        auto r = rec;
        options.progress_callback = [r](double p, std::string m) { return note(r, p, std::move(m)); };
        FFmpegRenderer renderer((work / "english").string(), "/v/in.mp4",
                                [r](std::vector<std::string> cmd) { return record(r, std::move(cmd)); });
        return run_on(io, renderer.render(std::move(segments), std::move(options)));
    }

    std::string render_error(std::vector<ClipEntry> segments, FFmpegRenderer::RenderOptions options = {}) {
        try {
            render(std::move(segments), std::move(options));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    }

    std::vector<std::string> leftovers() {
        std::vector<std::string> names;
        for (const auto& path : regular_files_under(tmp.path())) names.push_back(fs::path(path).filename().string());
        return names;
    }

    TempDir tmp{"sonvero-render-tmp"};
    TempDir work{"sonvero-render-work"};
    EnvGuard env;
    asio::io_context io;
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
};

using Reports = std::vector<std::pair<double, std::string>>;

}  // namespace

TEST_F(RendererTest, FiftyClipsMixInOneRun) {
    const std::string out = render(clips(50));
    EXPECT_EQ(out, (work / "english" / "output" / "dubbed.mp4").string());
    EXPECT_TRUE(fs::is_directory(work / "english" / "output"));
    ASSERT_EQ(rec->commands.size(), 3u);
    EXPECT_EQ(rec->commands[0].front(), "ffprobe");
    const auto& mix = rec->commands[1];
    EXPECT_EQ(std::count(mix.begin(), mix.end(), "-i"), 50);
    const std::string track = mix.back();
    EXPECT_TRUE(ends_with(track, ".wav"));
    EXPECT_EQ(fs::path(track).parent_path(), tmp.path() / ("sonvero-" + std::to_string(::getpid())));
    // Given order is kept on the single-run path (no sorting).
    EXPECT_EQ(mix[3], (work / "clips/0.wav").string());
    std::string labels;
    for (int i = 0; i < 50; ++i) labels += "[a" + std::to_string(i) + "]";
    EXPECT_TRUE(ends_with(mix[mix.size() - 8], labels + "amix=inputs=50:normalize=0[mixed];[mixed]apad=whole_dur=60.0[out]"));
    // The composition reads the track; render removes it afterwards.
    const auto& combine = rec->commands[2];
    EXPECT_EQ(combine[5], track);
    EXPECT_EQ(combine.back(), out);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(rec->reports, (Reports{{0.0, "Processing 50 audio segments..."},
                                     {0.85, "Audio processing complete"},
                                     {0.9, "Combining video with dubbed audio..."}}));
}

TEST_F(RendererTest, FiftyOneClipsTakeTwoBatchesAndAMerge) {
    LogCapture log("sonvero.media.ffmpeg");
    render(clips(51));
    ASSERT_EQ(rec->commands.size(), 5u);  // probe, batch 1, batch 2, merge, combine
    const auto& b1 = rec->commands[1];
    const auto& b2 = rec->commands[2];
    const auto& merge = rec->commands[3];
    EXPECT_EQ(std::count(b1.begin(), b1.end(), "-i"), 50);
    EXPECT_EQ(std::count(b2.begin(), b2.end(), "-i"), 1);
    EXPECT_TRUE(ends_with(b1.back(), "_batch1.wav"));
    EXPECT_TRUE(ends_with(b2.back(), "_batch2.wav"));
    // Sorted by start: the latest clip (index 0, start 51) is alone in batch 2, numbered 0 there.
    EXPECT_EQ(b2[3], (work / "clips/0.wav").string());
    EXPECT_EQ(b2[5], "[0:a]adelay=51000|51000[a0];[a0]amix=inputs=1:normalize=0[mixed];[mixed]apad=whole_dur=60.0[out]");
    EXPECT_EQ(merge, (std::vector<std::string>{"ffmpeg", "-y", "-i", b1.back(), "-i", b2.back(), "-filter_complex",
                                               "[0:a][1:a]amix=inputs=2:normalize=0[out]", "-map", "[out]", "-ac",
                                               "2", "-ar", "44100", merge.back()}));
    EXPECT_TRUE(ends_with(merge.back(), "_merged.wav"));
    EXPECT_EQ(rec->commands[4][5], merge.back());
    // Batch tracks are gone before the composition; nothing is left at the end.
    EXPECT_EQ(rec->temp_files_at_start[4], 1u);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(log.contains("Processing 51 segments in batches of 50"));
    EXPECT_TRUE(log.contains("Processing batch 2/2 (1 segments)"));
    EXPECT_TRUE(log.contains("Merging 2 batch files"));
}

TEST_F(RendererTest, BatchedProgressFor120Clips) {
    render(clips(120));
    ASSERT_EQ(rec->reports.size(), 9u);
    const Reports expected = {{0.0, "Processing audio batch 1/3..."}, {0.225, "Completed batch 1/3"},
                              {0.225, "Processing audio batch 2/3..."}, {0.45, "Completed batch 2/3"},
                              {0.45, "Processing audio batch 3/3..."}, {0.675, "Completed batch 3/3"},
                              {0.675, "Merging 3 audio batches..."}, {0.85, "Audio merge complete"},
                              {0.9, "Combining video with dubbed audio..."}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(rec->reports[i].first, expected[i].first, 1e-12) << i;
        EXPECT_EQ(rec->reports[i].second, expected[i].second);
    }
}

TEST_F(RendererTest, FailuresRemoveEveryIntermediateTrack) {
    struct Case {
        std::size_t clips;
        int fail_at;  // ffmpeg run that fails
        std::size_t runs;
    };
    // single run; its composition; batch 2 of 3; the merge; the composition after a merge
    for (const Case c : {Case{3, 1, 1}, Case{3, 2, 2}, Case{120, 2, 2}, Case{120, 4, 4}, Case{120, 5, 5}}) {
        SCOPED_TRACE(testing::Message() << c.clips << " clips, failing run " << c.fail_at);
        rec = std::make_shared<Recorder>();
        rec->tmp = tmp.path();
        rec->fail_at = c.fail_at;
        EXPECT_EQ(render_error(clips(c.clips)), "FFmpeg failed: boom \xEF\xBF\xBD");
        EXPECT_EQ(rec->ffmpeg_runs, static_cast<int>(c.runs));
        EXPECT_TRUE(leftovers().empty()) << leftovers().front();
    }
}

TEST_F(RendererTest, ProbeFailureStopsBeforeAnyMix) {
    rec->probe_exit = 1;
    EXPECT_EQ(render_error(clips(2)), "Failed to get video duration: in.mp4: No such file or directory");
    rec = std::make_shared<Recorder>();
    rec->tmp = tmp.path();
    rec->probe_stdout = "N/A\n";
    EXPECT_EQ(render_error(clips(2)), "Invalid video duration from ffprobe: 'N/A'");
    EXPECT_EQ(rec->ffmpeg_runs, 0);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(RendererTest, UnusableClipsAreSkippedAndNoneLeftCopiesTheVideo) {
    LogCapture log("sonvero.media.ffmpeg");
    const auto empty = work.write("clips/empty.wav", "");
    fs::create_directories(work / "clips/dir.wav");
    std::vector<ClipEntry> segments = {{1.0, 2.0, ""},
                                       {2.0, 3.0, (work / "clips/missing.wav").string()},
                                       {3.0, 4.0, empty.string()},
                                       {4.0, 5.0, (work / "clips/dir.wav").string()}};
    FFmpegRenderer::RenderOptions options;
    options.bg_audio_path = work.write("bg.wav", "RIFF").string();
    options.vocal_gain = 2;
    options.mix_original = true;
    const std::string out = render(segments, options);
    ASSERT_EQ(rec->commands.size(), 1u);
    EXPECT_EQ(rec->commands[0], (std::vector<std::string>{"ffmpeg", "-y", "-i", "/v/in.mp4", "-c", "copy", out}));
    EXPECT_EQ(rec->reports, (Reports{{0.9, "No audio segments, copying original video"}}));
    EXPECT_TRUE(log.contains("Skipping empty audio file: " + empty.string()));
    EXPECT_TRUE(log.contains("No valid audio segments, copying original video"));

    // One usable clip among them: only it is mixed.
    rec = std::make_shared<Recorder>();
    rec->tmp = tmp.path();
    segments.push_back(clips(1)[0]);
    render(segments);
    ASSERT_EQ(rec->commands.size(), 3u);
    EXPECT_EQ(std::count(rec->commands[1].begin(), rec->commands[1].end(), "-i"), 1);
}

TEST_F(RendererTest, MissingBackgroundFallsBackToReplace) {
    FFmpegRenderer::RenderOptions options;
    options.bg_audio_path = (work / "gone.wav").string();
    options.bg_gain = 2;
    options.output_filename = "other.mkv";
    const std::string out = render(clips(1), options);
    EXPECT_EQ(fs::path(out).filename(), "other.mkv");
    const auto& combine = rec->commands.back();
    EXPECT_EQ(std::count(combine.begin(), combine.end(), "-i"), 2);
    EXPECT_EQ(combine[combine.size() - 2], "-shortest");
    EXPECT_EQ(std::find(combine.begin(), combine.end(), "-filter_complex"), combine.end());

    // With the file present the background case applies.
    rec = std::make_shared<Recorder>();
    rec->tmp = tmp.path();
    options.bg_audio_path = work.write("bg.wav", "RIFF").string();
    render(clips(1), options);
    const auto& mixed = rec->commands.back();
    EXPECT_EQ(mixed[5], *options.bg_audio_path);
    EXPECT_EQ(mixed[9], "[1:a]volume=1.0,volume=6dB[bg];[2:a]anull[vocal];[vocal][bg]amix=inputs=2:normalize=0[out]");
}

TEST_F(RendererTest, ARenderAbandonedDuringItsLastStepLeavesNoTrack) {
    for (std::size_t n : {3u, 60u}) {  // one mixing run, and batches
        SCOPED_TRACE(n);
        auto r = rec;
        auto combining = std::make_shared<bool>(false);
        // The last run (the video) never ends: the service goes away meanwhile.
        auto runner = [r, combining](std::vector<std::string> cmd) -> asio::awaitable<ProcessResult> {
            if (cmd.front() == "ffmpeg" && cmd.back().ends_with(".mp4")) {
                *combining = true;
                asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
                co_await forever.async_wait(asio::use_awaitable);
            }
            co_return co_await record(r, std::move(cmd));
        };
        FFmpegRenderer renderer((work / "english").string(), "/v/in.mp4", runner);
        {
            asio::io_context loop;
            asio::co_spawn(loop, renderer.render(clips(n)), asio::detached);
            for (int i = 0; i < 1000 && !*combining; ++i) loop.run_for(std::chrono::milliseconds(10));
            ASSERT_TRUE(*combining);
            EXPECT_EQ(regular_files_under(tmp.path()).size(), 1u);  // the dubbed track
        }  // the loop and the suspended render with it
        EXPECT_EQ(regular_files_under(tmp.path()), std::vector<std::string>{});
    }
}

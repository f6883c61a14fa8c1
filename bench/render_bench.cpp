// A render of many clips through FFmpegRenderer against the same ffmpeg/ffprobe commands run
// directly one after another (posix_spawn + waitpid, outputs discarded), the muxing run reading
// the very track the renderer streams from a file written beforehand. The difference is the
// renderer's own cost: the in-process mix (as far as it does not overlap the encoding),
// child-process plumbing, file checks. Runs alternate between the two so that caches favour
// neither.
// With "subtitles" the result also gets two soft subtitle tracks (one cue a clip); with "burn"
// the first is also drawn into the re-encoded picture.
// Usage: bench_render [clips] [runs] [video_seconds] [plain|subtitles|burn]

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_client.hpp"
#include "media/renderer.hpp"
#include "media/srt.hpp"
#include "media/track_mixer.hpp"
#include "util/context_slot.hpp"
#include "util/offload.hpp"
#include "util/process.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;


namespace {

using bench::must;
using bench::spawn_wait;

using Commands = std::vector<std::vector<std::string>>;

// Notes the command, then runs it. Both parameters are taken by value because a coroutine may
// resume after the caller's arguments are gone; its frame keeps its own copies.
asio::awaitable<sonvero::ProcessResult> recording_run(std::shared_ptr<Commands> log, std::vector<std::string> cmd) {
    // Copied into the log first, since the next line moves cmd away.
    log->push_back(cmd);
    auto result = co_await sonvero::run_process(std::move(cmd));
    co_return result;
}

// The render's options for the mode: subtitle files are written once, beside the clips.
sonvero::FFmpegRenderer::RenderOptions options_for(const std::string& mode, const fs::path& work,
                                                   const std::vector<sonvero::ClipEntry>& clips) {
    sonvero::FFmpegRenderer::RenderOptions options;
    if (mode == "plain") return options;
    const fs::path translated = work / "subtitles.srt", original = work / "original.srt";
    // The first file stands for both, as they are written together. The warm-up call creates them,
    // and later calls only fill in the options.
    if (!fs::exists(translated)) {
        std::vector<sonvero::Segment> segments;
        for (std::size_t i = 0; i < clips.size(); ++i) {
            sonvero::Segment s;
            s.start_time = clips[i].start_time;
            s.end_time = clips[i].end_time;
            s.original_text = "Line " + std::to_string(i + 1) + " of the original";
            s.translated_text = "Linea " + std::to_string(i + 1) + " traducida";
            segments.push_back(std::move(s));
        }
        std::FILE* out = std::fopen(translated.c_str(), "wb");
        const std::string srt = sonvero::generate_srt(segments, true);
        std::fwrite(srt.data(), 1, srt.size(), out);
        std::fclose(out);
        out = std::fopen(original.c_str(), "wb");
        const std::string original_srt = sonvero::generate_srt(segments, false);
        std::fwrite(original_srt.data(), 1, original_srt.size(), out);
        std::fclose(out);
    }
    // Order matters: this translated track comes first and has its last field set to true, and it
    // is the file that "burn" draws into the picture.
    options.subtitles.push_back(sonvero::SubtitleTrack{translated.string(), "spa", "Spanish", true});
    options.subtitles.push_back(sonvero::SubtitleTrack{original.string(), "eng", "English", false});
    if (mode == "burn") options.burn_subtitles = translated.string();
    return options;
}

// Performs one complete render and returns its wall time in seconds. Each command the renderer
// issues goes through one of two callbacks, which add it to `log` before running it; main turns
// the warm-up's log into the replay list.
double render_once(const fs::path& work, const fs::path& video, const std::vector<sonvero::ClipEntry>& clips,
                   std::shared_ptr<Commands> log, sonvero::FFmpegRenderer::RenderOptions options) {
    // The io_context and the renderer are new for each call, so neither carries anything over from
    // the run before.
    asio::io_context io;
    sonvero::FFmpegRenderer renderer(
        (work / "lang").string(), video.string(),
        [log](std::vector<std::string> cmd) { return recording_run(log, std::move(cmd)); },
        [log](const std::vector<std::string>& cmd, const sonvero::ProcessStreams& streams,
              const sonvero::AbortToken& abort) {
            log->push_back(cmd);
            return sonvero::run_process_blocking(cmd, streams, abort);
        });
    const auto t0 = Clock::now();
    // The clock starts just before this, so constructing the renderer and preparing its options
    // are not timed.
    auto future = asio::co_spawn(io, renderer.render(clips, std::move(options)), asio::use_future);
    io.run();
    // Rethrows a failure inside the render, so a broken run never yields a time.
    future.get();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs the recorded commands in their recorded order, each waited for before the next starts, and
// returns the wall time. A non-zero exit throws, as a failed command would make the comparison
// meaningless.
double replay_once(const Commands& commands) {
    const auto t0 = Clock::now();
    for (const auto& cmd : commands)
        if (spawn_wait(cmd) != 0) throw std::runtime_error("replayed command failed: " + cmd[0]);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // The renderer removes its intermediate tracks; so does the replay (outside the timing).
    for (const auto& cmd : commands) {
        // The last argument is taken as the output. Only .wav outputs of ffmpeg lying directly in
        // the temporary directory are deleted; a clip such as clips/0.wav under the work directory
        // has another parent and stays for the next run.
        const fs::path last = cmd.back();
        if (cmd[0] == "ffmpeg" && last.extension() == ".wav" && last.parent_path() == fs::temp_directory_path())
            fs::remove(last);
    }
    return seconds;
}

// Sorts its own copy, so the caller's order is kept. An even count averages the two middle values:
// 1, 2, 4, 9 gives 3. The vector must not be empty, which the check on `runs` in main ensures.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
}

}  // namespace

int main(int argc, char** argv) {
    const int clip_count = argc > 1 ? std::atoi(argv[1]) : 200;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const int video_seconds = argc > 3 ? std::atoi(argv[3]) : 120;
    const std::string mode = argc > 4 ? argv[4] : "plain";
    // atoi turns text that is not a number into 0, so such arguments are refused here too.
    if (clip_count < 1 || runs < 1 || video_seconds < 1 || (mode != "plain" && mode != "subtitles" && mode != "burn")) {
        std::fprintf(stderr, "usage: bench_render [clips] [runs] [video_seconds] [plain|subtitles|burn]\n");
        return 2;
    }

    std::string pattern = (fs::temp_directory_path() / "sonvero-bench-render-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer;
    // `pattern` holds the real name afterwards.
    if (!::mkdtemp(pattern.data())) return 1;
    const fs::path work = pattern;
    sonvero::WorkerPool pool(2);
    // Declared after the pool and therefore destroyed before it, so the slot never outlives the
    // pool it refers to.
    sonvero::ContextSlot<sonvero::WorkerPool>::Installed pool_slot(pool);
    try {
        const fs::path video = work / "source.mp4";
        const std::string secs = std::to_string(video_seconds);
        // A generated test picture with a steady tone, so no media file is needed and the input is
        // the same for each run.
        must({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=" + secs, "-f",
              "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=" + secs, "-c:v", "libx264", "-preset",
              "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", video.string()});
        const fs::path tone = work / "tone.wav";
        must({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=880:sample_rate=22050:duration=1.5",
              "-ac", "1", "-c:a", "pcm_s16le", tone.string()});
        // Distinct files, as the synthesis stage writes them.
        std::vector<sonvero::ClipEntry> clips;
        fs::create_directories(work / "clips");
        // By default 120 / 200 = 0.6 s between starts, while each clip lasts 1.5 s, so up to three
        // sound at once and the mix has overlaps to add up. The last starts at 119.4 s and runs
        // past the end of the video.
        const double spacing = static_cast<double>(video_seconds) / clip_count;
        for (int i = 0; i < clip_count; ++i) {
            const fs::path clip = work / "clips" / (std::to_string(i) + ".wav");
            fs::copy_file(tone, clip);
            clips.push_back(sonvero::ClipEntry{i * spacing, i * spacing + 1.5, clip.string()});
        }

        // Warm-up, and the command list the replay uses; the muxing run reads the track from a file.
        auto commands = std::make_shared<Commands>();
        // The time returned is dropped: this run fills the caches, the command list and, where the
        // mode needs them, the subtitle files.
        render_once(work, video, clips, commands, options_for(mode, work, clips));
        const fs::path track = work / "track.raw";
        {
            std::vector<sonvero::TrackMixer::Clip> placed;
            for (const auto& c : clips) placed.push_back(sonvero::TrackMixer::Clip{c.start_time, c.audio_path});
            // Built from the same clips and start times as the render, with the video's length as
            // the track's length.
            sonvero::TrackMixer mixer(placed, video_seconds);
            std::FILE* out = std::fopen(track.c_str(), "wb");
            std::vector<char> buf(1 << 16);
            while (std::size_t n = mixer.read(buf.data(), buf.size())) std::fwrite(buf.data(), 1, n, out);
            std::fclose(out);
        }
        // Only arguments equal to the whole placeholder are replaced. The renderer feeds the
        // muxing command through standard input; the replay has no mixer doing that, so the
        // command must name the finished file.
        for (auto& cmd : *commands)
            std::replace(cmd.begin(), cmd.end(), std::string(sonvero::STDIN_INPUT), track.string());
        std::vector<double> rendered, direct;
        for (int r = 0; r < runs; ++r) {
            // A separate log for each run, discarded afterwards: writing to `commands` would
            // lengthen the list being replayed.
            auto log = std::make_shared<Commands>();
            // Even runs render first and odd runs replay first. With an odd number of runs, such
            // as the default three, the renderer goes first once more often.
            if (r % 2 == 0) {
                rendered.push_back(render_once(work, video, clips, log, options_for(mode, work, clips)));
                direct.push_back(replay_once(*commands));
            } else {
                direct.push_back(replay_once(*commands));
                rendered.push_back(render_once(work, video, clips, log, options_for(mode, work, clips)));
            }
        }
        const double mr = median(rendered), md = median(direct);
        std::printf("render (%s) of %d clips over a %d s video: %zu child runs\n", mode.c_str(), clip_count,
                    video_seconds, commands->size());
        std::printf("  renderer      median %.3f s  (min %.3f, max %.3f)\n", mr,
                    *std::min_element(rendered.begin(), rendered.end()),
                    *std::max_element(rendered.begin(), rendered.end()));
        std::printf("  same commands median %.3f s  (min %.3f, max %.3f)\n", md,
                    *std::min_element(direct.begin(), direct.end()), *std::max_element(direct.begin(), direct.end()));
        // Relative to the direct commands: medians of 2.10 s and 2.00 s print +5.00 %. The figure
        // can be negative, since the replay runs its commands strictly one after another.
        std::printf("  overhead      %+.2f %%  (target < 5 %%)\n", (mr - md) / md * 100.0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_render: %s\n", e.what());
        // The clips, the track and the rendered output all lie under this directory, so a failed
        // run leaves none of them behind.
        fs::remove_all(work);
        return 1;
    }
    fs::remove_all(work);
    return 0;
}

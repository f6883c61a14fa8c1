/*
 * Turns speech clips and a source video into one finished file through ffmpeg. A render drops
 * unusable clips, measures the video, converts clips that are not readable WAV, and runs a single
 * muxing command into a hidden partial file that takes the final name last. The long runs share a
 * MuxRun: a worker thread blocks in the runner and moves the data, while the coroutine on the loop
 * polls the position and reports progress. Short commands go through run_command instead. Each
 * render resets abort_ and skipped_, which the helpers use, so two renders on one object must not
 * overlap.
 */
#include "media/renderer.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <string_view>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "media/ffmpeg_errors.hpp"
#include "media/pcm_audio.hpp"
#include "media/track_mixer.hpp"
#include "util/async_sleep.hpp"
#include "util/loop_gate.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"
#include "util/utf8.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace sonvero {

namespace {

std::shared_ptr<spdlog::logger> renderer_log() { return get_logger("sonvero.media.ffmpeg"); }

std::string join_blank(const std::vector<std::string>& args) {
    std::string out;
    for (const std::string& a : args) {
        if (!out.empty()) out += ' ';
        out += a;
    }
    return out;
}

// Entries whose clip is an existing, non-empty file, in the order given.
std::vector<ClipEntry> usable_clips(std::vector<ClipEntry> segments) {
    std::vector<ClipEntry> out;
    out.reserve(segments.size());
    for (ClipEntry& clip : segments) {
        if (clip.audio_path.empty()) continue;
        std::error_code ec;
        // With an error_code the check returns false instead of throwing, so a path that cannot be
        // examined is dropped as quietly as a missing one.
        if (!fs::is_regular_file(clip.audio_path, ec)) continue;
        // The file can vanish between the two checks; the error then drops the clip instead of
        // failing the render.
        const auto size = fs::file_size(clip.audio_path, ec);
        if (ec) continue;
        if (size == 0) {
            renderer_log()->warn("Skipping empty audio file: {}", clip.audio_path);
            continue;
        }
        out.push_back(std::move(clip));
    }
    return out;
}

// Takes the place of an empty callback, so callers can await the reporter without testing it
// first.
asio::awaitable<void> no_progress(double, std::string) { co_return; }

void throw_if_failed(const ProcessResult& result) {
    if (result.exit_code == 0) return;
    renderer_log()->error("FFmpeg error: {}", to_valid_utf8(result.stderr_text));
    throw std::runtime_error("FFmpeg failed: " + ffmpeg_failure_cause(result.stderr_text));
}

// Whole seconds, rounded down, with minutes that do not roll over into hours: 3725 seconds of
// frames give 3725 / 60 = 62 and 3725 % 60 = 5, shown as "62:05".
std::string clock_text(std::int64_t frames) {
    const std::int64_t s = frames / TrackMixer::SAMPLE_RATE;
    return fmt::format("{}:{:02}", s / 60, s % 60);
}

// ffmpeg's "-progress" report ("key=value" lines), read on the worker thread: how far the
// output has got.
class ProgressReader {
public:
    // A chunk may stop in the middle of a line, so the unfinished tail waits in line_ for the next
    // one: "out_time_us=15" followed by "00000\n" yields the single value 1500000.
    void feed(std::string_view chunk) {
        line_.append(chunk);
        // The view handed to take() points into line_, so the line may be erased only after take()
        // has returned.
        for (std::size_t end; (end = line_.find('\n')) != std::string::npos; line_.erase(0, end + 1))
            take(std::string_view(line_).substr(0, end));
    }
    // Called on the loop thread while feed() runs on the worker. Relaxed order is enough because
    // the number stands alone and announces no other data.
    std::int64_t microseconds() const { return position_.load(std::memory_order_relaxed); }

private:
    void take(std::string_view line) {
        constexpr std::string_view key = "out_time_us=";
        if (!line.starts_with(key)) return;
        line.remove_prefix(key.size());
        std::int64_t value = 0;
        // Text that is not a number, such as "N/A", fails to parse and leaves the last known
        // position in place, as do zero and negative values.
        const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
        if (ec == std::errc{} && value > 0) position_.store(value, std::memory_order_relaxed);
    }
    std::string line_;
    std::atomic<std::int64_t> position_{0};
};

// ffmpeg reports its progress on standard output, which nothing else uses; -nostats keeps
// standard error to what explains a failure. (Not built in a coroutine frame: GCC 12.)
std::vector<std::string> with_progress_report(std::vector<std::string> cmd) {
    const std::vector<std::string> args = {"-progress", "pipe:1", "-nostats"};
    // Placed right after the program name, so the output path stays the last argument: {"ffmpeg",
    // "-i", "a"} becomes {"ffmpeg", "-progress", "pipe:1", "-nostats", "-i", "a"}. The command
    // must hold at least the program name, or begin() + 1 would lie past the end.
    cmd.insert(cmd.begin() + 1, args.begin(), args.end());
    return cmd;
}

// The muxing run on a worker thread, shared with it: a render abandoned meanwhile leaves the
// worker nothing dangling.
struct MuxRun {
    std::unique_ptr<TrackMixer> mixer;  // none when the run reads no track
    ProgressReader progress;            // used without a mixer
    std::vector<std::string> command;
    FFmpegRenderer::StreamRunner runner;
    // A token of this run's own: tripping it stops the worker without tripping the render's token.
    AbortToken stop;
    // Written on the worker; the loop thread may read it only once ended is open.
    ProcessResult result;
    // What the runner threw, or null; set on the loop thread just before ended opens.
    std::exception_ptr error;
    LoopGate ended;  // loop thread only

    // How far the run has got, in track frames.
    std::int64_t position() const {
        if (mixer) return mixer->frames_written();
        // Multiplying before dividing keeps the fraction of a second: 1500000 microseconds give
        // one and a half times SAMPLE_RATE, where dividing first would give just one.
        return progress.microseconds() * TrackMixer::SAMPLE_RATE / 1000000;
    }
};

// The stream callbacks hold plain pointers into the run. That is enough because they are used
// during the runner's blocking call, while the outer lambda's shared_ptr keeps the run alive.
std::function<void()> mux_job(const std::shared_ptr<MuxRun>& run) {
    return [run] {
        ProcessStreams streams;
        if (TrackMixer* mixer = run->mixer.get())
            streams.stdin_source = [mixer](char* buffer, std::size_t capacity) { return mixer->read(buffer, capacity); };
        else
            streams.stdout_sink = [run = run.get()](std::string_view chunk) { run->progress.feed(chunk); };
        run->result = run->runner(run->command, streams, run->stop);
    };
}

// Takes the pointer by value so that the coroutine frame owns a share of the run for as long as
// the worker is busy.
asio::awaitable<void> run_mux(std::shared_ptr<MuxRun> run) { co_await offload(mux_job(run)); }

// Lambdas are built outside the coroutines: GCC 12 destroys copies captured by a lambda built
// in a coroutine frame once too often.
void start_mux(const asio::any_io_executor& ex, const std::shared_ptr<MuxRun>& run) {
    // The handler gets a null exception on success. The error is stored before the gate opens,
    // because follow_run reads it as soon as the gate wakes it.
    asio::co_spawn(ex, run_mux(run), [run](std::exception_ptr e) {
        run->error = e;
        run->ended.open();
    });
}

// Works one way only: the render's abort reaches the run, but a run stopped after a failure does
// not mark the render as cancelled. The caller keeps the registration while the run lasts.
AbortToken::Registration forward_trip(const AbortToken& from, const AbortToken& to) {
    return from.on_trip([to] { to.trip(); });
}

// Wakes at each interval, or as soon as the run has ended.
asio::awaitable<void> tick(MuxRun& run, std::chrono::milliseconds interval) {
    using namespace asio::experimental::awaitable_operators;
    if (run.ended.is_open()) co_return;
    // The first of the two to finish cancels the other, so a run that ends early is not held up
    // for the rest of the interval.
    co_await (run.ended.wait() || sleep_for(std::chrono::duration<double>(interval).count()));
}

// Runs the prepared run on a worker and reports how far it has got until it ends; progress
// 0.02 .. 0.9, "{what}: m:ss of m:ss".
asio::awaitable<void> follow_run(std::shared_ptr<MuxRun> run, AbortToken abort, std::int64_t total_frames,
                                 std::string what, FFmpegRenderer::ProgressCallback report,
                                 std::chrono::milliseconds interval) {
    renderer_log()->debug("Running: {}", join_blank(run->command));
    const auto ex = co_await asio::this_coro::executor;
    const AbortToken::Registration forward = forward_trip(abort, run->stop);
    start_mux(ex, run);

    // The exception is carried out of the catch block because a handler may not contain co_await,
    // and the worker still has to be awaited before rethrowing.
    std::exception_ptr failure;
    try {
        // At least 1, so a video of zero length does not divide by zero below; the message still
        // shows the real total.
        const std::int64_t total = std::max<std::int64_t>(1, total_frames);
        std::int64_t reported = 0;
        while (!run->ended.is_open()) {
            co_await tick(*run, interval);
            if (run->ended.is_open()) break;
            const std::int64_t frames = run->position();
            // A stalled run repeats no report, and progress cannot go backwards.
            if (frames <= reported) continue;
            reported = frames;
            // Capped because the run may pass the expected length. Halfway through, the report is
            // 0.02 + 0.88 * 0.5 = 0.46; at the end or beyond it is 0.90.
            const double fraction = std::min(1.0, static_cast<double>(frames) / static_cast<double>(total));
            std::string message =
                fmt::format("{}: {} of {}", what, clock_text(frames), clock_text(total_frames));
            co_await report(0.02 + 0.88 * fraction, std::move(message));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The worker must not outlive the render's interest in it: stop it and wait for it.
        run->stop.trip();
        co_await run->ended.wait();
        std::rethrow_exception(failure);
    }
    // The abort comes first because a killed program also ends with an error, which would
    // otherwise hide the cancellation. The runner's exception comes next, since result is not
    // filled in when the runner threw.
    abort.throw_if_tripped();
    if (run->error) std::rethrow_exception(run->error);
    throw_if_failed(run->result);
}

}  // namespace

// output_dir_ is built from the member project_dir_, as the parameter has been moved from by then;
// this relies on project_dir_ being declared before output_dir_. An output directory that cannot
// be created makes the constructor throw.
FFmpegRenderer::FFmpegRenderer(std::string project_dir, std::string video_path, CommandRunner runner,
                               StreamRunner stream_runner)
    : project_dir_(std::move(project_dir)),
      video_path_(std::move(video_path)),
      output_dir_((fs::path(project_dir_) / "output").string()),
      runner_(std::move(runner)),
      stream_runner_(std::move(stream_runner)) {
    fs::create_directories(output_dir_);
}

asio::awaitable<std::string> FFmpegRenderer::render(std::vector<ClipEntry> segments) {
    RenderOptions options;
    auto path = co_await render(std::move(segments), std::move(options));
    co_return path;
}

asio::awaitable<std::string> FFmpegRenderer::render(std::vector<ClipEntry> segments, RenderOptions options) {
    abort_ = options.abort;
    skipped_.clear();
    const std::string output_path = (fs::path(output_dir_) / options.output_filename).string();
    std::vector<ClipEntry> usable = usable_clips(std::move(segments));
    Reporter report = options.progress_callback ? options.progress_callback : Reporter(no_progress);
    TempFile partial = partial_output(options.output_filename);

    SubtitleOptions subtitles;
    subtitles.tracks = std::move(options.subtitles);
    subtitles.burn_path = std::move(options.burn_subtitles);
    subtitles.codec = subtitle_codec_for(options.output_filename);

    if (usable.empty()) {
        renderer_log()->warn("No valid audio segments, copying original video");
        if (subtitles.burn_path) {
            // The picture is re-encoded: as slow as a dub, so it reports and cancels like one.
            const double duration = co_await get_video_duration();
            std::string message = "No audio segments, keeping the original sound";
            co_await report(0.02, std::move(message));
            std::vector<std::string> cmd = copy_video_command(video_path_, partial.string(), subtitles);
            co_await run_with_progress(duration, std::move(cmd), report, options.progress_interval);
            std::string done = "Subtitles burnt into the picture";
            co_await report(0.9, std::move(done));
        } else {
            std::string message = "No audio segments, copying original video";
            // Reported before the copy starts, because copy_video gives no progress of its own.
            co_await report(0.9, std::move(message));
            co_await copy_video(partial.string(), std::move(subtitles));
        }
    } else {
        const double duration = co_await get_video_duration();
        const std::size_t n = usable.size();
        std::string started = fmt::format("Processing {} audio segments...", n);
        co_await report(0.0, std::move(started));
        renderer_log()->info("Creating dubbed audio track with {} segments", n);
        // Owns the converted WAV files, which the clips name only by path; it must stay alive
        // until mix_and_mux has finished reading them.
        std::vector<TempFile> converted;
        // The list can shrink again here. If no clip can be converted, the run goes on with an
        // empty list and does not turn to the copy branch.
        std::vector<ClipEntry> clips = co_await readable_clips(std::move(usable), converted);

        CombineRequest request;
        request.video_path = video_path_;
        // The speech track arrives through ffmpeg's standard input as raw samples without a
        // header, so the options on the next line have to describe its format.
        request.dubbed_audio = STDIN_INPUT;
        request.dubbed_input_options = raw_track_input_options();
        request.output_path = output_path;
        request.mix_original = options.mix_original;
        request.original_volume = options.original_volume;
        std::error_code ec;
        // A background that has gone missing is the stage's warning to give, not a failure here.
        if (options.bg_audio_path && !options.bg_audio_path->empty() && fs::exists(*options.bg_audio_path, ec))
            request.bg_audio_path = options.bg_audio_path;
        request.bg_volume = options.bg_volume;
        request.vocal_gain = options.vocal_gain;
        request.bg_gain = options.bg_gain;
        request.subtitles = std::move(subtitles);
        request.duration = duration;
        CombinePlan plan = plan_combine(request);
        // The plan is made for the final path, then its last argument is replaced; plan_combine
        // must therefore keep the output path at the end of the command.
        plan.command.back() = partial.string();
        renderer_log()->info("{}", plan.log_line);

        std::string combining = "Combining video with dubbed audio...";
        co_await report(0.02, std::move(combining));
        co_await mix_and_mux(std::move(clips), duration, std::move(plan.command), report, options.progress_interval);
        std::string done = "Audio processing complete";
        co_await report(0.9, std::move(done));
    }

    // An abort that trips during the last report is still honoured, and an earlier result under
    // the same name stays untouched.
    abort_.throw_if_tripped();
    fs::rename(partial.path(), output_path);
    // Released only after the rename: if that throws, partial still owns its file and cleans it
    // up.
    partial.release();
    renderer_log()->info("Rendered video saved to: {}", output_path);
    co_return output_path;
}

asio::awaitable<std::vector<ClipEntry>> FFmpegRenderer::readable_clips(std::vector<ClipEntry> segments,
                                                                       std::vector<TempFile>& converted) {
    std::vector<ClipEntry> readable;
    readable.reserve(segments.size());
    for (ClipEntry& clip : segments) {
        if (wav_file_seconds(clip.audio_path)) {
            readable.push_back(std::move(clip));
            continue;
        }
        // Belongs to this round of the loop, so a failed conversion discards its file; a
        // successful one moves into converted.
        TempFile wav(".wav");
        std::string failure;
        try {
            co_await run_ffmpeg(clip_to_wav_command(clip.audio_path, wav.string()));
        } catch (const OperationAborted&) {
            // Has to come before the general handler, or a cancelled render would count the clip
            // as unreadable and go on with the next one.
            throw;
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (!failure.empty()) {
            // Unreadable is treated like missing: left out, and said.
            skipped_.emplace_back(clip.audio_path, failure);
            continue;
        }
        // Replaced only on success, so skipped_ names the clip's own file and not the temporary
        // one.
        clip.audio_path = wav.string();
        converted.push_back(std::move(wav));
        readable.push_back(std::move(clip));
    }
    co_return readable;
}

asio::awaitable<void> FFmpegRenderer::mix_and_mux(std::vector<ClipEntry> clips, double duration,
                                                  std::vector<std::string> cmd, Reporter report,
                                                  std::chrono::milliseconds interval) {
    abort_.throw_if_tripped();
    auto run = std::make_shared<MuxRun>();
    // Tripped by the render's token, and by a failure here, so the worker ends either way.
    run->stop = AbortToken::create();
    std::vector<TrackMixer::Clip> placed;
    placed.reserve(clips.size());
    for (ClipEntry& c : clips) placed.push_back(TrackMixer::Clip{c.start_time, std::move(c.audio_path)});
    // The mixer and the runner receive the same stop token, so it has to be created before this
    // line.
    run->mixer = std::make_unique<TrackMixer>(std::move(placed), duration, run->stop);
    run->command = std::move(cmd);
    // Read before the run starts, while no worker is using the mixer yet.
    const std::int64_t total = run->mixer->min_frames();
    run->runner = stream_runner_ ? stream_runner_ : StreamRunner(run_process_blocking);
    co_await follow_run(run, abort_, total, "Combining video with dubbed audio", std::move(report), interval);
    // The mixing thread is done with the mixer.
    for (const auto& entry : run->mixer->skipped()) skipped_.push_back(entry);
}

asio::awaitable<void> FFmpegRenderer::run_with_progress(double duration, std::vector<std::string> cmd,
                                                        Reporter report, std::chrono::milliseconds interval) {
    abort_.throw_if_tripped();
    auto run = std::make_shared<MuxRun>();
    run->stop = AbortToken::create();
    // No mixer is set for this run, so mux_job sends standard output to the progress reader and
    // position() takes its value from there.
    run->command = with_progress_report(std::move(cmd));
    // Seconds become track frames, the unit follow_run expects from both kinds of run.
    const auto total = static_cast<std::int64_t>(duration * TrackMixer::SAMPLE_RATE);
    run->runner = stream_runner_ ? stream_runner_ : StreamRunner(run_process_blocking);
    co_await follow_run(run, abort_, total, "Burning subtitles into the picture", std::move(report), interval);
}

TempFile FFmpegRenderer::partial_output(const std::string& output_filename) const {
    const fs::path name(output_filename);
    // "dubbed.mp4" gives the prefix ".dubbed.part-" and the suffix ".mp4".
    const std::string prefix = "." + name.stem().string() + ".part-";
    const std::string suffix = name.extension().string();
    // What a render cut short by a crash left: renders of one project never run at once.
    std::error_code ec;
    // Clearing up is best effort: a directory that cannot be listed ends the loop, and a file that
    // cannot be removed is left.
    for (fs::directory_iterator it(output_dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().string();
        // The exact length keeps other files that merely start and end alike: for "dubbed.mp4" it
        // is 13 + 6 + 4 = 23 characters. The 6 must agree with the number of characters TempFile
        // puts between prefix and suffix.
        if (file.size() == prefix.size() + 6 + suffix.size() && file.starts_with(prefix) && file.ends_with(suffix)) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
    return TempFile(fs::path(output_dir_), suffix, prefix);
}

asio::awaitable<double> FFmpegRenderer::get_video_duration() {
    std::vector<std::string> cmd = probe_duration_command(video_path_);
    ProcessResult result = co_await run_command(std::move(cmd));
    if (result.exit_code != 0)
        throw std::runtime_error("Failed to get video duration: " + ffmpeg_failure_cause(result.stderr_text));
    co_return parse_duration_output(result.stdout_text);
}

asio::awaitable<ProcessResult> FFmpegRenderer::run_command(std::vector<std::string> cmd) {
    // An injected runner is not given the token, so with one this check before the start is where
    // a cancelled render stops.
    abort_.throw_if_tripped();
    if (runner_) co_return co_await runner_(std::move(cmd));
    co_return co_await run_process(std::move(cmd), abort_);
}

asio::awaitable<void> FFmpegRenderer::run_ffmpeg(std::vector<std::string> cmd) {
    // Logged first, because the next line moves the command away.
    renderer_log()->debug("Running: {}", join_blank(cmd));
    ProcessResult result = co_await run_command(std::move(cmd));
    throw_if_failed(result);
}

asio::awaitable<std::string> FFmpegRenderer::copy_video(std::string output_path, SubtitleOptions subtitles) {
    std::vector<std::string> cmd = copy_video_command(video_path_, output_path, subtitles);
    co_await run_ffmpeg(std::move(cmd));
    co_return output_path;
}

}  // namespace sonvero

#include "media/renderer.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "media/ffmpeg_errors.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace sonvero {

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("sonvero.media.ffmpeg"); }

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
        if (!fs::is_regular_file(clip.audio_path, ec)) continue;
        const auto size = fs::file_size(clip.audio_path, ec);
        if (ec) continue;
        if (size == 0) {
            logger()->warn("Skipping empty audio file: {}", clip.audio_path);
            continue;
        }
        out.push_back(std::move(clip));
    }
    return out;
}

asio::awaitable<void> no_progress(double, std::string) { co_return; }

}  // namespace

FFmpegRenderer::FFmpegRenderer(std::string project_dir, std::string video_path, CommandRunner runner)
    : project_dir_(std::move(project_dir)),
      video_path_(std::move(video_path)),
      output_dir_((fs::path(project_dir_) / "output").string()),
      runner_(std::move(runner)) {
    fs::create_directories(output_dir_);
}

asio::awaitable<std::string> FFmpegRenderer::render(std::vector<ClipEntry> segments) {
    RenderOptions options;
    auto path = co_await render(std::move(segments), std::move(options));
    co_return path;
}

asio::awaitable<std::string> FFmpegRenderer::render(std::vector<ClipEntry> segments, RenderOptions options) {
    abort_ = options.abort;
    const std::string output_path = (fs::path(output_dir_) / options.output_filename).string();
    std::vector<ClipEntry> usable = usable_clips(std::move(segments));
    Reporter report = options.progress_callback ? options.progress_callback : Reporter(no_progress);

    if (usable.empty()) {
        logger()->warn("No valid audio segments, copying original video");
        std::string message = "No audio segments, copying original video";
        co_await report(0.9, std::move(message));
        std::string target = output_path;
        co_await copy_video(std::move(target));
        co_return output_path;
    }

    TempFile dubbed = co_await create_dubbed_audio(std::move(usable), report);

    std::string message = "Combining video with dubbed audio...";
    co_await report(0.9, std::move(message));
    co_await combine_video_audio(dubbed.string(), output_path, options.mix_original, options.original_volume,
                                 options.bg_audio_path, options.bg_volume, options.vocal_gain, options.bg_gain);
    logger()->info("Rendered video saved to: {}", output_path);
    co_return output_path;
}

asio::awaitable<TempFile> FFmpegRenderer::create_dubbed_audio(std::vector<ClipEntry> segments, Reporter report) {
    const double duration = co_await get_video_duration();
    const std::size_t n = segments.size();
    if (n > RENDER_BATCH_SIZE) {
        logger()->info("Processing {} segments in batches of {}", n, RENDER_BATCH_SIZE);
        auto merged = co_await create_dubbed_audio_batched(std::move(segments), duration, RENDER_BATCH_SIZE, report);
        co_return std::move(merged);
    }
    std::string started = fmt::format("Processing {} audio segments...", n);
    co_await report(0.0, std::move(started));
    auto track = co_await create_dubbed_audio_simple(std::move(segments), duration);
    std::string done = "Audio processing complete";
    co_await report(0.85, std::move(done));
    co_return std::move(track);
}

asio::awaitable<TempFile> FFmpegRenderer::create_dubbed_audio_simple(std::vector<ClipEntry> segments,
                                                                    double duration) {
    TempFile output(".wav");
    std::vector<std::string> cmd = delay_mix_command(segments, duration, output.string());
    logger()->info("Creating dubbed audio track with {} segments", segments.size());
    co_await run_ffmpeg(std::move(cmd));
    co_return std::move(output);
}

asio::awaitable<TempFile> FFmpegRenderer::create_dubbed_audio_batched(std::vector<ClipEntry> segments,
                                                                     double duration, std::size_t batch_size,
                                                                     Reporter report) {
    std::vector<std::vector<ClipEntry>> batches = split_into_batches(std::move(segments), batch_size);
    const std::size_t total = batches.size();
    const double step = 0.9 / static_cast<double>(total + 1);

    std::vector<TempFile> batch_files;
    for (std::size_t b = 1; b <= total; ++b) {
        std::vector<ClipEntry> batch = std::move(batches[b - 1]);
        logger()->info("Processing batch {}/{} ({} segments)", b, total, batch.size());
        std::string starting = fmt::format("Processing audio batch {}/{}...", b, total);
        co_await report(static_cast<double>(b - 1) * step, std::move(starting));
        const int batch_num = static_cast<int>(b);
        TempFile file = co_await create_batch_audio(std::move(batch), duration, batch_num);
        batch_files.push_back(std::move(file));
        std::string completed = fmt::format("Completed batch {}/{}", b, total);
        co_await report(static_cast<double>(b) * step, std::move(completed));
    }
    logger()->info("Merging {} batch files", total);
    std::string merging = fmt::format("Merging {} audio batches...", total);
    co_await report(static_cast<double>(total) * step, std::move(merging));
    TempFile merged = co_await merge_batch_files(std::move(batch_files), duration);
    std::string done = "Audio merge complete";
    co_await report(0.85, std::move(done));
    co_return std::move(merged);
}

asio::awaitable<TempFile> FFmpegRenderer::create_batch_audio(std::vector<ClipEntry> segments, double duration,
                                                            int batch_num) {
    TempFile output(fmt::format("_batch{}.wav", batch_num));
    std::vector<std::string> cmd = delay_mix_command(segments, duration, output.string());
    co_await run_ffmpeg(std::move(cmd));
    co_return std::move(output);
}

asio::awaitable<TempFile> FFmpegRenderer::merge_batch_files(std::vector<TempFile> batch_files, double) {
    TempFile output("_merged.wav");
    std::vector<std::string> inputs;
    inputs.reserve(batch_files.size());
    for (const TempFile& file : batch_files) inputs.push_back(file.string());
    std::vector<std::string> cmd = merge_command(inputs, output.string());
    co_await run_ffmpeg(std::move(cmd));
    co_return std::move(output);
}

asio::awaitable<double> FFmpegRenderer::get_video_duration() {
    std::vector<std::string> cmd = probe_duration_command(video_path_);
    ProcessResult result = co_await run_command(std::move(cmd));
    if (result.exit_code != 0)
        throw std::runtime_error("Failed to get video duration: " + ffmpeg_failure_cause(result.stderr_text));
    co_return parse_duration_output(result.stdout_text);
}

asio::awaitable<ProcessResult> FFmpegRenderer::run_command(std::vector<std::string> cmd) {
    abort_.throw_if_tripped();
    if (runner_) co_return co_await runner_(std::move(cmd));
    co_return co_await run_process(std::move(cmd), abort_);
}

asio::awaitable<void> FFmpegRenderer::run_ffmpeg(std::vector<std::string> cmd) {
    logger()->debug("Running: {}", join_blank(cmd));
    ProcessResult result = co_await run_command(std::move(cmd));
    if (result.exit_code == 0) co_return;
    logger()->error("FFmpeg error: {}", to_valid_utf8(result.stderr_text));
    throw std::runtime_error("FFmpeg failed: " + ffmpeg_failure_cause(result.stderr_text));
}

asio::awaitable<void> FFmpegRenderer::combine_video_audio(std::string dubbed_audio, std::string output_path,
                                                          bool mix_original, double original_volume,
                                                          std::optional<std::string> bg_audio_path, double bg_volume,
                                                          int vocal_gain, int bg_gain) {
    CombineRequest request;
    request.video_path = video_path_;
    request.dubbed_audio = std::move(dubbed_audio);
    request.output_path = std::move(output_path);
    request.mix_original = mix_original;
    request.original_volume = original_volume;
    std::error_code ec;
    // A background that has gone missing is the stage's warning to give, not a failure here.
    if (bg_audio_path && !bg_audio_path->empty() && fs::exists(*bg_audio_path, ec)) request.bg_audio_path = bg_audio_path;
    request.bg_volume = bg_volume;
    request.vocal_gain = vocal_gain;
    request.bg_gain = bg_gain;

    CombinePlan plan = plan_combine(request);
    logger()->info("{}", plan.log_line);
    co_await run_ffmpeg(std::move(plan.command));
}

asio::awaitable<std::string> FFmpegRenderer::copy_video(std::string output_path) {
    std::vector<std::string> cmd = copy_video_command(video_path_, output_path);
    co_await run_ffmpeg(std::move(cmd));
    co_return output_path;
}

}  // namespace sonvero

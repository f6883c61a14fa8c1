#pragma once
// FFmpegRenderer: the dubbed video of one project language. Places every speech clip at its
// start on a silent track as long as the video (at most 50 clips per ffmpeg run; more are
// mixed in batches and the batch tracks merged), then muxes that track, optionally over a
// background, with the source picture copied unchanged.
//
// Intermediate tracks are owned temporary files in the service's temporary directory
// (util/temp_file.hpp): "...wav" (one run), "..._batch{n}.wav", "..._merged.wav". None outlives
// the render that made it, however it ends: completed tracks are removed as soon as they are
// used, and the file of an ffmpeg run that failed is removed at once.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "media/ffmpeg_commands.hpp"
#include "util/process.hpp"
#include "util/temp_file.hpp"

namespace sonvero {

class FFmpegRenderer {
public:
    // Receives (progress 0.0..1.0, message); awaited before the render goes on.
    using ProgressCallback = std::function<boost::asio::awaitable<void>(double, std::string)>;
    // How child programs run; tests substitute one that records the commands.
    using CommandRunner = std::function<boost::asio::awaitable<ProcessResult>(std::vector<std::string>)>;

    struct RenderOptions {
        std::string output_filename = "dubbed.mp4";  // inside output_dir; its extension picks the container
        bool mix_original = false;                   // mix the speech over the video's own sound
        double original_volume = 0.2;                // linear level of the video's own sound
        ProgressCallback progress_callback;          // reports 0.0 .. 0.9; may be empty
        std::optional<std::string> bg_audio_path;    // ignored when the file does not exist
        double bg_volume = 1.0;                      // linear level of the background before its gain
        int vocal_gain = 0;                          // 3 dB steps
        int bg_gain = 0;
        AbortToken abort;                            // kills the running program when it trips
    };

    // Creates project_dir/output (with missing parents).
    FFmpegRenderer(std::string project_dir, std::string video_path, CommandRunner runner = {});

    // Writes output_dir/output_filename and returns its path. Entries without an existing,
    // non-empty clip file are left out; with none left the source video is stream-copied.
    // Fails with "Failed to get video duration: ..." or "FFmpeg failed: {stderr}".
    boost::asio::awaitable<std::string> render(std::vector<ClipEntry> segments, RenderOptions options);
    boost::asio::awaitable<std::string> render(std::vector<ClipEntry> segments);

    static int gain_to_db(int gain) { return sonvero::gain_to_db(gain); }

    const std::string& project_dir() const { return project_dir_; }
    const std::string& video_path() const { return video_path_; }
    const std::string& output_dir() const { return output_dir_; }

private:
    using Reporter = std::function<boost::asio::awaitable<void>(double, std::string)>;

    // The dubbed track; progress 0.0 .. 0.85.
    boost::asio::awaitable<TempFile> create_dubbed_audio(std::vector<ClipEntry> segments, Reporter report);
    boost::asio::awaitable<TempFile> create_dubbed_audio_simple(std::vector<ClipEntry> segments, double duration);
    boost::asio::awaitable<TempFile> create_dubbed_audio_batched(std::vector<ClipEntry> segments, double duration,
                                                                 std::size_t batch_size, Reporter report);
    boost::asio::awaitable<TempFile> create_batch_audio(std::vector<ClipEntry> segments, double duration,
                                                        int batch_num);
    boost::asio::awaitable<TempFile> merge_batch_files(std::vector<TempFile> batch_files, double duration);

    boost::asio::awaitable<double> get_video_duration();
    boost::asio::awaitable<void> run_ffmpeg(std::vector<std::string> cmd);
    boost::asio::awaitable<void> combine_video_audio(std::string dubbed_audio, std::string output_path,
                                                     bool mix_original, double original_volume,
                                                     std::optional<std::string> bg_audio_path, double bg_volume,
                                                     int vocal_gain, int bg_gain);
    boost::asio::awaitable<std::string> copy_video(std::string output_path);

    std::string project_dir_;
    std::string video_path_;
    std::string output_dir_;
    // Through the injected runner, else run_process with the render's token.
    boost::asio::awaitable<ProcessResult> run_command(std::vector<std::string> cmd);

    CommandRunner runner_;
    AbortToken abort_;
};

}  // namespace sonvero

#pragma once
// FFmpegRenderer: the dubbed video of one project language. Every speech clip is placed at its
// start on a silent track as long as the video; the track is mixed in process as ffmpeg
// consumes it (media/track_mixer.hpp) and streamed into the one ffmpeg run that muxes it,
// optionally over a background, with the source picture copied unchanged (or re-encoded with
// subtitles drawn in) and subtitle files as soft tracks. Nothing as long as the video is
// written to disk but the result, and memory holds only the clips that overlap.
//
// The result is written under a hidden name in the output directory and renamed into place
// once complete: a render that fails or is cancelled leaves no partial video. Clips that are
// not WAV are first converted by ffmpeg into owned temporary files (util/temp_file.hpp).

#include <chrono>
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
    // How the muxing run, fed through its standard input, runs; called on a worker thread and
    // blocks until the program ends (run_process_blocking's contract).
    using StreamRunner =
        std::function<ProcessResult(const std::vector<std::string>&, const ProcessStreams&, const AbortToken&)>;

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
        // How often progress is reported while the track is mixed and muxed.
        std::chrono::milliseconds progress_interval{3000};
        // Soft tracks of the result, in order; their codec follows the output's container.
        std::vector<SubtitleTrack> subtitles;
        // An SRT file drawn into the picture (re-encoded then, which is the slow part).
        std::optional<std::string> burn_subtitles;
    };

    // Creates project_dir/output (with missing parents).
    FFmpegRenderer(std::string project_dir, std::string video_path, CommandRunner runner = {},
                   StreamRunner stream_runner = {});

    // Writes output_dir/output_filename and returns its path. Entries without an existing,
    // non-empty clip file are left out; with none left the source video is stream-copied.
    // Fails with "Failed to get video duration: ...", "FFmpeg failed: {stderr}", "Cannot read
    // WAV file ...", or OperationAborted when the token trips.
    boost::asio::awaitable<std::string> render(std::vector<ClipEntry> segments, RenderOptions options);
    boost::asio::awaitable<std::string> render(std::vector<ClipEntry> segments);

    static int gain_to_db(int gain) { return sonvero::gain_to_db(gain); }

    const std::string& project_dir() const { return project_dir_; }
    const std::string& video_path() const { return video_path_; }
    const std::string& output_dir() const { return output_dir_; }
    // After render(): the clips that could not be read and were left out, with the reason.
    const std::vector<std::pair<std::string, std::string>>& skipped_clips() const { return skipped_; }

private:
    using Reporter = std::function<boost::asio::awaitable<void>(double, std::string)>;

    // The clips as the mixer reads them: WAV files as they are, others converted.
    boost::asio::awaitable<std::vector<ClipEntry>> readable_clips(std::vector<ClipEntry> segments,
                                                                  std::vector<TempFile>& converted);
    // Mixes the track into the muxing command's input; progress 0.02 .. 0.9.
    boost::asio::awaitable<void> mix_and_mux(std::vector<ClipEntry> clips, double duration, std::vector<std::string> cmd,
                                             Reporter report, std::chrono::milliseconds interval);
    // Runs a command that reads no track, with progress 0.02 .. 0.9 from ffmpeg's own report.
    boost::asio::awaitable<void> run_with_progress(double duration, std::vector<std::string> cmd, Reporter report,
                                                   std::chrono::milliseconds interval);

    boost::asio::awaitable<double> get_video_duration();
    boost::asio::awaitable<void> run_ffmpeg(std::vector<std::string> cmd);
    boost::asio::awaitable<std::string> copy_video(std::string output_path, SubtitleOptions subtitles);
    // The result's file while it is written: hidden, beside the result, same extension.
    TempFile partial_output(const std::string& output_filename) const;

    // Through the injected runner, else run_process with the render's token.
    boost::asio::awaitable<ProcessResult> run_command(std::vector<std::string> cmd);

    std::string project_dir_;
    std::string video_path_;
    std::string output_dir_;
    CommandRunner runner_;
    StreamRunner stream_runner_;
    AbortToken abort_;
    std::vector<std::pair<std::string, std::string>> skipped_;
};

}  // namespace sonvero

#include "media/separation_input.hpp"

#include <filesystem>
#include <stdexcept>

#include "providers/recognition_audio.hpp"

namespace sonvero {

namespace fs = std::filesystem;

namespace {

// Owns the file ffmpeg writes until it has been renamed into place.
class PartialFile {
public:
    explicit PartialFile(fs::path path) : path_(std::move(path)) {}
    ~PartialFile() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove(path_, ignored);
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    const fs::path& path() const { return path_; }
    void move_to(const fs::path& target) {
        fs::rename(path_, target);
        path_.clear();
    }

private:
    fs::path path_;
};

}  // namespace

std::vector<std::string> separation_input_args(const std::string& video_path, const std::string& output_path) {
    return {"ffmpeg", "-v",     "error", "-i", video_path, "-map", "0:a:0", "-vn", "-ac",
            "2",      "-ar",    "44100", "-c:a", "flac",   "-f",   "flac",  "-y",  output_path};
}

boost::asio::awaitable<std::string> extract_separation_input(std::string video_path, std::string audio_dir,
                                                             AbortToken abort) {
    fs::create_directories(audio_dir);
    const fs::path target = fs::path(audio_dir) / SEPARATION_INPUT_FILE;
    PartialFile partial(fs::path(audio_dir) / (std::string(SEPARATION_INPUT_FILE) + ".partial"));
    co_await run_ffmpeg(separation_input_args(video_path, partial.path().string()), "Audio extraction failed: ",
                        std::move(abort), "The video has no sound to separate");
    partial.move_to(target);
    co_return target.string();
}

}  // namespace sonvero

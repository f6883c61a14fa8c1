/*
 * Extracts the first audio stream of a video as a stereo FLAC file, written under a partial name
 * and renamed once ffmpeg has succeeded, so the final name does not show a half-written file. A
 * separate check decodes a file block by block and compares the two channels to tell whether they
 * carry practically the same sound.
 */
#include "media/separation_input.hpp"

#include <filesystem>
#include <stdexcept>

#include "providers/recognition_audio.hpp"
#include "providers/separation/pcm_pipes.hpp"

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
        // Cleared only after the rename has worked; if it throws, the destructor still removes the
        // partial file.
        path_.clear();
    }

private:
    fs::path path_;
};

}  // namespace

// The format is named with -f because ffmpeg cannot infer it from a name ending in ".partial"; -y
// overwrites a partial file left behind earlier.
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
                        std::move(abort));
    partial.move_to(target);
    co_return target.string();
}

bool has_mono_sound(const std::string& path, const AbortToken& abort) {
    double side = 0.0;
    double mid = 0.0;
    separation::decode_pcm_blocks(
        path, 16000, 2, 1 << 14,
        [&](separation::AudioMatrix& block) {
            abort.throw_if_tripped();
            const float* l = block.row(0);
            const float* r = block.row(1);
            for (std::size_t i = 0; i < block.frames(); ++i) {
                const double d = static_cast<double>(l[i]) - r[i];
                const double s = static_cast<double>(l[i]) + r[i];
                side += d * d;
                mid += s * s;
            }
        },
        abort);
    // Mono when the difference holds under a thousandth of the sum's energy. Samples 0.5 and 0.49
    // give 0.0001 against 0.9801, which passes; 0.5 and 0.4 give 0.01 against 0.81, which does
    // not. Silence leaves mid at zero and returns false.
    return mid > 0.0 && side < mid * 1e-3;
}

}  // namespace sonvero

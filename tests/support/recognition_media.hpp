#pragma once
// Tiny media for the recogniser tests, made by ffmpeg at test time. Header only.

#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace sonvero::test {

inline void run_ffmpeg_tool(const std::vector<std::string>& argv) {
    const pid_t pid = spawn_process(argv);
    const auto status = wait_process(pid, std::chrono::seconds(60));
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        throw std::runtime_error("cannot make test media with " + argv.front());
}

// A video (test picture and a sine tone) of exactly `seconds` whole seconds.
inline void make_test_video(const std::filesystem::path& path, int seconds) {
    const std::string d = std::to_string(seconds);
    run_ffmpeg_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=" + d + ":size=64x48:rate=5",
                     "-f", "lavfi", "-i", "sine=frequency=440:duration=" + d, "-c:v", "mpeg4", "-c:a", "aac",
                     "-shortest", path.string()});
}

// Seconds of audio in a file, by ffprobe (-1 when it cannot tell).
inline double probe_seconds(const std::filesystem::path& path) {
    const TempDir dir("sonvero-probe");
    const auto out = dir / "probe.txt";
    SpawnOptions options;
    options.stdout_file = out;
    const pid_t pid = spawn_process({"ffprobe", "-v", "quiet", "-show_entries", "format=duration", "-of",
                                     "default=noprint_wrappers=1:nokey=1", path.string()},
                                    options);
    wait_process(pid, std::chrono::seconds(60));
    try {
        return std::stod(read_file(out));
    } catch (const std::exception&) {
        return -1.0;
    }
}

// The format of a PCM WAV file's "fmt " chunk, read from its canonical 44-byte header.
struct WavFormat {
    int channels = 0;
    int sample_rate = 0;
    int bits = 0;
};

inline WavFormat read_wav_format(const std::filesystem::path& path) {
    const std::string bytes = read_file(path);
    if (bytes.size() < 36 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return {};
    auto le = [&](std::size_t at, int n) {
        std::uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
        return static_cast<int>(v);
    };
    return {le(22, 2), le(24, 4), le(34, 2)};
}

}  // namespace sonvero::test

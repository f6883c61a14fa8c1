// Background separation with the "demucs" provider and its built-in centre model: wall time
// per minute of 44.1 kHz stereo audio for the whole separate() call (decoding, model,
// encoding both tracks) and for the model alone, and the process's peak resident memory.
// Usage: bench_separation [minutes] [mp3|wav]    (default 10 minutes of MP3, as the ASR stage saves it)

#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "providers/separation/centre_model.hpp"
#include "providers/separation/demucs_service.hpp"
#include "util/process.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Speech-band tones wobbling in the centre over different noise on each side.
void make_input(const fs::path& path, double minutes) {
    const std::string source =
        "aevalsrc=0.2*sin(2*PI*(180+40*sin(2*PI*0.7*t))*t)+0.05*random(0)"
        "|0.2*sin(2*PI*(180+40*sin(2*PI*0.7*t))*t)+0.05*random(1):s=44100:d=" +
        std::to_string(minutes * 60.0);
    const sonvero::ProcessResult r =
        sonvero::run_process_blocking({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source, path.string()});
    if (r.exit_code != 0) throw std::runtime_error("ffmpeg could not make the input: " + r.stderr_text);
}

}  // namespace

int main(int argc, char** argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
    const std::string kind = argc > 2 ? argv[2] : "mp3";
    std::string pattern = (fs::temp_directory_path() / "sonvero-bench-sep-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 1;
    const fs::path dir = pattern;

    try {
        const fs::path input = dir / ("input." + kind);
        std::printf("making %.1f min of 44.1 kHz stereo %s...\n", minutes, kind.c_str());
        make_input(input, minutes);
        const long rss_before = peak_rss_kib();

        sonvero::DemucsService service("centre");
        asio::io_context io;
        const auto start = Clock::now();
        auto future = asio::co_spawn(io, service.separate(input.string(), (dir / "out").string(), nullptr),
                                     asio::use_future);
        io.run();
        future.get();
        const double total = seconds_since(start);
        const long rss_peak = peak_rss_kib();

        // The model alone, on one minute held in memory.
        const std::size_t n = 44100 * 60;
        std::vector<float> left(n), right(n), centre(n, 0.0f);
        std::mt19937 rng(1);
        std::normal_distribution<float> noise(0.0f, 0.05f);
        for (std::size_t i = 0; i < n; ++i) {
            const float mid = 0.2f * std::sin(2.0f * float(M_PI) * 200.0f * float(i) / 44100.0f);
            left[i] = mid + noise(rng);
            right[i] = mid + noise(rng);
        }
        const auto model_start = Clock::now();
        sonvero::separation::CentreExtractionModel::extract_centre(left.data(), right.data(), n, centre.data());
        const double model_per_minute = seconds_since(model_start);

        std::printf("separate(), %.1f min %s: %.2f s total, %.3f s per minute of audio\n", minutes, kind.c_str(), total,
                    total / minutes);
        std::printf("centre model alone: %.3f s per minute of audio\n", model_per_minute);
        std::printf("peak resident memory: %.1f MiB (%.1f MiB before separating)\n", rss_peak / 1024.0,
                    rss_before / 1024.0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_separation: %s\n", e.what());
        fs::remove_all(dir);
        return 1;
    }
    fs::remove_all(dir);
    return 0;
}

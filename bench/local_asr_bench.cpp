// The local recogniser's speed and memory on a spoken clip made by espeak-ng: model load time,
// real-time factor (recognition seconds per second of audio, by wall clock and by CPU time)
// and the process's peak resident memory.
// Usage: bench_local_asr [seconds] [runs] [model]

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "providers/local_asr/model.hpp"
#include "util/process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void run_tool(std::vector<std::string> args) {
    boost::asio::io_context io;
    const std::string what = args.front();
    auto future = boost::asio::co_spawn(io, sonvero::run_process(std::move(args)), boost::asio::use_future);
    io.run();
    const auto result = future.get();
    if (result.exit_code != 0) throw std::runtime_error(what + " failed: " + result.stderr_text);
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// About `seconds` of continuous speech, cut or padded to exactly that length, as the service
// hands it to the model (16 kHz mono 16-bit PCM).
void make_clip(const fs::path& dir, int seconds, const fs::path& out) {
    const std::string sentences[] = {
        "We are going to record a short video about cooking dinner.",
        "The quick brown fox jumps over the lazy dog.",
        "First, cut the onions and the carrots into small pieces.",
        "Then put a little oil in the pan and wait until it is hot.",
        "This recipe takes about twenty minutes from start to finish.",
    };
    std::string text;
    for (int i = 0; i < seconds / 2 + 5; ++i) text += sentences[i % 5] + std::string(" ");
    const auto spoken = dir / "spoken.wav";
    run_tool({"espeak-ng", "-w", spoken.string(), text});
    run_tool({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", spoken.string(), "-af", "apad", "-t",
              std::to_string(seconds), "-acodec", "pcm_s16le", "-ar", "16000", "-ac", "1", "-y", out.string()});
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
    const std::string model_name = argc > 3 ? argv[3] : "en-us";
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: bench_local_asr [seconds] [runs] [model]\n");
        return 2;
    }
    const fs::path dir = fs::temp_directory_path() / ("sonvero-bench-asr-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    try {
        const auto clip = dir / "clip.wav";
        make_clip(dir, seconds, clip);
        const double base_rss = peak_rss_mb();

        auto t = Clock::now();
        double c = cpu_seconds();
        auto model = sonvero::local_asr::load_model(model_name);
        std::printf("model %s: load %.2f s wall, %.2f s CPU; peak RSS %.1f MB after load (%.1f MB before)\n",
                    model_name.c_str(), since(t), cpu_seconds() - c, peak_rss_mb(), base_rss);

        std::vector<double> wall, cpu;
        std::size_t segments = 0;
        for (int i = 0; i < runs; ++i) {
            t = Clock::now();
            c = cpu_seconds();
            const auto out = model->transcribe(clip.string(), std::nullopt);
            wall.push_back(since(t));
            cpu.push_back(cpu_seconds() - c);
            segments = out.segments.size();
        }
        std::sort(wall.begin(), wall.end());
        std::sort(cpu.begin(), cpu.end());
        std::printf("%d s clip, %d runs, %zu segments\n", seconds, runs, segments);
        std::printf("real-time factor (wall): min %.3f  median %.3f  max %.3f\n", wall.front() / seconds,
                    wall[wall.size() / 2] / seconds, wall.back() / seconds);
        std::printf("real-time factor (CPU):  min %.3f  median %.3f  max %.3f\n", cpu.front() / seconds,
                    cpu[cpu.size() / 2] / seconds, cpu.back() / seconds);
        std::printf("peak RSS %.1f MB\n", peak_rss_mb());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_local_asr: %s\n", e.what());
        fs::remove_all(dir);
        return 1;
    }
    fs::remove_all(dir);
    return 0;
}

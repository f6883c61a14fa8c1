// The timing report of a large project, as GET /timing builds it: a timing file of that many
// clip records (default 200,000) written, read back and reported against as many segments,
// each naming one short clip. Prints the time of each step (median of `runs`); each should
// grow with the entries, not with their square.
// Usage: bench_timing_report [entries] [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "jobs/timing_fit.hpp"
#include "media/pcm_audio.hpp"
#include "storage/records.hpp"

namespace fs = std::filesystem;

namespace {

double median_ms(int runs, const std::function<void()>& step) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        step();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int entries = argc > 1 ? std::atoi(argv[1]) : 200000;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const fs::path dir = fs::temp_directory_path() / ("sonvero-timing-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);

    sonvero::PcmAudio clip;
    clip.sample_rate = 16000;
    clip.samples.assign(16000, 0);
    const fs::path clip_path = dir / "clip.wav";
    std::ofstream(clip_path, std::ios::binary) << sonvero::encode_wav(clip);

    std::vector<sonvero::Segment> segments(static_cast<std::size_t>(entries));
    sonvero::TimingFile file;
    file.video_seconds = 2.0 * entries;
    for (int i = 0; i < entries; ++i) {
        auto& s = segments[static_cast<std::size_t>(i)];
        s.id = i + 1;
        s.start_time = 2.0 * i;
        s.end_time = 2.0 * i + 1.5;
        s.audio_path = clip_path.string();
        sonvero::FitRecord r;
        r.natural_seconds = 1.2;
        r.rate = 1.1;
        r.decision = "rate";
        file.clips[s.id] = r;
    }
    const sonvero::TimingFitConfig config;

    const double save = median_ms(runs, [&] { file.save(dir); });
    sonvero::TimingFile loaded;
    const double load = median_ms(runs, [&] { loaded = sonvero::TimingFile::load(dir); });
    std::size_t listed = 0;
    const double report = median_ms(runs, [&] { listed = sonvero::timing_report(segments, loaded, config)["segments"].size(); });
    std::printf("entries %d (read back %zu, reported %zu), median of %d runs\n", entries, loaded.clips.size(), listed,
                runs);
    std::printf("  save   %10.1f ms\n  load   %10.1f ms\n  report %10.1f ms\n", save, load, report);
    fs::remove_all(dir);
    return loaded.clips.size() == static_cast<std::size_t>(entries) && listed == static_cast<std::size_t>(entries) ? 0 : 1;
}

// The local recogniser's speed and memory on a spoken clip made by espeak-ng: model load time,
// real-time factor (recognition seconds per second of audio, by wall clock and by CPU time)
// and the process's peak resident memory; then its word error rate on natural read speech: the
// LibriVox readings of pocketsphinx-testdata once (short) and repeated to `librivox_minutes`
// (long, 30 by default; 0 leaves it out).
// Usage: bench_local_asr [seconds] [runs] [model] [voice] [librivox_minutes]
//        (BENCH_ASR_TEXT=1 prints what was recognised)

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

#include "librivox.hpp"
#include "providers/local_asr/model.hpp"
#include "util/process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Runs one command to its end on an io_context of its own, so the caller simply blocks.
// future.get() rethrows whatever the coroutine threw, and a non-zero exit code becomes an
// exception carrying the tool's error output.
void run_tool(std::vector<std::string> args) {
    boost::asio::io_context io;
    // Copied first, because args is moved into the coroutine on the next line.
    const std::string what = args.front();
    auto future = boost::asio::co_spawn(io, sonvero::run_process(std::move(args)), boost::asio::use_future);
    io.run();
    const auto result = future.get();
    if (result.exit_code != 0) throw std::runtime_error(what + " failed: " + result.stderr_text);
}

// User plus system time summed over all threads of this process, so a recognition that uses
// several threads can show more CPU time than wall time. Child processes are not counted.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Linux gives ru_maxrss in kilobytes. It is a high-water mark that does not fall when memory is
// freed, so a later reading includes earlier peaks.
double peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

const char* const SENTENCES[] = {
    "We are going to record a short video about cooking dinner.",
    "The quick brown fox jumps over the lazy dog.",
    "First, cut the onions and the carrots into small pieces.",
    "Then put a little oil in the pan and wait until it is hot.",
    "This recipe takes about twenty minutes from start to finish.",
};

// About `seconds` of continuous speech (espeak-ng speaks a sentence in about 3.3 s), padded
// with silence to at least that length, as the service hands it to the model (16 kHz mono
// 16-bit PCM). Returns the text spoken.
std::string make_clip(const fs::path& dir, int seconds, const std::string& voice, const fs::path& out) {
    std::string text;
    // Integer arithmetic: 60 s gives 600 / 33 = 18 sentences, and 3 s gives 0, which max raises to
    // one. The five sentences repeat in turn.
    for (int i = 0; i < std::max(1, seconds * 10 / 33); ++i) text += SENTENCES[i % 5] + std::string(" ");
    const auto script = dir / "script.txt";
    std::FILE* f = std::fopen(script.c_str(), "w");
    // fclose is checked too, since buffered text may reach the disk only there. It must also come
    // before the synthesiser opens the script.
    if (!f || std::fputs(text.c_str(), f) < 0 || std::fclose(f) != 0) throw std::runtime_error("cannot write the script");
    const auto spoken = dir / "spoken.wav";
    // "flite:NAME" selects flite with the voice NAME, the part after the six-character prefix. Any
    // other value means espeak-ng with its default voice.
    if (voice.rfind("flite:", 0) == 0)
        run_tool({"flite", "-voice", voice.substr(6), "-f", script.string(), "-o", spoken.string()});
    else
        run_tool({"espeak-ng", "-w", spoken.string(), "-f", script.string()});
    // apad with whole_dur only lengthens: speech that already runs past the requested seconds is
    // not cut, which is why main measures the finished clip instead of trusting the argument.
    run_tool({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", spoken.string(), "-af",
              "apad=whole_dur=" + std::to_string(seconds), "-acodec", "pcm_s16le", "-ar", "16000", "-ac", "1", "-y",
              out.string()});
    return text;
}

// The length of a 16 kHz mono 16-bit WAV file from its size past the data chunk's header.
double wav_seconds(const fs::path& wav) {
    // The data chunk is searched for because other chunks may stand before it, so its offset is
    // not fixed. It has to begin within these first 512 bytes.
    char head[512] = {};
    std::FILE* f = std::fopen(wav.c_str(), "rb");
    // A file that cannot be opened leaves n at 0, and the search below then reports the missing
    // chunk.
    const std::size_t n = f ? std::fread(head, 1, sizeof head, f) : 0;
    if (f) std::fclose(f);
    const std::string header(head, n);
    const auto data = header.find("data");
    if (data == std::string::npos) throw std::runtime_error("no data chunk in " + wav.string());
    // The 8 bytes are the chunk's id and size field. With "data" at offset 70, a file of 1920078
    // bytes holds 1920000 bytes of samples, which is 60 s at 32000 bytes a second.
    return double(fs::file_size(wav) - (data + 8)) / (2 * 16000);
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    // At least one run, because the result lines read the first and last elements of the timing
    // vectors.
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
    const std::string model_name = argc > 3 ? argv[3] : "en-us";
    const std::string voice = argc > 4 ? argv[4] : "espeak";
    const double librivox_minutes = argc > 5 ? std::atof(argv[5]) : 30.0;
    // atoi returns 0 for text that is not a number, so that ends here as well.
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: bench_local_asr [seconds] [runs] [model] [voice] [librivox_minutes]\n");
        return 2;
    }
    const fs::path dir = fs::temp_directory_path() / ("sonvero-bench-asr-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    try {
        const auto clip = dir / "clip.wav";
        const auto reference = bench::words_of(make_clip(dir, seconds, voice, clip));
        const double length = wav_seconds(clip);
        // Read after the clip is made and before the model is loaded, so the two figures printed
        // below show what loading added to the peak.
        const double base_rss = peak_rss_mb();

        auto t = Clock::now();
        double c = cpu_seconds();
        auto model = sonvero::local_asr::load_model(model_name);
        std::printf("model %s: load %.2f s wall, %.2f s CPU; peak RSS %.1f MB after load (%.1f MB before)\n",
                    model_name.c_str(), since(t), cpu_seconds() - c, peak_rss_mb(), base_rss);

        std::vector<double> wall, cpu;
        std::size_t segments = 0;
        std::string recognised;
        for (int i = 0; i < runs; ++i) {
            t = Clock::now();
            c = cpu_seconds();
            // Each run reuses the loaded model, so load time stays out of the real-time factor.
            const auto out = model->transcribe(clip.string(), std::nullopt);
            wall.push_back(since(t));
            cpu.push_back(cpu_seconds() - c);
            // The segment count and text are overwritten on each pass and describe the last run;
            // the timings are kept for all runs.
            segments = out.segments.size();
            recognised.clear();
            for (const auto& segment : out.segments) recognised += segment.text + " ";
        }
        // Sorting puts the minimum first and the maximum last. The element at size / 2 is the
        // upper median: with the default two runs it is index 1, the same as the maximum.
        std::sort(wall.begin(), wall.end());
        std::sort(cpu.begin(), cpu.end());
        const auto hypothesis = bench::words_of(recognised);
        if (std::getenv("BENCH_ASR_TEXT")) std::printf("recognised: %s\n", recognised.c_str());
        std::printf("%.1f s clip, %d runs, %zu segments, %zu words spoken, %zu recognised, word error rate %.1f %%\n",
                    length, runs, segments, reference.size(), hypothesis.size(),
                    100.0 * double(bench::word_errors(reference, hypothesis)) / double(reference.size()));
        std::printf("real-time factor (wall): min %.3f  median %.3f  max %.3f\n", wall.front() / length,
                    wall[wall.size() / 2] / length, wall.back() / length);
        std::printf("real-time factor (CPU):  min %.3f  median %.3f  max %.3f\n", cpu.front() / length,
                    cpu[cpu.size() / 2] / length, cpu.back() / length);
        std::printf("peak RSS %.1f MB\n", peak_rss_mb());

        // Natural speech: the readings once, then repeated to a long file.
        std::vector<std::pair<const char*, double>> readings = {{"short", 0.0}};
        if (librivox_minutes > 0) readings.emplace_back("long", librivox_minutes * 60.0);
        for (const auto& [what, min_seconds] : readings) {
            const bench::Reading reading = bench::librivox_reading(min_seconds);
            // The long reading overwrites the short one's file under the same name.
            const auto wav = dir / "librivox.wav";
            bench::write_wav(wav.string(), reading.samples);
            // The clock starts after the samples are joined and written, so only recognition is
            // timed.
            t = Clock::now();
            const auto out = model->transcribe(wav.string(), std::nullopt);
            const double took = since(t);
            std::string heard;
            for (const auto& segment : out.segments) heard += segment.text + " ";
            if (std::getenv("BENCH_ASR_TEXT") && min_seconds == 0.0) std::printf("recognised: %s\n", heard.c_str());
            std::printf("LibriVox %s: %.1f min, %zu words, word error rate %.1f %%, real-time factor (wall) %.3f\n", what,
                        reading.seconds() / 60.0, bench::words_of(reading.text).size(),
                        bench::word_error_rate(reading.text, heard), took / reading.seconds());
            // The short result becomes visible before the much longer second recognition begins.
            std::fflush(stdout);
        }
        // Because the peak only rises, any increase over the earlier figure came from the LibriVox
        // part.
        std::printf("peak RSS %.1f MB\n", peak_rss_mb());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_local_asr: %s\n", e.what());
        fs::remove_all(dir);
        return 1;
    }
    fs::remove_all(dir);
    return 0;
}

// Offline speech synthesis (the "espeak" provider) as the TTS stage drives it: clips through
// the provider, that many in flight at once (the stage's default concurrency is 5), on the
// worker pool, serialised by the one engine. Reports the first clip (library and dictionary
// load), then clips per second and the real-time factor (synthesis seconds per second of
// speech) over the rest.
// Usage: bench_tts [clips] [concurrency] [language]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "host/service_context.hpp"
#include "jobs/adaptive_executor.hpp"
#include "providers/espeak/espeak_tts.hpp"
#include "providers/selection.hpp"
#include "util/offload.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::vector<std::string> SENTENCES = {
    "El tiempo de hoy es bueno y vamos a dar un paseo por el parque.",
    "Esta charla trata de cómo se construye un programa que dobla vídeos sin conexión.",
    "Gracias a todos por venir.",
    "La primera parte explica el reconocimiento de voz, la segunda la traducción automática.",
    "Si tienen preguntas, pueden hacerlas al final de la presentación.",
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

asio::awaitable<void> speak(sonvero::EspeakTTSService& tts, std::string text, std::string language,
                            std::string path) {
    co_await tts.synthesize(std::move(text), std::move(language), std::move(path));
}

// Through the stage's own executor: a batch of `concurrency` clips at a time.
asio::awaitable<void> run_batches(sonvero::EspeakTTSService& tts, int clips, int concurrency, std::string language,
                                  fs::path dir) {
    sonvero::AdaptiveConcurrencyExecutor executor(concurrency);
    std::vector<int> items;
    for (int i = 0; i < clips; ++i) items.push_back(i);
    std::function<asio::awaitable<int>(int)> task = [&](int i) -> asio::awaitable<int> {
        co_await speak(tts, SENTENCES[i % SENTENCES.size()], language, (dir / (std::to_string(i) + ".wav")).string());
        co_return i;
    };
    sonvero::AdaptiveConcurrencyExecutor::RateLimitTest limited = sonvero::is_rate_limit_error;
    auto results = co_await executor.execute_all(std::move(items), std::move(task), std::move(limited));
    for (const auto& r : results)
        if (!r) throw std::runtime_error("a clip failed");
}

double clip_seconds(const fs::path& dir, int clips) {
    double total = 0.0;
    for (int i = 0; i < clips; ++i)
        total += double(fs::file_size(dir / (std::to_string(i) + ".wav")) - 44) / 2.0 / 22050.0;
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    const int clips = argc > 1 ? std::atoi(argv[1]) : 200;
    const int concurrency = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string language = argc > 3 ? argv[3] : "es";
    const fs::path dir = fs::temp_directory_path() / ("bench_tts_" + std::to_string(::getpid()));
    fs::create_directories(dir);

    // The worker pool and the engine belong to a service context, as in the service.
    auto context = std::make_unique<sonvero::ServiceContext>();
    asio::io_context io;
    sonvero::EspeakTTSService tts(sonvero::espeak_engine(), std::string("sarah"));

    auto first = Clock::now();
    asio::co_spawn(io, speak(tts, SENTENCES[0], language, (dir / "first.wav").string()), asio::use_future);
    io.run();
    const double first_seconds = seconds_since(first);
    io.restart();

    const auto start = Clock::now();
    auto done = asio::co_spawn(io, run_batches(tts, clips, concurrency, language, dir), asio::use_future);
    io.run();
    done.get();
    const double wall = seconds_since(start);
    const double audio = clip_seconds(dir, clips);

    std::printf("language %s, %d clips, concurrency %d\n", language.c_str(), clips, concurrency);
    std::printf("first clip (engine and dictionary load): %.1f ms\n", first_seconds * 1000.0);
    std::printf("clips per second: %.1f (%.2f ms per clip)\n", clips / wall, wall * 1000.0 / clips);
    std::printf("speech made: %.1f s in %.2f s: real-time factor %.4f (%.0fx real time)\n", audio, wall,
                wall / audio, audio / wall);
    context.reset();
    fs::remove_all(dir);
    return 0;
}

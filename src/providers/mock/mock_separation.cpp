/*
 * Imitates a separation job: it checks the paths, reports timed progress, then copies the input
 * twice.
 */
#include "providers/mock/mock_separation.hpp"

#include <filesystem>

#include "util/async_sleep.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"

namespace sonvero {

namespace fs = std::filesystem;

boost::asio::awaitable<SeparationResult> MockAudioSeparationService::separate(
    std::string audio_path, std::string output_dir, SeparationProgressCallback progress_callback) {
    fs::create_directories(output_dir);
    if (!fs::exists(audio_path)) throw FileNotFoundError("Audio file not found: " + audio_path);

    co_await progress_callback.report(0.0, "Starting mock audio separation...");
    constexpr int steps = 5;
    for (int step = 1; step <= steps; ++step) {
        // With the default delay of 2.0 s each step waits 0.4 s and the reports run 0.2, 0.4 up to
        // 1.0. The message spells the total as a literal 5, so it must change together with steps.
        co_await sleep_for(delay_seconds_ / steps);
        co_await progress_callback.report(static_cast<double>(step) / steps,
                                          "Mock processing step " + std::to_string(step) + "/5...");
    }

    SeparationResult result;
    result.vocals = (fs::path(output_dir) / "vocals.wav").string();
    result.background = (fs::path(output_dir) / "background.wav").string();
    // Project audio can be large: copy off the loop.
    co_await offload([&] {
        // Without overwrite_existing a second run into the same directory would fail on the files
        // left by the first.
        fs::copy_file(audio_path, result.vocals, fs::copy_options::overwrite_existing);
        fs::copy_file(audio_path, result.background, fs::copy_options::overwrite_existing);
    });
    get_logger("sonvero.providers.mock")->info("Mock separation complete: {}, {}", result.vocals, result.background);
    co_return result;
}

}  // namespace sonvero

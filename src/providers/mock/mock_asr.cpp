/*
 * Stands in for a recogniser by waiting and then returning segments from the settings or a fixed
 * set. The audio is not looked at, so the result depends only on the settings and the language
 * argument.
 */
#include "providers/mock/mock_asr.hpp"

#include "config/settings.hpp"
#include "util/async_sleep.hpp"

namespace sonvero {

namespace {

// These texts are also the English keys of the mock translator's table, which compares whole
// strings. Changing a character here turns that translation into a marked copy.
std::vector<SegmentData> builtin_segments() {
    std::vector<SegmentData> out;
    out.push_back(SegmentData{0.0, 3.5, "Hello, welcome to this video."});
    out.push_back(SegmentData{3.5, 7.2, "Today we will learn about AI dubbing."});
    out.push_back(SegmentData{7.2, 12.0, "Let's get started with the demonstration."});
    return out;
}

}  // namespace

boost::asio::awaitable<TranscriptionResult> MockASRService::transcribe(std::string video_path,
                                                                       std::optional<std::string> language,
                                                                       std::optional<std::string> save_audio_path,
                                                                       RecognitionProgressCallback progress_callback) {
    // Copied before the pause: the cached settings may be reloaded meanwhile.
    const MockConfig mock = get_settings().mock;
    co_await sleep_for(mock.delay_seconds);

    TranscriptionResult result;
    if (mock.sample_segments.empty()) {
        result.segments = builtin_segments();
    } else {
        for (const auto& s : mock.sample_segments) result.segments.push_back(SegmentData{s.start_time, s.end_time, s.text});
    }
    // An empty language string counts as not given, so it also yields "en".
    result.detected_language = language && !language->empty() ? *language : std::string("en");
    co_return result;
}

}  // namespace sonvero

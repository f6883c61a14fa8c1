#pragma once
// Records that flow from the recognisers through the sentence merger to the transcription
// stage, and the progress-callback shapes of the provider kinds.

#include <functional>
#include <stdexcept>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace sonvero {

// A provider's input file is missing.
struct FileNotFoundError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One recognised stretch of speech; times in seconds from the start of the video file.
struct SegmentData {
    double start_time = 0.0;
    double end_time = 0.0;
    std::string text;
};

// One sentence made by the merger.
struct MergedSegmentData {
    double start_time = 0.0;
    double end_time = 0.0;
    std::string text;
    // Ascending 0-based positions, in the list given to the merger, of the fragments that
    // make up this sentence. Absent when the merger handed its input back unchanged.
    std::optional<std::vector<int>> raw_segment_indices;
};

struct TranscriptionResult {
    std::vector<SegmentData> segments;            // chronological, times relative to the whole video
    std::optional<std::string> detected_language;  // as the recogniser reported it
};

// Recognition progress: (stage name, value), called without waiting. Stage names in order:
// "start", "audio_extracted" (the duration), "whisper_processing", "whisper_progress" (seconds
// of the video recognised, from a recogniser that can tell; the first report may be 0, which
// says that more will come), "complete".
using RecognitionProgressCallback = std::function<void(const std::string& stage, double value)>;

// Merger progress: (fraction, message), awaited by the merger; a coroutine lambda must take
// the message by value.
using ProgressCallback = std::function<boost::asio::awaitable<void>(double fraction, std::string message)>;

namespace detail {
// A coroutine lambda taking the message by reference would keep a reference to a temporary
// that is gone before its body runs.
template <class F, class = void>
struct message_by_reference : std::false_type {};
template <class F>
struct message_by_reference<F, std::void_t<decltype(&F::operator())>>
    : std::bool_constant<
          std::is_same_v<decltype(&F::operator()), boost::asio::awaitable<void> (F::*)(double, const std::string&) const> ||
          std::is_same_v<decltype(&F::operator()), boost::asio::awaitable<void> (F::*)(double, const std::string&)>> {};
}  // namespace detail

// Separation progress: (fraction, message), either a plain function or an asynchronous one
// (which must take the message by value); a separator reports through report(), which waits
// for the asynchronous kind.
class SeparationProgressCallback {
public:
    using Plain = std::function<void(double fraction, const std::string& message)>;
    using Async = std::function<boost::asio::awaitable<void>(double fraction, std::string message)>;

    SeparationProgressCallback() = default;
    SeparationProgressCallback(std::nullptr_t) {}
    // Any callable taking (double, std::string): asynchronous when it returns an awaitable.
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, SeparationProgressCallback> &&
                                                !std::is_same_v<std::decay_t<F>, std::nullptr_t>>>
    SeparationProgressCallback(F fn) {
        if constexpr (std::is_same_v<std::invoke_result_t<F&, double, std::string>, boost::asio::awaitable<void>>) {
            static_assert(!detail::message_by_reference<F>::value, "take the message by value in a coroutine");
            async_ = Async(std::move(fn));
        } else {
            plain_ = Plain(std::move(fn));
        }
    }

    explicit operator bool() const { return plain_ || async_; }
    bool is_async() const { return static_cast<bool>(async_); }

    // Calls the callback, if any, and waits for it when it is asynchronous.
    boost::asio::awaitable<void> report(double fraction, std::string message) const;

private:
    Plain plain_;
    Async async_;
};

}  // namespace sonvero

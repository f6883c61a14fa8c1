/*
 * Cleans up the decoder's word stream and groups it into text segments, and finds quiet places at
 * which to cut audio. Words and samples are tied together by time in seconds, converted with the
 * sample rate. drop_words_in_silence leaves fillers in the list, and group_words skips them later.
 * The functions keep no state between calls.
 */
#include "providers/local_asr/word_segments.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "util/clamp.hpp"

namespace sonvero::local_asr {

namespace {
// Frame times are hundredths read back as doubles: 1.39 - 0.89 must count as a 0.5 s pause.
constexpr double TIME_EPSILON = 1e-6;
}  // namespace

// Only the first character decides, so "[NOISE]" and "++UH++" match without a list of names. The
// empty test must come first, as front() on an empty view is undefined.
bool is_filler_token(std::string_view token) {
    if (token.empty()) return true;
    const char c = token.front();
    return c == '<' || c == '[' || c == '+';
}

std::string strip_pronunciation_variant(std::string_view token) {
    if (token.size() >= 3 && token.back() == ')') {
        const auto open = token.rfind('(');
        // Needs text before the bracket and at least one character inside it: "the(2)" has open =
        // 3 and becomes "the", while "(2)" and "a()" are kept as they are.
        if (open != std::string_view::npos && open > 0 && open + 2 < token.size()) {
            bool digits = true;
            for (auto i = open + 1; i + 1 < token.size(); ++i) digits = digits && token[i] >= '0' && token[i] <= '9';
            if (digits) token = token.substr(0, open);
        }
    }
    return std::string(token);
}

std::vector<RecognizedWord> drop_words_in_silence(std::vector<RecognizedWord> words,
                                                  std::span<const std::int16_t> samples, int sample_rate) {
    // Clamped to the sample range, so a time beyond the end of the audio maps to the end instead
    // of an index outside the span.
    const auto index = [&](double seconds) {
        const std::int64_t i = clamp_to_int64(std::round(seconds * sample_rate), 0,
                                              static_cast<std::int64_t>(samples.size()));
        return static_cast<std::size_t>(i);
    };
    std::erase_if(words, [&](const RecognizedWord& w) {
        if (is_filler_token(w.token)) return false;
        // The min makes the length zero if end lies before start, where the unsigned subtraction
        // would wrap. An empty stretch has no loud sample, so such a word is dropped.
        const auto stretch = samples.subspan(index(w.start), index(w.end) - std::min(index(w.start), index(w.end)));
        return std::none_of(stretch.begin(), stretch.end(), [](std::int16_t s) { return std::abs(int(s)) > SILENCE_PEAK; });
    });
    return words;
}

std::size_t quietest_cut(std::span<const std::int16_t> samples, std::size_t from, std::size_t to, int sample_rate) {
    to = std::min(to, samples.size());
    // Frames of 10 ms: 160 samples at 16 kHz, making the 20-frame window 3200 samples. The lower
    // bound of 1 keeps the divisions valid for rates under 100.
    const std::size_t frame = std::max(1, sample_rate / 100);
    const std::size_t window_frames = 20;
    if (from >= to || (to - from) / frame < window_frames) return to;
    std::vector<std::uint64_t> loudness((to - from) / frame);
    for (std::size_t f = 0; f < loudness.size(); ++f)
        for (std::size_t i = from + f * frame; i < from + (f + 1) * frame; ++i)
            loudness[f] += static_cast<std::uint64_t>(std::abs(int(samples[i])));
    std::uint64_t sum = 0;
    for (std::size_t f = 0; f < window_frames; ++f) sum += loudness[f];
    std::uint64_t best = sum;
    std::size_t best_first = 0;
    for (std::size_t f = window_frames; f < loudness.size(); ++f) {
        // Slides the window one frame without summing it again: at f = 20 it covers frames 1 to
        // 20, so its first frame is f - 20 + 1 = 1. The strict comparison keeps the earliest of
        // equally quiet windows.
        sum += loudness[f];
        sum -= loudness[f - window_frames];
        if (sum < best) {
            best = sum;
            best_first = f - window_frames + 1;
        }
    }
    return from + (best_first + window_frames / 2) * frame;
}

std::vector<RecognizedSegment> group_words(const std::vector<RecognizedWord>& words, double pause_seconds,
                                           double max_segment_seconds) {
    std::vector<RecognizedSegment> segments;
    bool open = false;
    for (const auto& word : words) {
        if (is_filler_token(word.token)) continue;
        std::string text = strip_pronunciation_variant(word.token);
        if (open) {
            auto& current = segments.back();
            const bool pause = word.start - current.end >= pause_seconds - TIME_EPSILON;
            // Measured to the end of the new word, so the limit holds before the word is added. A
            // single word longer than the limit still gets a segment of its own.
            const bool too_long = word.end - current.start > max_segment_seconds + TIME_EPSILON;
            if (!pause && !too_long) {
                current.text += ' ';
                current.text += text;
                current.end = word.end;
                continue;
            }
        }
        segments.push_back(RecognizedSegment{word.start, word.end, std::move(text)});
        open = true;
    }
    return segments;
}

}  // namespace sonvero::local_asr

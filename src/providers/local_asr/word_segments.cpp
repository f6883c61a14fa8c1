#include "providers/local_asr/word_segments.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "util/clamp.hpp"

namespace sonvero::local_asr {

namespace {
// Frame times are hundredths read back as doubles: 1.39 - 0.89 must count as a 0.5 s pause.
constexpr double TIME_EPSILON = 1e-6;
}  // namespace

bool is_filler_token(std::string_view token) {
    if (token.empty()) return true;
    const char c = token.front();
    return c == '<' || c == '[' || c == '+';
}

std::string strip_pronunciation_variant(std::string_view token) {
    if (token.size() >= 3 && token.back() == ')') {
        const auto open = token.rfind('(');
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
    const auto index = [&](double seconds) {
        const std::int64_t i = clamp_to_int64(std::round(seconds * sample_rate), 0,
                                              static_cast<std::int64_t>(samples.size()));
        return static_cast<std::size_t>(i);
    };
    std::erase_if(words, [&](const RecognizedWord& w) {
        if (is_filler_token(w.token)) return false;
        const auto stretch = samples.subspan(index(w.start), index(w.end) - std::min(index(w.start), index(w.end)));
        return std::none_of(stretch.begin(), stretch.end(), [](std::int16_t s) { return std::abs(int(s)) > SILENCE_PEAK; });
    });
    return words;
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

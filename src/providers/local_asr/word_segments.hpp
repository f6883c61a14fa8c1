#pragma once
// Turning the recogniser's word stream into segments: a pure function so that the grouping
// rules can be checked without the engine.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "providers/local_asr/model.hpp"

namespace sonvero::local_asr {

// One token of the decoder's best path, times in seconds.
struct RecognizedWord {
    std::string token;  // as the decoder spells it: "the(2)", "<sil>", "[NOISE]"
    double start = 0.0;
    double end = 0.0;
};

// A new segment starts after a pause at least this long...
inline constexpr double SEGMENT_PAUSE_SECONDS = 0.5;
// ...or when the segment would grow longer than this.
inline constexpr double SEGMENT_MAX_SECONDS = 15.0;

// Sentence markers, silence and noise tokens ("<s>", "</s>", "<sil>", "[NOISE]", "++UH++").
bool is_filler_token(std::string_view token);

// "the(2)" -> "the": the decoder marks alternate pronunciations with a numbered suffix.
std::string strip_pronunciation_variant(std::string_view token);

// Samples no louder than this (about -54 dBFS) hold no speech.
inline constexpr int SILENCE_PEAK = 64;

// The engine finds words in digital silence ("dog" in a second of zeros). Drops the words whose
// stretch of `samples` (mono, `sample_rate` per second) never rises above SILENCE_PEAK.
std::vector<RecognizedWord> drop_words_in_silence(std::vector<RecognizedWord> words,
                                                  std::span<const std::int16_t> samples, int sample_rate);

// Utterances end at the quietest moment between these lengths (with quietest_cut): long enough
// to reach the pause after a sentence (cut at most 6 s apart, sentences and even words were cut:
// 32 % of the words of the LibriVox readings wrong against 28 %), short enough that the
// decoder's memory stays flat however long the file is (105 MB at 15 s; 3.2 GB for a 5-minute
// file decoded whole).
inline constexpr double UTTERANCE_MIN_SECONDS = 2.0;
inline constexpr double UTTERANCE_MAX_SECONDS = 15.0;

// Where to end an utterance in `samples` (mono, `sample_rate` per second) between sample `from`
// and sample `to`: the middle of the quietest 200 ms stretch there, so that the cut falls in a
// pause rather than in a word. Returns `to` (at most the end) when the range is shorter than that.
std::size_t quietest_cut(std::span<const std::int16_t> samples, std::size_t from, std::size_t to, int sample_rate);

// Drops fillers and groups the remaining words (in time order) into segments whose text is
// the words joined by blanks.
std::vector<RecognizedSegment> group_words(const std::vector<RecognizedWord>& words,
                                           double pause_seconds = SEGMENT_PAUSE_SECONDS,
                                           double max_segment_seconds = SEGMENT_MAX_SECONDS);

}  // namespace sonvero::local_asr

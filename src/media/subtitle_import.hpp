#pragma once
// What imported subtitle cues become: the sentences of a transcript, or the translations of
// existing segments. Pure: cues in, plans out; the caller writes them.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/subtitle_parse.hpp"

namespace sonvero::subtitles {

// A cue the import did not take as it was, with the reason.
struct ImportNote {
    int line = 0;
    std::string reason;
    std::string text;
};

struct Sentence {
    double start = 0.0;
    double end = 0.0;
    std::string text;
    std::vector<std::size_t> cues;  // positions in the cue list, in time order
};

struct TranscriptPlan {
    std::vector<Sentence> sentences;  // in time order, never overlapping
    std::vector<ImportNote> adjusted;  // overlapping cues: cut or joined
};

// Longest joined sentence, and the largest pause a sentence spans.
inline constexpr double MAX_SENTENCE_SECONDS = 15.0;
inline constexpr double MAX_JOIN_GAP_SECONDS = 1.0;

// Cues (sorted by start, as parse_subtitles gives them) become sentences. Overlaps are
// resolved first, since segments never overlap: a cue that starts inside the one before cuts
// it short, unless that would leave it under MIN_PIECE_SECONDS or the cue lies within it, in
// which case the two are joined. With merge, consecutive cues then join while the earlier does
// not end a sentence, the pause is at most MAX_JOIN_GAP_SECONDS, the joined span at most
// MAX_SENTENCE_SECONDS, and the speaker stays the same.
inline constexpr double MIN_PIECE_SECONDS = 0.3;
TranscriptPlan plan_transcript(const std::vector<Cue>& cues, bool merge);

// True when the text's last character, past closing quotes and brackets, ends a sentence
// (. ! ? … and their CJK forms).
bool ends_sentence(std::string_view text);

// Two texts as one: a blank between them, none between two CJK characters.
std::string join_texts(std::string_view a, std::string_view b);

struct TranslationPlan {
    // (segment position, its new translation), in segment order.
    std::vector<std::pair<std::size_t, std::string>> texts;
    std::vector<ImportNote> skipped;  // cues that overlap no segment
};

// Each cue goes to the segment it overlaps most (the earlier one on a tie); the cues of one
// segment are joined in time order. `segments` holds (start, end) sorted by start.
TranslationPlan plan_translation(const std::vector<Cue>& cues, const std::vector<std::pair<double, double>>& segments);

}  // namespace sonvero::subtitles

/*
 * Plans what a list of cues, sorted by start, turns into. plan_transcript makes two passes: the
 * first cuts or joins cues until no two pieces overlap, the second may merge neighbouring pieces
 * into sentences, guided by ends_sentence, speaker turns and the limits on pause and length.
 * plan_translation instead gives the text of each cue to the segment it overlaps most. Both put
 * texts together with join_texts and report cues they changed or left out as notes.
 */
#include "media/subtitle_import.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "util/utf8.hpp"

namespace sonvero::subtitles {

namespace {

bool is_cjk(std::uint32_t cp) {
    return (cp >= 0x3000 && cp <= 0x30FF) ||  // CJK punctuation, kana
           (cp >= 0x3400 && cp <= 0x9FFF) ||  // ideographs
           (cp >= 0xAC00 && cp <= 0xD7AF) ||  // Hangul
           (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFF00 && cp <= 0xFFEF);
}

// The code points of a text, decoding what is valid and skipping what is not.
std::vector<std::uint32_t> code_points(std::string_view text) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t cp = 0;
        const std::size_t n = decode_utf8(text, i, cp);
        // A length of 0 means the bytes at i do not decode; moving on by a single byte finds the
        // next valid character.
        if (n == 0) {
            ++i;
            continue;
        }
        out.push_back(cp);
        i += n;
    }
    return out;
}

std::optional<std::uint32_t> last_code_point(std::string_view text) {
    const auto cps = code_points(text);
    if (cps.empty()) return std::nullopt;
    return cps.back();
}

std::optional<std::uint32_t> first_code_point(std::string_view text) {
    std::uint32_t cp = 0;
    // Bad bytes at the front give no code point here, while last_code_point passes over them;
    // join_texts then puts a blank between the texts.
    if (text.empty() || decode_utf8(text, 0, cp) == 0) return std::nullopt;
    return cp;
}

// Cues that run together, as one piece of the timeline.
struct Piece {
    double start = 0.0;
    double end = 0.0;
    std::string text;
    // Positions in the cue list. The last one supplies the line and text of the note when the
    // piece is cut.
    std::vector<std::size_t> cues;
};

}  // namespace

bool ends_sentence(std::string_view text) {
    auto cps = code_points(text);
    static constexpr std::uint32_t closing[] = {'"', '\'', ')', ']', 0x201D, 0x2019, 0x00BB, 0x300D, 0x300F, 0xFF09};
    // Closers and blanks come off in any order, so a full stop followed by a quote, a blank and a
    // bracket is still found. Text made only of them ends no sentence.
    while (!cps.empty() && (cps.back() == ' ' || std::find(std::begin(closing), std::end(closing), cps.back()) !=
                                                     std::end(closing)))
        cps.pop_back();
    if (cps.empty()) return false;
    static constexpr std::uint32_t enders[] = {'.', '!', '?', 0x2026, 0x3002, 0xFF01, 0xFF1F, 0xFF0E, 0x203D};
    return std::find(std::begin(enders), std::end(enders), cps.back()) != std::end(enders);
}

std::string join_texts(std::string_view a, std::string_view b) {
    if (a.empty()) return std::string(b);
    if (b.empty()) return std::string(a);
    const auto last = last_code_point(a);
    const auto first = first_code_point(b);
    const bool tight = last && first && is_cjk(*last) && is_cjk(*first);
    std::string out(a);
    if (!tight) out += ' ';
    out += b;
    return out;
}

TranscriptPlan plan_transcript(const std::vector<Cue>& cues, bool merge) {
    TranscriptPlan plan;
    // Overlaps first: each piece ends before the next begins.
    std::vector<Piece> pieces;
    // Runs parallel to pieces, so each push to one needs a push to the other. A cue joined to a
    // piece adds to neither.
    std::vector<bool> opens_turn;  // the piece's first cue starts a new speaker's turn
    for (std::size_t i = 0; i < cues.size(); ++i) {
        const Cue& cue = cues[i];
        if (!pieces.empty() && cue.start < pieces.back().end) {
            Piece& prev = pieces.back();
            const bool inside = cue.end <= prev.end;
            // A piece at 0-2 s met by a cue at 1.5-3 s is cut to 0-1.5 s, and the cue starts its
            // own piece. With a piece at 1-2 s and a cue at 1.2-3 s only 0.2 s would remain, so
            // they become one piece at 1-3 s.
            if (!inside && cue.start - prev.start >= MIN_PIECE_SECONDS) {
                prev.end = cue.start;
                plan.adjusted.push_back({cues[prev.cues.back()].line, "overlaps the next cue; now ends where it starts",
                                         cues[prev.cues.back()].text});
            } else {
                prev.end = std::max(prev.end, cue.end);
                prev.text = join_texts(prev.text, cue.text);
                prev.cues.push_back(i);
                plan.adjusted.push_back({cue.line, "overlaps the previous cue; joined to it", cue.text});
                continue;
            }
        }
        pieces.push_back(Piece{cue.start, cue.end, cue.text, {i}});
        opens_turn.push_back(i > 0 && (cue.speaker_change || cue.speaker != cues[i - 1].speaker));
    }

    for (std::size_t p = 0; p < pieces.size(); ++p) {
        Piece& piece = pieces[p];
        if (merge && !plan.sentences.empty()) {
            Sentence& s = plan.sentences.back();
            const bool joins = !ends_sentence(s.text) && !opens_turn[p] &&
                               piece.start - s.end <= MAX_JOIN_GAP_SECONDS &&
                               piece.end - s.start <= MAX_SENTENCE_SECONDS;
            if (joins) {
                s.end = piece.end;
                s.text = join_texts(s.text, piece.text);
                s.cues.insert(s.cues.end(), piece.cues.begin(), piece.cues.end());
                continue;
            }
        }
        plan.sentences.push_back(Sentence{piece.start, piece.end, std::move(piece.text), std::move(piece.cues)});
    }
    return plan;
}

TranslationPlan plan_translation(const std::vector<Cue>& cues,
                                 const std::vector<std::pair<double, double>>& segments) {
    TranslationPlan plan;
    // The latest end among segments up to each position: the backward scan from a cue's end
    // stops once no earlier segment can still reach its start.
    std::vector<double> reach(segments.size());
    for (std::size_t i = 0; i < segments.size(); ++i)
        reach[i] = std::max(segments[i].second, i ? reach[i - 1] : segments[i].second);

    std::vector<std::optional<std::string>> texts(segments.size());
    for (const Cue& cue : cues) {
        // Segments from here on start at or after the cue's end and cannot overlap it, so the scan
        // runs down from the one before.
        const auto after = std::lower_bound(segments.begin(), segments.end(), cue.end,
                                            [](const auto& seg, double t) { return seg.first < t; });
        std::optional<std::size_t> best;
        double best_overlap = 0.0;
        for (auto i = static_cast<std::size_t>(after - segments.begin()); i-- > 0;) {
            // With segments at 0-10, 2-3 and 4-5 s, reach is 10 throughout, so a cue at 6-8 s gets
            // past the two short ones and finds the first, with an overlap of 2 s.
            if (reach[i] <= cue.start) break;
            const double overlap = std::min(cue.end, segments[i].second) - std::max(cue.start, segments[i].first);
            // Scanning backwards, >= prefers the earlier segment on a tie.
            if (overlap > 0.0 && overlap >= best_overlap) {
                best = i;
                best_overlap = overlap;
            }
        }
        if (!best) {
            plan.skipped.push_back({cue.line, "overlaps no segment", cue.text});
            continue;
        }
        auto& text = texts[*best];
        text = text ? join_texts(*text, cue.text) : cue.text;
    }
    for (std::size_t i = 0; i < texts.size(); ++i)
        if (texts[i]) plan.texts.emplace_back(i, std::move(*texts[i]));
    return plan;
}

}  // namespace sonvero::subtitles

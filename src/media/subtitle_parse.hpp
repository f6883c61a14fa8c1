#pragma once
// Reading subtitle files people already have (SRT, WebVTT, ASS/SSA) into timed cues.
// Pure: bytes in, cues out; nothing here touches the disk.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sonvero::subtitles {

enum class SubtitleFormat { Srt, Vtt, Ass };  // Ass also reads SSA

struct Cue {
    double start = 0.0;  // seconds
    double end = 0.0;
    // Tags, override blocks and entities removed; lines joined by one blank; white space
    // runs collapsed and trimmed. Never empty.
    std::string text;
    // The WebVTT voice (first <v Name> span) or the ASS Name/Actor field, when given.
    std::optional<std::string> speaker;
    // The cue opens with a dialogue dash ("- Hi"): a new speaker starts here, so a merge
    // step must not join it to the cue before. The first line's dash is removed; dashes on
    // later lines of the same cue stay in the text ("Hi - Hello") since the cue keeps one
    // time span.
    bool speaker_change = false;
    // Starts before an earlier cue has ended. Both are kept untrimmed; the caller decides.
    bool overlaps_previous = false;
    int line = 0;  // 1-based line of the cue's timing (SRT, WebVTT) or Dialogue line (ASS)
};

struct SkippedCue {
    int line = 0;
    std::string reason;  // "zero length", "ends before it starts", "no text", "drawing"
    std::string text;    // the cleaned text, or the raw text for a drawing
};

struct ParsedSubtitles {
    std::vector<Cue> cues;  // sorted by start time; ties keep file order
    std::vector<SkippedCue> skipped;
};

// what(): "Line N: <what could not be read>".
struct SubtitleParseError : std::runtime_error {
    SubtitleParseError(int line, const std::string& message);
    int line;
};

// UTF-8 (BOM removed), UTF-16 LE/BE with a BOM, else Windows-1252 when the bytes are not
// valid UTF-8; always returns UTF-8. Broken UTF-16 (odd byte, lone surrogate) becomes U+FFFD.
std::string decode_subtitle_bytes(std::string_view bytes);

// Decodes the bytes (as above) and reads them in the given format. Throws
// SubtitleParseError naming the first line that could not be read: an unreadable timing, a
// block that is neither a cue nor skippable, a WebVTT file without its header, an ASS file
// without an [Events] Format line, or a non-blank file without a single cue. A blank input
// gives an empty result.
ParsedSubtitles parse_subtitles(std::string_view bytes, SubtitleFormat format);

// "srt", ".vtt", "movie.ASS", "ssa" -> the format; anything else -> nullopt.
std::optional<SubtitleFormat> subtitle_format_for(std::string_view extension_or_name);

}  // namespace sonvero::subtitles

#pragma once
// SRT and WebVTT subtitle text of a project's segments.

#include <string>
#include <string_view>
#include <vector>

#include "storage/records.hpp"

namespace sonvero {

// "HH:MM:SS,mmm"; milliseconds truncated (2.3 s is 00:00:02,299 in double precision),
// hours above 99 with as many digits as needed.
std::string format_srt_time(double seconds);

// False for text that is empty or only ASCII white space.
bool has_subtitle_text(std::string_view text);

// One block per segment with text, in start-time order (ties keep their order), numbered from
// 1: number, "start --> end", text, empty line; lines joined by "\n". The text is the
// translation (falling back to the original when it has none) with use_translated, else the
// original; written unchanged. Segments without text get no block.
std::string generate_srt(const std::vector<Segment>& segments, bool use_translated);

// "HH:MM:SS.mmm", otherwise as format_srt_time.
std::string format_vtt_time(double seconds);

// The same cues as generate_srt as WebVTT: "WEBVTT", an empty line, then per cue
// "start --> end", its text lines and an empty line; lines joined by "\n". The text is made
// safe for the format: line ends normalised, blank lines dropped (one would end the cue),
// "-->" broken up, and '&' and '<' escaped unless they start an entity or a cue tag.
std::string generate_vtt(const std::vector<Segment>& segments, bool use_translated);

}  // namespace sonvero

#pragma once
// Where a project's segments came from: a recognition run or imported subtitles. One row per
// project in a table of our own; a new transcript replaces it, a new recognition's clean-up
// and the project's deletion remove it.

#include <cstdint>
#include <optional>
#include <string>

namespace sonvero {

class Session;
class WriteTransaction;

struct TranscriptOrigin {
    std::string source;                 // "recognition" or "subtitles"
    std::string detail;                 // the file, "stream N (language)", "text", or the engine
    std::optional<std::string> format;  // "srt", "vtt", "ass" for subtitles
    std::int64_t cues = 0;              // cues imported (recognition: fragments)
    std::string created_at;
};

void set_transcript_origin(WriteTransaction& tx, std::int64_t project_id, const TranscriptOrigin& origin);
std::optional<TranscriptOrigin> get_transcript_origin(Session& s, std::int64_t project_id);
void delete_transcript_origin(WriteTransaction& tx, std::int64_t project_id);

}  // namespace sonvero

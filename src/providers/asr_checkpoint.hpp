#pragma once
// The resumable checkpoint of a chunked recognition: asr_checkpoint.json in the project's base
// directory, rewritten whole (atomically) after every finished chunk and deleted after the last.
// File form: one line, ", " and ": ", UTF-8 kept, keys in the member order below.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "providers/types.hpp"

namespace sonvero {

struct ASRCheckpoint {
    int version = 1;
    std::string video_path;  // as given to the recogniser
    double video_duration = 0.0;
    int chunk_seconds = 0;
    std::vector<int> completed_chunks;  // ascending
    std::optional<std::string> detected_language;
    std::vector<SegmentData> segments;  // whole-video times, in chunk completion order
};

// <parent of the save path's directory>/asr_checkpoint.json, the save path made absolute with
// symbolic links resolved; null without a save path (then no checkpoint is kept).
std::optional<std::filesystem::path> get_checkpoint_path(const std::optional<std::string>& save_audio_path);

// The checkpoint when it belongs to this run: null without a path or file, for another
// version, video path (exact text) or chunk length. A file that cannot be read or parsed (or
// whose members have the wrong types) logs "Failed to read ASR checkpoint, starting fresh" and
// gives null. Never deletes the file.
std::optional<ASRCheckpoint> load_checkpoint(const std::optional<std::filesystem::path>& path,
                                             const std::string& video_path, int chunk_seconds);

// Writes through a ".asr_ckpt_*.json" temporary in the same directory and an atomic rename.
// A failed write or rename logs "Failed to write ASR checkpoint" and returns (the temporary
// removed); a directory or temporary file that cannot be created throws. No-op without a path.
void save_checkpoint(const std::optional<std::filesystem::path>& path, const ASRCheckpoint& data);

// Deletes the file; absence is fine, any other failure throws. No-op without a path.
void clear_checkpoint(const std::optional<std::filesystem::path>& path);

// The one-line text of the file.
std::string checkpoint_text(const ASRCheckpoint& data);

}  // namespace sonvero

#pragma once
// Recognition of a long video chunk by chunk, resumable through the checkpoint
// (providers/asr_checkpoint.hpp). Shared by the hosted and the local recogniser, which differ
// only in the hooks below.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "providers/types.hpp"
#include "util/abort_token.hpp"

namespace sonvero {

// What recognising one extracted chunk yields.
struct ChunkRecognition {
    std::vector<SegmentData> segments;    // chunk-relative times, any correction already made
    std::optional<std::string> language;  // adopted while the run knows no language yet
};

struct ChunkedRecognitionHooks {
    // Suffix of the chunks' temporary files (".mp3", ".wav").
    std::string chunk_suffix;
    // ffmpeg arguments that write the stretch [start, start + length) of the audio to output_path.
    std::function<std::vector<std::string>(const std::string& video_path, double start, double length,
                                           const std::string& output_path)>
        chunk_command;
    // Writes the whole audio track as the project MP3 at save_path (its directory exists).
    std::function<boost::asio::awaitable<void>(std::string video_path, std::string save_path, double duration)>
        save_project_audio;
    // Recognises one extracted chunk file; start: where the chunk begins in the video, seconds.
    std::function<boost::asio::awaitable<ChunkRecognition>(std::string audio_path, double start)> recognize_chunk;
    // Looked at before each chunk and handed to the chunk extraction.
    AbortToken abort;
};

// Recognises a video of `duration` seconds in chunks of `chunk_seconds`:
//  - resumes from a checkpoint of this video and chunk length (next to the save path's directory);
//  - writes the project MP3 at save_audio_path only when no file is there;
//  - reports "audio_extracted" and "whisper_processing" with the duration, "whisper_progress"
//    with the seconds of the video recognised (before the first chunk, then after each),
//    "complete" at the end;
//  - after each chunk adds its offset to the times, saves the checkpoint and removes its
//    temporary file (also when the chunk failed);
//  - clears the checkpoint at the end and returns the segments stably sorted by start.
// A failing chunk extraction logs "FFmpeg error: {stderr}" and fails with
// "Failed to extract audio chunk: {stderr}". A chunk length below 1 is refused before anything
// is touched.
boost::asio::awaitable<TranscriptionResult> recognize_in_chunks(std::string video_path, double duration,
                                                                int chunk_seconds,
                                                                std::optional<std::string> save_audio_path,
                                                                RecognitionProgressCallback progress,
                                                                ChunkedRecognitionHooks hooks);

}  // namespace sonvero

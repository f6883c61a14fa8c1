/*
 * Recognises a long video by cutting its audio into stretches of equal length, passing each to the
 * hooks in turn and merging the results onto one timeline. A stored checkpoint seeds the finished
 * chunk numbers, the segments and the language; the loop skips those chunks and saves the whole
 * state after each new one. The checkpoint is cleared only after the loop, so a throw from a hook
 * or from ffmpeg leaves the finished chunks for the next run.
 */
#include "providers/chunked_recognition.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "providers/asr_checkpoint.hpp"
#include "providers/recognition_audio.hpp"
#include "util/clamp.hpp"
#include "util/log.hpp"

namespace sonvero {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> chunked_recognition_log() { return get_logger("sonvero.asr"); }

// An empty string counts as unknown too, so a later chunk can still supply the language.
bool language_known(const std::optional<std::string>& language) { return language && !language->empty(); }

}  // namespace

boost::asio::awaitable<TranscriptionResult> recognize_in_chunks(std::string video_path, double duration,
                                                                int chunk_seconds,
                                                                std::optional<std::string> save_audio_path,
                                                                RecognitionProgressCallback progress,
                                                                ChunkedRecognitionHooks hooks) {
    // A zero length would never advance through the video.
    if (chunk_seconds < 1)
        throw std::invalid_argument("services.asr.chunk_duration_seconds must be at least 1, got " +
                                    std::to_string(chunk_seconds));

    const auto checkpoint_path = get_checkpoint_path(save_audio_path);
    ASRCheckpoint state;
    state.video_path = video_path;
    state.video_duration = duration;
    state.chunk_seconds = chunk_seconds;
    std::set<int> completed;
    // Chunk numbers mean something only for one chunk length: number 3 starts at 1800 s with 600 s
    // chunks but at 900 s with 300 s ones. Hence the length is part of the lookup.
    if (auto stored = load_checkpoint(checkpoint_path, video_path, chunk_seconds)) {
        completed.insert(stored->completed_chunks.begin(), stored->completed_chunks.end());
        state.segments = std::move(stored->segments);
        state.detected_language = std::move(stored->detected_language);
        chunked_recognition_log()->info("Resuming from ASR checkpoint: {} chunks already done", completed.size());
    }

    if (save_audio_path && !fs::exists(*save_audio_path)) {
        chunked_recognition_log()->info("Saving original audio for long video");
        const fs::path save_dir = fs::path(*save_audio_path).parent_path();
        // A bare file name has an empty parent path, and then there is no directory to create.
        if (!save_dir.empty()) fs::create_directories(save_dir);
        const std::string save_path = *save_audio_path;
        co_await hooks.save_project_audio(video_path, save_path, duration);
    }

    report_progress(progress, "audio_extracted", duration);
    report_progress(progress, "whisper_processing", duration);

    const double length_seconds = static_cast<double>(chunk_seconds);
    // 1250 s in chunks of 600 s gives ceil(2.08) = 3 chunks of 600, 600 and 50 s. A duration of
    // zero or less gives none, and the clamp keeps the count within int.
    const int chunk_count = static_cast<int>(clamp_to_int64(std::ceil(duration / length_seconds), 0, INT32_MAX));
    const auto chunk_length = [&](int k) {
        return std::max(0.0, std::min(length_seconds, duration - k * length_seconds));
    };
    // Seconds of the video recognised: the chunks done, a resumed run's included.
    double recognised = 0.0;
    for (int k : completed)
        if (k >= 0 && k < chunk_count) recognised += chunk_length(k);
    report_progress(progress, "whisper_progress", recognised);
    for (int k = 0; k < chunk_count; ++k) {
        if (completed.count(k)) continue;
        hooks.abort.throw_if_tripped();
        const double start = k * length_seconds;
        const double length = chunk_length(k);
        if (length <= 0.0) continue;

        chunked_recognition_log()->info("Transcribing chunk {}/{} ({:.1f}s - {:.1f}s)", k + 1, chunk_count, start, start + length);
        const TempFile chunk_file(hooks.chunk_suffix);
        const std::string chunk_path = chunk_file.string();
        auto args = hooks.chunk_command(video_path, start, length, chunk_path);
        const std::string failure = "Failed to extract audio chunk: ";
        co_await run_ffmpeg(std::move(args), failure, hooks.abort);

        ChunkRecognition chunk = co_await hooks.recognize_chunk(chunk_path, start);
        // The first chunk that names a language settles it for the whole run; later chunks do not
        // change it.
        if (!language_known(state.detected_language)) state.detected_language = chunk.language;
        for (auto& segment : chunk.segments) {
            // A segment at 3.5 s in the chunk starting at 1200 s moves to 1203.5 s.
            segment.start_time += start;
            segment.end_time += start;
            state.segments.push_back(std::move(segment));
        }
        // The number is added after the segments and both are saved together, so a checkpoint does
        // not list a chunk whose segments it lacks.
        completed.insert(k);
        state.completed_chunks.assign(completed.begin(), completed.end());
        save_checkpoint(checkpoint_path, state);
        recognised += length;
        report_progress(progress, "whisper_progress", recognised);
    }

    clear_checkpoint(checkpoint_path);
    report_progress(progress, "complete", 1.0);

    TranscriptionResult result;
    result.segments = std::move(state.segments);
    // A resumed run can append chunk 1 after the stored chunk 2, so the order of arrival is not
    // the order in time.
    std::stable_sort(result.segments.begin(), result.segments.end(),
                     [](const SegmentData& a, const SegmentData& b) { return a.start_time < b.start_time; });
    result.detected_language = std::move(state.detected_language);
    co_return result;
}

}  // namespace sonvero

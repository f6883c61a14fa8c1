/*
 * Recognises a video's speech with a model run in this process and returns timed segments with a
 * language. transcribe wraps a whole job: transcribe_loaded gets the duration and picks one pass
 * or chunks, and both routes decode through recognize_file. That method borrows the model from
 * model(), decodes on a worker and posts progress back to the loop. model_ is the state they
 * share: the first recognize_file of a job fills it and release_model empties it when the job
 * ends, by success or by exception, so a borrowed pointer must not be kept beyond the job.
 */
#include "providers/local_asr/whisper_local.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "providers/openai/text.hpp"
#include "providers/recognition_audio.hpp"
#include "util/heap_trim.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"

namespace sonvero {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> whisper_local_log() { return get_logger("sonvero.asr"); }

}  // namespace

WhisperLocalService::WhisperLocalService(std::string model_name, ModelLoader loader)
    : WhisperLocalService(std::move(model_name), get_settings().services.asr, std::move(loader)) {}

WhisperLocalService::WhisperLocalService(std::string model_name, ASRConfig config, ModelLoader loader)
    : model_name_(std::move(model_name)), config_(std::move(config)), loader_(std::move(loader)) {}

// Returns a borrowed pointer, valid until release_model runs. model_ is set only after a load has
// succeeded, so a loader that throws or returns null leaves it empty and the next call tries
// again.
boost::asio::awaitable<local_asr::Model*> WhisperLocalService::model() {
    if (!model_) {
        whisper_local_log()->info("Loading Whisper model: {}", model_name_);
        auto loaded = co_await offload([this] { return loader_(model_name_); });
        if (!loaded) throw std::runtime_error("Whisper model could not be loaded: " + model_name_);
        model_ = std::move(loaded);
        whisper_local_log()->info("Whisper model loaded: {}", model_name_);
    }
    co_return model_.get();
}

// The first call also loads the model, which is why a failed audio extraction in transcribe_single
// costs no load.
boost::asio::awaitable<ChunkRecognition> WhisperLocalService::recognize_file(std::string wav_path,
                                                                            std::optional<std::string> language,
                                                                            double offset,
                                                                            RecognitionProgressCallback progress) {
    local_asr::Model* recogniser = co_await model();
    std::optional<std::string> requested;
    // Without a language, requested stays empty and the decoder is passed no choice. The mapped
    // form goes to the decoder only; the fallback for the result below uses the language as the
    // caller gave it.
    if (language) requested = map_whisper_language(*language);
    local_asr::DecodeControl control;
    control.abort = abort_token();
    if (progress) {
        // The decoder calls from the worker; the callback belongs to the loop. The worker's own
        // completion is posted after these, so none runs after this coroutine has resumed.
        auto loop = co_await boost::asio::this_coro::executor;
        // Runs on the worker, so it only posts. The callback and offset are captured by value,
        // which lets a posted report stand on its own. Decoded time counts from the start of this
        // WAV: 12.5 s into a chunk that starts at 600 s is reported as 612.5.
        control.progress = [loop, progress, offset](double decoded, double) {
            boost::asio::post(loop, [progress, seconds = offset + decoded] {
                report_progress(progress, "whisper_progress", seconds);
            });
        };
    }
    // Capturing by reference works because the locals live in the coroutine frame, which stays
    // suspended until the worker has finished.
    local_asr::RecognitionOutput output =
        co_await offload([&] { return recogniser->transcribe(wav_path, requested, control); });

    ChunkRecognition out;
    out.language = output.language ? std::move(output.language) : language;
    // Segment times stay relative to the start of the WAV; offset shifts the progress reports
    // only.
    for (auto& segment : output.segments)
        out.segments.push_back(SegmentData{segment.start, segment.end, strip_unicode_space(segment.text)});
    co_return out;
}

// Encodes from the video itself, not from the WAV made for the recogniser, so the project copy is
// not limited to that file's 16 kHz mono.
boost::asio::awaitable<void> WhisperLocalService::save_project_audio(std::string video_path, std::string save_path,
                                                                     double duration) {
    auto args = mp3_extract_args(video_path, save_path, audio_quality_for(duration, false));
    const std::string failure = "Failed to extract audio: ";
    co_await run_ffmpeg(std::move(args), failure, abort_token());
}

boost::asio::awaitable<void> WhisperLocalService::release_model() {
    if (!model_) co_return;
    // Taking the model out of the member first makes model_ null before the coroutine suspends, so
    // a further call returns at once and model() would load afresh.
    std::unique_ptr<local_asr::Model> model = std::move(model_);
    try {
        // The model is destroyed before the heap is trimmed; in the other order its memory would
        // still be in use and could not be returned.
        co_await offload([&model] {
            model.reset();
            return_free_heap_memory();
        });
    } catch (const std::exception&) {
        // The pool is gone (shut-down): free it here.
        model.reset();
        return_free_heap_memory();
    }
}

boost::asio::awaitable<TranscriptionResult> WhisperLocalService::transcribe(std::string video_path,
                                                                            std::optional<std::string> language,
                                                                            std::optional<std::string> save_audio_path,
                                                                            RecognitionProgressCallback progress_callback) {
    // The model is a job's, not the service's: a hundred megabytes idle between jobs otherwise.
    std::optional<TranscriptionResult> result;
    // A coroutine cannot co_await inside a catch handler, so the exception is kept here and the
    // model is released after the try block, on success and failure alike.
    std::exception_ptr failure;
    try {
        result = co_await transcribe_loaded(std::move(video_path), std::move(language), std::move(save_audio_path),
                                            std::move(progress_callback));
    } catch (...) {
        failure = std::current_exception();
    }
    co_await release_model();
    // Must come before result is dereferenced: after a failure the optional is empty.
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
}

boost::asio::awaitable<TranscriptionResult> WhisperLocalService::transcribe_loaded(
    std::string video_path, std::optional<std::string> language, std::optional<std::string> save_audio_path,
    RecognitionProgressCallback progress_callback) {
    const double duration = co_await begin_transcription(video_path, progress_callback, abort_token());
    // The threshold itself still counts as short: with a threshold of 600, a video of exactly 600
    // s goes through in one pass and one of 600.1 s is chunked.
    if (duration <= static_cast<double>(config_.chunk_threshold_seconds)) {
        co_return co_await transcribe_single(video_path, language, save_audio_path, progress_callback, duration);
    }

    ChunkedRecognitionHooks hooks;
    hooks.chunk_suffix = ".wav";
    hooks.chunk_command = [](const std::string& video, double start, double length, const std::string& out) {
        return wav_chunk_args(video, start, length, out);
    };
    // The hooks return the awaitable without awaiting it. That is sound because the called
    // coroutines take their strings by value, so nothing refers to the lambda's parameters once it
    // has returned.
    hooks.save_project_audio = [this](std::string video, std::string save_path, double whole) {
        return save_project_audio(std::move(video), std::move(save_path), whole);
    };
    // The chunk's start is passed on as the offset, so progress is reported in seconds of the
    // whole video.
    hooks.recognize_chunk = [this, language, progress_callback](std::string wav_path, double start) {
        return recognize_file(std::move(wav_path), language, start, progress_callback);
    };
    hooks.abort = abort_token();
    const int chunk_seconds = config_.chunk_duration_seconds;
    co_return co_await recognize_in_chunks(video_path, duration, chunk_seconds, save_audio_path, progress_callback,
                                           std::move(hooks));
}

boost::asio::awaitable<TranscriptionResult> WhisperLocalService::transcribe_single(
    std::string video_path, std::optional<std::string> language, std::optional<std::string> save_audio_path,
    RecognitionProgressCallback progress, double duration) {
    // Has to stay in scope until recognize_file is done, since wav_path is merely a copy of its
    // name.
    const TempFile audio(".wav");
    const std::string wav_path = audio.string();
    whisper_local_log()->info("Extracting audio to: {}", wav_path);
    auto args = wav_extract_args(video_path, wav_path);
    const std::string failure = "Failed to extract audio: ";
    co_await run_ffmpeg(std::move(args), failure, abort_token());
    whisper_local_log()->info("Audio extraction complete");
    report_progress(progress, "audio_extracted", duration);

    if (save_audio_path) {
        const fs::path save_path(*save_audio_path);
        // A bare file name such as "a.mp3" has no parent, and there is then no directory to
        // create.
        if (save_path.has_parent_path()) fs::create_directories(save_path.parent_path());
        const std::string save = *save_audio_path;
        co_await save_project_audio(video_path, save, duration);
        whisper_local_log()->info("Saved original audio to: {}", *save_audio_path);
    }

    whisper_local_log()->info("Transcribing with Whisper model: {}", model_name_);
    report_progress(progress, "whisper_processing", 0.0);
    // This recogniser says how far it is: nothing is to be guessed from the clock.
    report_progress(progress, "whisper_progress", 0.0);
    // The WAV starts where the video does, so the offset is zero and segment times need no shift.
    ChunkRecognition recognised = co_await recognize_file(wav_path, language, 0.0, progress);
    whisper_local_log()->info("Whisper detected language: {}", recognised.language.value_or("none"));

    TranscriptionResult result;
    result.segments = std::move(recognised.segments);
    result.detected_language = std::move(recognised.language);
    whisper_local_log()->info("Transcription complete: {} segments", result.segments.size());
    report_progress(progress, "complete", 1.0);
    co_return result;
}

}  // namespace sonvero

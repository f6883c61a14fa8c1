/*
 * Turns a video into timed text segments by extracting its audio as MP3, uploading it and checking
 * the JSON that comes back. The duration is found first and picks the path: short videos go up as
 * one file, longer ones are handed to the chunked recognition with hooks that call back into this
 * service. Both paths share the same request, the same parsing and the same correction of a silent
 * beginning. The service's abort token goes along to ffmpeg, the uploads and the chunked run.
 */
#include "providers/openai/whisper_api.hpp"

#include <filesystem>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "providers/chunked_recognition.hpp"
#include "providers/openai/text.hpp"
#include "providers/recognition_audio.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"

namespace sonvero {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> whisper_api_log() { return get_logger("sonvero.asr"); }

// The hosted operation refuses larger uploads.
constexpr std::uintmax_t UPLOAD_LIMIT_BYTES = 25ull * 1024 * 1024;
// Used twice, in seconds: the first segment must start before this point, and the gap to the first
// word must be longer than this.
constexpr double SILENT_START_THRESHOLD = 0.5;
constexpr double SILENT_START_MAX_GAP = 10.0;

// Being noreturn, it works as a guard: code after a failed check is not reached, so iterators
// tested just before may be dereferenced.
[[noreturn]] void bad_reply(const std::string& what) {
    throw std::runtime_error("Unexpected transcription reply: " + what);
}

// Whole numbers pass too, so a start of 3 is read as 3.0. The where text only names the offending
// object in the error.
double number_member(const nlohmann::json& object, const char* key, const char* where) {
    if (!object.is_object()) bad_reply(std::string(where) + " is not an object");
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) bad_reply(std::string(where) + " without a numeric \"" + key + "\"");
    return it->get<double>();
}

// Copies the temporary MP3 to the project, keeping its modification time.
void copy_replacing(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    // Has to follow the copy, since writing the contents gives the target a new modification time.
    fs::last_write_time(to, fs::last_write_time(from));
}

}  // namespace

// Members that are absent or null are skipped, while one of the wrong type fails the whole reply.
// An empty object therefore parses without error and yields no segments.
WhisperReply parse_whisper_reply(const nlohmann::json& reply) {
    if (!reply.is_object()) bad_reply("not an object");
    WhisperReply out;
    if (const auto it = reply.find("language"); it != reply.end() && !it->is_null()) {
        if (!it->is_string()) bad_reply("\"language\" is not a string");
        out.language = it->get<std::string>();
    }
    if (const auto it = reply.find("segments"); it != reply.end() && !it->is_null()) {
        if (!it->is_array()) bad_reply("\"segments\" is not a list");
        for (const auto& segment : *it) {
            SegmentData data;
            data.start_time = number_member(segment, "start", "segment");
            data.end_time = number_member(segment, "end", "segment");
            // number_member has already rejected a segment that is not an object, so the lookup by
            // key is valid here.
            const auto text = segment.find("text");
            if (text == segment.end() || !text->is_string()) bad_reply("segment without a \"text\"");
            data.text = strip_unicode_space(text->get_ref<const std::string&>());
            out.segments.push_back(std::move(data));
        }
    }
    if (const auto it = reply.find("words"); it != reply.end() && !it->is_null()) {
        if (!it->is_array()) bad_reply("\"words\" is not a list");
        // Only the first word is read, because the silent beginning correction needs nothing but
        // its start; later words are not checked.
        if (!it->empty()) out.first_word_start = number_member(it->front(), "start", "word");
    }
    return out;
}

// The language field is left out when none is given, which leaves detection to the service. The
// granularity field is sent twice on purpose: segments carry the text, words give the first word's
// start. Both need the verbose_json format.
std::vector<MultipartField> whisper_request_fields(const std::optional<std::string>& language) {
    std::vector<MultipartField> fields;
    fields.push_back({"model", "whisper-1"});
    if (language) fields.push_back({"language", map_whisper_language(*language)});
    fields.push_back({"response_format", "verbose_json"});
    fields.push_back({"timestamp_granularities[]", "word"});
    fields.push_back({"timestamp_granularities[]", "segment"});
    return fields;
}

// Moves the start of the first segment to the first spoken word when the recogniser has stretched
// it back over silence; later segments are not touched. A segment of 0.0 to 6.0 with its first
// word at 3.2 has a gap of 3.2 and becomes 3.2 to 6.0. With the word at 0.4 the gap is too small
// and nothing changes.
std::vector<SegmentData> correct_silent_beginning(std::vector<SegmentData> segments, double first_word_start) {
    if (segments.empty()) return segments;
    const double s = segments.front().start_time;
    const double w = first_word_start;
    const double gap = w - s;
    whisper_api_log()->debug("Silent beginning check: segment_start={:.2f}s, first_word_start={:.2f}s, gap={:.2f}s", s, w, gap);
    // All bounds are strict, so a gap of exactly 0.5 or 10.0 seconds leaves the segment alone.
    if (!(s < SILENT_START_THRESHOLD && gap > SILENT_START_THRESHOLD && gap < SILENT_START_MAX_GAP)) return segments;
    whisper_api_log()->info("Detected silent beginning: correcting start from {:.2f}s to {:.2f}s (gap: {:.2f}s)", s, w, gap);
    // Keeps start below end: for a segment of 0.0 to 2.0 and a first word at 3.0, the move would
    // turn the range around.
    if (w >= segments.front().end_time) {
        whisper_api_log()->warn("Silent beginning correction skipped: would make start >= end");
        return segments;
    }
    segments.front().start_time = w;
    return segments;
}

// The recognition settings are copied once, at construction, so a later change of the settings
// does not reach an existing service.
WhisperAPIService::WhisperAPIService(std::string api_key)
    : WhisperAPIService(std::move(api_key), get_settings().services.asr) {}

WhisperAPIService::WhisperAPIService(std::string api_key, ASRConfig config)
    : client_(std::move(api_key)), config_(std::move(config)) {}

boost::asio::awaitable<void> WhisperAPIService::extract_audio(std::string video_path, std::string output_path,
                                                              double duration) {
    // The quality follows from the duration passed in, so callers must give the length of the
    // audio they extract.
    const AudioQuality quality = audio_quality_for(duration);
    whisper_api_log()->info("Extracting audio to: {} (sample_rate={}, bitrate={})", output_path, quality.sample_rate,
                   quality.bitrate);
    auto args = mp3_extract_args(video_path, output_path, quality);
    const std::string failure = "Failed to extract audio: ";
    co_await run_ffmpeg(std::move(args), failure, abort_token());
}

boost::asio::awaitable<WhisperReply> WhisperAPIService::request_transcription(std::string audio_path,
                                                                              std::optional<std::string> language) {
    auto fields = whisper_request_fields(language);
    // The upload carries only the last part of the path as its file name, not the local
    // directories.
    MultipartFile file{"file", audio_path, fs::path(audio_path).filename().string(), "audio/mpeg"};
    const std::string path = "audio/transcriptions";
    const nlohmann::json reply = co_await client_.post_multipart(path, std::move(fields), std::move(file), abort_token());
    co_return parse_whisper_reply(reply);
}

// Recognises one piece of a long video. The times count from the start of the uploaded file,
// because the piece's place in the video is not known here.
boost::asio::awaitable<ChunkRecognition> WhisperAPIService::recognize_chunk(std::string audio_path,
                                                                          std::optional<std::string> language) {
    WhisperReply reply = co_await request_transcription(audio_path, language);
    ChunkRecognition chunk;
    chunk.segments = std::move(reply.segments);
    if (reply.first_word_start) chunk.segments = correct_silent_beginning(std::move(chunk.segments), *reply.first_word_start);
    chunk.language = std::move(reply.language);
    co_return chunk;
}

boost::asio::awaitable<TranscriptionResult> WhisperAPIService::transcribe(std::string video_path,
                                                                          std::optional<std::string> language,
                                                                          std::optional<std::string> save_audio_path,
                                                                          RecognitionProgressCallback progress_callback) {
    const double duration = co_await begin_transcription(video_path, progress_callback, abort_token());
    // The threshold is inclusive: a video exactly that long still goes up as one file.
    if (duration <= static_cast<double>(config_.chunk_threshold_seconds)) {
        co_return co_await transcribe_single(video_path, language, save_audio_path, progress_callback, duration);
    }

    ChunkedRecognitionHooks hooks;
    hooks.chunk_suffix = ".mp3";
    // Quality is chosen from the length of the chunk, not of the video, since each chunk is a
    // separate upload.
    hooks.chunk_command = [](const std::string& video, double start, double length, const std::string& out) {
        return mp3_chunk_args(video, start, length, out, audio_quality_for(length));
    };
    // This hook and the next capture this, so the service must stay alive until the chunked run
    // has finished.
    hooks.save_project_audio = [this](std::string video, std::string save_path, double whole) {
        return extract_audio(std::move(video), std::move(save_path), whole);
    };
    // A plain lambda that returns the awaitable of recognize_chunk, which takes its arguments by
    // value. Turning it into a coroutine would tie its frame to the captures of the lambda object.
    hooks.recognize_chunk = [this, language](std::string audio_path, double) -> boost::asio::awaitable<ChunkRecognition> {
        return recognize_chunk(std::move(audio_path), language);
    };
    hooks.abort = abort_token();
    const int chunk_seconds = config_.chunk_duration_seconds;
    co_return co_await recognize_in_chunks(video_path, duration, chunk_seconds, save_audio_path, progress_callback,
                                           std::move(hooks));
}

boost::asio::awaitable<TranscriptionResult> WhisperAPIService::transcribe_single(
    std::string video_path, std::optional<std::string> language, std::optional<std::string> save_audio_path,
    RecognitionProgressCallback progress, double duration) {
    // Held for the whole call, because the extraction, the project copy and the upload all work on
    // this path.
    const TempFile audio(".mp3");
    const std::string audio_path = audio.string();
    co_await extract_audio(video_path, audio_path, duration);
    const auto size = fs::file_size(audio.path());
    // Exceeding the limit is only logged; the upload is still attempted. The comparison is in
    // bytes, 26,214,400 being the largest size without a warning.
    if (size > UPLOAD_LIMIT_BYTES) whisper_api_log()->warn("Audio file size ({}MB) exceeds 25MB limit", megabytes_text(size));
    whisper_api_log()->info("Audio extraction complete, size: {}MB", megabytes_text(size));
    report_progress(progress, "audio_extracted", duration);

    // The project copy is made before the request, so it is already in place if the transcription
    // then fails.
    if (save_audio_path) {
        const fs::path save_path(*save_audio_path);
        if (save_path.has_parent_path()) fs::create_directories(save_path.parent_path());
        // The captured references point into this coroutine's frame, which is why the copy is
        // awaited before going on.
        co_await offload([&] { copy_replacing(audio.path(), save_path); });
        whisper_api_log()->info("Saved original audio to: {}", *save_audio_path);
    }

    whisper_api_log()->info("Transcribing with OpenAI Whisper API");
    report_progress(progress, "whisper_processing", duration);
    WhisperReply reply = co_await request_transcription(audio_path, language);
    whisper_api_log()->info("Whisper detected language: {}", reply.language.value_or("none"));

    TranscriptionResult result;
    result.segments = std::move(reply.segments);
    // Moving the segments out leaves first_word_start readable. Without word times the segments
    // stay as they were received.
    if (reply.first_word_start) result.segments = correct_silent_beginning(std::move(result.segments), *reply.first_word_start);
    result.detected_language = std::move(reply.language);
    whisper_api_log()->info("Transcription complete: {} segments", result.segments.size());
    // Sent last, once the result is filled; it carries 1.0, whereas the two reports above carry
    // the duration.
    report_progress(progress, "complete", 1.0);
    co_return result;
}

}  // namespace sonvero

#pragma once
// Recognition through the hosted transcription API ("whisper-1"). The audio goes up as a small
// mono MP3 (quality by length, the API takes at most 25 MB); a video longer than
// services.asr.chunk_threshold_seconds is recognised in resumable chunks.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/settings.hpp"
#include "providers/chunked_recognition.hpp"
#include "providers/contracts.hpp"
#include "providers/openai/client.hpp"

namespace sonvero {

// The parts of a transcription reply the recogniser uses.
struct WhisperReply {
    std::optional<std::string> language;
    std::vector<SegmentData> segments;       // reply order, text trimmed
    std::optional<double> first_word_start;  // none when the word list is absent or empty
};

// Throws std::runtime_error("Unexpected transcription reply: ...") when members have other types.
WhisperReply parse_whisper_reply(const nlohmann::json& reply);

// The form fields of a transcription request, in the order they are sent (the file follows).
std::vector<MultipartField> whisper_request_fields(const std::optional<std::string>& language);

// Moves the start of a first segment that begins within 0.5 s of the audio's start to the first
// word's start, when that word begins more than 0.5 s and less than 10 s after it. Skipped (with a
// warning) when the segment would start at or after its end.
std::vector<SegmentData> correct_silent_beginning(std::vector<SegmentData> segments, double first_word_start);

class WhisperAPIService : public BaseASRService {
public:
    // Chunking settings from get_settings() at construction.
    explicit WhisperAPIService(std::string api_key);
    WhisperAPIService(std::string api_key, ASRConfig config);

    boost::asio::awaitable<TranscriptionResult> transcribe(std::string video_path, std::optional<std::string> language,
                                                           std::optional<std::string> save_audio_path,
                                                           RecognitionProgressCallback progress_callback) override;

private:
    // Whole audio as MP3 at output_path, quality by duration.
    boost::asio::awaitable<void> extract_audio(std::string video_path, std::string output_path, double duration);
    boost::asio::awaitable<WhisperReply> request_transcription(std::string audio_path,
                                                               std::optional<std::string> language);
    // One chunk of a chunked run: its segments corrected, with the reply's language.
    boost::asio::awaitable<ChunkRecognition> recognize_chunk(std::string audio_path,
                                                             std::optional<std::string> language);
    boost::asio::awaitable<TranscriptionResult> transcribe_single(std::string video_path,
                                                                  std::optional<std::string> language,
                                                                  std::optional<std::string> save_audio_path,
                                                                  RecognitionProgressCallback progress, double duration);

    OpenAIClient client_;
    ASRConfig config_;
};

}  // namespace sonvero

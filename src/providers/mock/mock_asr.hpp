#pragma once
// Recogniser without a model: fixed segments after a configurable pause.

#include "providers/contracts.hpp"

namespace sonvero {

class MockASRService : public BaseASRService {
public:
    // Pauses mock.delay_seconds, then returns mock.sample_segments as configured (order kept,
    // nothing checked) or the three built-in segments. The detected language is the given
    // one, or "en". Reads no file, writes nothing at save_audio_path, reports no progress.
    boost::asio::awaitable<TranscriptionResult> transcribe(std::string video_path, std::optional<std::string> language,
                                                           std::optional<std::string> save_audio_path,
                                                           RecognitionProgressCallback progress_callback) override;
};

}  // namespace sonvero

#pragma once
// Recognition on this machine with a local model. The model sees 16 kHz mono WAV; the project
// keeps an MP3 copy of the audio as with the hosted recogniser. The model is loaded on first
// use, once per transcription, on the worker pool (as is every transcription), and freed when
// the transcription ends, its memory returned to the system.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/settings.hpp"
#include "providers/chunked_recognition.hpp"
#include "providers/contracts.hpp"
#include "providers/local_asr/model.hpp"

namespace sonvero {

class WhisperLocalService : public BaseASRService {
public:
    // Loads a model by name; blocking, called on a worker thread.
    using ModelLoader = std::function<std::unique_ptr<local_asr::Model>(const std::string& model_name)>;

    // Chunking settings from get_settings() at construction.
    explicit WhisperLocalService(std::string model_name, ModelLoader loader = local_asr::load_model);
    WhisperLocalService(std::string model_name, ASRConfig config, ModelLoader loader = local_asr::load_model);

    boost::asio::awaitable<TranscriptionResult> transcribe(std::string video_path, std::optional<std::string> language,
                                                           std::optional<std::string> save_audio_path,
                                                           RecognitionProgressCallback progress_callback) override;

    const std::string& model_name() const { return model_name_; }

private:
    boost::asio::awaitable<TranscriptionResult> transcribe_loaded(std::string video_path,
                                                                  std::optional<std::string> language,
                                                                  std::optional<std::string> save_audio_path,
                                                                  RecognitionProgressCallback progress_callback);
    boost::asio::awaitable<local_asr::Model*> model();
    // Frees the model, if loaded, on a worker and hands the memory back.
    boost::asio::awaitable<void> release_model();
    // Transcribes a WAV file that starts `offset` seconds into the video; the language is the
    // result's, else the requested one as given. Reports "whisper_progress" with the seconds of
    // the video recognised so far, and stops when the abort token trips.
    boost::asio::awaitable<ChunkRecognition> recognize_file(std::string wav_path, std::optional<std::string> language,
                                                            double offset, RecognitionProgressCallback progress);
    // The whole audio as the project MP3 at save_path, quality by duration.
    boost::asio::awaitable<void> save_project_audio(std::string video_path, std::string save_path, double duration);
    boost::asio::awaitable<TranscriptionResult> transcribe_single(std::string video_path,
                                                                  std::optional<std::string> language,
                                                                  std::optional<std::string> save_audio_path,
                                                                  RecognitionProgressCallback progress, double duration);

    std::string model_name_;
    ASRConfig config_;
    ModelLoader loader_;
    std::unique_ptr<local_asr::Model> model_;
};

}  // namespace sonvero

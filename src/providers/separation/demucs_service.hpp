#pragma once
// The "demucs" separator: runs a separation model of our runtime (providers/separation/runtime.hpp)
// inside the service process. Audio goes to and from the model as raw 16-bit PCM through
// ffmpeg; vocals.wav is the model's "vocals" source and background.wav the sum of the others,
// both 16-bit stereo WAV at the model's sample rate.

#include <memory>
#include <string>

#include "providers/contracts.hpp"
#include "providers/separation/audio_matrix.hpp"
#include "providers/separation/runtime.hpp"

namespace sonvero {

class DemucsService : public BaseAudioSeparationService {
public:
    explicit DemucsService(std::string model = "htdemucs_ft", std::string device = "cpu");

    // Fails before any progress when the input is missing ("Audio file not found: {path}") or
    // the model or device is unknown to the runtime. Loads the model on the worker pool on
    // first use (kept for the object's life), then separates on the worker pool.
    boost::asio::awaitable<SeparationResult> separate(std::string audio_path, std::string output_dir,
                                                      SeparationProgressCallback progress_callback) override;

    const std::string& model_name() const { return model_name_; }
    const std::string& device() const { return device_; }

private:
    const separation::SeparationModel& load_model();
    SeparationResult run_separation(const separation::SeparationModel& model, const std::string& audio_path,
                                    const std::string& output_dir) const;
    static separation::AudioMatrix load_audio_ffmpeg(const std::string& path, int target_sr, int channels = 2,
                                                      const AbortToken& abort = AbortToken());
    static void save_audio_ffmpeg(const separation::AudioMatrix& tensor, int sr, const std::string& path,
                                  const AbortToken& abort = AbortToken());

    std::string model_name_;
    std::string device_;
    std::unique_ptr<separation::SeparationModel> model_;
};

}  // namespace sonvero

#pragma once
// The "demucs" separator: runs a separation model of our runtime (providers/separation/runtime.hpp)
// inside the service process. Audio goes to and from the model as raw 16-bit PCM through
// ffmpeg; vocals.wav is the model's "vocals" source and background.wav the sum of the others,
// both 16-bit stereo WAV at the model's sample rate. The audio streams through in blocks, so
// memory does not grow with its length; each track replaces its file only once it is whole.

#include <atomic>
#include <cstddef>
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

    // Frames the audio is decoded, separated and written in at a time.
    static constexpr std::size_t DEFAULT_BLOCK_FRAMES = 1 << 16;
    void set_block_frames(std::size_t frames) { block_frames_ = frames > 0 ? frames : 1; }

    // How far a separation is, written by the worker and read by the loop.
    struct Counters {
        std::atomic<std::size_t> read{0};       // frames of the first reading
        std::atomic<std::size_t> total{0};      // frames of the track, once read
        std::atomic<std::size_t> separated{0};  // frames separated and written
    };

private:
    const separation::SeparationModel& load_model();
    SeparationResult run_separation(const separation::SeparationModel& model, const std::string& audio_path,
                                    const std::string& output_dir, Counters& counters) const;

    std::string model_name_;
    std::string device_;
    std::size_t block_frames_ = DEFAULT_BLOCK_FRAMES;
    std::unique_ptr<separation::SeparationModel> model_;
};

}  // namespace sonvero

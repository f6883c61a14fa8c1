#pragma once
// Separator without a model: both "tracks" are byte copies of the input.

#include "providers/contracts.hpp"

namespace sonvero {

class MockAudioSeparationService : public BaseAudioSeparationService {
public:
    explicit MockAudioSeparationService(double delay_seconds = 2.0) : delay_seconds_(delay_seconds) {}

    // Creates output_dir; fails with FileNotFoundError "Audio file not found: {audio_path}"
    // before any progress when the input is missing; reports 0.0 and then five steps spread
    // over the delay; copies the input to vocals.wav and background.wav (format unchanged).
    boost::asio::awaitable<SeparationResult> separate(std::string audio_path, std::string output_dir,
                                                      SeparationProgressCallback progress_callback) override;

    double delay_seconds() const { return delay_seconds_; }

private:
    double delay_seconds_;
};

}  // namespace sonvero

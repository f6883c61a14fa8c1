#pragma once
// Synthesiser without a service: silent WAV clips about as long as speech of the text.

#include <cstdint>
#include <string>
#include <string_view>

#include "providers/contracts.hpp"

namespace sonvero {

class MockTTSService : public BaseTTSService {
public:
    // Pauses mock.delay_seconds, creates the parent directory, writes (replacing) a silent
    // 16-bit mono 22050 Hz WAV file of max(1, characters / 10) seconds, returns output_path.
    boost::asio::awaitable<std::string> synthesize(std::string text, std::string language,
                                                   std::string output_path) override;
};

// Sample count of the silent clip for a text: 22050 per second, one second per ten Unicode
// characters, at least one second, fraction dropped.
std::uint64_t mock_clip_samples(std::string_view text);

// The whole WAV file (44-byte header and zero samples) for that many 16-bit mono samples.
std::string silent_wav(std::uint64_t samples);

}  // namespace sonvero

#pragma once
// Reading the 16 kHz mono 16-bit PCM WAV files the recogniser is given.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace sonvero::local_asr {

inline constexpr int RECOGNITION_SAMPLE_RATE = 16000;

// A 16 kHz mono 16-bit PCM WAV file read piece by piece, so that a long recording never has to
// be held whole. The constructor checks the layout as read_pcm16_mono_wav does.
class WavReader {
public:
    explicit WavReader(const std::string& path);
    // Samples in the data chunk (as far as the file really holds them).
    std::uint64_t samples() const { return samples_; }
    // Reads up to `count` further samples into `out`; returns how many were read (0 at the end).
    std::size_t read(std::int16_t* out, std::size_t count);

private:
    std::string path_;
    std::ifstream in_;
    std::uint64_t samples_ = 0;
    std::uint64_t remaining_ = 0;
};

// The samples of a 16 kHz mono 16-bit PCM WAV file. Any other layout, or a file that is not
// RIFF/WAVE, throws std::runtime_error naming the file and what was found, rather than
// handing the engine samples it would misread.
std::vector<std::int16_t> read_pcm16_mono_wav(const std::string& path);

}  // namespace sonvero::local_asr

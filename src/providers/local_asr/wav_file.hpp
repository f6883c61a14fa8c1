#pragma once
// Reading the 16 kHz mono 16-bit PCM WAV files the recogniser is given.
#include <cstdint>
#include <string>
#include <vector>

namespace sonvero::local_asr {

inline constexpr int RECOGNITION_SAMPLE_RATE = 16000;

// The samples of a 16 kHz mono 16-bit PCM WAV file. Any other layout, or a file that is not
// RIFF/WAVE, throws std::runtime_error naming the file and what was found, rather than
// handing the engine samples it would misread.
std::vector<std::int16_t> read_pcm16_mono_wav(const std::string& path);

}  // namespace sonvero::local_asr

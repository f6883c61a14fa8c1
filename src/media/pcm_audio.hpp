#pragma once
// Speech clips in memory: WAV files read to 16-bit mono samples, measured, trimmed of silence,
// time-stretched without a change of pitch, and written back. Everything here is plain
// computation on one clip (a few milliseconds); callers run it on the worker pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvero {

struct PcmAudio {
    int sample_rate = 0;
    std::vector<std::int16_t> samples;  // mono

    double seconds() const {
        return sample_rate > 0 ? static_cast<double>(samples.size()) / sample_rate : 0.0;
    }
};

// A RIFF/WAVE file of integer PCM (8 to 32 bits) or 32-bit float, any number of channels
// (mixed down to mono). A data size the writer left unknown (0xFFFFFFFF, as streamed
// answers have) reads to the end. Nothing for bytes that are not such a file.
std::optional<PcmAudio> parse_wav(std::string_view bytes);
// Throws "Cannot read WAV file '{path}': {reason}".
PcmAudio read_wav_file(const std::filesystem::path& path);
// The length of a WAV file from its header alone; nothing when it is missing or not WAV.
std::optional<double> wav_file_seconds(const std::filesystem::path& path);

// The whole file: 16-bit PCM mono.
std::string encode_wav(const PcmAudio& audio);

// The clip without the silence before its first sound and after its last, keeping
// `margin_seconds` of it at each end so that no word starts or ends abruptly. A clip with no
// sound at all comes back unchanged.
PcmAudio trim_silence(const PcmAudio& audio, double margin_seconds = 0.02);

// The clip played `tempo` times as fast (1.25: a fifth shorter) at the same pitch.
PcmAudio change_tempo(const PcmAudio& audio, double tempo);
// The clip at `factor` times its pitch (1.1: higher), as long as before.
PcmAudio change_pitch(const PcmAudio& audio, double factor);

}  // namespace sonvero

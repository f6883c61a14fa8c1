#pragma once
// Test audio made and read with ffmpeg, and the signal measures the separation and voice tests use.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "media/pitch.hpp"
#include "util/process.hpp"

namespace sonvero::test {

// Runs a program that must succeed; its standard error becomes the failure text.
inline std::string run_ok(const std::vector<std::string>& args) {
    const ProcessResult r = run_process_blocking(args);
    if (r.exit_code != 0) throw std::runtime_error(args.front() + " failed: " + r.stderr_text);
    return r.stdout_text;
}

// The file's audio as interleaved 16-bit samples at that rate and channel count.
inline std::vector<std::int16_t> decode_pcm(const std::filesystem::path& path, int rate, int channels) {
    const std::string bytes = run_ok({"ffmpeg", "-v", "error", "-i", path.string(), "-f", "s16le", "-ar",
                                      std::to_string(rate), "-ac", std::to_string(channels), "pipe:1"});
    std::vector<std::int16_t> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                                                          (static_cast<unsigned char>(bytes[2 * i + 1]) << 8)));
    return samples;
}

// "codec rate channels" of the first audio stream, e.g. "pcm_s16le 44100 2".
inline std::string stream_format(const std::filesystem::path& path) {
    std::string out = run_ok({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                              "stream=codec_name,channels,sample_rate", "-of", "default=noprint_wrappers=1:nokey=1",
                              path.string()});
    for (char& c : out)
        if (c == '\n') c = ' ';
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Signal-to-distortion ratio in dB of an estimate against the reference.
inline double sdr_db(const std::vector<double>& reference, const std::vector<double>& estimate) {
    double signal = 0.0, error = 0.0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        signal += reference[i] * reference[i];
        const double d = reference[i] - (i < estimate.size() ? estimate[i] : 0.0);
        error += d * d;
    }
    return 10.0 * std::log10(signal / error);
}

// Mean of the mid signal (left and right averaged) of interleaved stereo samples.
inline double mid_mean(const std::vector<std::int16_t>& stereo) {
    double sum = 0.0;
    for (std::size_t i = 0; i + 1 < stereo.size(); i += 2) sum += 0.5 * (stereo[i] + stereo[i + 1]);
    return stereo.size() >= 2 ? sum / static_cast<double>(stereo.size() / 2) : 0.0;
}

// One channel of interleaved samples.
inline std::vector<double> channel_of(const std::vector<std::int16_t>& interleaved, int channels, int channel) {
    std::vector<double> out;
    out.reserve(interleaved.size() / channels);
    for (std::size_t i = channel; i < interleaved.size(); i += channels) out.push_back(interleaved[i]);
    return out;
}

// A spoken sentence (22.05 kHz mono, as espeak-ng writes it).
inline std::filesystem::path speak(const std::filesystem::path& dir, std::string_view text) {
    const auto path = dir / "speech.wav";
    run_ok({"espeak-ng", "-s", "160", "-w", path.string(), std::string(text)});
    return path;
}

// A film-style stereo mix at 44.1 kHz: the voice at half level in the centre, over one
// chord panned hard left and another panned hard right. Writes voice.wav (the voice as mixed,
// mono) and mix.wav.
struct CentreMix {
    std::filesystem::path voice;
    std::filesystem::path mix;
};
inline CentreMix make_centre_mix(const std::filesystem::path& dir, const std::filesystem::path& speech) {
    CentreMix m{dir / "voice.wav", dir / "mix.wav"};
    run_ok({"ffmpeg", "-v", "error", "-y", "-i", speech.string(), "-af", "volume=0.5", "-ar", "44100", "-ac", "1",
            "-c:a", "pcm_s16le", m.voice.string()});
    // C major on the left, D major an octave lower on the right: no shared notes.
    const std::string chords =
        "aevalsrc=0.04*sin(2*PI*261.63*t)+0.04*sin(2*PI*329.63*t)+0.04*sin(2*PI*392*t)"
        "|0.04*sin(2*PI*146.83*t)+0.04*sin(2*PI*185*t)+0.04*sin(2*PI*220*t):s=44100";
    // amerge orders the channels by layout (FL FR FC), so the pan names them.
    run_ok({"ffmpeg", "-v", "error", "-y", "-i", m.voice.string(), "-f", "lavfi", "-i", chords, "-filter_complex",
            "[0][1]amerge=inputs=2,pan=stereo|FL=FC+FL|FR=FC+FR", "-shortest", "-c:a", "pcm_s16le", m.mix.string()});
    return m;
}

inline double rms(const std::vector<std::int16_t>& s) {
    double sum = 0.0;
    for (auto v : s) sum += double(v) * v;
    return s.empty() ? 0.0 : std::sqrt(sum / double(s.size()));
}

// Median fundamental frequency over the voiced 40 ms frames (0 when none).
inline double median_f0(const std::vector<std::int16_t>& s, int rate) {
    const std::vector<double> found = voiced_frame_f0s(s, rate);
    return found.empty() ? 0.0 : found[found.size() / 2];
}

}  // namespace sonvero::test

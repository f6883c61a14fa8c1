/*
 * Turns WAV bytes into 16-bit mono samples and back, and reshapes clips in between. Reading goes
 * through one chunk walker, which checks the format and locates the data; the full parser then
 * decodes frames, while the duration query stops at the header. Trimming works on the sample
 * values directly, and tempo and pitch changes share one pass through a sonic stream. The editing
 * functions return a new clip and leave their input as it was.
 */
#include "media/pcm_audio.hpp"

#include <sonic.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

namespace sonvero {

namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t FORMAT_PCM = 1;
constexpr std::uint16_t FORMAT_FLOAT = 3;
constexpr std::uint16_t FORMAT_EXTENSIBLE = 0xFFFE;

// Assembled byte by byte, so neither the host's byte order nor the pointer's alignment matters.
std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return std::uint16_t(p[0] | p[1] << 8); }

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

// What the header says about the samples. data_offset counts from the start of the file, and
// data_size is in bytes, already cut to what the file can hold.
struct WavLayout {
    std::uint16_t format = 0;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;
    std::size_t data_offset = 0;
    std::uint64_t data_size = 0;
};

// Walks the chunks up to the data chunk. `bytes` may be the file's head only: the data size
// is then clamped by the caller.
std::optional<WavLayout> read_layout(std::string_view bytes, std::uint64_t total_size) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    // The length is tested first because the comparisons read up to byte 12.
    if (bytes.size() < 12 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0)
        return std::nullopt;
    WavLayout layout;
    bool have_format = false;
    std::size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        const std::uint32_t size = le32(p + pos + 4);
        const std::size_t body = pos + 8;
        if (std::memcmp(p + pos, "fmt ", 4) == 0) {
            // Sixteen bytes is the plain form of this chunk, and all of them must be present
            // before the fields are read.
            if (size < 16 || body + 16 > bytes.size()) return std::nullopt;
            layout.format = le16(p + body);
            layout.channels = le16(p + body + 2);
            layout.rate = le32(p + body + 4);
            layout.bits = le16(p + body + 14);
            // The real format sits in the first two bytes of the extensible form's sub-format.
            if (layout.format == FORMAT_EXTENSIBLE && size >= 26 && body + 26 <= bytes.size())
                layout.format = le16(p + body + 24);
            have_format = true;
        } else if (std::memcmp(p + pos, "data", 4) == 0) {
            // Without the format the data cannot be interpreted, so a file with the two chunks in
            // reverse order is refused.
            if (!have_format) return std::nullopt;
            layout.data_offset = body;
            // A declared size of 0xFFFFFFFF in a file of 1044 bytes whose data starts at 44
            // becomes 1000. total_size is the real file's size, so this also holds when `bytes` is
            // just the head.
            layout.data_size = std::min<std::uint64_t>(size, total_size > body ? total_size - body : 0);
            const bool integer = layout.format == FORMAT_PCM && layout.bits >= 8 && layout.bits <= 32 &&
                                 layout.bits % 8 == 0;
            const bool floating = layout.format == FORMAT_FLOAT && layout.bits == 32;
            // Refusing zero channels and a zero rate here, along with widths under 8 bits, lets
            // the callers divide by frame size and rate without checks of their own.
            if (!(integer || floating) || layout.channels == 0 || layout.rate == 0 || layout.rate > 768000)
                return std::nullopt;
            return layout;
        }
        // Chunks are padded to an even length: one of 5 bytes takes 6. A size that points past the
        // end stops the loop, and the file counts as having no data.
        pos = body + size + (size % 2);
    }
    return std::nullopt;
}

// One sample as a value in [-1, 1).
double sample_at(const unsigned char* p, const WavLayout& layout) {
    switch (layout.bits) {
        case 8:
            // 8-bit WAV samples are unsigned with silence at 128, unlike the wider ones, which are
            // signed.
            return (static_cast<int>(p[0]) - 128) / 128.0;
        case 16:
            return static_cast<std::int16_t>(le16(p)) / 32768.0;
        case 24: {
            std::int32_t v = std::int32_t(p[0]) | std::int32_t(p[1]) << 8 | std::int32_t(p[2]) << 16;
            // Extends the sign from bit 23: 0xFFFFFF is 16777215, less 16777216 gives -1.
            if (v & 0x800000) v -= 0x1000000;
            return v / 8388608.0;
        }
        // 32 bits, the one width left after read_layout's checks, either integer or float.
        default: {
            const std::uint32_t u = le32(p);
            if (layout.format == FORMAT_FLOAT) {
                const float f = std::bit_cast<float>(u);
                // NaN and infinities become silence, as they would otherwise spoil the channel sum
                // and have no integer value. Floats beyond full scale are clipped.
                return std::isfinite(f) ? std::clamp(static_cast<double>(f), -1.0, 1.0) : 0.0;
            }
            return static_cast<std::int32_t>(u) / 2147483648.0;
        }
    }
}

std::int16_t to_int16(double v) {
    return static_cast<std::int16_t>(std::clamp(std::lround(v * 32768.0), -32768L, 32767L));
}

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(fmt::format("Cannot read WAV file '{}': {}", path.string(), std::strerror(errno)));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::optional<PcmAudio> parse_wav(std::string_view bytes) {
    const auto layout = read_layout(bytes, bytes.size());
    if (!layout) return std::nullopt;
    const std::size_t width = layout->bits / 8;
    const std::size_t frame = width * layout->channels;
    // Whole frames: 1001 bytes of 16-bit stereo make 250 frames of 4 bytes, and the odd byte is
    // dropped.
    const std::size_t frames = layout->data_size / frame;
    PcmAudio out;
    out.sample_rate = static_cast<int>(layout->rate);
    out.samples.resize(frames);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data()) + layout->data_offset;
    // The shortcut for 16-bit mono gives the same samples as the general path below, without the
    // trip through double.
    if (layout->bits == 16 && layout->channels == 1) {
        for (std::size_t i = 0; i < frames; ++i) out.samples[i] = static_cast<std::int16_t>(le16(data + 2 * i));
        return out;
    }
    for (std::size_t i = 0; i < frames; ++i) {
        double sum = 0.0;
        for (std::size_t c = 0; c < layout->channels; ++c) sum += sample_at(data + i * frame + c * width, *layout);
        // The mean of the channels, not their sum, so that channels at full scale do not clip when
        // mixed.
        out.samples[i] = to_int16(sum / layout->channels);
    }
    return out;
}

PcmAudio read_wav_file(const fs::path& path) {
    auto audio = parse_wav(read_whole(path));
    if (!audio)
        throw std::runtime_error(fmt::format("Cannot read WAV file '{}': not a PCM or float WAV file", path.string()));
    // Moved out of the optional, which would otherwise copy the samples.
    return std::move(*audio);
}

std::optional<double> wav_file_seconds(const fs::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    // The file was opened at its end, so the position is its size.
    const auto total = static_cast<std::uint64_t>(in.tellg());
    in.seekg(0);
    // Headers with extra chunks (LIST, fact) still fit well inside this.
    std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(total, 4096)), '\0');
    if (!in.read(head.data(), static_cast<std::streamsize>(head.size()))) return std::nullopt;
    // Passes the size of the whole file rather than of the head; the data would otherwise be cut
    // to the first 4096 bytes and the duration come out far too short.
    const auto layout = read_layout(head, total);
    if (!layout) return std::nullopt;
    const double frame = static_cast<double>(layout->bits / 8) * layout->channels;
    // Rounded down to whole frames, as parse_wav does, so both agree on the length.
    return std::floor(static_cast<double>(layout->data_size) / frame) / layout->rate;
}

std::string encode_wav(const PcmAudio& audio) {
    const std::uint64_t data_size = audio.samples.size() * 2;
    // The RIFF size field holds the data plus 36 header bytes and has to fit in 32 bits.
    if (data_size > UINT32_MAX - 36) throw std::length_error("Speech clip too long for a WAV file");
    const auto size32 = static_cast<std::uint32_t>(data_size);
    const auto rate = static_cast<std::uint32_t>(audio.sample_rate);
    std::string out;
    out.reserve(44 + data_size);
    out += "RIFF";
    // The file's size without its first 8 bytes: a 44-byte header less 8, plus the data.
    put_u32(out, 36 + size32);
    out += "WAVEfmt ";
    put_u32(out, 16);
    put_u16(out, FORMAT_PCM);
    put_u16(out, 1);
    put_u32(out, rate);
    // Bytes per second, then bytes per frame: one channel of two bytes.
    put_u32(out, rate * 2);
    put_u16(out, 2);
    put_u16(out, 16);
    out += "data";
    put_u32(out, size32);
    if constexpr (std::endian::native == std::endian::little) {
        // The samples already lie in memory in the file's byte order and can be copied in one go.
        out.append(reinterpret_cast<const char*>(audio.samples.data()), audio.samples.size() * 2);
    } else {
        for (std::int16_t s : audio.samples) put_u16(out, static_cast<std::uint16_t>(s));
    }
    return out;
}

PcmAudio trim_silence(const PcmAudio& audio, double margin_seconds) {
    int peak = 0;
    for (std::int16_t s : audio.samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
    // Sound is anything within 40 dB of the clip's peak and above -50 dBFS: synthesiser
    // padding is digital silence or close to it, breaths and word ends are well above.
    const int threshold = std::max(104, peak / 100);
    // True for peaks up to 104, silence included. Past this line at least one sample is loud, so
    // both searches below find one and `last` cannot wrap below zero.
    if (peak <= threshold) return audio;
    auto loud = [threshold](std::int16_t s) { return std::abs(static_cast<int>(s)) > threshold; };
    const auto first = static_cast<std::size_t>(std::find_if(audio.samples.begin(), audio.samples.end(), loud) -
                                                audio.samples.begin());
    // The distance from the back is turned into an index from the front; 0 steps back means the
    // last sample.
    const auto last = audio.samples.size() - 1 -
                      static_cast<std::size_t>(std::find_if(audio.samples.rbegin(), audio.samples.rend(), loud) -
                                               audio.samples.rbegin());
    const auto margin = static_cast<std::size_t>(std::max(0.0, margin_seconds) * audio.sample_rate);
    // Compared before subtracting, since the unsigned difference would wrap when the sound starts
    // inside the margin.
    const std::size_t begin = first > margin ? first - margin : 0;
    const std::size_t end = std::min(audio.samples.size(), last + 1 + margin);
    PcmAudio out;
    out.sample_rate = audio.sample_rate;
    out.samples.assign(audio.samples.begin() + static_cast<std::ptrdiff_t>(begin),
                       audio.samples.begin() + static_cast<std::ptrdiff_t>(end));
    return out;
}

namespace {

// The clip through a sonic stream set up by `configure`.
template <class Configure>
PcmAudio through_sonic(const PcmAudio& audio, Configure configure) {
    // Owned from the start, so the stream is destroyed on the throwing paths too.
    std::unique_ptr<sonicStreamStruct, void (*)(sonicStream)> stream(sonicCreateStream(audio.sample_rate, 1),
                                                                      sonicDestroyStream);
    if (!stream) throw std::bad_alloc();
    // Set before any samples go in, because sonic processes them as they are written.
    configure(stream.get());
    std::vector<short> in(audio.samples.begin(), audio.samples.end());
    // The flush pushes out the samples sonic still holds back for its next step; without it the
    // end of the clip would be missing. Both calls return 0 when memory runs out.
    if (!sonicWriteShortToStream(stream.get(), in.data(), static_cast<int>(in.size())) ||
        !sonicFlushStream(stream.get()))
        throw std::bad_alloc();
    PcmAudio out;
    out.sample_rate = audio.sample_rate;
    out.samples.resize(static_cast<std::size_t>(sonicSamplesAvailable(stream.get())));
    std::size_t got = 0;
    while (got < out.samples.size()) {
        const int n = sonicReadShortFromStream(stream.get(), out.samples.data() + got,
                                               static_cast<int>(out.samples.size() - got));
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Drops the zeros left at the end if reading stopped early.
    out.samples.resize(got);
    return out;
}

}  // namespace

PcmAudio change_tempo(const PcmAudio& audio, double tempo) {
    // Written as a negation so that NaN, which fails every comparison, is refused as well.
    if (!(tempo > 0.0) || !std::isfinite(tempo)) throw std::invalid_argument("Tempo must be a positive number");
    // Nothing to change: the copy keeps its exact samples instead of passing through sonic.
    if (tempo == 1.0 || audio.samples.empty()) return audio;
    return through_sonic(audio, [tempo](sonicStream s) { sonicSetSpeed(s, static_cast<float>(tempo)); });
}

PcmAudio change_pitch(const PcmAudio& audio, double factor) {
    if (!(factor > 0.0) || !std::isfinite(factor)) throw std::invalid_argument("Pitch factor must be a positive number");
    if (factor == 1.0 || audio.samples.empty()) return audio;
    // Sets the pitch alone and leaves the stream's speed at its default of 1, which is what keeps
    // the length.
    return through_sonic(audio, [factor](sonicStream s) { sonicSetPitch(s, static_cast<float>(factor)); });
}

}  // namespace sonvero

#include "providers/separation/demucs_service.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "providers/separation/pcm16.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"
#include "util/process.hpp"
#include "util/utf8.hpp"

namespace sonvero {

namespace fs = std::filesystem;
using separation::AudioMatrix;

namespace {

std::shared_ptr<spdlog::logger> demucs_service_log() { return get_logger("sonvero.providers.demucs"); }

// ffmpeg's output in fixed-size blocks: no reallocation copies of a long track, and each block
// can be freed as soon as it has been converted.
class ByteBlocks {
public:
    static constexpr std::size_t BLOCK = 1 << 20;  // even, so no sample straddles two blocks

    void append(std::string_view bytes) {
        while (!bytes.empty()) {
            if (blocks_.empty() || blocks_.back().size() == BLOCK) {
                blocks_.emplace_back();
                blocks_.back().reserve(BLOCK);
            }
            std::vector<char>& last = blocks_.back();
            const std::size_t n = std::min(bytes.size(), BLOCK - last.size());
            last.insert(last.end(), bytes.data(), bytes.data() + n);
            bytes.remove_prefix(n);
        }
    }
    std::size_t size() const {
        std::size_t total = 0;
        for (const auto& b : blocks_) total += b.size();
        return total;
    }
    std::vector<std::vector<char>>& blocks() { return blocks_; }

private:
    std::vector<std::vector<char>> blocks_;
};

}  // namespace

DemucsService::DemucsService(std::string model, std::string device)
    : model_name_(std::move(model)), device_(std::move(device)) {}

boost::asio::awaitable<SeparationResult> DemucsService::separate(std::string audio_path, std::string output_dir,
                                                                 SeparationProgressCallback progress_callback) {
    fs::create_directories(output_dir);
    if (!fs::exists(audio_path)) throw FileNotFoundError("Audio file not found: " + audio_path);
    // A configuration naming a model or device the runtime lacks fails before "Starting".
    if (!model_) {
        separation::require_model(model_name_);
        separation::get_device(device_);
    }

    co_await progress_callback.report(0.0, "Starting audio separation...");
    co_await progress_callback.report(0.05, "Loading Demucs model...");
    const separation::SeparationModel* model = co_await offload([this] { return &load_model(); });

    const std::string running = "Running Demucs with " + model_name_ + " model...";
    co_await progress_callback.report(0.1, running);
    SeparationResult result = co_await offload([&] { return run_separation(*model, audio_path, output_dir); });

    co_await progress_callback.report(1.0, "Audio separation complete");
    demucs_service_log()->info("Separation complete: vocals={}, background={}", result.vocals, result.background);
    co_return result;
}

const separation::SeparationModel& DemucsService::load_model() {
    if (!model_) {
        demucs_service_log()->info("Loading Demucs model: {} on {}", model_name_, device_);
        auto model = separation::get_model(model_name_);
        model->to(separation::get_device(device_));
        model_ = std::move(model);
        demucs_service_log()->info("Demucs model loaded");
    }
    return *model_;
}

SeparationResult DemucsService::run_separation(const separation::SeparationModel& model, const std::string& audio_path,
                                               const std::string& output_dir) const {
    const int sample_rate = model.samplerate();
    AudioMatrix audio = load_audio_ffmpeg(audio_path, sample_rate, 2, abort_token());
    const std::size_t n = audio.frames();

    // The model expects a standardised signal: statistics of the mid (mono) reference.
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += 0.5 * (static_cast<double>(audio.at(0, i)) + audio.at(1, i));
    const double mean = n > 0 ? sum / static_cast<double>(n) : 0.0;
    double squares = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = 0.5 * (static_cast<double>(audio.at(0, i)) + audio.at(1, i)) - mean;
        squares += d * d;
    }
    double stddev = n > 1 ? std::sqrt(squares / static_cast<double>(n - 1)) : 0.0;
    // Silence (or a single frame) has no spread to divide by: leave the scale alone rather than
    // fill the tracks with NaN.
    if (!(stddev > 0.0) || !std::isfinite(stddev)) stddev = 1.0;
    const auto m = static_cast<float>(mean);
    const auto s = static_cast<float>(stddev);
    for (float& x : audio.samples()) x = (x - m) / s;

    separation::AudioBatch batch;
    batch.push_back(std::move(audio));
    separation::SourceBatch separated = model.apply(std::move(batch), abort_token());

    const auto& names = model.sources();
    const auto vocals_at = std::find(names.begin(), names.end(), "vocals");
    if (vocals_at == names.end())
        throw std::runtime_error("Separation model '" + model_name_ + "' has no \"vocals\" source");
    const auto vocals_index = static_cast<std::size_t>(vocals_at - names.begin());
    if (separated.empty() || separated[0].size() != names.size())
        throw std::runtime_error("Separation model '" + model_name_ + "' returned " +
                                 std::to_string(separated.empty() ? 0 : separated[0].size()) + " sources for " +
                                 std::to_string(names.size()) + " names");
    std::vector<AudioMatrix>& sources = separated[0];
    for (const AudioMatrix& source : sources)
        if (source.channels() != 2 || source.frames() != n)
            throw std::runtime_error("Separation model '" + model_name_ + "' returned a source of the wrong shape");

    AudioMatrix vocals = std::move(sources[vocals_index]);
    AudioMatrix background;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (i == vocals_index) continue;
        if (background.frames() == 0 && background.channels() == 0) {
            background = std::move(sources[i]);
        } else {
            float* acc = background.samples().data();
            const float* add = sources[i].samples().data();
            for (std::size_t j = 0; j < background.samples().size(); ++j) acc[j] += add[j];
            sources[i] = AudioMatrix();
        }
    }
    if (background.channels() == 0) background = AudioMatrix(2, n);

    for (AudioMatrix* track : {&vocals, &background})
        for (float& x : track->samples()) x = x * s + m;

    SeparationResult result;
    result.vocals = (fs::path(output_dir) / "vocals.wav").string();
    result.background = (fs::path(output_dir) / "background.wav").string();
    save_audio_ffmpeg(vocals, sample_rate, result.vocals, abort_token());
    save_audio_ffmpeg(background, sample_rate, result.background, abort_token());
    return result;
}

AudioMatrix DemucsService::load_audio_ffmpeg(const std::string& path, int target_sr, int channels,
                                             const AbortToken& abort) {
    if (channels < 1) throw std::invalid_argument("ffmpeg load: channel count must be positive");
    const std::vector<std::string> args{"ffmpeg", "-i",  path, "-f",   "s16le", "-acodec", "pcm_s16le", "-ar",
                                        std::to_string(target_sr), "-ac", std::to_string(channels), "-v",
                                        "quiet", "pipe:1"};
    ByteBlocks bytes;
    ProcessStreams streams;
    streams.stdout_sink = [&bytes](std::string_view chunk) { bytes.append(chunk); };
    const ProcessResult run = run_process_blocking(args, streams, abort);
    if (run.exit_code != 0) throw std::runtime_error("ffmpeg load failed: " + to_valid_utf8(run.stderr_text));

    const auto width = static_cast<std::size_t>(channels);
    const std::size_t frames = bytes.size() / 2 / width;
    AudioMatrix audio(width, frames);
    const std::size_t total = frames * width;
    std::size_t sample = 0;
    for (std::vector<char>& block : bytes.blocks()) {
        for (std::size_t at = 0; at + 1 < block.size() && sample < total; at += 2, ++sample) {
            const auto lo = static_cast<unsigned char>(block[at]);
            const auto hi = static_cast<unsigned char>(block[at + 1]);
            const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
            audio.at(sample % width, sample / width) = separation::pcm16_to_float(value);
        }
        std::vector<char>().swap(block);
    }
    return audio;
}

void DemucsService::save_audio_ffmpeg(const AudioMatrix& tensor, int sr, const std::string& path,
                                      const AbortToken& abort) {
    const std::size_t channels = tensor.channels();
    if (channels == 0) throw std::invalid_argument("ffmpeg save: the audio has no channels");
    const std::vector<std::string> args{"ffmpeg",  "-f", "s16le", "-ar", std::to_string(sr), "-ac",
                                        std::to_string(channels), "-i", "pipe:0", "-y", "-v", "quiet", path};
    std::size_t next_frame = 0;
    ProcessStreams streams;
    streams.stdin_source = [&](char* buffer, std::size_t capacity) -> std::size_t {
        const std::size_t frame_bytes = 2 * channels;
        const std::size_t count = std::min(capacity / frame_bytes, tensor.frames() - next_frame);
        char* out = buffer;
        for (std::size_t f = next_frame; f < next_frame + count; ++f) {
            for (std::size_t c = 0; c < channels; ++c) {
                const auto value = static_cast<std::uint16_t>(separation::float_to_pcm16(tensor.at(c, f)));
                *out++ = static_cast<char>(value & 0xff);
                *out++ = static_cast<char>(value >> 8);
            }
        }
        next_frame += count;
        return count * frame_bytes;
    };
    const ProcessResult run = run_process_blocking(args, streams, abort);
    if (run.exit_code != 0) throw std::runtime_error("ffmpeg save failed: " + to_valid_utf8(run.stderr_text));
}

}  // namespace sonvero

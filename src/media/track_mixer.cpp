#include "media/track_mixer.hpp"

#include <algorithm>
#include <cmath>

#include "media/pcm_audio.hpp"
#include "util/clamp.hpp"

namespace sonvero {

namespace {

// The mix is mono; ffmpeg spreads a mono track over two channels at this level each, so the
// dubbed track keeps the loudness it had when ffmpeg mixed and up-mixed it.
constexpr float STEREO_LEVEL = static_cast<float>(M_SQRT1_2);

// Sums past full scale clip, as ffmpeg's conversion to 16 bits does; nothing is normalised.
std::int16_t to_sample(float v) {
    const float scaled = std::nearbyint(v * STEREO_LEVEL);
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

}  // namespace

std::int64_t TrackMixer::frame_of(double seconds) {
    return clamp_to_int64(std::round(seconds * SAMPLE_RATE), 0,
                          static_cast<std::int64_t>(MAX_MEDIA_SECONDS * SAMPLE_RATE));
}

TrackMixer::TrackMixer(std::vector<Clip> clips, double min_seconds, AbortToken abort)
    : min_frames_(clamp_to_int64(std::ceil(min_seconds * SAMPLE_RATE), 0,
                                 static_cast<std::int64_t>(MAX_MEDIA_SECONDS * SAMPLE_RATE))),
      abort_(std::move(abort)) {
    clips_.reserve(clips.size());
    for (Clip& c : clips) clips_.push_back(Placed{frame_of(c.start_time), std::move(c.wav_path)});
    std::stable_sort(clips_.begin(), clips_.end(), [](const Placed& a, const Placed& b) { return a.start < b.start; });
    end_ = min_frames_;
}

std::vector<float> TrackMixer::load(const std::string& path) {
    const PcmAudio pcm = read_wav_file(path);
    auto it = resamplers_.find(pcm.sample_rate);
    if (it == resamplers_.end()) it = resamplers_.emplace(pcm.sample_rate, Resampler(pcm.sample_rate, SAMPLE_RATE)).first;
    return it->second.process(pcm.samples);
}

void TrackMixer::add(const Placed& clip) {
    std::vector<float> samples;
    try {
        samples = load(clip.path);
    } catch (const std::exception& e) {
        // A truncated or damaged clip is like a missing one: the track goes on without it.
        skipped_.emplace_back(clip.path, e.what());
        return;
    }
    // Clips are added when the track reaches their start, so the offset is 0 but for clips
    // placed before frame 0.
    const auto offset = static_cast<std::size_t>(std::max<std::int64_t>(0, clip.start - position_));
    if (window_.size() < offset + samples.size()) window_.resize(offset + samples.size(), 0.0f);
    for (std::size_t i = 0; i < samples.size(); ++i) window_[offset + i] += samples[i];
    end_ = std::max(end_, position_ + static_cast<std::int64_t>(offset + samples.size()));
}

std::size_t TrackMixer::read(char* buffer, std::size_t capacity) {
    abort_.throw_if_tripped();
    const auto max_frames = static_cast<std::int64_t>(capacity / BYTES_PER_FRAME);
    std::int64_t done = 0;
    auto* out = reinterpret_cast<unsigned char*>(buffer);
    while (done < max_frames) {
        while (next_ < clips_.size() && clips_[next_].start <= position_) {
            add(clips_[next_++]);
            abort_.throw_if_tripped();
        }
        const std::int64_t limit = next_ < clips_.size() ? clips_[next_].start : end_;
        if (position_ >= limit) break;  // the end: a pending clip would have been added above
        const std::int64_t n = std::min(max_frames - done, limit - position_);
        const auto from_window = static_cast<std::int64_t>(std::min<std::size_t>(window_.size(), static_cast<std::size_t>(n)));
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int16_t s = i < from_window ? to_sample(window_[static_cast<std::size_t>(i)]) : std::int16_t{0};
            const auto u = static_cast<std::uint16_t>(s);
            for (int c = 0; c < CHANNELS; ++c) {
                *out++ = static_cast<unsigned char>(u & 0xFF);
                *out++ = static_cast<unsigned char>(u >> 8);
            }
        }
        window_.erase(window_.begin(), window_.begin() + from_window);
        position_ += n;
        done += n;
    }
    frames_written_.store(position_, std::memory_order_relaxed);
    return static_cast<std::size_t>(done) * BYTES_PER_FRAME;
}

}  // namespace sonvero

#pragma once
// The dubbed track, mixed as it is consumed: clips sorted by start are read one at a time,
// brought to the track's rate, summed into a window that reaches only as far as the clips
// still sounding, and everything before the next clip's start is handed out at once. Memory
// holds the longest overlap of clips, never the track; nothing goes to disk.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "media/resampler.hpp"
#include "util/abort_token.hpp"

namespace sonvero {

class TrackMixer {
public:
    // The track's format: interleaved stereo 16-bit little-endian PCM at this rate.
    static constexpr int SAMPLE_RATE = 44100;
    static constexpr int CHANNELS = 2;
    static constexpr std::size_t BYTES_PER_FRAME = 2 * CHANNELS;

    struct Clip {
        double start_time = 0.0;  // seconds; negative counts as 0
        std::string wav_path;     // a WAV file parse_wav reads (any rate, mixed down to mono)
    };

    // The track lasts min_seconds, or longer when a clip ends later.
    TrackMixer(std::vector<Clip> clips, double min_seconds, AbortToken abort = {});

    // The next bytes of the track (a whole number of frames, at most `capacity`); 0 at its end.
    // Throws OperationAborted once the token trips; a clip that cannot be read is left out
    // and listed in skipped(). For one thread at a time.
    std::size_t read(char* buffer, std::size_t capacity);
    // The clips left out so far, with the reason; read it once the reading thread is done.
    const std::vector<std::pair<std::string, std::string>>& skipped() const { return skipped_; }

    // Frames handed out so far; readable from any thread.
    std::int64_t frames_written() const { return frames_written_.load(std::memory_order_relaxed); }
    std::int64_t min_frames() const { return min_frames_; }

    static std::int64_t frame_of(double seconds);

private:
    struct Placed {
        std::int64_t start = 0;
        std::string path;
    };
    void add(const Placed& clip);
    std::vector<float> load(const std::string& path);

    std::vector<Placed> clips_;  // by start, equal starts in the given order
    std::size_t next_ = 0;
    std::int64_t min_frames_ = 0;
    std::int64_t end_ = 0;       // end of the latest-ending clip added
    std::int64_t position_ = 0;  // first frame not handed out
    std::deque<float> window_;   // mono sum from position_ on
    std::map<int, Resampler> resamplers_;
    std::vector<std::pair<std::string, std::string>> skipped_;
    AbortToken abort_;
    std::atomic<std::int64_t> frames_written_{0};
};

}  // namespace sonvero

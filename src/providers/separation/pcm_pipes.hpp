#pragma once
// 16-bit PCM to and from ffmpeg in blocks, so that a track of any length passes through a
// fixed amount of memory. Both block the calling thread (a worker's).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "providers/separation/audio_matrix.hpp"
#include "util/abort_token.hpp"

namespace sonvero::separation {

// Decodes `path` with `ffmpeg ... -f s16le pipe:1` at that rate and channel count and hands
// the audio to `on_block` in consecutive blocks of `block_frames` frames (the last one
// shorter; on_block may change it in place). Returns the number of frames. ffmpeg's failure:
// "ffmpeg load failed: {stderr}"; a failure of on_block kills ffmpeg and passes on.
std::size_t decode_pcm_blocks(const std::string& path, int sample_rate, int channels, std::size_t block_frames,
                              const std::function<void(AudioMatrix&)>& on_block, const AbortToken& abort);

// A WAV file written by `ffmpeg -f s16le ... -i pipe:0 {path}` while the caller produces its
// audio: ffmpeg runs on a thread of its own, fed through a short queue, so that the caller
// can feed several at once and never holds more than a few blocks for each.
class PcmWavWriter {
public:
    PcmWavWriter(std::string path, int sample_rate, int channels, AbortToken abort);
    // Without finish(): stops ffmpeg and waits for it; the file is then incomplete.
    ~PcmWavWriter();
    PcmWavWriter(const PcmWavWriter&) = delete;
    PcmWavWriter& operator=(const PcmWavWriter&) = delete;

    // Appends the frames (channels × frames, full scale ±1.0). Waits while the queue is full.
    // Throws "ffmpeg save failed: {stderr}" when ffmpeg has stopped.
    void write(const AudioMatrix& audio);
    // Ends the input and waits for ffmpeg; throws "ffmpeg save failed: {stderr}" on failure.
    void finish();

private:
    static constexpr std::size_t QUEUE_BLOCKS = 4;

    std::size_t pull(char* buffer, std::size_t capacity);
    void end_input();
    void rethrow_failure();

    const int channels_;
    AbortToken abort_;
    // Ends ffmpeg: tripped by abort_, or by the destructor when the file is not to be finished.
    AbortToken stop_;
    AbortToken::Registration stop_on_abort_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;
    std::size_t front_offset_ = 0;  // bytes of queue_.front() already given to ffmpeg
    bool input_ended_ = false;      // no more writes
    bool done_ = false;             // ffmpeg has ended
    std::string failure_;           // why, when it failed
    std::exception_ptr error_;      // a failure that is not ffmpeg's own (cancel, start-up)
    std::thread thread_;
};

}  // namespace sonvero::separation

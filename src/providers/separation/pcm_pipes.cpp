/*
 * Moves raw interleaved 16-bit samples between float matrices and ffmpeg child processes. Decoding
 * blocks the calling thread while output chunks are reassembled into samples, frames and
 * fixed-size blocks, each handed to a callback. Writing is split over two threads: write()
 * converts and queues blocks, and the writer's own thread feeds them to ffmpeg through pull(),
 * with one mutex and one condition variable between them. A caller writes its blocks and then
 * calls finish(), which brings out a late ffmpeg failure; destruction without finish() stops the
 * process.
 */
#include "providers/separation/pcm_pipes.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "media/ffmpeg_errors.hpp"
#include "providers/separation/pcm16.hpp"
#include "util/process.hpp"
#include "util/utf8.hpp"

namespace sonvero::separation {

namespace {

// Waits on a condition re-check the abort token this often: nothing notifies on a trip.
constexpr auto POLL = std::chrono::milliseconds(50);

}  // namespace

// Returns the number of frames handed to the callback. The same matrix is reused for every full
// block: the callback may change its samples in place, but must keep its shape and not hold on to
// it.
std::size_t decode_pcm_blocks(const std::string& path, int sample_rate, int channels, std::size_t block_frames,
                              const std::function<void(AudioMatrix&)>& on_block, const AbortToken& abort) {
    if (channels < 1) throw std::invalid_argument("ffmpeg load: channel count must be positive");
    block_frames = std::max<std::size_t>(block_frames, 1);
    const std::vector<std::string> args{"ffmpeg", "-i",  path, "-f",   "s16le", "-acodec", "pcm_s16le", "-ar",
                                        std::to_string(sample_rate), "-ac", std::to_string(channels), "-v",
                                        "quiet", "pipe:1"};
    const auto width = static_cast<std::size_t>(channels);
    AudioMatrix block(width, block_frames);
    std::size_t filled = 0, channel = 0, total = 0;
    int low_byte = -1;  // a sample's first byte, when a chunk ended between its two

    auto put = [&](std::uint8_t lo, std::uint8_t hi) {
        // Little-endian: bytes 0x00, 0x80 join to 0x8000, which is -32768 as a signed sample and
        // -1.0 as a float.
        const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
        block.at(channel, filled) = pcm16_to_float(value);
        if (++channel < width) return;
        channel = 0;
        if (++filled < block_frames) return;
        on_block(block);
        total += filled;
        filled = 0;
    };
    ProcessStreams streams;
    streams.stdout_sink = [&](std::string_view chunk) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(chunk.data());
        std::size_t at = 0;
        // Chunks may split a sample. With chunks of 3 and 5 bytes, the first gives one sample and
        // keeps a byte; the second completes that sample with its byte 0, then reads pairs from
        // byte 1, four samples in all.
        if (low_byte >= 0 && !chunk.empty()) {
            put(static_cast<std::uint8_t>(low_byte), bytes[0]);
            low_byte = -1;
            at = 1;
        }
        for (; at + 1 < chunk.size(); at += 2) put(bytes[at], bytes[at + 1]);
        if (at < chunk.size()) low_byte = bytes[at];
    };
    const ProcessResult run = run_process_blocking(args, streams, abort);
    // Checked before the remainder goes out, so a failed decode does not deliver its last short
    // block, though full blocks have already reached the callback.
    if (run.exit_code != 0) throw std::runtime_error("ffmpeg load failed: " + ffmpeg_failure_cause(run.stderr_text));
    // A frame cut short at the very end is dropped.
    if (filled > 0) {
        // Copied to a matrix of the exact length, because the tail of the shared block still holds
        // frames of the previous one.
        AudioMatrix last(width, filled);
        for (std::size_t c = 0; c < width; ++c) std::copy(block.row(c), block.row(c) + filled, last.row(c));
        on_block(last);
        total += filled;
    }
    return total;
}

PcmWavWriter::PcmWavWriter(std::string path, int sample_rate, int channels, AbortToken abort)
    : channels_(channels), abort_(std::move(abort)), stop_(AbortToken::create()) {
    if (channels < 1) throw std::invalid_argument("ffmpeg save: the audio has no channels");
    // The writer stops ffmpeg through a token of its own, which the caller's token trips. The
    // destructor can thus end this one process without aborting the caller's other work. The
    // callback captures a copy of the token, not the writer.
    stop_on_abort_ = abort_.on_trip([stop = stop_] { stop.trip(); });
    std::vector<std::string> args{"ffmpeg", "-f", "s16le", "-ar", std::to_string(sample_rate), "-ac",
                                  std::to_string(channels), "-i", "pipe:0", "-y", "-v", "quiet", std::move(path)};
    thread_ = std::thread([this, args = std::move(args)] {
        ProcessStreams streams;
        streams.stdin_source = [this](char* buffer, std::size_t capacity) { return pull(buffer, capacity); };
        std::string failure;
        std::exception_ptr error;
        try {
            const ProcessResult run = run_process_blocking(args, streams, stop_);
            if (run.exit_code != 0) failure = "ffmpeg save failed: " + ffmpeg_failure_cause(run.stderr_text);
        } catch (...) {
            error = std::current_exception();
        }
        // Every outcome ends here, exceptions included, so a write() waiting for room in the queue
        // is woken and sees done_.
        std::lock_guard lock(mutex_);
        failure_ = std::move(failure);
        error_ = error;
        done_ = true;
        changed_.notify_all();
    });
}

// After finish(), or a write() that found ffmpeg gone, the thread is already joined and nothing is
// left to do. Otherwise the stop is tripped before the input ends, and end_input() wakes a waiting
// pull() at once.
PcmWavWriter::~PcmWavWriter() {
    if (!thread_.joinable()) return;
    stop_.trip();
    end_input();
    thread_.join();
}

// Returns 0 only when stopped or when the input has ended and the queue is drained; an empty queue
// before that means waiting. A block larger than the buffer is given out over several calls, with
// front_offset_ marking the place.
std::size_t PcmWavWriter::pull(char* buffer, std::size_t capacity) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stop_.tripped()) return 0;
        if (!queue_.empty()) {
            std::size_t given = 0;
            while (given < capacity && !queue_.empty()) {
                const std::string& front = queue_.front();
                const std::size_t n = std::min(capacity - given, front.size() - front_offset_);
                std::memcpy(buffer + given, front.data() + front_offset_, n);
                given += n;
                front_offset_ += n;
                if (front_offset_ == front.size()) {
                    queue_.pop_front();
                    front_offset_ = 0;
                }
            }
            changed_.notify_all();
            return given;
        }
        if (input_ended_) return 0;
        changed_.wait_for(lock, POLL);
    }
}

void PcmWavWriter::write(const AudioMatrix& audio) {
    if (audio.channels() != static_cast<std::size_t>(channels_))
        throw std::invalid_argument("ffmpeg save: " + std::to_string(audio.channels()) + " channels for a file of " +
                                    std::to_string(channels_));
    std::string bytes(audio.frames() * audio.channels() * 2, '\0');
    char* out = bytes.data();
    for (std::size_t f = 0; f < audio.frames(); ++f) {
        for (std::size_t c = 0; c < audio.channels(); ++c) {
            const auto value = static_cast<std::uint16_t>(float_to_pcm16(audio.at(c, f)));
            *out++ = static_cast<char>(value & 0xff);
            *out++ = static_cast<char>(value >> 8);
        }
    }
    if (bytes.empty()) return;
    std::unique_lock lock(mutex_);
    // Holds the producer back when ffmpeg is slower than the model, which bounds the memory used
    // by queued audio.
    while (queue_.size() >= QUEUE_BLOCKS && !done_) {
        abort_.throw_if_tripped();
        changed_.wait_for(lock, POLL);
    }
    // Repeated after the loop because an abort also stops ffmpeg and sets done_; the caller then
    // gets the abort and not a save error.
    abort_.throw_if_tripped();
    // ffmpeg ended while audio was still coming, which is an error even with exit code 0. Its own
    // failure is thrown if there is one, the general message otherwise.
    if (done_) {
        lock.unlock();
        thread_.join();
        rethrow_failure();
        throw std::runtime_error("ffmpeg save failed: ffmpeg stopped reading its input");
    }
    queue_.push_back(std::move(bytes));
    changed_.notify_all();
}

void PcmWavWriter::finish() {
    end_input();
    if (thread_.joinable()) thread_.join();
    rethrow_failure();
}

void PcmWavWriter::end_input() {
    std::lock_guard lock(mutex_);
    input_ended_ = true;
    changed_.notify_all();
}

// Reads the results without the lock, so it may be called only after the thread is joined.
void PcmWavWriter::rethrow_failure() {
    if (error_) std::rethrow_exception(error_);
    if (!failure_.empty()) throw std::runtime_error(failure_);
}

}  // namespace sonvero::separation

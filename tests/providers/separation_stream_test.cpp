// Separation of long audio in blocks: the working set is the same whatever the length, the
// result does not depend on where the blocks are cut, and a cancelled run publishes nothing.
//
// Every operator new of this test program is counted here (over malloc and free), so that a
// test can see the most heap a separation ever had in use; counting is off but around it.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/service_context.hpp"
#include "providers/audio_fixture.hpp"
#include "providers/separation/centre_model.hpp"
#include "providers/separation/demucs_service.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "util/process.hpp"

using namespace sonvero;
using namespace sonvero::test;
using namespace sonvero::separation;
namespace fs = std::filesystem;

namespace {

// One flag gates both the adding and the subtracting, so a block allocated before counting began
// and freed during it takes heap_live below zero. That is why the totals are signed.
std::atomic<bool> heap_counting{false};
std::atomic<long long> heap_live{0};
std::atomic<long long> heap_peak{0};

// Shared by the throwing and nothrow forms of operator new. It returns null when malloc fails, and
// then counts nothing.
void* counted_new(std::size_t n) noexcept {
    // malloc(0) may return null, which would look like a failed allocation, while operator new has
    // to return a usable pointer even for size 0.
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p && heap_counting.load(std::memory_order_relaxed)) {
        // The usable size is counted, not n, because the unsized delete has only the pointer to go
        // by. A request for 100 bytes may count as 104, and both sides must use the same figure to
        // cancel out.
        const auto size = static_cast<long long>(malloc_usable_size(p));
        const long long now = heap_live.fetch_add(size) + size;
        long long peak = heap_peak.load();
        // A failed exchange reloads peak with the stored value. If now is 900, peak was read as
        // 800 and another thread has stored 950, the exchange fails, 900 > 950 is false and the
        // higher peak stays.
        while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
        }
    }
    return p;
}

void counted_delete(void* p) noexcept {
    if (!p) return;
    // The size has to be read before free, after which the pointer may no longer be examined.
    if (heap_counting.load(std::memory_order_relaxed)) heap_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
    std::free(p);
}

void* counted_new_or_throw(std::size_t n) {
    if (void* p = counted_new(n)) return p;
    throw std::bad_alloc();
}

}  // namespace

// All these forms are replaced together, so that memory from counted_new goes back through
// counted_delete whichever pair an allocation uses. The sized deletes ignore the size they are
// given and use the same usable size as the rest.
void* operator new(std::size_t n) { return counted_new_or_throw(n); }
void* operator new[](std::size_t n) { return counted_new_or_throw(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_new(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_new(n); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_delete(p); }

namespace {

// The most heap in use, beyond what was in use at its start, while it lives.
class HeapPeak {
public:
    // The totals are cleared before counting is switched on, so nothing counted is wiped. They are
    // global, so only one HeapPeak may live at a time.
    HeapPeak() {
        heap_live = 0;
        heap_peak = 0;
        heap_counting = true;
    }
    ~HeapPeak() { heap_counting = false; }
    HeapPeak(const HeapPeak&) = delete;
    HeapPeak& operator=(const HeapPeak&) = delete;
    long long bytes() const { return heap_peak.load(); }
};

// A voice-band tone in the centre over different noise on each side: both sources non-trivial.
fs::path centre_over_noise(const fs::path& dir, int seconds) {
    // The length is part of the name, so that inputs of different lengths can share a directory.
    const fs::path path = dir / ("stereo" + std::to_string(seconds) + ".flac");
    // The bar separates the two channel expressions. The tone is identical in both and peaks at
    // 0.2 of full scale, about 6554 in 16-bit steps, while the noise reaches 0.05, about 1638.
    const std::string source = "aevalsrc=0.2*sin(2*PI*(180+40*sin(2*PI*0.7*t))*t)+0.05*random(0)"
                               "|0.2*sin(2*PI*(180+40*sin(2*PI*0.7*t))*t)+0.05*random(1):s=44100:d=" +
                               std::to_string(seconds);
    run_ok({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-c:a", "flac", path.string()});
    return path;
}

SeparationResult separate_in_blocks(DemucsService& service, const fs::path& input, const fs::path& output_dir) {
    boost::asio::io_context io;
    return run_on(io, service.separate(input.string(), output_dir.string(), nullptr), std::chrono::minutes(5));
}

// Directory order is unspecified, hence the sort. Temporary files are listed too, so comparing
// with the two track names also proves that nothing else was left.
std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(DemucsService, HeapInUseDoesNotGrowWithTheLengthOfTheAudio) {
    ServiceContext context;
    TempDir dir;
    const fs::path short_input = centre_over_noise(dir.path(), 10);
    const fs::path long_input = centre_over_noise(dir.path(), 120);
    DemucsService service("centre");
    // A block of 4096 stereo float frames takes 32 KiB, small against both limits below.
    service.set_block_frames(4096);
    // It runs outside any HeapPeak: one-time allocations counted in short_peak would slacken the
    // comparison with the long run.
    separate_in_blocks(service, short_input, dir / "warm-up");  // the model and the logger, made once

    long long short_peak = 0, long_peak = 0;
    {
        HeapPeak peak;
        separate_in_blocks(service, short_input, dir / "short");
        short_peak = peak.bytes();
    }
    {
        HeapPeak peak;
        separate_in_blocks(service, long_input, dir / "long");
        long_peak = peak.bytes();
    }
    RecordProperty("heap_peak_10s", std::to_string(short_peak));
    RecordProperty("heap_peak_120s", std::to_string(long_peak));
    // Held whole, two minutes of stereo floats alone are 42 MB.
    EXPECT_LT(long_peak, 4ll << 20) << "short " << short_peak << " B, long " << long_peak << " B";
    // One second of stereo floats is 352,800 bytes, so keeping even three quarters of a second
    // more of the long input would exceed this allowance.
    EXPECT_LE(long_peak, short_peak + (256ll << 10)) << "short " << short_peak << " B, long " << long_peak << " B";
    // A low peak proves nothing if audio was dropped, so both tracks must have the input's length.
    // The count covers both channels: 120 * 44100 * 2 = 10,584,000.
    const auto frames = decode_pcm(long_input, 44100, 2).size();
    EXPECT_EQ(decode_pcm(dir / "long" / "vocals.wav", 44100, 2).size(), frames);
    EXPECT_EQ(decode_pcm(dir / "long" / "background.wav", 44100, 2).size(), frames);
}

TEST(DemucsService, TheTracksAreTheSameWhereverTheBlocksAreCut) {
    ServiceContext context;
    TempDir dir;
    const fs::path input = centre_over_noise(dir.path(), 1);
    std::vector<std::int16_t> vocals, background;
    // A block of 1 cuts at every frame. Blocks of 777 and 4096 do not divide the 44100 frames and
    // end in short blocks of 588 and 3140.
    for (std::size_t block : {std::size_t{1}, std::size_t{777}, std::size_t{4096}, DemucsService::DEFAULT_BLOCK_FRAMES}) {
        SCOPED_TRACE(block);
        DemucsService service("centre");
        service.set_block_frames(block);
        const fs::path out = dir / ("out" + std::to_string(block));
        const SeparationResult r = separate_in_blocks(service, input, out);
        EXPECT_EQ(entries_of(out), (std::vector<std::string>{"background.wav", "vocals.wav"}));
        const auto v = decode_pcm(r.vocals, 44100, 2);
        const auto b = decode_pcm(r.background, 44100, 2);
        ASSERT_EQ(v.size(), 2u * 44100);
        // The first pass, with blocks of one frame, becomes the reference for the later ones.
        if (vocals.empty()) {
            vocals = v;
            background = b;
            // Not trivially equal: both tracks carry sound.
            EXPECT_GT(*std::max_element(v.begin(), v.end()), 1000);
            EXPECT_GT(*std::max_element(b.begin(), b.end()), 500);
        }
        // Compared as booleans, so that a mismatch does not print 88,200 samples.
        EXPECT_TRUE(v == vocals);
        EXPECT_TRUE(b == background);
    }
}

TEST(DemucsService, ACancelMidwayLeavesTheTracksOfTheRunBefore) {
    ServiceContext context;
    TempDir dir;
    const fs::path input = centre_over_noise(dir.path(), 60);
    const fs::path out = dir / "out";
    fs::create_directories(out);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // run starts.
    std::ofstream(out / "vocals.wav") << "earlier vocals";
    std::ofstream(out / "background.wav") << "earlier background";

    DemucsService service("centre");
    service.set_block_frames(4096);
    const AbortToken token = AbortToken::create();
    service.set_abort_token(token);
    // Cancel once the new tracks are being written: the track has been read once and is being
    // separated.
    std::atomic<bool> stop_watching{false};
    std::thread watcher([&] {
        while (!stop_watching) {
            // Searching backwards from position 0 can only match at the start, so this is a prefix
            // test.
            for (const std::string& name : entries_of(out))
                if (name.rfind(".tmp-", 0) == 0) {
                    token.trip();
                    return;
                }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // This must not be an ASSERT: returning early would destroy a thread that is still joinable,
    // which terminates the program.
    EXPECT_THROW(separate_in_blocks(service, input, out), OperationAborted);
    // Without this the join would hang if no temporary file had ever appeared.
    stop_watching = true;
    watcher.join();
    EXPECT_TRUE(token.tripped());
    EXPECT_EQ(entries_of(out), (std::vector<std::string>{"background.wav", "vocals.wav"}));
    // Compared as a whole: a replaced file would print megabytes.
    EXPECT_TRUE(read_file(out / "vocals.wav") == "earlier vocals");
    EXPECT_TRUE(read_file(out / "background.wav") == "earlier background");
    EXPECT_EQ(context.children()->size(), 0u);
}

TEST(CentreModel, HoldsLessThanAWindowAndGivesTheSameResultHoweverTheSignalIsCut) {
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    const std::size_t n = 30000;
    AudioMatrix mix(2, n);
    for (std::size_t i = 0; i < n; ++i) {
        // The shared part is the centred content and the separate draws are the sides, so neither
        // source is empty.
        const float shared = noise(rng);
        mix.at(0, i) = shared + noise(rng);
        mix.at(1, i) = shared + noise(rng);
    }
    auto model = get_model("centre");
    // The batch gets a copy, so mix stays intact for cutting into pieces below.
    const SourceBatch whole = model->apply(AudioBatch{mix});

    for (std::size_t piece : {std::size_t{1}, std::size_t{1000}, std::size_t{4096}, std::size_t{5000}}) {
        SCOPED_TRACE(piece);
        auto stream = model->stream();
        // The stream is shown the entire signal before its first piece is separated, whatever the
        // piece size.
        stream->observe(mix);
        std::vector<std::vector<float>> got(4);  // vocals L, R, accompaniment L, R
        auto take = [&](const std::vector<AudioMatrix>& sources) {
            // An ASSERT in a lambda returns from the lambda alone, not from the test.
            ASSERT_EQ(sources.size(), 2u);
            for (std::size_t s = 0; s < 2; ++s)
                for (std::size_t c = 0; c < 2; ++c)
                    got[2 * s + c].insert(got[2 * s + c].end(), sources[s].row(c),
                                          sources[s].row(c) + sources[s].frames());
        };
        std::size_t most_held = 0;
        for (std::size_t at = 0; at < n; at += piece) {
            const std::size_t k = std::min(piece, n - at);
            AudioMatrix block(2, k);
            for (std::size_t c = 0; c < 2; ++c) std::copy(mix.row(c) + at, mix.row(c) + at + k, block.row(c));
            // Output may lag behind input, so whatever each call returns is appended, and the
            // lengths are compared only after finish.
            take(stream->separate(block, AbortToken()));
            most_held = std::max(most_held, stream->held_frames());
        }
        take(stream->finish(AbortToken()));
        // This holds even for pieces of 4096 and 5000 frames: a full window may never be left
        // waiting after a call.
        EXPECT_LT(most_held, 4096u);  // the transform's window
        EXPECT_EQ(stream->held_frames(), 0u);
        for (std::size_t s = 0; s < 2; ++s)
            for (std::size_t c = 0; c < 2; ++c) {
                const float* expected = whole[0][s].row(c);
                // There is no tolerance: the pieces must give bit-equal values to the whole, and
                // the vector comparison checks the length n as well.
                EXPECT_TRUE(got[2 * s + c] == std::vector<float>(expected, expected + n)) << "source " << s << " channel " << c;
            }
    }
}

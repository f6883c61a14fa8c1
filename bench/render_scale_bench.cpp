// The render of a long video with many clips, as the render stage runs it: FFmpegRenderer with
// the real ffmpeg. Measures the wall time, the peak temporary disk (the service's temporary
// directory and hidden partial files in the output directory, polled every 100 ms), the peak
// resident memory of this process and of its ffmpeg children, and how long a cancel takes to
// end the render. Floors, run by hand with the same media:
//   mux   ffmpeg alone encoding and muxing the very track the renderer streams (read from a file
//         written beforehand): what the render would cost if mixing were free;
//   old   (with --old) the batch method: every 50 clips delayed and mixed by ffmpeg into a
//         full-length WAV, the batch tracks mixed into one, then muxed.
// Usage: bench_render_scale [minutes] [clips] [--old]

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "bench_client.hpp"
#include "media/renderer.hpp"
#include "media/track_mixer.hpp"
#include "util/context_slot.hpp"
#include "util/offload.hpp"
#include "util/process.hpp"
#include "util/temp_file.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace sonvero;


namespace {

using bench::must;
using bench::spawn_wait;

// Adds up the sizes of the regular files below dir. Errors are absorbed, because files come and go
// while a render runs: a directory that does not exist yet gives 0, and a file that vanishes
// between being listed and being sized is skipped.
std::uintmax_t tree_bytes(const fs::path& dir, bool hidden_only = false) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (!it->is_regular_file(e2)) continue;
        // The test looks at the file's own name, not at its parent directories. A directory
        // entry's name is not empty, so front() is valid here.
        if (hidden_only && it->path().filename().string().front() != '.') continue;
        const auto size = it->file_size(e2);
        if (!e2) total += size;
    }
    return total;
}

// Returns the VmRSS figure of a /proc status file in KiB. The result is 0 when the file cannot be
// opened or has no such line, as with a process that has already exited but is not yet reaped.
long rss_kib(const std::string& status_path) {
    std::ifstream in(status_path);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// Resident memory of the direct children of this process, in KiB.
std::vector<long> children_rss() {
    std::vector<long> out;
    const pid_t self = ::getpid();
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (dirent* e = ::readdir(proc)) {
        // Process directories in /proc have numeric names; everything else there is skipped.
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string text;
        std::getline(stat, text);
        // The command name stands in parentheses and may itself hold spaces or a closing
        // parenthesis, so parsing starts after the last one. In "812 (a) b) S 77" that leaves " S
        // 77": state S, parent 77.
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != self) continue;
        // A child may exit between the two reads; rss_kib then gives 0, which leaves the sums and
        // peaks correct.
        out.push_back(rss_kib(std::string("/proc/") + e->d_name + "/status"));
    }
    ::closedir(proc);
    return out;
}

// Highest values seen by one Sampler. child_kib is the largest single child, children_kib the
// largest sum over the children within one poll. Each measurement uses a fresh Peaks, since the
// values are only ever raised.
struct Peaks {
    std::atomic<std::uintmax_t> temp_bytes{0}, partial_bytes{0};
    std::atomic<long> self_kib{0}, child_kib{0}, children_kib{0};
};

// Polls every 100 ms until stopped.
class Sampler {
public:
    // Polling starts at once on its own thread. The paths are captured by value but peaks by
    // reference, so the Peaks object must outlive the sampler; callers declare it in the enclosing
    // scope.
    Sampler(fs::path temp_dir, fs::path output_dir, Peaks& peaks)
        : thread_([this, temp_dir, output_dir, &peaks] {
              while (!stop_) {
                  // A plain compare and store is enough because the sampling thread is the one
                  // writer of these peaks.
                  auto raise = [](auto& peak, auto v) {
                      if (v > peak.load()) peak.store(v);
                  };
                  raise(peaks.temp_bytes, tree_bytes(temp_dir));
                  raise(peaks.partial_bytes, tree_bytes(output_dir, true));
                  raise(peaks.self_kib, rss_kib("/proc/self/status"));
                  long sum = 0;
                  for (long k : children_rss()) {
                      raise(peaks.child_kib, k);
                      sum += k;
                  }
                  raise(peaks.children_kib, sum);
                  // A spike that begins and ends between two polls is not seen.
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
              }
          }) {}
    // Waits for the poll in progress and its sleep to finish, so after destruction nothing writes
    // to the peaks any more.
    ~Sampler() {
        stop_ = true;
        thread_.join();
    }

private:
    // Has to stay declared before thread_: members are initialised in declaration order, and the
    // thread reads this flag as soon as it starts.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Disk sizes are divided by 1e6 from bytes, memory by 1024 from KiB, so the two kinds of figure
// use different megabytes.
void print_peaks(const char* what, double seconds, const Peaks& p) {
    std::printf("  %-8s %8.1f s   temp disk %8.1f MB   partial output %7.1f MB   RSS self %6.1f MB   "
                "ffmpeg %6.1f MB (all children %6.1f MB)\n",
                what, seconds, p.temp_bytes / 1e6, p.partial_bytes / 1e6, p.self_kib / 1024.0, p.child_kib / 1024.0,
                p.children_kib / 1024.0);
}

// The renderer as the stage runs it; trips the token after cancel_after when given. Returns
// the wall time, and in cancel_latency the time from the trip to the render's end.
double render_once(const fs::path& lang_dir, const fs::path& video, const std::vector<ClipEntry>& clips,
                   std::optional<std::chrono::seconds> cancel_after, double* cancel_latency) {
    // The context is run by the calling thread below, so the timer handler and the completion
    // handler cannot overlap and share tripped_at, t1 and error without a lock.
    asio::io_context io;
    FFmpegRenderer renderer(lang_dir.string(), video.string());
    FFmpegRenderer::RenderOptions options;
    options.abort = AbortToken::create();
    Clock::time_point tripped_at{};
    // Copied out now because options is moved into render() further down, while the timer handler
    // still needs the token.
    const AbortToken token = options.abort;
    asio::steady_timer timer(io);
    if (cancel_after) {
        timer.expires_after(*cancel_after);
        timer.async_wait([&tripped_at, token](boost::system::error_code ec) {
            // An error here means the wait was cancelled because the render ended first; the token
            // is then left alone.
            if (ec) return;
            tripped_at = Clock::now();
            token.trip();
        });
    }
    options.progress_callback = [](double p, std::string m) -> asio::awaitable<void> {
        std::fprintf(stderr, "    %5.1f%% %s\n", p * 100.0, m.c_str());
        co_return;
    };
    const auto t0 = Clock::now();
    Clock::time_point t1{};
    std::exception_ptr error;
    // Takes the end time and stores the error for after the loop. Cancelling the timer lets
    // io.run() return at once: with a 10 s timer and a render that ends after 4 s, the loop would
    // otherwise stay for 6 s more.
    asio::co_spawn(io, renderer.render(clips, std::move(options)), [&](std::exception_ptr e, std::string) {
        t1 = Clock::now();
        error = e;
        timer.cancel();
    });
    io.run();
    // An abort is an expected outcome and is turned into the latency; any other exception passes
    // through to the caller. When the render completes normally, cancel_latency is not written.
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const OperationAborted&) {
            if (cancel_latency) *cancel_latency = std::chrono::duration<double>(t1 - tripped_at).count();
        }
    }
    return std::chrono::duration<double>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int minutes = argc > 1 ? std::atoi(argv[1]) : 60;
    const int clip_count = argc > 2 ? std::atoi(argv[2]) : 1000;
    // The flag is recognised in third place only, so both numbers must be given before it.
    const bool old = argc > 3 && std::strcmp(argv[3], "--old") == 0;
    // atoi gives 0 for text that is not a number, so such arguments end here too. It also keeps
    // the division by clip_count below from dividing by zero.
    if (minutes < 1 || clip_count < 1) {
        std::fprintf(stderr, "usage: bench_render_scale [minutes] [clips] [--old]\n");
        return 2;
    }
    std::string pattern = (fs::temp_directory_path() / "sonvero-bench-render-scale-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, which is why the string must be writable and
    // is read as the path only afterwards.
    if (!::mkdtemp(pattern.data())) return 1;
    const fs::path work = pattern;
    // The service's temporary directory lives in here, so it can be measured.
    ::setenv("TMPDIR", (work / "tmp").c_str(), 1);
    fs::create_directories(work / "tmp");
    // Must follow the change of TMPDIR, so that the directory is made under work.
    create_service_temp_dir();
    WorkerPool pool(2);
    ContextSlot<WorkerPool>::Installed pool_slot(pool);
    int rc = 0;
    try {
        const double seconds = minutes * 60.0;
        const fs::path video = work / "source.mp4";
        const std::string secs = std::to_string(minutes * 60);
        std::fprintf(stderr, "preparing a %d-minute video and %d clips...\n", minutes, clip_count);
        must({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=" + secs,
              "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=" + secs, "-c:v", "libx264",
              "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", video.string()});
        const fs::path tone = work / "tone.wav";
        // The mock synthesiser's rate: every clip is resampled.
        must({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=880:sample_rate=22050:duration=1.5",
              "-ac", "1", "-c:a", "pcm_s16le", tone.string()});
        std::vector<ClipEntry> clips;
        fs::create_directories(work / "clips");
        // Clips are spread evenly: 60 minutes and 1000 clips give one every 3.6 s, so the 1.5 s
        // clips do not overlap. Above 2400 clips in 60 minutes the spacing falls under 1.5 s and
        // neighbours are mixed together.
        const double spacing = seconds / clip_count;
        for (int i = 0; i < clip_count; ++i) {
            const fs::path clip = work / "clips" / (std::to_string(i) + ".wav");
            // Each clip gets a file of its own, so the renderer has as many separate files to open
            // as there are clips.
            fs::copy_file(tone, clip);
            clips.push_back(ClipEntry{i * spacing, i * spacing + 1.5, clip.string()});
        }
        const fs::path lang = work / "lang";
        const fs::path output_dir = lang / "output";
        fs::create_directories(output_dir);
        const fs::path temp_dir = service_temp_dir();

        std::printf("render of %d clips over a %d-minute video (%u cores)\n", clip_count, minutes,
                    std::thread::hardware_concurrency());
        {
            Peaks peaks;
            double wall = 0;
            {
                // The inner scope ends the sampler before the peaks are printed.
                Sampler sampler(temp_dir, output_dir, peaks);
                wall = render_once(lang, video, clips, std::nullopt, nullptr);
            }
            print_peaks("renderer", wall, peaks);
        }

        // The mix alone, written to a file for the mux floor.
        const fs::path track = work / "track.raw";
        {
            std::vector<TrackMixer::Clip> placed;
            for (const auto& c : clips) placed.push_back(TrackMixer::Clip{c.start_time, c.audio_path});
            TrackMixer mixer(placed, seconds);
            // Headerless 16-bit stereo at 44100 Hz, as the mux command below declares it, takes
            // 176400 bytes a second, so 60 minutes need about 635 MB.
            std::ofstream out(track, std::ios::binary);
            std::vector<char> buf(1 << 16);
            const auto t0 = Clock::now();
            while (std::size_t n = mixer.read(buf.data(), buf.size())) out.write(buf.data(), static_cast<std::streamsize>(n));
            // Closing flushes the stream before the clock and the file size are read.
            out.close();
            std::printf("  mix      %8.1f s   (in process, to a file: %.1f MB)\n",
                        std::chrono::duration<double>(Clock::now() - t0).count(), fs::file_size(track) / 1e6);
        }
        {
            Peaks peaks;
            const auto t0 = Clock::now();
            {
                Sampler sampler(temp_dir, output_dir, peaks);
                // The raw track has no header, so format, rate and channels are stated ahead of
                // its input and must match what the mixer writes. The picture is copied, leaving
                // the AAC encoding as the main work.
                must({"ffmpeg", "-y", "-i", video.string(), "-f", "s16le", "-ar", "44100", "-ac", "2", "-i",
                      track.string(), "-map", "0:v", "-map", "1:a", "-c:v", "copy", "-c:a", "aac", "-b:a", "192k",
                      "-shortest", (output_dir / "floor.mp4").string()});
            }
            print_peaks("mux", std::chrono::duration<double>(Clock::now() - t0).count(), peaks);
        }
        fs::remove(track);
        // The cancel run below counts every byte in the output directory, so finished videos have
        // to be gone before it starts.
        fs::remove(output_dir / "floor.mp4");

        {
            fs::remove(output_dir / "dubbed.mp4");
            // Stays at -1 when the render finishes before the 10 s are up and nothing is
            // cancelled.
            double latency = -1;
            const double wall = render_once(lang, video, clips, std::chrono::seconds(10), &latency);
            // The leftover check includes files that are not hidden, but it adds up bytes, so an
            // empty file counts as none.
            std::printf("  cancel   10 s into the render: ended %.3f s after the cancel (render %.1f s); "
                        "output left: %s\n",
                        latency, wall,
                        tree_bytes(output_dir) == 0 && tree_bytes(temp_dir) == 0 ? "none" : "some");
        }

        if (old) {
            // The batch method by hand: 50 clips a run into full-length WAVs, one merge, the mux.
            Peaks peaks;
            const auto t0 = Clock::now();
            {
                // The sampler watches the batch directory in place of the service's. It may poll
                // before the directory is created, which counts as 0 bytes.
                Sampler sampler(work / "old", output_dir, peaks);
                fs::create_directories(work / "old");
                std::vector<std::string> batches;
                // With 1020 clips this makes 21 batches, the last holding 20 clips.
                for (std::size_t b = 0; b * 50 < clips.size(); ++b) {
                    std::vector<std::string> cmd{"ffmpeg", "-y"};
                    std::string graph, labels;
                    const std::size_t end = std::min(clips.size(), b * 50 + 50);
                    for (std::size_t i = b * 50; i < end; ++i) {
                        cmd.insert(cmd.end(), {"-i", clips[i].audio_path});
                        // adelay gets whole milliseconds here; the fraction is dropped, so 1.2345
                        // s becomes 1234.
                        const auto ms = static_cast<long long>(clips[i].start_time * 1000.0);
                        // ffmpeg numbers inputs from 0 in each command, so the index restarts per
                        // batch. With a 3.6 s spacing, clip 60 is input 10 of the second batch and
                        // yields "[10:a]adelay=216000|216000[a10];".
                        const std::size_t k = i - b * 50;
                        graph += fmt::format("[{}:a]adelay={}|{}[a{}];", k, ms, ms, k);
                        labels += fmt::format("[a{}]", k);
                    }
                    // normalize=0 keeps amix from scaling the clips down by the number of inputs.
                    // apad then extends the mix with silence to the length of the video.
                    graph += labels + fmt::format("amix=inputs={}:normalize=0[mixed];[mixed]apad=whole_dur={}[out]",
                                                  end - b * 50, secs);
                    batches.push_back((work / "old" / fmt::format("b{}.wav", b)).string());
                    cmd.insert(cmd.end(), {"-filter_complex", graph, "-map", "[out]", "-ac", "2", "-ar", "44100",
                                           batches.back()});
                    must(cmd);
                }
                std::vector<std::string> merge{"ffmpeg", "-y"};
                std::string graph;
                for (std::size_t i = 0; i < batches.size(); ++i) {
                    merge.insert(merge.end(), {"-i", batches[i]});
                    // The batches need no delay, since every clip already sits at its own time in
                    // its full-length WAV.
                    graph += fmt::format("[{}:a]", i);
                }
                const std::string merged = (work / "old" / "merged.wav").string();
                merge.insert(merge.end(), {"-filter_complex",
                                           graph + fmt::format("amix=inputs={}:normalize=0[out]", batches.size()),
                                           "-map", "[out]", "-ac", "2", "-ar", "44100", merged});
                must(merge);
                // Deleted only after the merge has read them, so the disk peak covers all batch
                // files plus the merged one.
                for (const auto& b : batches) fs::remove(b);
                must({"ffmpeg", "-y", "-i", video.string(), "-i", merged, "-map", "0:v", "-map", "1:a", "-c:v", "copy",
                      "-c:a", "aac", "-b:a", "192k", "-shortest", (output_dir / "old.mp4").string()});
            }
            print_peaks("old", std::chrono::duration<double>(Clock::now() - t0).count(), peaks);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_render_scale: %s\n", e.what());
        rc = 1;
    }
    // Reached after a failure as well. The workers are joined before the directories go, so none
    // is left using files in them.
    pool.join();
    remove_service_temp_dir();
    fs::remove_all(work);
    return rc;
}

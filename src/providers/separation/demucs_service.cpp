/*
 * Splits a recording into a vocals track and a background track by running a separation model on a
 * worker while a coroutine on the caller's executor polls shared atomic counters and reports
 * progress. The worker decodes the track once for its mean, spread and length, then again to
 * standardise each block, pass it through the model's stream, undo the scaling and feed two ffmpeg
 * writers. Frame counts tie the passes together: both readings and the model's total output must
 * agree before either track takes its final name. Once the worker has started, control returns to
 * the caller only after worker and reporter have both ended.
 */
#include "providers/separation/demucs_service.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "media/probe.hpp"
#include "providers/separation/pcm_pipes.hpp"
#include "util/async_sleep.hpp"
#include "util/log.hpp"
#include "util/loop_gate.hpp"
#include "util/offload.hpp"
#include "util/temp_file.hpp"

namespace sonvero {

namespace fs = std::filesystem;
using separation::AudioMatrix;

namespace {

std::shared_ptr<spdlog::logger> demucs_service_log() { return get_logger("sonvero.providers.demucs"); }

// Mean and sample variance of the mid (mono) reference, block by block: a running sum for the
// mean, as one pass over the whole track would add it, and the blocks' spreads combined
// pairwise (Chan et al.), which keeps the variance exact where a sum of squares would cancel.
class MidStatistics {
public:
    // Needs two rows, since it reads rows 0 and 1 unchecked. The block's own mean is found first
    // and its squared deviations in a second pass; an empty block is skipped, as its mean would be
    // 0/0.
    void add(const AudioMatrix& block) {
        const std::size_t k = block.frames();
        if (k == 0) return;
        const float* l = block.row(0);
        const float* r = block.row(1);
        double block_sum = 0.0;
        for (std::size_t i = 0; i < k; ++i) {
            const double mid = 0.5 * (static_cast<double>(l[i]) + r[i]);
            sum_ += mid;
            block_sum += mid;
        }
        const double block_mean = block_sum / static_cast<double>(k);
        double block_m2 = 0.0;
        for (std::size_t i = 0; i < k; ++i) {
            const double d = 0.5 * (static_cast<double>(l[i]) + r[i]) - block_mean;
            block_m2 += d * d;
        }
        const double before = static_cast<double>(frames_);
        const double after = before + static_cast<double>(k);
        const double delta = block_mean - mean_;
        // The last term accounts for the distance between the two means. Mid samples {1, 3} then
        // {5, 7}: each block has a spread of 2, delta is 4, so the sum is 2 + 2 + 16 * 2 * 2 / 4 =
        // 20, the same as taking 1, 3, 5, 7 around their mean 4. For the first block the term is
        // zero.
        m2_ += block_m2 + delta * delta * before * static_cast<double>(k) / after;
        mean_ += delta * static_cast<double>(k) / after;
        frames_ += k;
    }
    double mean() const { return frames_ > 0 ? sum_ / static_cast<double>(frames_) : 0.0; }
    // Divides by n - 1, so zero or one frame gives 0.0 here instead of a division by zero;
    // run_separation turns that into a scale of 1.
    double stddev() const { return frames_ > 1 ? std::sqrt(m2_ / static_cast<double>(frames_ - 1)) : 0.0; }

private:
    std::size_t frames_ = 0;
    double sum_ = 0.0;
    double mean_ = 0.0;  // the combined blocks' mean, for the spread
    double m2_ = 0.0;
};

// Minutes are not folded into hours and fractions are cut off: 83.9 gives "1:23" and 3725 gives
// "62:05". Negative input counts as 0.
std::string clock_text(double seconds) {
    const auto s = static_cast<long long>(std::max(0.0, seconds));
    return fmt::format("{}:{:02}", s / 60, s % 60);
}

// Reports the share of the work done while the worker separates: the first reading of the
// track from 0.1 to 0.25 (against the duration ffprobe gave, when it gave one), the separation
// itself from 0.25 to 1.0 (frames separated over frames read). A line every ten seconds.
boost::asio::awaitable<void> report_separation(const SeparationProgressCallback& progress,
                                               const DemucsService::Counters& counters, double expected_frames,
                                               int sample_rate, LoopGate& done) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Starts at the 0.1 that separate() has already reported; only a higher value goes out after
    // that, so progress does not run backwards.
    double reported = 0.1;
    double logged_at = 0.0;
    double clock = 0.0;
    while (!done.is_open()) {
        const double read = static_cast<double>(counters.read.load());
        const double total = static_cast<double>(counters.total.load());
        const double separated = static_cast<double>(counters.separated.load());
        const double first = expected_frames > 0 ? std::min(1.0, read / expected_frames) : 0.0;
        // A nonzero total marks the end of the first reading. Half of the expected frames read
        // gives 0.1 + 0.15 * 0.5 = 0.175; half of the total separated gives 0.25 + 0.75 * 0.5 =
        // 0.625. With no known duration the value stays at 0.1, so nothing is reported until the
        // total is in.
        const double value = total > 0 ? 0.25 + 0.75 * std::min(1.0, separated / total) : 0.1 + 0.15 * first;
        if (value > reported) {
            reported = value;
            std::string message;
            if (total > 0 && clock - logged_at >= 10.0) {
                logged_at = clock;
                message = "Separated " + clock_text(separated / sample_rate) + " of " + clock_text(total / sample_rate);
            }
            // Held at 0.99 because 1.0 belongs to separate(), which sends it once the files are in
            // place. Between the ten-second lines the message is empty.
            co_await progress.report(std::min(value, 0.99), std::move(message));
        }
        // Waiting on the gate as well as the timer ends the loop as soon as the work is over. The
        // clock adds up these half-second waits, so time spent inside the progress callback is not
        // counted.
        co_await (done.wait() || sleep_for(0.5));
        clock += 0.5;
    }
}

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
    co_await progress_callback.report(0.05, "Loading the local separation model " + model_name_ + " on " + device_ + "...");
    const separation::SeparationModel* model = co_await offload([this] { return &load_model(); });

    const std::string running = "Separating the voice from the background with the local model " + model_name_ + "...";
    co_await progress_callback.report(0.1, running);
    const std::optional<double> seconds = co_await probe_duration(audio_path, abort_token());
    const double expected_frames = seconds ? *seconds * model->samplerate() : 0.0;

    Counters counters;
    LoopGate separated;
    LoopGate reporter_ended;
    std::exception_ptr reporter_failure;
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor,
                          report_separation(progress_callback, counters, expected_frames, model->samplerate(), separated),
                          [&](std::exception_ptr error) {
                              reporter_failure = error;
                              reporter_ended.open();
                          });
    std::optional<SeparationResult> result;
    // A coroutine cannot co_await inside a catch handler, so the worker's exception is kept here
    // and rethrown after the reporter has ended.
    std::exception_ptr failure;
    try {
        result = co_await offload([&] { return run_separation(*model, audio_path, output_dir, counters); });
    } catch (...) {
        failure = std::current_exception();
    }
    // The reporter holds references to the counters, the gate and the callback in this coroutine's
    // frame, so it has to end before the frame unwinds, on failure too. Opening the gate first is
    // what lets it end; waiting without that would hang.
    separated.open();
    co_await reporter_ended.wait();
    if (failure) std::rethrow_exception(failure);
    // The worker's error comes first. A progress callback that threw does not stop the separation:
    // its error surfaces only here, when both tracks are already under their final names.
    if (reporter_failure) std::rethrow_exception(reporter_failure);

    co_await progress_callback.report(1.0, "Audio separation complete");
    demucs_service_log()->info("Separation complete: vocals={}, background={}", result->vocals, result->background);
    co_return std::move(*result);
}

// Called on the worker pool by separate(). The model is assigned to model_ only after it has been
// moved to its device, so a failure on the way leaves model_ empty and the next call tries again.
const separation::SeparationModel& DemucsService::load_model() {
    if (!model_) {
        demucs_service_log()->info("Loading separation model: {} on {}", model_name_, device_);
        auto model = separation::get_model(model_name_);
        model->to(separation::get_device(device_));
        model_ = std::move(model);
        demucs_service_log()->info("Separation model loaded: {}", model_name_);
    }
    return *model_;
}

// Runs wholly on a worker thread and talks to the loop only through the atomic counters. The
// stream made here serves one track and is used in a fixed order: observe() for every block of the
// first reading, separate() for every block of the second, then finish().
SeparationResult DemucsService::run_separation(const separation::SeparationModel& model, const std::string& audio_path,
                                               const std::string& output_dir, Counters& counters) const {
    const int sample_rate = model.samplerate();
    const AbortToken& abort = abort_token();
    const auto& names = model.sources();
    // Looked up before any decoding, so a model without this source fails at once and not after a
    // full reading.
    const auto vocals_at = std::find(names.begin(), names.end(), "vocals");
    if (vocals_at == names.end())
        throw std::runtime_error("Separation model '" + model_name_ + "' has no \"vocals\" source");
    const auto vocals_index = static_cast<std::size_t>(vocals_at - names.begin());
    const std::unique_ptr<separation::SeparationStream> stream = model.stream();

    // The track is read twice rather than held: first for the statistics the model's input is
    // standardised by (and what the model needs to know of the whole), then to separate it.
    MidStatistics stats;
    const std::size_t n = separation::decode_pcm_blocks(
        audio_path, sample_rate, 2, block_frames_,
        [&](AudioMatrix& block) {
            abort.throw_if_tripped();
            stats.add(block);
            stream->observe(block);
            counters.read += block.frames();
        },
        abort);
    // Switches the reporter to its second phase, so it is set only when the first reading is
    // complete.
    counters.total = n;
    double stddev = stats.stddev();
    // Silence (or a single frame) has no spread to divide by: leave the scale alone rather than
    // fill the tracks with NaN.
    if (!(stddev > 0.0) || !std::isfinite(stddev)) stddev = 1.0;
    // One mean and one scale serve both channels and the whole track. Per-block or per-channel
    // values would shift the level at block edges or disturb the stereo balance.
    const auto m = static_cast<float>(stats.mean());
    const auto s = static_cast<float>(stddev);

    SeparationResult result;
    result.vocals = (fs::path(output_dir) / "vocals.wav").string();
    result.background = (fs::path(output_dir) / "background.wav").string();
    // Both tracks are written beside their final names and replace them only once whole.
    TempFile vocals_file = TempFile::beside(output_dir, "vocals", ".wav");
    TempFile background_file = TempFile::beside(output_dir, "background", ".wav");
    // Declared after the temporary files, so on an exception the writers are destroyed first and
    // their ffmpeg processes are stopped before the files they write to are given up.
    separation::PcmWavWriter vocals_out(vocals_file.string(), sample_rate, 2, abort);
    separation::PcmWavWriter background_out(background_file.string(), sample_rate, 2, abort);

    std::size_t written = 0;
    auto wrong_shape = [&] {
        return std::runtime_error("Separation model '" + model_name_ + "' returned a source of the wrong shape");
    };
    // Takes whatever the stream has ready, which may be fewer frames than were just fed in, but
    // wants one stereo matrix per source name, all of equal length. The running total may not pass
    // the track's length; whether it reaches it is checked after finish().
    auto write = [&](std::vector<AudioMatrix> sources) {
        if (sources.size() != names.size())
            throw std::runtime_error("Separation model '" + model_name_ + "' returned " +
                                     std::to_string(sources.size()) + " sources for " + std::to_string(names.size()) +
                                     " names");
        const std::size_t k = sources[vocals_index].frames();
        for (const AudioMatrix& source : sources)
            if (source.channels() != 2 || source.frames() != k) throw wrong_shape();
        written += k;
        if (written > n) throw wrong_shape();
        counters.separated = written;

        AudioMatrix vocals = std::move(sources[vocals_index]);
        AudioMatrix background;
        bool first = true;
        for (std::size_t i = 0; i < sources.size(); ++i) {
            if (i == vocals_index) continue;
            if (first) {
                // The first other source is taken over as the accumulator and the rest are added
                // to it, which spares a copy.
                background = std::move(sources[i]);
                first = false;
            } else {
                float* acc = background.samples().data();
                const float* add = sources[i].samples().data();
                for (std::size_t j = 0; j < background.samples().size(); ++j) acc[j] += add[j];
            }
        }
        if (first) background = AudioMatrix(2, k);
        for (AudioMatrix* track : {&vocals, &background})
            for (float& x : track->samples()) x = x * s + m;
        vocals_out.write(vocals);
        background_out.write(background);
    };

    const std::size_t again = separation::decode_pcm_blocks(
        audio_path, sample_rate, 2, block_frames_,
        [&](AudioMatrix& block) {
            abort.throw_if_tripped();
            for (float& x : block.samples()) x = (x - m) / s;
            write(stream->separate(block, abort));
        },
        abort);
    // The mean, the scale and what the stream observed all describe the first reading, so a second
    // one of another length cannot be separated with them.
    if (again != n)
        throw std::runtime_error("ffmpeg load failed: the audio decoded to " + std::to_string(again) +
                                 " frames on its second reading, " + std::to_string(n) + " on its first");
    write(stream->finish(abort));
    if (written != n) throw wrong_shape();
    // Both writers must end without error before the first rename, so an encoding failure in
    // either track leaves both existing files as they were.
    vocals_out.finish();
    background_out.finish();

    for (auto [file, target] : {std::pair{&vocals_file, &result.vocals}, std::pair{&background_file, &result.background}}) {
        std::error_code ec;
        fs::rename(file->path(), *target, ec);
        if (ec) throw std::runtime_error("ffmpeg save failed: Cannot write " + *target + ": " + ec.message());
        file->release();
    }
    return result;
}

}  // namespace sonvero

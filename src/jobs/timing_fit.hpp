#pragma once
// Making a synthesised clip fit its segment's time slot with the least audible change:
// keep it; trim its silent ends; let it run into the silence after the segment; ask the
// synthesiser for a faster rate; time-stretch it at the same pitch; ask the translator for a
// shorter text. Speech is never cut: a clip that still does not fit is kept whole and its
// overrun reported. The decisions of a language's last runs are kept in its timing file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "config/settings.hpp"
#include "media/pcm_audio.hpp"

namespace sonvero {

struct Segment;

// Where a clip may sound: from the segment's start up to `limit`, which is the segment's end
// plus the silence after it that may be borrowed.
struct FitSlot {
    double start = 0.0;
    double end = 0.0;
    double limit = 0.0;

    double seconds() const { return end - start; }
    double window() const { return limit - start; }
};

// The slot of every segment, by id. `segments` in ascending start time; video_seconds: the
// video's length when known (the last segment borrows no further).
std::unordered_map<std::int64_t, FitSlot> fit_slots(const std::vector<Segment>& segments,
                                                    std::optional<double> video_seconds,
                                                    const TimingFitConfig& config);

// What was done to one clip.
struct FitRecord {
    double natural_seconds = 0.0;  // the clip as first synthesised, before anything was done
    double rate = 1.0;             // speaking rate asked of the synthesiser
    double tempo = 1.0;            // time-stretch applied afterwards
    int rounds = 0;                // shorter translations asked for
    bool trimmed = false;
    std::string decision;          // "kept", "trimmed", "faster", "tempo", "shortened", "overrun", "unfitted"
};

// How much faster a synthesiser really speaks than it was asked to, per language, learned
// from each re-synthesis of the job (and kept from earlier runs in the timing file), so that
// one retry at the predicted rate normally lands inside the slot.
class RateCalibration {
public:
    // The rate to ask for to make a clip `speedup` times shorter than at `current_rate`.
    double predict(const std::string& language, double current_rate, double speedup) const;
    // A clip at `from_rate` lasted `before` seconds; at `to_rate`, `after`.
    void learn(const std::string& language, double from_rate, double to_rate, double before, double after);
    const std::map<std::string, double>& factors() const { return factors_; }
    void set(const std::string& language, double factor);

private:
    std::map<std::string, double> factors_;
};

// One language's timing file: the project's base rate, the calibration and each clip's
// record, by segment id.
struct TimingFile {
    double base_rate = 1.0;
    std::optional<double> video_seconds;
    std::map<std::string, double> calibration;
    std::map<std::int64_t, FitRecord> clips;

    static std::filesystem::path path_in(const std::filesystem::path& language_dir);
    // Empty when missing; a damaged file reads as empty too (it holds only what the next run
    // writes again).
    static TimingFile load(const std::filesystem::path& language_dir);
    void save(const std::filesystem::path& language_dir) const;
};

// The even pace of a whole-project run: when at least a third of the clips would need their
// own speed-up (`needed`: each clip's length over its window), the project's base rate is
// raised to the median of those speed-ups, at most 1.15; otherwise 1.
double choose_base_rate(const std::vector<double>& needed);
inline constexpr double MAX_BASE_RATE = 1.15;

// The fitting of one clip. The callbacks do the work that needs a provider:
//  - synthesize(text, rate): the clip of `text` at `rate` (1 when the synthesiser has no
//    rate control);
//  - shorten(max_chars): a shorter translation, or nothing when none can be had;
//  - log(line): one line of the job's log.
struct ClipFit {
    using Synthesize = std::function<boost::asio::awaitable<PcmAudio>(std::string text, double rate)>;
    using Shorten = std::function<boost::asio::awaitable<std::optional<std::string>>(int max_chars)>;
    using Log = std::function<void(const std::string&)>;

    std::int64_t segment_id = 0;
    std::string language;
    FitSlot slot;
    double base_rate = 1.0;
    double first_rate = 1.0;  // the rate the first clip was made at; the rest of the base is stretched
    double max_rate = 1.0;    // the synthesiser's; 1: no rate control
    const TimingFitConfig* config = nullptr;
    RateCalibration* calibration = nullptr;
    Synthesize synthesize;
    Shorten shorten;  // empty: the translator cannot shorten
    Log log;
};

struct FitResult {
    PcmAudio audio;
    std::string text;  // the translation spoken (changed when shortened)
    FitRecord record;
};

// `first`: the clip of `text` as synthesised at `fit.first_rate`, already made. CPU work runs
// on the worker pool.
boost::asio::awaitable<FitResult> fit_clip(ClipFit fit, std::string text, PcmAudio first);

// The report of GET /projects/{id}/timing for these segments (ascending start time):
// slot, clip length measured from each clip file, borrowed gap, rate, tempo, rounds and
// overrun, plus totals.
nlohmann::ordered_json timing_report(const std::vector<Segment>& segments, const TimingFile& file,
                                     const TimingFitConfig& config);

}  // namespace sonvero

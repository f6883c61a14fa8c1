/*
 * Makes each spoken clip fit the time its segment leaves for it. fit_slots gives every segment a
 * slot and the limit its clip may run to, and choose_base_rate picks one pace from the speed-ups
 * the clips need. fit_clip then takes one clip through ever stronger measures, from trimming to a
 * shorter text, and stops at the first that fits. RateCalibration carries what one re-synthesis
 * taught about a language into later predictions. TimingFile stores the outcome as JSON, and
 * timing_report joins it with the lengths of the clips on disk.
 */
#include "jobs/timing_fit.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "providers/openai/text.hpp"
#include "storage/records.hpp"
#include "util/json_parse.hpp"
#include "util/log.hpp"
#include "util/offload.hpp"
#include "util/temp_file.hpp"

namespace sonvero {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using ordered_json = nlohmann::ordered_json;

std::shared_ptr<spdlog::logger> timing_fit_log() { return get_logger("sonvero.jobs.timing"); }

// Lengths are compared to the millisecond: a clip a few samples over its window fits.
constexpr double TOLERANCE_SECONDS = 0.001;
// Speed-ups aim this much inside the window, for the synthesiser's and the stretcher's error.
constexpr double AIM = 0.98;

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx), so "é", two bytes, counts as
// one. Character budgets would be too high for non-Latin text if bytes were counted.
std::size_t utf8_chars(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

double round_ms(double v) { return std::round(v * 1000.0) / 1000.0; }
double round_3(double v) { return std::round(v * 1000.0) / 1000.0; }

// The lambda refers to the audio in this coroutine's frame, which stays alive because the
// offloaded work is awaited before returning. Taking the audio by value is what makes this hold;
// stretched relies on the same.
asio::awaitable<PcmAudio> trimmed(PcmAudio audio) {
    co_return co_await offload([&] { return trim_silence(audio); });
}

asio::awaitable<PcmAudio> stretched(PcmAudio audio, double tempo) {
    co_return co_await offload([&] { return change_tempo(audio, tempo); });
}

ordered_json record_json(const FitRecord& r) {
    ordered_json j;
    j["natural_seconds"] = round_ms(r.natural_seconds);
    j["rate"] = round_3(r.rate);
    j["tempo"] = round_3(r.tempo);
    j["rounds"] = r.rounds;
    j["trimmed"] = r.trimmed;
    j["decision"] = r.decision;
    return j;
}

// Only a non-object is refused. A missing or wrongly typed field keeps its default, so a partly
// filled record still loads, with rate and tempo at the neutral 1.0.
std::optional<FitRecord> record_from(const nlohmann::json& j) {
    if (!j.is_object()) return std::nullopt;
    FitRecord r;
    auto num = [&](const char* key, double fallback) {
        auto it = j.find(key);
        return it != j.end() && it->is_number() ? it->get<double>() : fallback;
    };
    r.natural_seconds = num("natural_seconds", 0.0);
    r.rate = num("rate", 1.0);
    r.tempo = num("tempo", 1.0);
    r.rounds = static_cast<int>(num("rounds", 0.0));
    if (auto it = j.find("trimmed"); it != j.end() && it->is_boolean()) r.trimmed = it->get<bool>();
    if (auto it = j.find("decision"); it != j.end() && it->is_string()) r.decision = it->get<std::string>();
    return r;
}

}  // namespace

// Segments must be in time order, because the next element is taken as the neighbour whose start
// bounds the borrowing. With an end at 10.0, a borrow of 1.5, a gap of 0.1 and the next start at
// 10.8, the limit is min(11.5, 10.7) = 10.7. Only the last segment is bounded by the video's
// length, when that is known.
std::unordered_map<std::int64_t, FitSlot> fit_slots(const std::vector<Segment>& segments,
                                                    std::optional<double> video_seconds,
                                                    const TimingFitConfig& config) {
    std::unordered_map<std::int64_t, FitSlot> slots;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const Segment& s = segments[i];
        FitSlot slot{s.start_time, s.end_time, s.end_time + config.max_borrow_seconds};
        if (i + 1 < segments.size())
            slot.limit = std::min(slot.limit, segments[i + 1].start_time - config.min_gap_seconds);
        else if (video_seconds)
            slot.limit = std::min(slot.limit, *video_seconds);
        // When the neighbour starts within the gap or before this segment's end, or the video ends
        // early, the limit would fall before the end. Raising it keeps limit >= end, which
        // timing_report needs for its clamp.
        slot.limit = std::max(slot.limit, slot.end);
        // emplace keeps the first slot if an id occurs twice.
        slots.emplace(s.id, slot);
    }
    return slots;
}

// Divides by the share of a speed-up the language is known to deliver: with factor 0.8, a wish for
// 1.2 times rate 1.0 asks for 1.5. An unknown language counts as delivering all of it. The result
// has no upper bound here; fit_clip caps it.
double RateCalibration::predict(const std::string& language, double current_rate, double speedup) const {
    auto it = factors_.find(language);
    const double factor = it == factors_.end() ? 1.0 : it->second;
    return current_rate * speedup / factor;
}

void RateCalibration::learn(const std::string& language, double from_rate, double to_rate, double before,
                            double after) {
    // Written as negated comparisons so that NaN is refused too. Only a real increase in rate says
    // anything about the factor, and the divisions below need positive values.
    if (!(from_rate > 0.0) || !(to_rate > from_rate) || !(before > 0.0) || !(after > 0.0)) return;
    // How much of the asked speed-up the synthesiser delivered.
    const double observed = std::clamp((before / after) / (to_rate / from_rate), 0.5, 1.5);
    // The first observation is stored as it is, later ones are averaged half and half with the
    // stored factor. Going from rate 1.0 to 1.25 while 10 s become 9 s gives 1.111 / 1.25 = 0.889;
    // with 0.8 stored the new factor is about 0.844.
    auto [it, inserted] = factors_.try_emplace(language, observed);
    if (!inserted) it->second = 0.5 * it->second + 0.5 * observed;
}

// Takes only factors in the range learn can produce and silently ignores others, NaN included.
// This also keeps predict from dividing by zero.
void RateCalibration::set(const std::string& language, double factor) {
    if (factor >= 0.5 && factor <= 1.5) factors_[language] = factor;
}

double choose_base_rate(const std::vector<double>& needed) {
    std::vector<double> over;
    for (double n : needed)
        if (n > 1.0 + TOLERANCE_SECONDS) over.push_back(n);
    if (over.empty() || over.size() * 3 < needed.size()) return 1.0;
    std::nth_element(over.begin(), over.begin() + static_cast<std::ptrdiff_t>(over.size() / 2), over.end());
    const double median = over[over.size() / 2];
    return std::round(std::min(median, MAX_BASE_RATE) * 100.0) / 100.0;
}

fs::path TimingFile::path_in(const fs::path& language_dir) { return language_dir / "timing.json"; }

// Doesn't fail on a missing, unparsable or non-object file: the caller gets a default TimingFile.
// Beyond that each entry is judged alone, so one bad value doesn't cost the others.
TimingFile TimingFile::load(const fs::path& language_dir) {
    TimingFile file;
    std::ifstream in(path_in(language_dir), std::ios::binary);
    if (!in) return file;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Read into sorted maps: an ordered document looks each key up among all before it, which
    // made a file of many clips cost the square of their number.
    nlohmann::json doc;
    try {
        doc = parse_json(text);
    } catch (const std::exception& e) {
        timing_fit_log()->warn("Ignoring unreadable timing file in {}: {}", language_dir.string(), e.what());
        return file;
    }
    if (!doc.is_object()) return file;
    if (auto it = doc.find("base_rate"); it != doc.end() && it->is_number())
        file.base_rate = std::clamp(it->get<double>(), 1.0, MAX_BASE_RATE);
    if (auto it = doc.find("video_seconds"); it != doc.end() && it->is_number() && it->get<double>() > 0)
        file.video_seconds = it->get<double>();
    if (auto it = doc.find("calibration"); it != doc.end() && it->is_object())
        for (const auto& [key, value] : it->items())
            if (value.is_number()) file.calibration[key] = value.get<double>();
    if (auto it = doc.find("clips"); it != doc.end() && it->is_object()) {
        for (const auto& [key, value] : it->items()) {
            std::int64_t id = 0;
            try {
                std::size_t used = 0;
                id = std::stoll(key, &used);
                // stoll stops at the first non-digit, so "12abc" would pass as 12; comparing the
                // length used rejects it. Keys without a number or out of range throw and are
                // skipped as well.
                if (used != key.size()) continue;
            } catch (const std::exception&) {
                continue;
            }
            if (auto record = record_from(value)) file.clips[id] = *record;
        }
    }
    return file;
}

void TimingFile::save(const fs::path& language_dir) const {
    ordered_json doc;
    doc["base_rate"] = round_3(base_rate);
    doc["video_seconds"] = video_seconds ? ordered_json(round_ms(*video_seconds)) : ordered_json(nullptr);
    doc["calibration"] = ordered_json::object();
    for (const auto& [key, value] : calibration) doc["calibration"][key] = round_3(value);
    // Appended without a look-up (the ids are distinct): operator[] would search every key
    // written before.
    auto& out = doc["clips"] = ordered_json::object();
    // ordered_json keeps its members in a vector-based map; the cast reaches the plain vector,
    // whose emplace_back doesn't search. Adding another key to doc while these references are in
    // use could move the members and leave them dangling.
    auto& members = static_cast<ordered_json::object_t::Container&>(out.get_ref<ordered_json::object_t&>());
    members.reserve(clips.size());
    for (const auto& [id, record] : clips) members.emplace_back(std::to_string(id), record_json(record));
    write_file_replacing(path_in(language_dir), doc.dump(1, '\t', true) + "\n");
}

// Each pass of the loop handles one text: base-rate stretch, trim, re-synthesis, further stretch.
// A shortened text starts a new pass, and any fit after that is recorded as "shortened" whichever
// step achieved it. config and calibration are used through pointers across suspensions, so they
// must outlive the coroutine. natural_seconds stays the length of the very first clip.
asio::awaitable<FitResult> fit_clip(ClipFit fit, std::string text, PcmAudio first) {
    const TimingFitConfig& config = *fit.config;
    const double window = fit.slot.window();
    auto fits = [window](const PcmAudio& a) { return a.seconds() <= window + TOLERANCE_SECONDS; };
    auto say = [&](const std::string& line) {
        if (fit.log) fit.log(fmt::format("Timing segment_id={}: {}", fit.segment_id, line));
    };

    FitResult result;
    FitRecord& rec = result.record;
    rec.natural_seconds = first.seconds();
    // The project's base rate: what the first clip was not made at is stretched.
    const double start_rate = fit.first_rate;
    // With a base rate of 1.2, a clip made at 1.0 is stretched by 1.2 and one made at 1.2 not at
    // all. The floor of 1.0 keeps a clip made faster than the base rate from being slowed down.
    // first_rate must not be zero.
    const double start_tempo = std::max(1.0, fit.base_rate / start_rate);
    PcmAudio audio = std::move(first);

    for (;;) {
        // Every pass starts with a fresh clip made at start_rate, so the speed-ups recorded for
        // the previous text must be dropped.
        rec.rate = start_rate;
        rec.tempo = 1.0;
        if (start_tempo > 1.0 + 1e-3) {
            audio = co_await stretched(std::move(audio), start_tempo);
            rec.tempo = start_tempo;
        }
        if (fits(audio)) {
            rec.decision = rec.rounds ? "shortened" : "kept";
            break;
        }

        audio = co_await trimmed(std::move(audio));
        rec.trimmed = true;
        if (fits(audio)) {
            rec.decision = rec.rounds ? "shortened" : "trimmed";
            break;
        }

        // A faster voice sounds more natural than a stretched one: ask the synthesiser first,
        // for the whole speed-up (a fresh clip needs no stretching).
        if (fit.max_rate > 1.0) {
            const double speed = rec.rate * rec.tempo;
            // target is the total speed wanted, counted from unstretched speech at rate 1. A 4.9 s
            // clip at speed 1.0 in a 4.0 s window needs 4.9 / 3.92 = 1.25. A factor of 0.8 turns
            // that into a request for 1.5625, before the caps.
            const double target = std::min(speed * audio.seconds() / (window * AIM), config.max_tempo);
            const double rate = std::min(fit.calibration->predict(fit.language, rec.rate, target / rec.rate),
                                         std::min(fit.max_rate, config.max_tempo));
            // The new clip comes without stretch, so its rate must beat the present rate and
            // stretch together. At rate 1.0 stretched by 1.2, a maximum rate of 1.15 would bring a
            // slower clip, and the step is skipped.
            if (rate > speed + 1e-3) {
                const double before = audio.seconds();
                // Trimmed like the clip it replaces, so that learn compares speech with speech and
                // not with differing silence.
                PcmAudio faster = co_await trimmed(co_await fit.synthesize(text, rate));
                // Lengths as spoken, without the stretch the slower clip had.
                fit.calibration->learn(fit.language, rec.rate, rate, before * rec.tempo, faster.seconds());
                say(fmt::format("re-synthesised at rate {:.2f}: {:.2f} s -> {:.2f} s for a {:.2f} s window", rate,
                                before, faster.seconds(), window));
                // The faster clip is taken over even if it is still too long; the stretch below
                // then works on it and on its new rate.
                rec.rate = rate;
                rec.tempo = 1.0;
                audio = std::move(faster);
                if (fits(audio)) {
                    rec.decision = rec.rounds ? "shortened" : "faster";
                    break;
                }
            }
        }

        // max_tempo limits rate and stretch together: with a maximum of 1.5 and a rate of 1.2,
        // only a stretch of 1.25 is left.
        const double tempo_cap = config.max_tempo / (rec.rate * rec.tempo);
        if (tempo_cap > 1.0 + 1e-3) {
            const double tempo = std::min(audio.seconds() / (window * AIM), tempo_cap);
            if (tempo > 1.0 + 1e-3) {
                const double before = audio.seconds();
                audio = co_await stretched(std::move(audio), tempo);
                // Stretches multiply, since this one is applied to audio that may already carry
                // the base-rate stretch: 1.2 and then 1.1 make 1.32.
                rec.tempo *= tempo;
                say(fmt::format("time-stretched x{:.3f} (total x{:.3f}): {:.2f} s -> {:.2f} s for a {:.2f} s window",
                                tempo, rec.rate * rec.tempo, before, audio.seconds(), window));
                if (fits(audio)) {
                    rec.decision = rec.rounds ? "shortened" : "tempo";
                    break;
                }
            }
        }

        if (fit.shorten && config.shorten_with_translator && rec.rounds < config.max_rounds) {
            // The audio is now as fast as the steps above could make it, so the budget assumes the
            // shorter text will be sped up as much. 100 characters lasting 5.0 s for a 4.0 s
            // window give floor(100 * 3.92 / 5.0) = 78.
            const std::size_t chars = utf8_chars(text);
            const auto budget =
                static_cast<int>(std::max(1.0, std::floor(static_cast<double>(chars) * window * AIM / audio.seconds())));
            if (static_cast<std::size_t>(budget) < chars) {
                std::optional<std::string> shorter = co_await fit.shorten(budget);
                // A text over the budget is still accepted if it is shorter than the current one,
                // as the next pass may make up the rest by speed. Requiring fewer characters means
                // each round gains something, and max_rounds ends the loop.
                if (shorter && !shorter->empty() && utf8_chars(*shorter) < chars) {
                    ++rec.rounds;
                    say(fmt::format("{:.2f} s over at x{:.2f}; round {}: translation shortened from {} to {} "
                                    "characters (asked for at most {}): '{}'",
                                    audio.seconds() - window, rec.rate * rec.tempo, rec.rounds, chars,
                                    utf8_chars(*shorter), budget, utf8_head(*shorter)));
                    text = std::move(*shorter);
                    // Made at the starting rate again, so a text that is now short enough is not
                    // spoken faster than needed.
                    audio = co_await fit.synthesize(text, start_rate);
                    continue;
                }
                say(fmt::format("the translator gave no shorter text for a budget of {} characters", budget));
            }
        }
        // Nothing is left to try: the audio stays uncut at the speed reached, with the latest
        // text.
        rec.decision = "overrun";
        break;
    }

    const double length = audio.seconds();
    // A clip that was kept is logged only when it runs past its own slot into borrowed time.
    if (rec.decision == "overrun")
        say(fmt::format("does not fit: {:.2f} s for a {:.2f} s window ({:.2f} s slot), {:.2f} s over at x{:.2f}; "
                        "kept whole",
                        length, window, fit.slot.seconds(), length - window, rec.rate * rec.tempo));
    else if (rec.decision != "kept" || length > fit.slot.seconds() + TOLERANCE_SECONDS)
        say(fmt::format("{}: {:.2f} s in a {:.2f} s slot{}, rate {:.2f}, tempo {:.3f}", rec.decision, length,
                        fit.slot.seconds(),
                        length > fit.slot.seconds() + TOLERANCE_SECONDS
                            ? fmt::format(" borrowing {:.2f} s", length - fit.slot.seconds())
                            : "",
                        rec.rate, rec.tempo));
    result.audio = std::move(audio);
    result.text = std::move(text);
    co_return result;
}

// Lengths come from the audio files, while rate, tempo, rounds and decision come from the stored
// records. The slots are computed anew from the given segments and config, so the report can judge
// a clip differently from fit_clip if either has changed since.
ordered_json timing_report(const std::vector<Segment>& segments, const TimingFile& file,
                           const TimingFitConfig& config) {
    const auto slots = fit_slots(segments, file.video_seconds, config);
    ordered_json list = ordered_json::array();
    int with_clip = 0, fitting = 0;
    double worst_overrun = 0.0, largest_tempo = 1.0, largest_speedup = 1.0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const Segment& s = segments[i];
        const FitSlot& slot = slots.at(s.id);
        std::optional<double> clip;
        if (s.audio_path && !s.audio_path->empty()) clip = wav_file_seconds(*s.audio_path);
        const auto record = file.clips.find(s.id);
        ordered_json e;
        e["segment_id"] = s.id;
        e["start_time"] = s.start_time;
        e["end_time"] = s.end_time;
        e["slot_seconds"] = round_ms(slot.seconds());
        e["window_seconds"] = round_ms(slot.window());
        e["clip_seconds"] = clip ? ordered_json(round_ms(*clip)) : ordered_json(nullptr);
        if (clip) {
            ++with_clip;
            // Splits the excess into allowed and excessive time: with a 3.0 s slot, a 3.8 s window
            // and a limit 0.8 s past the end, a 4.0 s clip borrows 0.8 s and overruns by 0.2 s.
            const double borrowed = std::clamp(*clip - slot.seconds(), 0.0, slot.limit - slot.end);
            const double overrun = std::max(0.0, *clip - slot.window());
            const bool fit = overrun <= TOLERANCE_SECONDS;
            e["borrowed_seconds"] = round_ms(borrowed);
            e["overrun_seconds"] = fit ? 0.0 : round_ms(overrun);
            double overlap = 0.0;
            // Measured against the next segment's actual start, without the minimum gap, so a clip
            // can overrun its window and still overlap nothing.
            if (i + 1 < segments.size()) overlap = std::max(0.0, s.start_time + *clip - segments[i + 1].start_time);
            e["overlap_next_seconds"] = round_ms(overlap);
            if (fit) ++fitting;
            worst_overrun = std::max(worst_overrun, fit ? 0.0 : overrun);
        } else {
            e["borrowed_seconds"] = nullptr;
            e["overrun_seconds"] = nullptr;
            e["overlap_next_seconds"] = nullptr;
        }
        // A record without a clip on disk is ignored and reported with neutral values, so it can't
        // raise the largest tempo or speed-up.
        const bool known = clip && record != file.clips.end();
        const double rate = known ? record->second.rate : 1.0;
        const double tempo = known ? record->second.tempo : 1.0;
        e["rate"] = round_3(rate);
        e["tempo"] = round_3(tempo);
        e["rounds"] = known ? record->second.rounds : 0;
        e["decision"] = known ? ordered_json(record->second.decision) : ordered_json(nullptr);
        if (clip) {
            largest_tempo = std::max(largest_tempo, tempo);
            largest_speedup = std::max(largest_speedup, rate * tempo);
        }
        list.push_back(std::move(e));
    }
    ordered_json totals;
    totals["segments"] = segments.size();
    totals["with_clip"] = with_clip;
    totals["fit"] = fitting;
    totals["overrun"] = with_clip - fitting;
    totals["worst_overrun_seconds"] = round_ms(worst_overrun);
    totals["largest_tempo"] = round_3(largest_tempo);
    totals["largest_speedup"] = round_3(largest_speedup);
    ordered_json out;
    out["base_rate"] = round_3(file.base_rate);
    out["video_seconds"] = file.video_seconds ? ordered_json(round_ms(*file.video_seconds)) : ordered_json(nullptr);
    out["totals"] = std::move(totals);
    out["segments"] = std::move(list);
    return out;
}

}  // namespace sonvero

// Fitting one clip to its slot: each branch, measured on the audio that comes out.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "host/service_context.hpp"
#include "jobs/timing_fit.hpp"
#include "storage/records.hpp"
#include "support/run_async.hpp"
#include "support/speech_audio.hpp"
#include "support/temp_dir.hpp"

using namespace sonvero;
namespace asio = boost::asio;

namespace {

constexpr int RATE = 22050;
constexpr double PAD = test::kSpeechPad;  // silence the fake synthesiser puts at both ends, as espeak does

// The seconds count the speech alone; a pad at each end comes on top, so 1.6 s of speech gives a
// clip of 1.6 + 2 * PAD = 1.9 s.
PcmAudio speech(double seconds) { return test::padded_speech(seconds, RATE, 180.0); }

// A synthesiser speaking `per_char` seconds a character at rate 1; asked for rate r it
// delivers only r^delivery of the speed-up (espeak falls short at high rates).
struct FakeVoice {
    double per_char = 0.08;
    double delivery = 1.0;
    std::vector<double> rates;  // asked for, in order

    // 20 characters take 20 * 0.08 = 1.6 s at rate 1. Asked for 1.2 with delivery 0.7, the voice
    // reaches 1.2^0.7 = 1.136 and takes 1.41 s.
    double spoken(const std::string& text, double rate) const {
        return static_cast<double>(text.size()) * per_char / std::pow(rate, delivery);
    }
    ClipFit::Synthesize synthesize() {
        // The closure keeps a pointer to this voice, which must therefore outlive the fit. Tests
        // make the first clip without it, so rates holds the retries and not the first take.
        return [this](std::string text, double rate) -> asio::awaitable<PcmAudio> {
            rates.push_back(rate);
            co_return speech(spoken(text, rate));
        };
    }
};

struct Case {
    const char* name;
    double slot;            // seconds of the segment
    double borrowable;      // silence after it that may be used
    double max_rate;        // 1: no rate control
    bool shortener;
    int chars;              // of the translation
    const char* decision;
    bool fits;
};

}  // namespace

class TimingFitTest : public ::testing::Test {
protected:
    // Fits a clip for one case. The expected decision and fits are not looked at here; that is
    // left to the caller. The calibration is the fixture's, so what one run learns is there for
    // the next run in the same test.
    FitResult run(const Case& c, FakeVoice& voice, const TimingFitConfig& config, std::vector<int>* budgets = nullptr) {
        ClipFit fit;
        fit.segment_id = 7;
        fit.language = "fake:es";
        // The three values are start, end and the limit up to which silence may be borrowed: slot
        // 1.5 with 0.5 borrowable gives 10, 11.5 and 12.
        fit.slot = FitSlot{10.0, 10.0 + c.slot, 10.0 + c.slot + c.borrowable};
        fit.max_rate = c.max_rate;
        fit.config = &config;
        fit.calibration = &calibration;
        fit.synthesize = voice.synthesize();
        if (c.shortener)
            fit.shorten = [budgets](int max_chars) -> asio::awaitable<std::optional<std::string>> {
                if (budgets) budgets->push_back(max_chars);
                // This translator uses its budget in full: asked for 12 characters it returns 12.
                co_return std::string(static_cast<std::size_t>(max_chars), 'x');
            };
        fit.log = [this](const std::string& line) { log.push_back(line); };
        const std::string text(static_cast<std::size_t>(c.chars), 'a');
        PcmAudio first = speech(voice.spoken(text, 1.0));
        return test::run_on(io, fit_clip(std::move(fit), text, std::move(first)));
    }

    ServiceContext context;
    asio::io_context io;
    RateCalibration calibration;
    std::vector<std::string> log;
};

TEST_F(TimingFitTest, EachBranchEndsWithAClipOfTheRightLength) {
    const TimingFitConfig config;  // max_tempo 1.3, two rounds
    // Windows against the 1.6 s of speech: 2.0 holds the whole 1.9 s clip, 1.65 holds it once
    // padding is trimmed. At 1.4 a speed-up near 1.6 / 1.4 = 1.14 is needed, done by rate where
    // the voice has one and by tempo otherwise. At 1.3 the need of 1.23 exceeds the rate cap of
    // 1.15, so tempo adds the rest. At 1.0 the need of 1.6 is beyond 1.3, which leaves shortening,
    // and 0.8 without a shortener must overrun.
    const std::vector<Case> cases = {
        // 20 chars = 1.6 s of speech + 0.3 s of padding.
        {"fits as it is", 2.0, 0.0, 1.0, false, 20, "kept", true},
        {"borrows the gap", 1.5, 0.5, 1.0, false, 20, "kept", true},
        {"trimmed of padding", 1.65, 0.0, 1.0, false, 20, "trimmed", true},
        {"faster rate", 1.4, 0.0, 3.0, false, 20, "faster", true},
        {"tempo within the cap", 1.4, 0.0, 1.0, false, 20, "tempo", true},
        {"rate then tempo beyond the rate cap", 1.3, 0.0, 1.15, false, 20, "tempo", true},
        {"shortened by the translator", 1.0, 0.0, 1.0, true, 20, "shortened", true},
        {"overrun kept whole", 0.8, 0.0, 1.0, false, 20, "overrun", false},
    };
    for (const Case& c : cases) {
        FakeVoice voice;
        // The overrun check reads log.back(), which must belong to this case.
        log.clear();
        const std::string text(static_cast<std::size_t>(c.chars), 'a');
        const double natural = voice.spoken(text, 1.0) + 2 * PAD;
        const FitResult r = run(c, voice, config);
        const double window = c.slot + c.borrowable;
        EXPECT_EQ(r.record.decision, c.decision) << c.name;
        EXPECT_NEAR(r.record.natural_seconds, natural, 0.001) << c.name;
        // The cap applies to rate and tempo multiplied, so even a voice that could go to 3.0 may
        // not exceed 1.3 in total.
        EXPECT_LE(r.record.rate * r.record.tempo, config.max_tempo + 1e-9) << c.name;
        // Compared both ways: an overrun case has to be longer than its window, not just allowed
        // to be.
        EXPECT_EQ(r.audio.seconds() <= window + 0.001, c.fits) << c.name << ": " << r.audio.seconds();
        if (std::string(c.decision) == "kept") {
            EXPECT_NEAR(r.audio.seconds(), natural, 1e-4) << c.name;
        }
        if (std::string(c.decision) == "faster") {
            EXPECT_EQ(r.record.tempo, 1.0);
            EXPECT_EQ(voice.rates.size(), 1u) << "one retry at the predicted rate";
            // Not much faster than needed either.
            EXPECT_GT(r.audio.seconds(), window * 0.93) << c.name;
        }
        if (std::string(c.decision) == "tempo") {
            EXPECT_GT(r.record.tempo, 1.0) << c.name;
        }
        if (std::string(c.decision) == "overrun") {
            // Speech is never cut: the whole text at the fastest allowed speed.
            EXPECT_NEAR(r.audio.seconds(), 1.6 / 1.3 + 0.04, 0.03);
            EXPECT_NE(log.back().find("does not fit"), std::string::npos) << log.back();
        }
        if (std::string(c.decision) == "shortened") {
            EXPECT_GE(r.record.rounds, 1);
            EXPECT_LT(r.text.size(), text.size());
        } else {
            EXPECT_EQ(r.text, text) << c.name;
        }
    }
}

TEST_F(TimingFitTest, TheTranslatorIsAskedForABudgetScaledByTheOverrunAtMostMaxRoundsTimes) {
    TimingFitConfig config;
    config.max_rounds = 2;
    FakeVoice voice;
    std::vector<int> budgets;
    // A shortener that gives only one character less each time never gets there.
    ClipFit fit;
    fit.segment_id = 1;
    fit.language = "fake:es";
    fit.slot = FitSlot{0.0, 1.0, 1.0};
    fit.config = &config;
    fit.calibration = &calibration;
    fit.synthesize = voice.synthesize();
    // Each call takes one character off this shared string, so the two rounds answer with 39 and
    // 38 characters.
    std::string current(40, 'a');
    fit.shorten = [&](int max_chars) -> asio::awaitable<std::optional<std::string>> {
        budgets.push_back(max_chars);
        current.pop_back();
        co_return current;
    };
    PcmAudio first = speech(voice.spoken(current, 1.0));
    const FitResult r = test::run_on(io, fit_clip(std::move(fit), current, std::move(first)));
    EXPECT_EQ(r.record.decision, "overrun");
    EXPECT_EQ(r.record.rounds, 2);
    ASSERT_EQ(budgets.size(), 2u);
    // 40 characters last 3.2 s, 2.46 s at x1.3 (plus margins), for a 1 s window: about 15.
    EXPECT_NEAR(budgets[0], 15, 1);
    // The last answer is kept although it still does not fit: 40 less one for each of two rounds.
    EXPECT_EQ(r.text.size(), 38u);

    // Shortening is off in the settings: no round.
    config.shorten_with_translator = false;
    budgets.clear();
    FakeVoice other;
    // A shortener is supplied here, so it is the setting that prevents the rounds.
    const FitResult off = run({"off", 1.0, 0.0, 1.0, true, 40, "overrun", false}, other, config, &budgets);
    EXPECT_EQ(off.record.rounds, 0);
    EXPECT_TRUE(budgets.empty());
}

TEST_F(TimingFitTest, CalibrationLearnsASynthesiserThatFallsShortSoTheNextClipNeedsOneRetry) {
    const TimingFitConfig config;
    FakeVoice voice;
    voice.delivery = 0.7;  // asked for x1.2 it speaks x1.136
    // The slot needs about 1.6 / 1.45 = 1.10 times the speed, well below both caps, so a miss
    // comes from the voice's weak delivery.
    const Case c{"short", 1.45, 0.0, 3.0, false, 20, "faster", true};
    run(c, voice, config);
    // Uncalibrated, the first retry falls short and the stretch makes up the rest.
    ASSERT_FALSE(calibration.factors().empty());
    // A factor below 1 records that the voice delivered less than asked. The key is the language
    // string set in run().
    EXPECT_LT(calibration.factors().at("fake:es"), 0.98);
    // A new voice starts with an empty rates list while the calibration stays, so the count below
    // belongs to the second clip.
    FakeVoice next;
    next.delivery = 0.7;
    const FitResult r = run(c, next, config);
    EXPECT_EQ(r.record.decision, "faster");
    EXPECT_EQ(next.rates.size(), 1u);
}

TEST(TimingSlots, BorrowStopsShortOfTheNextSegmentAndAtTheEndOfTheVideo) {
    TimingFitConfig config;  // borrow 1.0, gap 0.1
    auto seg = [](std::int64_t id, double a, double b) {
        Segment s;
        s.id = id;
        s.start_time = a;
        s.end_time = b;
        return s;
    };
    const std::vector<Segment> segs = {seg(1, 0.0, 2.0), seg(2, 2.5, 4.0), seg(3, 6.0, 7.0), seg(4, 6.9, 9.5)};
    // Slots are looked up by segment id. Each limit is the smallest of end + 1.0, next start - 0.1
    // and the video's length, but not below the segment's own end: segment 2 gets min(5.0, 5.9) =
    // 5.0, and for segment 3 the resulting 6.8 is raised to 7.0.
    const auto slots = fit_slots(segs, 10.0, config);
    EXPECT_DOUBLE_EQ(slots.at(1).limit, 2.4);   // next starts at 2.5
    EXPECT_DOUBLE_EQ(slots.at(2).limit, 5.0);   // a long pause: the borrow cap
    EXPECT_DOUBLE_EQ(slots.at(3).limit, 7.0);   // the next one starts inside it: nothing to borrow
    EXPECT_DOUBLE_EQ(slots.at(4).limit, 10.0);  // the end of the video
    // With no known length the borrow cap alone applies: 9.5 + 1.0.
    EXPECT_DOUBLE_EQ(fit_slots(segs, std::nullopt, config).at(4).limit, 10.5);
    EXPECT_DOUBLE_EQ(fit_slots(segs, 9.0, config).at(4).limit, 9.5);  // never before its own end
}

TEST(TimingEvenPace, TheBaseRateRisesOnlyWhenManyClipsNeedASpeedUpAndNeverAbove115) {
    EXPECT_EQ(choose_base_rate({}), 1.0);
    // Values above 1 are clips that need a speed-up. One in six is too few and three in five are
    // enough; the exact threshold between them is not pinned here.
    EXPECT_EQ(choose_base_rate({0.8, 0.9, 1.0, 1.2, 0.7, 0.9}), 1.0);      // one in six
    EXPECT_DOUBLE_EQ(choose_base_rate({0.8, 1.08, 1.1, 1.05, 0.9}), 1.08);  // three in five: their median
    // Three of four need more, with a median of 1.5, which is cut to the cap of 1.15.
    EXPECT_DOUBLE_EQ(choose_base_rate({1.5, 1.6, 1.4, 0.9}), 1.15);
}

TEST(TimingFile, KeepsTheDecisionsAndReadsADamagedFileAsEmpty) {
    test::TempDir dir;
    TimingFile file;
    file.base_rate = 1.08;
    file.video_seconds = 61.5;
    file.calibration["espeak:es"] = 0.93;
    // Field order is natural_seconds, rate, tempo, rounds, trimmed, decision.
    file.clips[4] = FitRecord{2.5, 1.2, 1.05, 1, true, "shortened"};
    file.save(dir.path());
    const TimingFile back = TimingFile::load(dir.path());
    EXPECT_DOUBLE_EQ(back.base_rate, 1.08);
    EXPECT_EQ(back.video_seconds, 61.5);
    EXPECT_DOUBLE_EQ(back.calibration.at("espeak:es"), 0.93);
    ASSERT_EQ(back.clips.count(4), 1u);
    EXPECT_EQ(back.clips.at(4).decision, "shortened");
    EXPECT_EQ(back.clips.at(4).rounds, 1);
    EXPECT_DOUBLE_EQ(back.clips.at(4).tempo, 1.05);

    // Three kinds of damage: JSON cut off in the middle, valid JSON that is not an object, and an
    // object with a key that is no number, a clip that is no record and a base rate above the
    // maximum.
    for (const char* damaged : {"{\"base_rate\": ", "[1, 2]", "{\"clips\": {\"x\": 1, \"5\": \"no\"}, \"base_rate\": 9}"}) {
        // The temporary stream is closed at the end of this statement, so load sees the full text.
        std::ofstream(TimingFile::path_in(dir.path())) << damaged;
        const TimingFile f = TimingFile::load(dir.path());
        EXPECT_TRUE(f.clips.empty()) << damaged;
        EXPECT_LE(f.base_rate, MAX_BASE_RATE) << damaged;
    }
}

TEST(TimingFile, ManyClipsKeepTheirOwnRecordsInIdOrder) {
    test::TempDir dir;
    TimingFile file;
    // Tempo, rounds and trimmed repeat with periods 7, 3 and 2, and the decision is unique to the
    // id, so a record filed under a wrong id shows up.
    for (std::int64_t id = 1; id <= 2000; ++id)
        file.clips[id] = FitRecord{1.0, 1.0, 1.0 + static_cast<double>(id % 7) / 100.0, static_cast<int>(id % 3),
                                   id % 2 == 0, "d" + std::to_string(id)};
    file.save(dir.path());
    std::ifstream in(TimingFile::path_in(dir.path()));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Sorted as strings, 10 would come before 9; the file has to follow the number.
    EXPECT_LT(text.find("\"9\": {"), text.find("\"10\": {")) << "clips are listed by id";

    const TimingFile back = TimingFile::load(dir.path());
    ASSERT_EQ(back.clips.size(), 2000u);
    for (const auto& [id, record] : file.clips) {
        const auto it = back.clips.find(id);
        ASSERT_NE(it, back.clips.end()) << id;
        EXPECT_EQ(it->second.decision, record.decision);
        EXPECT_DOUBLE_EQ(it->second.tempo, record.tempo);
        EXPECT_EQ(it->second.rounds, record.rounds);
        EXPECT_EQ(it->second.trimmed, record.trimmed);
    }
}

TEST(TimingReport, MeasuresEachClipFileAgainstItsSlot) {
    test::TempDir dir;
    auto clip = [&](const char* name, double seconds) {
        PcmAudio a;
        a.sample_rate = RATE;
        a.samples.assign(static_cast<std::size_t>(seconds * RATE), 0);
        std::ofstream(dir / name, std::ios::binary) << encode_wav(a);
        return (dir / name).string();
    };
    std::vector<Segment> segs(3);
    segs[0].id = 1, segs[0].start_time = 0.0, segs[0].end_time = 2.0, segs[0].audio_path = clip("1.wav", 2.3);
    segs[1].id = 2, segs[1].start_time = 3.0, segs[1].end_time = 4.0, segs[1].audio_path = clip("2.wav", 2.5);
    // Without an audio path there is no clip to measure, so clip_seconds is null and the segment
    // counts as neither fit nor overrun.
    segs[2].id = 3, segs[2].start_time = 5.0, segs[2].end_time = 6.0;
    TimingFile file;
    file.clips[2] = FitRecord{3.0, 1.2, 1.08, 0, true, "overrun"};
    const auto report = timing_report(segs, file, TimingFitConfig{});
    const auto& a = report["segments"][0];
    // The 2.3 s clip runs 0.3 s past its 2.0 s slot, within the limit of 2.9 set by the next start
    // at 3.0.
    EXPECT_DOUBLE_EQ(a["borrowed_seconds"].get<double>(), 0.3);
    EXPECT_DOUBLE_EQ(a["overrun_seconds"].get<double>(), 0.0);
    EXPECT_TRUE(a["decision"].is_null());
    const auto& b = report["segments"][1];
    // The window runs from 3.0 to the next start at 5.0 less the gap of 0.1, so 1.9 s. The 2.5 s
    // clip exceeds it by 0.6 and, ending at 5.5, covers 0.5 of the next segment.
    EXPECT_DOUBLE_EQ(b["window_seconds"].get<double>(), 1.9);
    EXPECT_DOUBLE_EQ(b["overrun_seconds"].get<double>(), 0.6);
    EXPECT_DOUBLE_EQ(b["overlap_next_seconds"].get<double>(), 0.5);
    EXPECT_DOUBLE_EQ(b["tempo"].get<double>(), 1.08);
    EXPECT_TRUE(report["segments"][2]["clip_seconds"].is_null());
    EXPECT_EQ(report["totals"]["fit"], 1);
    EXPECT_EQ(report["totals"]["overrun"], 1);
    EXPECT_DOUBLE_EQ(report["totals"]["worst_overrun_seconds"].get<double>(), 0.6);
    // Rate times tempo of the one recorded clip: 1.2 * 1.08.
    EXPECT_DOUBLE_EQ(report["totals"]["largest_speedup"].get<double>(), 1.296);
}

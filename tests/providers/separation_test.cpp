// The "demucs" separator over the built-in centre model: quality on a film-style mix, the
// files it writes, progress, failures, and the model runtime itself.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host/service_context.hpp"
#include "providers/audio_fixture.hpp"
#include "providers/separation/centre_model.hpp"
#include "providers/separation/demucs_service.hpp"
#include "providers/separation/pcm16.hpp"
#include "providers/separation/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

using namespace sonvero;
using namespace sonvero::test;
using namespace sonvero::separation;
namespace fs = std::filesystem;

namespace {

using Progress = std::vector<std::pair<double, std::string>>;

// A null progress leaves the callback empty. Otherwise each report is appended as it arrives, so
// the reports made before a failure survive the exception. The call returns only when the run has
// ended, so the captured pointer stays valid.
SeparationResult separate(DemucsService& service, const fs::path& input, const fs::path& output_dir,
                          Progress* progress = nullptr) {
    SeparationProgressCallback callback;
    if (progress) callback = [progress](double f, const std::string& m) { progress->emplace_back(f, m); };
    boost::asio::io_context io;
    return run_on(io, service.separate(input.string(), output_dir.string(), callback), std::chrono::minutes(5));
}

// A run that succeeds gives "no error", which none of the expected messages equals, so an
// unexpected success fails the comparison too.
std::string error_of(DemucsService& service, const fs::path& input, const fs::path& output_dir, Progress& progress) {
    try {
        separate(service, input, output_dir, &progress);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(DemucsService, CentredVoiceComesOutAsVocalsAndTheTracksSumToTheInput) {
    ServiceContext context;
    TempDir dir;
    const CentreMix fixture = make_centre_mix(dir.path(), speak(dir.path(), "Dubbing keeps the music under the new voice."));
    DemucsService service("centre");
    Progress progress;
    const SeparationResult r = separate(service, fixture.mix, dir / "out", &progress);

    // The test does not create the output directory; the service has to.
    EXPECT_EQ(r.vocals, (dir / "out" / "vocals.wav").string());
    EXPECT_EQ(r.background, (dir / "out" / "background.wav").string());
    // The steps are named; reports between them move the progress alone, never back.
    Progress named;
    // Every report is checked for order, but only those with a text are kept for comparison with
    // the named steps.
    for (std::size_t i = 0; i < progress.size(); ++i) {
        if (i > 0) {
            EXPECT_GE(progress[i].first, progress[i - 1].first);
        }
        if (!progress[i].second.empty()) named.push_back(progress[i]);
    }
    // The fractions are compared exactly, which works for doubles because the same literal gives
    // the same value.
    const Progress expected{{0.0, "Starting audio separation..."},
                            {0.05, "Loading the local separation model centre on cpu..."},
                            {0.1, "Separating the voice from the background with the local model centre..."},
                            {1.0, "Audio separation complete"}};
    EXPECT_EQ(named, expected);

    const auto voice = channel_of(decode_pcm(fixture.voice, 44100, 1), 1, 0);
    const auto mix = decode_pcm(fixture.mix, 44100, 2);
    const auto vocals = decode_pcm(r.vocals, 44100, 2);
    const auto background = decode_pcm(r.background, 44100, 2);
    ASSERT_EQ(vocals.size(), mix.size());
    ASSERT_EQ(background.size(), mix.size());

    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        // Each channel is measured against the mono voice, first as it was in the mix and then in
        // the vocals. The required gain of 6 dB is a factor of about four in energy.
        const double before = sdr_db(voice, channel_of(mix, 2, c));
        const double after = sdr_db(voice, channel_of(vocals, 2, c));
        EXPECT_GE(after, before + 6.0) << "mixture " << before << " dB, vocals " << after << " dB";
    }
    // De-normalising adds the mixture's mean to each track, so their sum carries it twice; each
    // track is truncated to 16 bits on its own (up to one step each).
    const double mean = mid_mean(mix);
    double worst = 0.0;
    for (std::size_t i = 0; i < mix.size(); ++i)
        worst = std::max(worst, std::abs(double(vocals[i]) + background[i] - mix[i] - mean));
    // Each truncation loses less than one step, so two can add up to almost 2, and the rest is
    // slack for rounding. With a mix sample of 150 and a mean of 1.8, exact tracks of 100.9 and
    // 50.9 are stored as 100 and 50, which is off by 1.8.
    EXPECT_LE(worst, 2.5) << "mean " << mean;
}

TEST(DemucsService, AMonoInputAtAnotherRateBecomesStereoVocalsAtTheModelRateOverSilence) {
    ServiceContext context;
    TempDir dir;
    const fs::path speech = speak(dir.path(), "Mono speech.");
    // This guards the premise of the test: the speech must differ from the model in both rate and
    // channel count, or no conversion would be exercised.
    ASSERT_EQ(stream_format(speech), "pcm_s16le 22050 1");
    DemucsService service("centre");
    const SeparationResult r = separate(service, speech, dir / "out");  // no callback: same work

    EXPECT_EQ(stream_format(r.vocals), "pcm_s16le 44100 2");
    EXPECT_EQ(stream_format(r.background), "pcm_s16le 44100 2");
    // The reference is decoded to the model's rate and to stereo, so it can be compared with the
    // tracks sample by sample.
    const auto input = decode_pcm(speech, 44100, 2);
    const auto vocals = decode_pcm(r.vocals, 44100, 2);
    const auto background = decode_pcm(r.background, 44100, 2);
    ASSERT_EQ(vocals.size(), input.size());
    ASSERT_EQ(background.size(), input.size());
    // The background is silence but for the input's own DC offset, which de-normalising puts back.
    const double mean = mid_mean(input);
    double background_off = 0.0, vocals_off = 0.0;
    for (std::size_t i = 0; i < input.size(); ++i) {
        background_off = std::max(background_off, std::abs(background[i] - mean));
        // With a mean of 3 and an input sample of 1003, the vocals must be within one step of 1003
        // and the background within one step of 3.
        vocals_off = std::max(vocals_off, std::abs(double(vocals[i]) - input[i]));
    }
    EXPECT_LE(background_off, 1.0) << "mean " << mean;
    EXPECT_LE(vocals_off, 1.0);
}

TEST(DemucsService, SilenceAndEmptyAudioGiveSilentTracks) {
    ServiceContext context;
    // Nothing to standardise by: the tracks must still be silence, not NaN turned into noise.
    TempDir dir;
    // The lengths are text because they serve as both file name and ffmpeg argument.
    for (const std::string& length : {std::string("0.5"), std::string("0")}) {
        SCOPED_TRACE(length);
        const fs::path input = dir / ("silence" + length + ".wav");
        run_ok({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-t", length,
                input.string()});
        DemucsService service("centre");
        const SeparationResult r = separate(service, input, dir / ("out" + length));
        // The expected size comes from the input as decoded, not from the nominal length. For the
        // empty input the size check carries the test, since all_of is true for no samples.
        const auto expected_size = decode_pcm(input, 44100, 2).size();
        for (const std::string& track : {r.vocals, r.background}) {
            EXPECT_EQ(stream_format(track), "pcm_s16le 44100 2");
            const auto samples = decode_pcm(track, 44100, 2);
            EXPECT_EQ(samples.size(), expected_size);
            EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](std::int16_t v) { return v == 0; }));
        }
    }
}

TEST(DemucsService, FailuresCarryTheirMessage) {
    ServiceContext context;
    TempDir dir;
    const fs::path tone = dir / "tone.wav";
    run_ok({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=0.5", "-ac", "2",
            tone.string()});
    const fs::path text = dir.write("notes.wav", "not audio at all");
    const fs::path missing = dir / "absent.mp3";
    // The tracks can be separated here, but the finished file cannot take the place of a
    // directory, so the failure comes at the very end.
    fs::create_directories(dir / "blocked" / "vocals.wav");  // a directory where the file must go

    struct Case {
        std::string name;
        std::string model, device;
        fs::path input, output_dir;
        std::string message;
        // Zero means the run failed before announcing its start. Three means that starting,
        // loading and separating were announced and only the completion is absent.
        std::size_t reports;  // named progress steps before the failure
    };
    const std::vector<Case> cases{
        {"missing input", "centre", "cpu", missing, dir / "o1", "Audio file not found: " + missing.string(), 0},
        {"default model", "htdemucs_ft", "cpu", tone, dir / "o2",
         "Separation model 'htdemucs_ft' is not available (available: centre)", 0},
        {"unknown device", "centre", "cuda", tone, dir / "o3", "Device 'cuda' is not available (available: cpu)", 0},
        {"undecodable input", "centre", "cpu", text, dir / "o4", "ffmpeg load failed: ", 3},
        {"unwritable output", "centre", "cpu", tone, dir / "blocked",
         "ffmpeg save failed: Cannot write " + (dir / "blocked" / "vocals.wav").string() + ": Is a directory", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DemucsService service(c.model, c.device);
        Progress progress;
        // The message is compared whole, so "ffmpeg load failed: " must end right there, with no
        // detail after it.
        EXPECT_EQ(error_of(service, c.input, c.output_dir, progress), c.message);
        // Reports without a text are left out, since their number is not fixed by the table. The
        // cast avoids comparing signed with unsigned.
        EXPECT_EQ(std::count_if(progress.begin(), progress.end(), [](const auto& r) { return !r.second.empty(); }),
                  static_cast<std::ptrdiff_t>(c.reports));
        // The directory must exist even for failures with no report, so it has to be created
        // before those checks. The loop below would also throw without it.
        EXPECT_TRUE(fs::is_directory(c.output_dir));
        // In the unwritable case this shows that the temporary files are removed again after the
        // failed save.
        for (const auto& entry : fs::directory_iterator(c.output_dir))
            EXPECT_NE(entry.path().filename().string().rfind(".tmp-", 0), 0u) << "left behind: " << entry.path();
    }
}

TEST(DemucsService, TwoSeparationsOnOneObjectLoadTheModelOnce) {
    ServiceContext context;
    TempDir dir;
    const fs::path tone = dir / "tone.wav";
    run_ok({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=0.5", "-ac", "2",
            tone.string()});
    // The capture is set up before the service is made, so that no line about loading can be
    // missed.
    LogCapture log("sonvero.providers.demucs");
    DemucsService service("centre");
    separate(service, tone, dir / "a");
    separate(service, tone, dir / "b");
    int loads = 0, loaded = 0, complete = 0;
    for (const std::string& line : log.lines()) {
        // Each comparison adds 0 or 1. The completion line goes on with the output paths, so only
        // its start is matched.
        loads += line == "info Loading separation model: centre on cpu";
        loaded += line == "info Separation model loaded: centre";
        complete += line.rfind("info Separation complete: vocals=", 0) == 0;
    }
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(loaded, 1);
    EXPECT_EQ(complete, 2);
    // The second run must do the full work with the model it already has, not merely log its
    // completion.
    EXPECT_TRUE(fs::exists(dir / "b" / "background.wav"));
}

TEST(Pcm16, FullScaleMapsToTheEndsOfTheRangeAndFractionsAreDropped) {
    // The scale is 32768: 0.5 gives 16384, while 1.0 gives 32768 and is clamped to 32767. 0.99999
    // gives 32767.67, which loses its fraction. NaN has to be caught before the cast, because
    // converting it to an integer is undefined.
    const std::vector<std::pair<float, std::int16_t>> cases{
        {1.0f, 32767},       {-1.0f, -32768},   {1.5f, 32767},        {-3.0f, -32768}, {0.5f, 16384},
        {-0.5f, -16384},     {0.0f, 0},         {1.0f / 32768, 1},    {0.99999f, 32767},
        {-0.00002f, 0},      // -0.65 toward zero
        {-1.9f / 32768, -1}, {std::nanf(""), 0},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(float_to_pcm16(in), out) << in;
    EXPECT_EQ(pcm16_to_float(-32768), -1.0f);
    EXPECT_EQ(pcm16_to_float(16384), 0.5f);
    // The round trip is exact: dividing a 16-bit value by 32768 loses nothing in a float, so
    // multiplying restores it.
    for (int v : {-32768, -1, 0, 1, 12345, 32767})
        EXPECT_EQ(float_to_pcm16(pcm16_to_float(static_cast<std::int16_t>(v))), v);
}

TEST(SeparationRuntime, ModelsAndDevicesByName) {
    auto model = get_model("centre");
    EXPECT_EQ(model->samplerate(), 44100);
    // The order matters: other tests take index 0 as the vocals and index 1 as the accompaniment.
    EXPECT_EQ(model->sources(), (std::vector<std::string>{"vocals", "accompaniment"}));
    EXPECT_EQ(get_device("cpu").name, "cpu");
    EXPECT_EQ(available_models(), std::vector<std::string>{"centre"});

    // The return type is spelled out because both returns are character pointers. A deduced
    // pointer from what() would outlive the exception that owns its text.
    auto message = [](auto fn) -> std::string {
        try {
            fn();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    };
    // Names are matched with their case, so "Centre" is unknown.
    EXPECT_EQ(message([] { get_model("Centre"); }), "Separation model 'Centre' is not available (available: centre)");
    EXPECT_EQ(message([] { get_device("gpu"); }), "Device 'gpu' is not available (available: cpu)");
    EXPECT_EQ(message([] { get_model("centre")->apply(AudioBatch{AudioMatrix(1, 10)}); }),
              "The centre model separates stereo audio; got 1 channels");
}

TEST(CentreModel, SourcesSumBackToTheInputAtEveryLength) {
    // Around the window and hop sizes, where frame edges could drop or double samples.
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    auto model = get_model("centre");
    // Length 0 must still give two sources of two channels, each with no frames. 30000 covers many
    // overlapping frames and a partial one at the end.
    for (std::size_t n : {0u, 1u, 1023u, 1024u, 4096u, 4097u, 30000u}) {
        SCOPED_TRACE(n);
        AudioMatrix mix(2, n);
        for (std::size_t i = 0; i < n; ++i) {
            const float shared = noise(rng);
            mix.at(0, i) = shared + noise(rng);
            mix.at(1, i) = shared + noise(rng);
        }
        // A copy is kept for the comparison, because mix is moved into the batch.
        const AudioMatrix input = mix;
        AudioBatch batch;
        batch.push_back(std::move(mix));
        const SourceBatch out = model->apply(std::move(batch));
        // These are ASSERTs because the loops below index the result and would read out of bounds
        // if a size were wrong.
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].size(), 2u);
        float worst = 0.0f;
        for (const AudioMatrix& source : out[0]) {
            ASSERT_EQ(source.channels(), 2u);
            ASSERT_EQ(source.frames(), n);
        }
        for (std::size_t c = 0; c < 2; ++c)
            for (std::size_t i = 0; i < n; ++i)
                worst = std::max(worst, std::abs(out[0][0].at(c, i) + out[0][1].at(c, i) - input.at(c, i)));
        // The tolerance covers float rounding alone. A sample lost or doubled at a frame edge
        // would be wrong by about the noise level of 0.3.
        EXPECT_LE(worst, 1e-6f);
    }
}

TEST(CentreModel, KeepsCentredToneDropsSideTonesAndBass) {
    // Tone helpers: a sine of that frequency and amplitude at 44.1 kHz.
    const std::size_t n = 44100;
    auto tone = [](double hz, double amp, std::size_t i) { return static_cast<float>(amp * std::sin(2 * M_PI * hz * i / 44100.0)); };
    struct Case {
        std::string name;
        double centre_hz;        // centred content expected in the vocals (0: none)
        double bass_hz;          // centred content below the voice range, expected out
        double max_error_db;     // vocals error against the centred tone, relative to the input
    };
    const std::vector<Case> cases{{"centre over sides", 500.0, 0.0, -25.0}, {"centred bass", 0.0, 60.0, -25.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> left(n), right(n), centre(n, 0.0f);
        double input_energy = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            // The mid part is equal in both channels, while 2500 Hz is on the left only and 3700
            // Hz on the right only. None of the side tones may reach the vocals.
            const float mid = (c.centre_hz > 0 ? tone(c.centre_hz, 0.3, i) : 0.0f) +
                              (c.bass_hz > 0 ? tone(c.bass_hz, 0.3, i) : 0.0f);
            left[i] = mid + tone(2500.0, 0.3, i);
            right[i] = mid + tone(3700.0, 0.3, i);
            // The left channel alone is the reference. Two tones of amplitude 0.3 carry 0.045 +
            // 0.045 = 0.09 per sample, so -25 dB allows an error of about 0.00028, the energy of a
            // tone of amplitude 0.024.
            input_energy += left[i] * left[i];
        }
        // The function works on raw pointers, so all the buffers must hold n samples before the
        // call.
        CentreExtractionModel::extract_centre(left.data(), right.data(), n, centre.data());
        double error = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            // In the bass case nothing is wanted, so whatever comes out counts as error.
            const double want = c.centre_hz > 0 ? tone(c.centre_hz, 0.3, i) : 0.0;
            error += (centre[i] - want) * (centre[i] - want);
        }
        EXPECT_LE(10 * std::log10(error / input_energy), c.max_error_db);
    }
}

TEST(CentreModel, StopsWhenItsTokenHasTripped) {
    auto model = get_model("centre");
    AudioMatrix mix(2, 44100);
    for (std::size_t i = 0; i < mix.frames(); ++i) {
        mix.at(0, i) = std::sin(0.01f * static_cast<float>(i));
        mix.at(1, i) = std::cos(0.013f * static_cast<float>(i));
    }
    AbortToken token = AbortToken::create();
    // The first run uses the same token before it trips, to show that passing a token does not
    // itself stop the model. It gets a copy of mix, which the second run still needs.
    AudioBatch untouched;
    untouched.push_back(mix);
    EXPECT_EQ(model->apply(std::move(untouched), token).size(), 1u);

    token.trip();
    AudioBatch batch;
    batch.push_back(std::move(mix));
    // The token has tripped before the call, so apply must look at it itself and throw instead of
    // returning a partial result.
    EXPECT_THROW(model->apply(std::move(batch), token), OperationAborted);
}

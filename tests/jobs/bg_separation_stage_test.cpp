// The background separation stage end to end with the mock and stand-in separators.

#include "providers/mock/mock_separation.hpp"
#include "stage_fixture.hpp"
#include "support/media_files.hpp"

using namespace sonvero;
using namespace sonvero::test;
namespace fs = std::filesystem;

namespace {

// A separator whose call ends in an exception instead of a result. The body of an awaitable starts
// only when it is awaited, so the error comes out of the caller's co_await and not out of the call
// that creates the coroutine.
class FailingSeparator : public BaseAudioSeparationService {
public:
    boost::asio::awaitable<SeparationResult> separate(std::string, std::string, SeparationProgressCallback) override {
        throw std::runtime_error("ffmpeg load failed: broken input");
        // The throw means this statement is not reached, but its co_return is what makes the
        // function a coroutine. Without it the exception would leave the plain call itself.
        co_return SeparationResult{};
    }
};

// A short video whose sound has a tone in the centre (the "voice") and another in the left
// channel only (the "background"), as a stereo mix puts them.
void make_stereo_video(const fs::path& path, double seconds,
                       const std::string& channels = "0.3*sin(2*PI*220*t)+0.2*sin(2*PI*700*t)|0.3*sin(2*PI*220*t)") {
    // std::to_string writes six decimals, so 1.5 becomes "1.500000". The same text sets the length
    // of the picture and of the sound.
    const std::string d = std::to_string(seconds);
    // aevalsrc takes one expression per channel, divided by "|": by default 220 Hz is in both
    // channels and 700 Hz only in the left. The 48 kHz rate differs from the 44.1 kHz expected of
    // the separation input, so that check also shows that the sound was resampled.
    const std::string sound = "aevalsrc=" + channels + ":s=48000:d=" + d;
    // With -v error, stderr holds only ffmpeg's errors, which the exception below passes on. -y
    // overwrites a file of the same name instead of asking.
    const ToolResult r = run_tool({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
                                   "testsrc=size=160x120:rate=10:duration=" + d, "-f", "lavfi", "-i", sound,
                                   "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                                   "-b:a", "192k", "-shortest", path.string()});
    if (r.exit_code != 0) throw std::runtime_error("ffmpeg: " + r.err);
}

}  // namespace

// The tests choose a separator where they need one, add a project, run the "bg-separation" job to
// its end and then read back both the job and the project, because the outcome is kept in both.
class BgSeparationStageTest : public StageTest {
protected:
    // Takes a factory because a separator is handed over as a unique_ptr, so each call can make a
    // new one. Call this before run_job. The other members of the overrides keep their defaults.
    void use_separator(std::function<std::unique_ptr<BaseAudioSeparationService>()> make) {
        ProviderOverrides o;
        o.audio_separation = std::move(make);
        set_providers(o);
    }
    // A project over a generated video with sound.
    std::int64_t project_with_video() {
        const fs::path video = app.dir() / "in.mp4";
        // The file is made once per app directory: a second call in the same test adds another
        // project over the same video.
        if (!fs::exists(video)) make_video(video, 1.5);
        return add_project("es", video.string());
    }
};

// A separation that ends without a result never leaves its project waiting for one.
TEST_F(BgSeparationStageTest, WithoutItsVideoTheJobFailsAndSoDoesTheStatus) {
    // The default project points at /videos/demo clip.mp4, and the test relies on that file not
    // existing on the machine it runs on.
    const auto pid = add_project();
    const Job j = run_job("bg-separation", pid);
    EXPECT_EQ(j.status, "failed");
    EXPECT_EQ(j.error_message, "Video file not found: /videos/demo clip.mp4");
    EXPECT_EQ(project(pid).bg_separation_status, "failed");
}

TEST_F(BgSeparationStageTest, AVideoWithoutSoundFailsTheSeparationAndLeavesNoPartialInput) {
    // This mock would succeed, so the failure expected below has to come from the stage's look at
    // the video and not from the separator.
    use_separator([] { return std::make_unique<MockAudioSeparationService>(0.05); });
    const fs::path video = app.dir() / "silent.mp4";
    make_video(video, 1.0, /*with_audio=*/false);
    const auto pid = add_project("es", video.string());
    const Job j = run_job("bg-separation", pid);
    EXPECT_EQ(j.status, "failed");
    EXPECT_EQ(j.error_message, "The video has no sound track");
    // The log keeps one line per entry.
    EXPECT_NE(j.logs.find("] Job failed: The video has no sound track\n"), std::string::npos) << j.logs;
    EXPECT_EQ(project(pid).bg_separation_status, "failed");
    // An empty list means that neither an extracted input nor a background track stays behind in
    // the audio directory.
    EXPECT_EQ(list_names(project_dir(pid) / "audio"), std::vector<std::string>{});
}

TEST_F(BgSeparationStageTest, SeparationRecordsTheBackgroundTrack) {
    use_separator([] { return std::make_unique<MockAudioSeparationService>(0.05); });
    const auto pid = project_with_video();
    const Job j = run_job("bg-separation", pid);
    // ASSERT ends the test here and prints the job's log, since the paths and states checked below
    // mean little after a failed job.
    ASSERT_EQ(j.status, "done") << j.logs;
    const Project p = project(pid);
    EXPECT_EQ(p.bg_separation_status, "done");
    const std::string background = (project_dir(pid) / "audio" / "background.wav").string();
    EXPECT_EQ(p.bg_audio_path, background);
    EXPECT_TRUE(fs::exists(background));
    // The track is recorded on the project, not among the outputs of the job.
    EXPECT_EQ(j.output_paths, "");
    // The whole log is compared in order, so an added, lost or moved line fails. The mono warning
    // stands before the separator's first line: the sound is examined before the separation
    // starts.
    const std::vector<std::string> expected{"Starting BG_SEPARATION job",
                                            "Starting background music separation...",
                                            // the generated video's tone is mono
                                            "Warning: The video's sound is mono: the background cannot be "
                                            "separated from the voice",
                                            "Starting mock audio separation...",
                                            "Mock processing step 1/5...",
                                            "Mock processing step 2/5...",
                                            "Mock processing step 3/5...",
                                            "Mock processing step 4/5...",
                                            "Mock processing step 5/5...",
                                            "Background separation complete: " + background,
                                            "Job completed successfully"};
    EXPECT_EQ(log_messages(j.logs), expected);
}

// Mono, or two channels alike, leaves nothing to tell the voice from the background by: the
// job says so and still succeeds with what the separator made.
TEST_F(BgSeparationStageTest, MonoOrDualMonoSoundIsWarnedAboutAndStereoIsNot) {
    use_separator([] { return std::make_unique<MockAudioSeparationService>(0.01); });
    const std::string warning =
        "Warning: The video's sound is mono: the background cannot be separated from the voice";
    // The function make writes the video to the path it is given, and mono says whether the
    // warning is expected for it.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool mono;
    };
    // The amplitudes 0.3 and 0.29 are about 0.3 dB apart and still count as mono, so the channels
    // are compared with a tolerance and not for equality. Silence has two equal channels as well,
    // yet must not be warned about.
    const Case cases[] = {
        {"one channel", [](const fs::path& p) { make_video(p, 1.0); }, true},
        {"two equal channels", [](const fs::path& p) { make_stereo_video(p, 1.0, "0.3*sin(2*PI*220*t)|0.3*sin(2*PI*220*t)"); }, true},
        {"left a little louder", [](const fs::path& p) { make_stereo_video(p, 1.0, "0.3*sin(2*PI*220*t)|0.29*sin(2*PI*220*t)"); }, true},
        {"stereo mix", [](const fs::path& p) { make_stereo_video(p, 1.0); }, false},
        {"silence", [](const fs::path& p) { make_stereo_video(p, 1.0, "0|0"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own file, since the cases share one app directory. The names hold
        // spaces, so the paths that reach ffmpeg do too.
        const fs::path video = app.dir() / (std::string(c.name) + ".mp4");
        c.make(video);
        const auto pid = add_project("es", video.string());
        const Job j = run_job("bg-separation", pid);
        // A failed ASSERT leaves the whole test, so the cases after it are not run. The scoped
        // trace names the case that failed.
        ASSERT_EQ(j.status, "done") << j.logs;
        EXPECT_EQ(project(pid).bg_separation_status, "done");
        // Comparing with c.mono checks both directions: a missing warning fails for mono sound,
        // and a needless one fails for stereo or silence.
        EXPECT_EQ(has_line(j, warning), c.mono) << j.logs;
    }
}

TEST_F(BgSeparationStageTest, AFailingSeparatorMarksTheSeparationFailed) {
    use_separator([] { return std::make_unique<FailingSeparator>(); });
    // The video has sound, so the stage gets as far as the separator. The text of its exception
    // then becomes the job's error message unchanged.
    const auto pid = project_with_video();
    const Job j = run_job("bg-separation", pid);
    EXPECT_EQ(j.status, "failed");
    EXPECT_EQ(j.error_message, "ffmpeg load failed: broken input");
    EXPECT_EQ(project(pid).bg_separation_status, "failed");
}

class DemucsStageTest : public StageTest {
protected:
    // Here the separator is chosen by the configuration and not by an override. The leading spaces
    // in the text are YAML nesting, so they must stay as they are. The model name turns up again
    // in the expected log lines.
    DemucsStageTest() : StageTest(fast_mocks("  audio_separation:\n    provider: demucs\n    model: centre\n")) {}
};

TEST_F(DemucsStageTest, SeparatesTheVideosOwnStereoSoundWithoutRecognition) {
    const fs::path video = app.dir() / "stereo.mp4";
    make_stereo_video(video, 1.5);
    const auto pid = add_project("es", video.string());
    // Tracing is switched on before the job runs, so that the trace read below covers the job from
    // its start.
    trace_progress();
    const Job j = run_job("bg-separation", pid);
    ASSERT_EQ(j.status, "done") << j.logs;
    EXPECT_TRUE(rises_to_one(progress_trace(j.id)));
    const Project p = project(pid);
    EXPECT_EQ(p.bg_separation_status, "done");
    const std::string background = (project_dir(pid) / "audio" / "background.wav").string();
    EXPECT_EQ(p.bg_audio_path, background);
    EXPECT_TRUE(fs::exists(project_dir(pid) / "audio" / "vocals.wav"));
    // One second of 16-bit stereo at 44.1 kHz takes 44100 * 4 = 176400 bytes. A track of 1.5 s
    // takes about 264600, which leaves room for small differences in length from encoding.
    EXPECT_GT(fs::file_size(background), 44100u * 4);  // 1.5 s of 16-bit stereo at 44.1 kHz
    // The input kept for the separation is the video's stereo sound at 44.1 kHz.
    const auto input = probe_streams(project_dir(pid) / "audio" / "separation_input.flac");
    // A single stream means that the picture was left out. The ASSERT also guards the input[0]
    // accesses that follow.
    ASSERT_EQ(input.size(), 1u);
    EXPECT_EQ(input[0].channels, 2);
    EXPECT_EQ(input[0].sample_rate, 44100);
    // The tone of the left channel alone is background, and it is heard there.
    EXPECT_GT(audio_peak_db(background, 0.2, 1.0), -25.0);
    // The separation worked from separation_input.flac, and no original.mp3 was made on the way.
    EXPECT_FALSE(fs::exists(project_dir(pid) / "audio" / "original.mp3"));
    // There is no mono warning in this list, because the 700 Hz tone makes the left channel differ
    // from the right.
    const std::vector<std::string> expected{"Starting BG_SEPARATION job",
                                            "Starting background music separation...",
                                            "Starting audio separation...",
                                            "Loading the local separation model centre on cpu...",
                                            "Separating the voice from the background with the local model centre...",
                                            "Audio separation complete",
                                            "Background separation complete: " + background,
                                            "Job completed successfully"};
    EXPECT_EQ(log_messages(j.logs), expected);
}

TEST_F(DemucsStageTest, ARenderThatPreservesTheBackgroundMixesTheSeparatedTrack) {
    // One sentence inside the video (the mock recogniser's own run to 12 s).
    SegmentData sentence;
    sentence.start_time = 0.2;
    sentence.end_time = 1.5;
    sentence.text = "Hello there.";
    std::vector<SegmentData> sentences{sentence};
    ProviderOverrides o;
    // The lambda keeps its own copy of the sentences, so the factory does not depend on the local
    // vector when it is called during a job.
    o.asr = [sentences] { return std::make_unique<ScriptedASR>(sentences, "en"); };
    set_providers(o);
    const fs::path video = app.dir() / "in.mp4";
    make_stereo_video(video, 3.0);
    const auto pid = add_project("es", video.string());
    // The stages run in this order because translation needs the recognised sentences and speech
    // needs the translation. The separation has to be finished before the render that mixes its
    // track.
    for (const std::string stage : {"asr", "translate", "tts", "bg-separation"}) {
        SCOPED_TRACE(stage);
        const Job j = run_job(stage, pid);
        ASSERT_EQ(j.status, "done") << j.error_message.value_or("") << "\n" << j.logs;
    }
    const fs::path dubbed = project_dir(pid) / "spanish" / "output" / "dubbed.mp4";

    // The mock speech is silence, so whatever sound the dubbed track holds is the background.
    const Job plain = run_job("render", pid);
    ASSERT_EQ(plain.status, "done") << plain.logs;
    // The separated track already exists at this point, so the silence shows that a render leaves
    // it out until the project asks for it.
    EXPECT_LT(audio_peak_db(dubbed, 0.2, 1.0), -80.0);

    // The project is read again after the jobs, so that saving it does not put back older values
    // of fields they have written.
    Project p = project(pid);
    p.preserve_bg_music = true;
    save_project(p);
    const Job mixed = run_job("render", pid);
    ASSERT_EQ(mixed.status, "done") << mixed.logs;
    const auto lines = log_messages(mixed.logs);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Mixing with separated background music..."), lines.end())
        << mixed.logs;
    // The second render writes to the same path, so this measures the new file. The limits of -80
    // and -30 dB lie 50 dB apart, far more than lossy encoding would account for.
    EXPECT_GT(audio_peak_db(dubbed, 0.2, 1.0), -30.0);
    // The mix keeps the length of the video: it neither stops where the sentence ends, at 1.5 s,
    // nor runs on past 3 s.
    EXPECT_NEAR(media_duration(dubbed), 3.0, 0.2);
}

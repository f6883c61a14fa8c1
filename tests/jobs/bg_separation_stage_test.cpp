// The background separation stage end to end with the mock and stand-in separators.

#include "providers/mock/mock_separation.hpp"
#include "stage_fixture.hpp"
#include "support/media_files.hpp"
#include "util/process.hpp"

using namespace sonvero;
using namespace sonvero::test;
namespace fs = std::filesystem;

namespace {

class FailingSeparator : public BaseAudioSeparationService {
public:
    boost::asio::awaitable<SeparationResult> separate(std::string, std::string, SeparationProgressCallback) override {
        throw std::runtime_error("ffmpeg load failed: broken input");
        co_return SeparationResult{};
    }
};

// The ffmpeg command that leaves a short stereo MP3 where a real recogniser saves the audio.
std::vector<std::string> mp3_command(const std::string& path) {
    return {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
            "aevalsrc=0.3*sin(2*PI*220*t)+0.2*sin(2*PI*700*t)|0.3*sin(2*PI*220*t):s=44100:d=1.5", path};
}

std::vector<SegmentData> one_fragment() {
    SegmentData s;
    s.start_time = 0.0;
    s.end_time = 1.5;
    s.text = "Hello there.";
    return {s};
}

// A recogniser that saves the project's audio as the real ones do.
class AudioSavingASR : public BaseASRService {
public:
    boost::asio::awaitable<TranscriptionResult> transcribe(std::string, std::optional<std::string>,
                                                           std::optional<std::string> save_audio_path,
                                                           RecognitionProgressCallback) override {
        if (save_audio_path) {
            fs::create_directories(fs::path(*save_audio_path).parent_path());
            const std::vector<std::string> args = mp3_command(*save_audio_path);
            const ProcessResult r = co_await run_process(args);
            if (r.exit_code != 0) throw std::runtime_error("ffmpeg: " + r.stderr_text);
        }
        TranscriptionResult result;
        result.segments = one_fragment();
        co_return result;
    }
};

}  // namespace

class BgSeparationStageTest : public StageTest {
protected:
    void use_separator(std::function<std::unique_ptr<BaseAudioSeparationService>()> make) {
        ProviderOverrides o;
        o.audio_separation = std::move(make);
        set_providers(o);
    }
    void write_original_audio(std::int64_t pid) {
        const fs::path p = project_dir(pid) / "audio" / "original.mp3";
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "ID3 not really an mp3";
    }
};

TEST_F(BgSeparationStageTest, WithoutProjectAudioTheJobFailsAndTheStatusStaysPending) {
    const auto pid = add_project();
    const Job j = run_job("bg-separation", pid);
    EXPECT_EQ(j.status, "failed");
    const std::string expected = (project_dir(pid) / "audio" / "original.mp3").string();
    EXPECT_EQ(j.error_message, "Original audio not found: " + expected);
    EXPECT_EQ(project(pid).bg_separation_status, "pending");
}

TEST_F(BgSeparationStageTest, SeparationRecordsTheBackgroundTrack) {
    use_separator([] { return std::make_unique<MockAudioSeparationService>(0.05); });
    const auto pid = add_project();
    write_original_audio(pid);
    const Job j = run_job("bg-separation", pid);
    ASSERT_EQ(j.status, "done") << j.logs;
    const Project p = project(pid);
    EXPECT_EQ(p.bg_separation_status, "done");
    const std::string background = (project_dir(pid) / "audio" / "background.wav").string();
    EXPECT_EQ(p.bg_audio_path, background);
    EXPECT_TRUE(fs::exists(background));
    EXPECT_EQ(j.output_paths, "");
    const std::vector<std::string> expected{"Starting BG_SEPARATION job",
                                            "Starting background music separation...",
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

TEST_F(BgSeparationStageTest, AFailingSeparatorMarksTheSeparationFailed) {
    use_separator([] { return std::make_unique<FailingSeparator>(); });
    const auto pid = add_project();
    write_original_audio(pid);
    const Job j = run_job("bg-separation", pid);
    EXPECT_EQ(j.status, "failed");
    EXPECT_EQ(j.error_message, "ffmpeg load failed: broken input");
    EXPECT_EQ(project(pid).bg_separation_status, "failed");
}

class DemucsStageTest : public StageTest {
protected:
    DemucsStageTest() : StageTest(fast_mocks("  audio_separation:\n    provider: demucs\n    model: centre\n")) {}
};

TEST_F(DemucsStageTest, SeparatesTheAudioTheRecognitionSaved) {
    ProviderOverrides o;
    o.asr = [] { return std::make_unique<AudioSavingASR>(); };
    set_providers(o);
    const auto pid = add_project();
    const Job asr = run_job("asr", pid);
    ASSERT_EQ(asr.status, "done") << asr.logs;
    ASSERT_TRUE(fs::exists(project_dir(pid) / "audio" / "original.mp3"));

    const Job j = run_job("bg-separation", pid);
    ASSERT_EQ(j.status, "done") << j.logs;
    EXPECT_EQ(j.progress, 1.0);
    const Project p = project(pid);
    EXPECT_EQ(p.bg_separation_status, "done");
    const std::string background = (project_dir(pid) / "audio" / "background.wav").string();
    EXPECT_EQ(p.bg_audio_path, background);
    EXPECT_TRUE(fs::exists(project_dir(pid) / "audio" / "vocals.wav"));
    EXPECT_GT(fs::file_size(background), 44100u * 4);  // 1.5 s of 16-bit stereo at 44.1 kHz
    const std::vector<std::string> expected{"Starting BG_SEPARATION job",
                                            "Starting background music separation...",
                                            "Starting audio separation...",
                                            "Loading Demucs model...",
                                            "Running Demucs with centre model...",
                                            "Audio separation complete",
                                            "Background separation complete: " + background,
                                            "Job completed successfully"};
    EXPECT_EQ(log_messages(j.logs), expected);
}

TEST_F(DemucsStageTest, ARenderThatPreservesTheBackgroundMixesTheSeparatedTrack) {
    ProviderOverrides o;
    o.asr = [] { return std::make_unique<AudioSavingASR>(); };
    set_providers(o);
    const fs::path video = app.dir() / "in.mp4";
    make_video(video, 3.0);
    const auto pid = add_project("es", video.string());
    for (const std::string stage : {"asr", "translate", "tts", "bg-separation"}) {
        SCOPED_TRACE(stage);
        const Job j = run_job(stage, pid);
        ASSERT_EQ(j.status, "done") << j.error_message.value_or("") << "\n" << j.logs;
    }
    const fs::path dubbed = project_dir(pid) / "spanish" / "output" / "dubbed.mp4";

    // The mock speech is silence, so whatever sound the dubbed track holds is the background.
    const Job plain = run_job("render", pid);
    ASSERT_EQ(plain.status, "done") << plain.logs;
    EXPECT_LT(audio_peak_db(dubbed, 0.2, 1.0), -80.0);

    Project p = project(pid);
    p.preserve_bg_music = true;
    save_project(p);
    const Job mixed = run_job("render", pid);
    ASSERT_EQ(mixed.status, "done") << mixed.logs;
    const auto lines = log_messages(mixed.logs);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Mixing with separated background music..."), lines.end())
        << mixed.logs;
    EXPECT_GT(audio_peak_db(dubbed, 0.2, 1.0), -30.0);
    EXPECT_NEAR(media_duration(dubbed), 3.0, 0.2);
}

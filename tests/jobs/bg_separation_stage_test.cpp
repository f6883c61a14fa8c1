// The background separation stage end to end with the mock and stand-in separators.

#include "providers/mock/mock_separation.hpp"
#include "stage_fixture.hpp"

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

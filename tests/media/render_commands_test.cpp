// The render's ffmpeg/ffprobe command lines and filter graphs, as data.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "media/ffmpeg_commands.hpp"

using namespace sonvero;
using Args = std::vector<std::string>;

namespace {
std::vector<ClipEntry> clips_at(const std::vector<double>& starts) {
    std::vector<ClipEntry> out;
    for (std::size_t i = 0; i < starts.size(); ++i)
        out.push_back(ClipEntry{starts[i], starts[i] + 1.0, "/clips/" + std::to_string(i) + ".wav"});
    return out;
}
}  // namespace

TEST(RenderCommands, DelayMixGraph) {
    struct Case {
        std::vector<double> starts;
        double duration;
        std::string graph;
    };
    const std::vector<Case> cases = {
        {{1.5, 4.25},
         60.0,
         "[0:a]adelay=1500|1500[a0];[1:a]adelay=4250|4250[a1];[a0][a1]amix=inputs=2:normalize=0[mixed];"
         "[mixed]apad=whole_dur=60.0[out]"},
        {{0.0}, 125.458, "[0:a]adelay=0|0[a0];[a0]amix=inputs=1:normalize=0[mixed];[mixed]apad=whole_dur=125.458[out]"},
        // Milliseconds are cut, never rounded.
        {{12.3456}, 30.0, "[0:a]adelay=12345|12345[a0];[a0]amix=inputs=1:normalize=0[mixed];[mixed]apad=whole_dur=30.0[out]"},
        {{0.0019, 2.9999}, 3.0,
         "[0:a]adelay=1|1[a0];[1:a]adelay=2999|2999[a1];[a0][a1]amix=inputs=2:normalize=0[mixed];"
         "[mixed]apad=whole_dur=3.0[out]"},
        // Stored times an old database may hold: no negative delay, no overflowing one.
        {{-2.5, std::nan(""), 1e300, std::numeric_limits<double>::infinity()}, 5.0,
         "[0:a]adelay=0|0[a0];[1:a]adelay=0|0[a1];[2:a]adelay=1000000000|1000000000[a2];"
         "[3:a]adelay=1000000000|1000000000[a3];[a0][a1][a2][a3]amix=inputs=4:normalize=0[mixed];"
         "[mixed]apad=whole_dur=5.0[out]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.graph);
        EXPECT_EQ(delay_mix_graph(clips_at(c.starts), c.duration), c.graph);
    }
}

TEST(RenderCommands, DelayMixCommandListsEveryClipInOrder) {
    const auto clips = clips_at({4.25, 1.5});
    EXPECT_EQ(delay_mix_command(clips, 60.0, "/tmp/x.wav"),
              (Args{"ffmpeg", "-y", "-i", "/clips/0.wav", "-i", "/clips/1.wav", "-filter_complex",
                    "[0:a]adelay=4250|4250[a0];[1:a]adelay=1500|1500[a1];[a0][a1]amix=inputs=2:normalize=0[mixed];"
                    "[mixed]apad=whole_dur=60.0[out]",
                    "-map", "[out]", "-ac", "2", "-ar", "44100", "/tmp/x.wav"}));
}

TEST(RenderCommands, MergeCommandSumsBatchTracksWithoutPadding) {
    EXPECT_EQ(merge_graph(3), "[0:a][1:a][2:a]amix=inputs=3:normalize=0[out]");
    EXPECT_EQ(merge_command({"/tmp/a_batch1.wav", "/tmp/b_batch2.wav"}, "/tmp/c_merged.wav"),
              (Args{"ffmpeg", "-y", "-i", "/tmp/a_batch1.wav", "-i", "/tmp/b_batch2.wav", "-filter_complex",
                    "[0:a][1:a]amix=inputs=2:normalize=0[out]", "-map", "[out]", "-ac", "2", "-ar", "44100",
                    "/tmp/c_merged.wav"}));
}

TEST(RenderCommands, BatchesAreSortedStablyAndCutAtFifty) {
    struct Case {
        std::size_t clips;
        std::vector<std::size_t> sizes;
    };
    for (const Case& c : {Case{1, {1}}, Case{50, {50}}, Case{51, {50, 1}}, Case{120, {50, 50, 20}}}) {
        SCOPED_TRACE(c.clips);
        std::vector<double> starts;
        for (std::size_t i = 0; i < c.clips; ++i) starts.push_back(static_cast<double>(c.clips - i));  // descending
        const auto batches = split_into_batches(clips_at(starts));
        std::vector<std::size_t> sizes;
        double last = -1.0;
        for (const auto& b : batches) {
            sizes.push_back(b.size());
            for (const auto& clip : b) {
                EXPECT_GE(clip.start_time, last);
                last = clip.start_time;
            }
        }
        EXPECT_EQ(sizes, c.sizes);
    }
    // Equal start times keep the order they came in.
    auto tied = clips_at({2.0, 1.0, 2.0, 1.0});
    const auto batches = split_into_batches(tied, 50);
    ASSERT_EQ(batches.size(), 1u);
    std::vector<std::string> order;
    for (const auto& clip : batches[0]) order.push_back(clip.audio_path);
    EXPECT_EQ(order, (std::vector<std::string>{"/clips/1.wav", "/clips/3.wav", "/clips/0.wav", "/clips/2.wav"}));
}

TEST(RenderCommands, GainStepsAreThreeDecibels) {
    const std::pair<int, int> cases[] = {{-2, -6}, {-1, -3}, {0, 0}, {1, 3}, {2, 6}};
    for (const auto& [gain, db] : cases) EXPECT_EQ(gain_to_db(gain), db) << gain;
}

TEST(RenderCommands, CombineCases) {
    struct Case {
        std::string name;
        std::optional<std::string> bg;
        bool mix_original;
        int vocal_gain, bg_gain;
        CombineCase kind;
        Args command;
        std::string log_line;
    };
    const Args head{"ffmpeg", "-y", "-i", "/v/in.mp4"};
    auto cat = [&head](const Args& rest) {
        Args a = head;
        a.insert(a.end(), rest.begin(), rest.end());
        return a;
    };
    const std::vector<Case> cases = {
        {"background, no gains", "/p/bg.wav", false, 0, 0, CombineCase::Background,
         cat({"-i", "/p/bg.wav", "-i", "/t/d.wav", "-filter_complex",
              "[1:a]volume=1.0[bg];[2:a]anull[vocal];[vocal][bg]amix=inputs=2:normalize=0[out]", "-map", "0:v",
              "-map", "[out]", "-c:v", "copy", "-c:a", "aac", "-b:a", "192k", "/o/dubbed.mp4"}),
         "Combining video with dubbed audio + background music (vocal_gain=0, bg_gain=0) -> /o/dubbed.mp4"},
        {"background, speech up, background down", "/p/bg.wav", true, 2, -2, CombineCase::Background,
         cat({"-i", "/p/bg.wav", "-i", "/t/d.wav", "-filter_complex",
              "[1:a]volume=1.0,volume=-6dB[bg];[2:a]volume=6dB[vocal];[vocal][bg]amix=inputs=2:normalize=0[out]",
              "-map", "0:v", "-map", "[out]", "-c:v", "copy", "-c:a", "aac", "-b:a", "192k", "/o/dubbed.mp4"}),
         "Combining video with dubbed audio + background music (vocal_gain=2, bg_gain=-2) -> /o/dubbed.mp4"},
        {"own sound", std::nullopt, true, 1, 2, CombineCase::OwnSound,
         cat({"-i", "/t/d.wav", "-filter_complex",
              "[0:a]volume=0.2[orig];[1:a]volume=3dB[vocal];[vocal][orig]amix=inputs=2:normalize=0[out]", "-map",
              "0:v", "-map", "[out]", "-c:v", "copy", "-c:a", "aac", "-b:a", "192k", "/o/dubbed.mp4"}),
         "Combining video with dubbed audio + original audio (vocal_gain=1) -> /o/dubbed.mp4"},
        {"replace with gain", std::nullopt, false, -1, 2, CombineCase::ReplaceWithGain,
         cat({"-i", "/t/d.wav", "-filter_complex", "[1:a]volume=-3dB[out]", "-map", "0:v", "-map", "[out]", "-c:v",
              "copy", "-c:a", "aac", "-b:a", "192k", "-shortest", "/o/dubbed.mp4"}),
         "Combining video with dubbed audio (replace original, vocal_gain=-1) -> /o/dubbed.mp4"},
        {"replace", std::nullopt, false, 0, -1, CombineCase::Replace,
         cat({"-i", "/t/d.wav", "-map", "0:v", "-map", "1:a", "-c:v", "copy", "-c:a", "aac", "-b:a", "192k",
              "-shortest", "/o/dubbed.mp4"}),
         "Combining video with dubbed audio (replace original, vocal_gain=0) -> /o/dubbed.mp4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CombineRequest r;
        r.video_path = "/v/in.mp4";
        r.dubbed_audio = "/t/d.wav";
        r.output_path = "/o/dubbed.mp4";
        r.bg_audio_path = c.bg;
        r.mix_original = c.mix_original;
        r.vocal_gain = c.vocal_gain;
        r.bg_gain = c.bg_gain;
        const CombinePlan plan = plan_combine(r);
        EXPECT_EQ(plan.kind, c.kind);
        EXPECT_EQ(plan.command, c.command);
        EXPECT_EQ(plan.log_line, c.log_line);
    }
}

TEST(RenderCommands, LevelsUseTheShortestExactDecimal) {
    CombineRequest r;
    r.video_path = "v";
    r.dubbed_audio = "d";
    r.output_path = "o";
    r.bg_audio_path = "b";
    r.bg_volume = 0.35;
    r.bg_gain = -1;
    EXPECT_EQ(plan_combine(r).command.at(9),
              "[1:a]volume=0.35,volume=-3dB[bg];[2:a]anull[vocal];[vocal][bg]amix=inputs=2:normalize=0[out]");
    r.bg_audio_path.reset();
    r.mix_original = true;
    r.original_volume = 1.0 / 3.0;
    EXPECT_EQ(plan_combine(r).command.at(7),
              "[0:a]volume=0.3333333333333333[orig];[1:a]anull[vocal];[vocal][orig]amix=inputs=2:normalize=0[out]");
}

TEST(RenderCommands, ProbeAndCopyCommands) {
    EXPECT_EQ(probe_duration_command("/v/a b.mp4"),
              (Args{"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                    "default=noprint_wrappers=1:nokey=1", "/v/a b.mp4"}));
    EXPECT_EQ(copy_video_command("/v/a b.mp4", "/o/dubbed.mp4"),
              (Args{"ffmpeg", "-y", "-i", "/v/a b.mp4", "-c", "copy", "/o/dubbed.mp4"}));
}

TEST(RenderCommands, DurationOutputMustBeAFiniteNumber) {
    EXPECT_DOUBLE_EQ(parse_duration_output("12.000000\n"), 12.0);
    EXPECT_DOUBLE_EQ(parse_duration_output("  125.458 \r\n"), 125.458);
    for (const char* bad : {"N/A\n", "", "\n", "12.5s", "nan", "inf", "1.0\n2.0\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parse_duration_output(bad), std::runtime_error);
    }
    try {
        parse_duration_output("N/A\n");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid video duration from ffprobe: 'N/A'");
    }
}

// The start-up sweep of the hidden temporary clips a crash leaves in segments/ directories.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stop_token>

#include "storage/temp_clip_sweep.hpp"
#include "support/temp_dir.hpp"

using namespace sonvero;
using namespace sonvero::test;
namespace fs = std::filesystem;

namespace {

// A pid that has just been reaped, so no process has it.
pid_t reaped_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

}  // namespace

TEST(TempClipSweep, RemovesOnlyHiddenTemporaryFilesOfStoppedProcessesInSegmentsDirectories) {
    TempDir base;
    const std::string dead = std::to_string(reaped_pid());
    const fs::path language = base / "4_talk_2025-01-02" / "french";
    const fs::path segments = language / "segments";
    const std::vector<fs::path> removed{
        segments / (".tmp-" + dead + "-12.Ab3dEf.wav"),  // a clip being synthesised
        segments / (".tmp-" + dead + "-12.wav.Xy12Zz"),  // a clip being replaced
        base / "9" / "english" / "segments" / (".tmp-" + dead + "-3.Qw12Er.wav"),  // the bare-id layout
        base / "4_talk_2025-01-02" / "audio" / (".tmp-" + dead + "-background.Ab3dEf.wav"),  // a separated track
        // As earlier versions named them.
        segments / ".12.Ab3dEf.wav",
        segments / ".12.wav.Ab3dEf.tmp",
        segments / "..12.Ab3dEf.wav.Qw12Er.tmp",
    };
    const std::vector<fs::path> kept{
        segments / "12.wav",
        base / "4_talk_2025-01-02" / "audio" / "background.wav",
        segments / (".tmp-" + std::to_string(::getpid()) + "-13.Ab3dEf.wav"),   // this process's
        segments / (".tmp-" + std::to_string(::getppid()) + "-14.Ab3dEf.wav"),  // a running process's
        segments / ".tmp-abc-15.Ab3dEf.wav",
        segments / (".tmp-0" + dead + "-15.Ab3dEf.wav"),
        segments / (".tmp-" + dead + ".wav"),
        segments / ".DS_Store",
        segments / ".12.wav",
        segments / ".12.Ab3dE.wav",
        segments / ".x12.Ab3dEf.wav",
        segments / ".12.Ab3d-f.wav",
        segments / ".notes.txt.tmp",
        // Not in a segments/ directory of a language directory.
        language / (".tmp-" + dead + "-workspace.json.Ab12Cd"),
        base / (".tmp-" + dead + "-1.Ab3dEf.wav"),
        base / "4_talk_2025-01-02" / (".tmp-" + dead + "-1.Ab3dEf.wav"),
        segments / "nested" / (".tmp-" + dead + "-1.Ab3dEf.wav"),
    };
    for (const fs::path& p : removed) touch(p);
    for (const fs::path& p : kept) touch(p);
    // A directory and a link named like a leftover are not files of ours.
    const fs::path dir_like = segments / (".tmp-" + dead + "-20.Ab3dEf.wav");
    fs::create_directories(dir_like / "inside");
    TempDir elsewhere;
    touch(elsewhere / "target.wav");
    const fs::path link_like = segments / (".tmp-" + dead + "-21.Ab3dEf.wav");
    fs::create_symlink(elsewhere / "target.wav", link_like);
    // Files where directories are expected.
    touch(base / "stray.txt");
    touch(base / "5" / "german" / "segments");

    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_EQ(remove_leftover_temp_clips(base.path(), stopped.get_token()), 0);
    EXPECT_TRUE(fs::exists(removed.front()));

    EXPECT_EQ(remove_leftover_temp_clips(base.path()), static_cast<int>(removed.size()));
    for (const fs::path& p : removed) EXPECT_FALSE(fs::exists(p)) << p;
    for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::is_directory(dir_like / "inside"));
    EXPECT_TRUE(fs::is_symlink(link_like));
    EXPECT_TRUE(fs::exists(elsewhere / "target.wav"));

    EXPECT_EQ(remove_leftover_temp_clips(base / "missing"), 0);
}

// A project directory set aside for removal by a process that stopped before removing it goes;
// one this process set aside is its own to remove, and ordinary project directories stay.
TEST(TempClipSweep, RemovesProjectDirectoriesLeftOnTheirWayOut) {
    TempDir base;
    const fs::path left = base / (".deleted-4_talk_2025-01-02." + std::to_string(reaped_pid()) + ".0");
    const fs::path mine = base / (".deleted-5_talk_2025-01-02." + std::to_string(::getpid()) + ".0");
    const fs::path live = base / "6_talk_2025-01-02";
    for (const fs::path& dir : {left, mine, live}) touch(dir / "spanish" / "segments" / "1_a.wav");
    remove_leftover_temp_clips(base.path());
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(mine / "spanish" / "segments" / "1_a.wav"));
    EXPECT_TRUE(fs::exists(live / "spanish" / "segments" / "1_a.wav"));
}

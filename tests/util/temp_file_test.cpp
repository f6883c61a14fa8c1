// Owned temporary files in the service's own directory, and the start-up sweep of directories
// that dead instances left behind.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"
#include "util/temp_file.hpp"

using namespace sonvero;
using namespace sonvero::test;
namespace fs = std::filesystem;

namespace {

// A pid that has just been reaped, so no process has it.
pid_t dead_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

}  // namespace

TEST(TempFile, LivesInTheServiceDirectoryAndGoesWithItsOwner) {
    TempDir tmp;
    EnvGuard env{{"TMPDIR", tmp.path().string()}};
    const fs::path dir = tmp.path() / ("sonvero-" + std::to_string(::getpid()));
    ASSERT_EQ(service_temp_dir(), dir);

    fs::path first_path;
    {
        TempFile first(".wav");
        first_path = first.path();
        EXPECT_EQ(first_path.parent_path(), dir);
        EXPECT_TRUE(first_path.filename().string().ends_with(".wav"));
        EXPECT_TRUE(fs::is_regular_file(first_path));
        std::ofstream(first_path) << "samples";

        // Moving hands the file over without removing it.
        TempFile moved = std::move(first);
        EXPECT_TRUE(first.path().empty());
        EXPECT_EQ(moved.path(), first_path);
        EXPECT_TRUE(fs::exists(first_path));

        TempFile other("_batch1.wav");
        EXPECT_NE(other.path(), first_path);
        const fs::path other_path = other.path();
        // Assigned over: the file it owned goes.
        other = std::move(moved);
        EXPECT_FALSE(fs::exists(other_path));
        EXPECT_TRUE(fs::exists(first_path));
    }
    EXPECT_FALSE(fs::exists(first_path));

    TempFile early(".mp3");
    const fs::path early_path = early.path();
    early.remove();
    EXPECT_FALSE(fs::exists(early_path));

    TempFile left(".wav");
    remove_service_temp_dir();
    EXPECT_FALSE(fs::exists(dir));
}

TEST(TempFile, AFileBesideItsFinalNameIsHiddenAndNamedForTheStartUpSweep) {
    TempDir dir;
    const TempFile clip = TempFile::beside(dir.path(), "17", ".wav");
    const std::string name = clip.path().filename().string();
    const std::string own = std::to_string(::getpid());
    EXPECT_EQ(clip.path().parent_path(), dir.path());
    EXPECT_TRUE(fs::is_regular_file(clip.path()));
    EXPECT_TRUE(name.starts_with(".tmp-" + own + "-17.")) << name;
    EXPECT_TRUE(name.ends_with(".wav")) << name;
    // This process's own, until a crash leaves it behind.
    EXPECT_FALSE(is_leftover_temp_name(name));
    EXPECT_TRUE(is_leftover_temp_name(".tmp-" + std::to_string(dead_pid()) + name.substr(5 + own.size())));

    // Replacing a file leaves nothing hidden beside it.
    write_file_replacing(dir / "17.wav", "RIFF");
    EXPECT_EQ(read_file(dir / "17.wav"), "RIFF");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names.size(), 2u);
}

// A file renamed into place is the user's: it gets the modes the process umask gives, not
// the owner-only mode of a temporary file.
TEST(TempFile, AFilePublishedFromATemporaryOneFollowsTheUmask) {
    TempDir dir;
    for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{077}}) {
        const mode_t before = ::umask(mask);
        write_file_replacing(dir / "out.srt", "1");
        TempFile video = TempFile::beside(dir.path(), "out", ".mp4");
        ::umask(before);
        const auto mode_of = [](const fs::path& path) {
            return static_cast<mode_t>(fs::status(path).permissions()) & 0777;
        };
        EXPECT_EQ(mode_of(dir / "out.srt"), 0666 & ~mask) << std::oct << mask;
        EXPECT_EQ(mode_of(video.path()), 0666 & ~mask) << std::oct << mask;
    }
}

TEST(TempFile, TheSweepRemovesOnlyDirectoriesOfDeadInstances) {
    TempDir tmp;
    TempDir elsewhere;
    const pid_t dead = dead_pid();
    const pid_t dead_link = dead_pid();
    auto make_dir = [&](const std::string& name) {
        fs::create_directories(tmp.path() / name / "nested");
        std::ofstream(tmp.path() / name / "nested" / "track.wav") << "x";
        return tmp.path() / name;
    };
    const fs::path gone = make_dir("sonvero-" + std::to_string(dead));
    const std::vector<fs::path> kept{
        make_dir("sonvero-" + std::to_string(::getpid())),   // this process
        make_dir("sonvero-" + std::to_string(::getppid())),  // a running process
        make_dir("sonvero-abc"),                             // not a pid
        make_dir("sonvero-0" + std::to_string(dead)),        // not how a pid is written
        make_dir("sonvero-" + std::to_string(dead) + "x"),
        make_dir("sonvero-asr-" + std::to_string(dead)),
        make_dir("other-" + std::to_string(dead)),
    };
    // A plain file and a link with a dead instance's name are not directories of ours.
    const fs::path file = tmp.path() / ("sonvero-" + std::to_string(dead_pid()));
    std::ofstream(file) << "not a directory";
    std::ofstream(elsewhere.path() / "keep.txt") << "x";
    const fs::path link = tmp.path() / ("sonvero-" + std::to_string(dead_link));
    fs::create_directory_symlink(elsewhere.path(), link);

    EXPECT_EQ(remove_dead_temp_dirs(tmp.path()), 1);
    EXPECT_FALSE(fs::exists(gone));
    for (const fs::path& dir : kept) EXPECT_TRUE(fs::exists(dir / "nested" / "track.wav")) << dir;
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(fs::exists(elsewhere.path() / "keep.txt"));

    EXPECT_EQ(remove_dead_temp_dirs(tmp.path() / "missing"), 0);
}

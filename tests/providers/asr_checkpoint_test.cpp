// The recognition checkpoint: where it lives, its exact text, which files are taken up again,
// and that a broken or stale file never stops a fresh start.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "providers/asr_checkpoint.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace sonvero {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::TempDir;

// Most tests save this checkpoint. `version` is left at its default, which the exact-text test
// shows is 1. Two 3600 s chunks of a 7322.5 s video are marked done, and the second segment starts
// at 3600.0, where the second chunk begins. The accent, the Chinese text and the embedded quotes
// put encoding and escaping to the test.
ASRCheckpoint sample() {
    ASRCheckpoint c;
    c.video_path = "/videos/Vidéo 1.mp4";
    c.video_duration = 7322.5;
    c.chunk_seconds = 3600;
    c.completed_chunks = {0, 1};
    c.detected_language = "zh";
    c.segments = {{0.0, 2.5, "你好"}, {3600.0, 3601.25, "再见 \"ok\""}};
    return c;
}

// Directory iteration has no fixed order, so the names are sorted before they are compared with a
// literal list. A leftover temporary file shows up as an extra name.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ASRCheckpoint, PathIsBesideTheAudioDirectory) {
    TempDir dir;
    fs::create_directories(dir / "real" / "audio");
    fs::create_directory_symlink(dir / "real", dir / "link");
    // The working directory belongs to the whole process, so it is saved here and put back before
    // the expectations run.
    const auto cwd = fs::current_path();
    fs::current_path(dir.path());
    // The path is both relative and through a symlink: link/audio/original.mp3 must resolve to the
    // real directory, one level above audio. The audio file itself is never created.
    const auto relative = get_checkpoint_path("link/audio/original.mp3");
    fs::current_path(cwd);
    EXPECT_EQ(relative, fs::canonical(dir / "real") / "asr_checkpoint.json");
    EXPECT_EQ(get_checkpoint_path(std::nullopt), std::nullopt);
}

TEST(ASRCheckpoint, SavedAsOneLineAndLoadedBack) {
    TempDir dir;
    // Nothing here creates "project", so the save has to.
    const auto path = dir / "project" / "asr_checkpoint.json";
    save_checkpoint(path, sample());
    // The text is compared byte for byte: non-ASCII characters stay as UTF-8, whole seconds keep
    // their ".0", and only the quotes inside the text are escaped.
    EXPECT_EQ(test::read_file(path),
              R"({"version": 1, "video_path": "/videos/Vidéo 1.mp4", "video_duration": 7322.5, "chunk_seconds": 3600, )"
              R"("completed_chunks": [0, 1], "detected_language": "zh", "segments": [)"
              R"({"start_time": 0.0, "end_time": 2.5, "text": "你好"}, )"
              R"({"start_time": 3600.0, "end_time": 3601.25, "text": "再见 \"ok\""}]})");
    EXPECT_EQ(entries(dir / "project"), std::vector<std::string>{"asr_checkpoint.json"});

    const auto loaded = load_checkpoint(path, "/videos/Vidéo 1.mp4", 3600);
    ASSERT_TRUE(loaded);
    // Comparing the serialised texts covers all the written fields in one check.
    EXPECT_EQ(checkpoint_text(*loaded), checkpoint_text(sample()));

    // A later save replaces the whole file; no language yet is null.
    auto next = sample();
    next.detected_language.reset();
    next.completed_chunks = {0};
    save_checkpoint(path, next);
    const auto reloaded = load_checkpoint(path, next.video_path, 3600);
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->detected_language, std::nullopt);
    EXPECT_EQ(reloaded->completed_chunks, std::vector<int>{0});
    // The key stays in the file with a null value rather than being left out.
    EXPECT_NE(test::read_file(path).find(R"("detected_language": null)"), std::string::npos);
}

TEST(ASRCheckpoint, OnlyACheckpointOfThisRunIsTakenUp) {
    TempDir dir;
    const auto path = dir / "asr_checkpoint.json";
    LogCapture log("sonvero.asr");
    EXPECT_EQ(load_checkpoint(path, "v.mp4", 3600), std::nullopt);  // no file
    EXPECT_EQ(load_checkpoint(std::nullopt, "v.mp4", 3600), std::nullopt);

    auto c = sample();
    save_checkpoint(path, c);
    // One trailing space is enough to make it another video, since the paths must match exactly.
    EXPECT_EQ(load_checkpoint(path, c.video_path + " ", 3600), std::nullopt);
    EXPECT_EQ(load_checkpoint(path, c.video_path, 1800), std::nullopt);
    // Path and chunk length match again in the next load, so only the version can be the reason
    // for refusing it.
    c.version = 2;
    save_checkpoint(path, c);
    EXPECT_EQ(load_checkpoint(path, c.video_path, 3600), std::nullopt);
    EXPECT_TRUE(log.lines().empty());  // stale files are ignored silently
    EXPECT_TRUE(fs::exists(path));     // and kept until the next save
    // Version 1 is restored first, or the load would still be refused whatever the duration.
    c.version = 1;
    c.video_duration = 1.0;  // not compared
    save_checkpoint(path, c);
    EXPECT_TRUE(load_checkpoint(path, c.video_path, 3600));
}

TEST(ASRCheckpoint, BrokenFilesWarnAndStartFresh) {
    TempDir dir;
    const auto path = dir / "asr_checkpoint.json";
    const std::string full = checkpoint_text(sample());
    // In order: empty, cut in half, valid JSON that is not an object, a string where a list
    // belongs, and arrays nested 200,000 deep, which could exhaust the stack of a recursive
    // parser. The last two carry the matching version, path and chunk length, so they cannot pass
    // for merely stale files.
    const std::vector<std::string> broken = {
        "", full.substr(0, full.size() / 2), "[1, 2]",
        R"({"version": 1, "video_path": "/videos/Vidéo 1.mp4", "chunk_seconds": 3600, "completed_chunks": "0"})",
        R"({"version": 1, "video_path": "/videos/Vidéo 1.mp4", "chunk_seconds": 3600, "segments": )" +
            std::string(200000, '[') + std::string(200000, ']') + "}",
    };
    for (const auto& text : broken) {
        // The nested case is over 400,000 characters long, so the trace shows only its start.
        SCOPED_TRACE(text.substr(0, 200));
        // A new capture for each text lets the check below demand exactly one warning per file.
        LogCapture log("sonvero.asr");
        dir.write("asr_checkpoint.json", text);
        EXPECT_EQ(load_checkpoint(path, "/videos/Vidéo 1.mp4", 3600), std::nullopt);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"warning Failed to read ASR checkpoint, starting fresh"});
        // A broken file must not block the next save, which replaces it with one that loads.
        save_checkpoint(path, sample());
        EXPECT_TRUE(load_checkpoint(path, "/videos/Vidéo 1.mp4", 3600));
    }
}

TEST(ASRCheckpoint, FailedRenameWarnsAndLeavesNoTemporary) {
    TempDir dir;
    // A non-empty directory where the file should go: the rename fails.
    dir.write("asr_checkpoint.json/blocker", "x");
    LogCapture log("sonvero.asr");
    save_checkpoint(dir / "asr_checkpoint.json", sample());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"warning Failed to write ASR checkpoint"});
    // The one entry left is the blocking directory itself; a temporary beside it would be listed
    // too.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"asr_checkpoint.json"});
}

TEST(ASRCheckpoint, ClearingIsIdempotentAndNullPathsDoNothing) {
    TempDir dir;
    const auto path = dir / "asr_checkpoint.json";
    save_checkpoint(path, sample());
    clear_checkpoint(path);
    EXPECT_FALSE(fs::exists(path));
    // The file is already gone here, so this is the repeated clear.
    EXPECT_NO_THROW(clear_checkpoint(path));
    EXPECT_NO_THROW(clear_checkpoint(std::nullopt));
    EXPECT_NO_THROW(save_checkpoint(std::nullopt, sample()));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace sonvero

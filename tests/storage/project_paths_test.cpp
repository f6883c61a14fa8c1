/*
 * Checks how a project's directory name and file layout are derived, and how its workspace file is
 * saved and loaded. The naming and layout tests only compare computed values; the disk tests each
 * work in a temporary directory, where they plant directories, files or damaged content before the
 * call. Loading has three outcomes that callers must tell apart: a segment list, an empty
 * optional, and an exception. Several of the log messages are checked as well, through a capture
 * on the sonvero.paths logger.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "storage/project_paths.hpp"
#include "storage/records.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "text_shape.hpp"
#include "util/time_format.hpp"

using namespace sonvero;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes as they are on disk, which the exact comparison of the workspace
// file needs. A file that can't be opened reads as an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates the parent directories first, so a test can plant a file in a layout that does not exist
// yet. The stream is a temporary and closes at the end of its statement, so the bytes are written
// out before the next call reads them.
void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace

TEST(ProjectDirName, NameRule) {
    const std::string a40(40, 'a');
    const std::string a39(39, 'a');
    // The name is the id, the cleaned file stem and the date. Only the last extension is dropped,
    // a run of other characters becomes one underscore, and underscores and hyphens are trimmed
    // from the ends. The stem is cut to 40 characters before a last trim: 39 letters followed by
    // "-more-text" are cut to the letters and a hyphen, and the trim leaves the 39 letters. A stem
    // with nothing usable left becomes "video".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/videos/clip.mp4", "7_clip_2025-03-04"},
        {"/videos/My Holiday (2019).final.mp4", "7_My_Holiday_2019_final_2025-03-04"},
        {"/videos/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.mp4", "7_video_2025-03-04"},
        {"/videos/caf\xc3\xa9 au lait.mov", "7_caf_au_lait_2025-03-04"},
        {"/videos/" + std::string(50, 'a') + ".mp4", "7_" + a40 + "_2025-03-04"},
        {"/videos/" + a39 + "-more-text.mp4", "7_" + a39 + "_2025-03-04"},
        {"/videos/" + a39 + "__x.mp4", "7_" + a39 + "_2025-03-04"},
        {"/videos/.hidden", "7_hidden_2025-03-04"},
        {"/videos/movie.", "7_movie_2025-03-04"},
        {"/videos/clip.mp4/", "7_clip_2025-03-04"},
        {"/videos/./clip.mp4", "7_clip_2025-03-04"},
        {"clip.tar.gz", "7_clip_tar_2025-03-04"},
        {"  --keep-this_--  .mp4", "7_keep-this_2025-03-04"},
        {"/videos/(((.mp4", "7_video_2025-03-04"},
        {"", "7_video_2025-03-04"},
    };
    for (const auto& [video, expected] : cases) {
        SCOPED_TRACE(video);
        EXPECT_EQ(ProjectPaths::project_dir_name(7, video, "2025-03-04 10:11:12"), expected);
    }
}

TEST(ProjectDirName, AbsentCreationTimeUsesTodayLocalDate) {
    const std::string today = local_date(std::chrono::system_clock::now());
    EXPECT_EQ(ProjectPaths::project_dir_name(3, "/v/a.mp4", std::nullopt), "3_a_" + today);
    // The record has no creation time set, and the member function must then use today's date just
    // as the static one does for nullopt.
    const Project unsaved{.id = 3, .video_path = "/v/a.mp4"};
    EXPECT_EQ(unsaved.project_dir_name(), "3_a_" + today);
    // Text that holds no date is refused instead of ending up in a directory name.
    EXPECT_THROW(ProjectPaths::project_dir_name(3, "/v/a.mp4", "yesterday"), std::invalid_argument);
}

TEST(ProjectPathsLayout, PathsOfAProjectAndLanguage) {
    // The audio directory and raw_asr.json sit at project level, shared by its languages, while
    // segments, output and the workspace file sit below the language directory. That directory
    // uses the language name, "chinese", whereas target_language keeps the code "zh".
    const ProjectPaths p("data/projects", 7, "zh", "7_clip_2025-03-04");
    EXPECT_EQ(p.base, fs::path("data/projects/7_clip_2025-03-04"));
    EXPECT_EQ(p.target_language, "zh");
    EXPECT_EQ(p.audio, fs::path("data/projects/7_clip_2025-03-04/audio"));
    EXPECT_EQ(p.raw_asr_file, fs::path("data/projects/7_clip_2025-03-04/raw_asr.json"));
    EXPECT_EQ(p.language_dir, fs::path("data/projects/7_clip_2025-03-04/chinese"));
    EXPECT_EQ(p.segments, fs::path("data/projects/7_clip_2025-03-04/chinese/segments"));
    EXPECT_EQ(p.output, fs::path("data/projects/7_clip_2025-03-04/chinese/output"));
    EXPECT_EQ(p.workspace_file, fs::path("data/projects/7_clip_2025-03-04/chinese/workspace.json"));
    EXPECT_EQ(p.get_segment_audio_path(12), "data/projects/7_clip_2025-03-04/chinese/segments/12.wav");
    EXPECT_EQ(p.get_output_video_path(), "data/projects/7_clip_2025-03-04/chinese/output/dubbed.mp4");
    EXPECT_EQ(p.get_output_video_path("x.srt"), "data/projects/7_clip_2025-03-04/chinese/output/x.srt");

    // Without a directory name the id alone is used, and a code that has no entry in the name
    // table serves as its own directory name.
    const ProjectPaths bare("/base", 7, "it");
    EXPECT_EQ(bare.base, fs::path("/base/7"));
    EXPECT_EQ(bare.language_dir, fs::path("/base/7/it"));

    // from_project derives the directory name from the record: id 9, stem Talk and the date as
    // stored give 9_Talk_2024-12-31.
    const Project project{.id = 9, .video_path = "/v/Talk.mkv", .created_at = "2024-12-31 23:00:00"};
    const auto from = ProjectPaths::from_project("/base", project, "ja");
    EXPECT_EQ(from.language_dir, fs::path("/base/9_Talk_2024-12-31/japanese"));
}

TEST(ProjectPathsLayout, LanguageNames) {
    EXPECT_EQ(ProjectPaths::get_language_name("zh"), "chinese");
    EXPECT_EQ(ProjectPaths::get_language_name("vi"), "vietnamese");
    EXPECT_EQ(ProjectPaths::get_language_name("it"), "it");
    // A language code becomes one path component. A separator would add a level or replace the
    // base path, and ".." would lead out of the project directory.
    for (const char* bad : {"a/b", "a\\b", "/", "..", ".", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(ProjectPaths("/base", 1, bad), InvalidLanguageCode);
    }
    // Dots are fine inside a component.
    EXPECT_EQ(ProjectPaths("/base", 1, "x.y").language_dir, fs::path("/base/1/x.y"));
}

TEST(ProjectPathsDisk, EnsureDirsCreatesAllFiveTwice) {
    test::TempDir dir;
    const ProjectPaths p(dir / "projects", 4, "en", "4_a_2025-01-01");
    const auto made = p.ensure_dirs();
    // The keys and their order are part of the result, and index 2 is relied on below as the
    // segments directory.
    const std::vector<std::string> keys = {"base", "audio", "segments", "output", "language_dir"};
    // Stops the test on a wrong size, since the loop indexes made by the positions of keys.
    ASSERT_EQ(made.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(made[i].first, keys[i]);
        EXPECT_TRUE(fs::is_directory(made[i].second)) << made[i].second;
    }
    EXPECT_EQ(made[2].second, p.segments.string());
    // A file planted between the two calls shows that the second one leaves existing content alone
    // and still returns the same list.
    write_file(p.output / "keep.txt", "x");
    EXPECT_EQ(p.ensure_dirs(), made);
    EXPECT_TRUE(fs::exists(p.output / "keep.txt"));
}

TEST(ProjectPathsDisk, EnsureDirsFailsWhenAFileIsInTheWay) {
    test::TempDir dir;
    const ProjectPaths p(dir.path(), 4, "en");
    // A regular file now has the name of the audio directory, so that directory can't be created
    // and the error must reach the caller.
    write_file(p.base / "audio", "not a directory");
    EXPECT_THROW(p.ensure_dirs(), fs::filesystem_error);
}

TEST(ProjectPathsDisk, ListLanguageDirsInTableOrder) {
    test::TempDir dir;
    // Korean is created before English but listed after it, so creation order does not matter.
    // "klingon" is left out because it is not in the language table, and "japanese" because it is
    // a file.
    for (const char* name : {"korean", "english", "klingon"}) fs::create_directories(dir / "5" / name);
    write_file(dir / "5" / "japanese", "a file, not a directory");
    EXPECT_EQ(ProjectPaths::list_language_dirs(dir.path(), 5),
              (std::vector<std::string>{"english", "korean"}));
    // Project 6 has no directory at all, which gives an empty list and no error.
    EXPECT_TRUE(ProjectPaths::list_language_dirs(dir.path(), 6).empty());
}

// ---- workspace.json ----

TEST(Workspace, WrittenFileIsExactAndReadsBack) {
    test::TempDir dir;
    test::LogCapture log("sonvero.paths");
    const ProjectPaths p(dir.path(), 7, "ja", "7_a_2025-03-04");
    const ordered_json segments = ordered_json::parse(
        "[{\"id\": 1, \"start_time\": 0.0, \"end_time\": 2.5, \"original_text\": \"Hello\", "
        "\"translated_text\": \"\xe3\x81\x93\xe3\x82\x93\xe3\x81\xab\xe3\x81\xa1\xe3\x81\xaf\", "
        "\"audio_path\": null, \"status\": \"translated\", \"voice_role\": null, "
        "\"raw_segment_ids\": [1, 2]}]");
    p.save_workspace(segments);

    const std::string text = read_file(p.workspace_file);
    // The save time differs on each run, so it is cut out of the text between this key and the
    // next quote, checked for its shape, and put back into the expected file content.
    const std::string key = "\"saved_at\": \"";
    const auto start = text.find(key);
    ASSERT_NE(start, std::string::npos);
    const auto value_start = start + key.size();
    const std::string saved_at = text.substr(value_start, text.find('"', value_start) - value_start);
    // A save that falls on a whole second has no fraction, so both shapes are valid.
    EXPECT_TRUE(test::matches_shape(saved_at, "dddd-dd-ddTdd:dd:dd") ||
                test::matches_shape(saved_at, "dddd-dd-ddTdd:dd:dd.dddddd"))
        << saved_at;
    // Covers the whole file: member order, two-space indentation, raw UTF-8 and no newline at the
    // end.
    EXPECT_EQ(text,
              "{\n"
              "  \"language\": \"ja\",\n"
              "  \"saved_at\": \"" + saved_at + "\",\n"
              "  \"segments\": [\n"
              "    {\n"
              "      \"id\": 1,\n"
              "      \"start_time\": 0.0,\n"
              "      \"end_time\": 2.5,\n"
              "      \"original_text\": \"Hello\",\n"
              "      \"translated_text\": \"\xe3\x81\x93\xe3\x82\x93\xe3\x81\xab\xe3\x81\xa1\xe3\x81\xaf\",\n"
              "      \"audio_path\": null,\n"
              "      \"status\": \"translated\",\n"
              "      \"voice_role\": null,\n"
              "      \"raw_segment_ids\": [\n"
              "        1,\n"
              "        2\n"
              "      ]\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_TRUE(log.contains("info Saved workspace to " + p.workspace_file.string() + " (1 segments)"));

    const auto loaded = p.load_workspace();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, segments);
    EXPECT_EQ(loaded->at(0).begin().key(), "id");  // member order kept
    EXPECT_TRUE(log.contains("info Loaded workspace from " + p.workspace_file.string() +
                             " (saved at: " + saved_at + ", 1 segments)"));

    // A second save replaces the content.
    p.save_workspace(ordered_json::array());
    EXPECT_EQ(p.load_workspace(), ordered_json::array());
}

TEST(Workspace, LoadOutcomes) {
    test::TempDir dir;
    test::LogCapture log("sonvero.paths");
    const ProjectPaths p(dir.path(), 1, "en");
    const std::string file = p.workspace_file.string();

    // A missing file is a normal state: it gives nullopt and an info message, not an error.
    EXPECT_EQ(p.load_workspace(), std::nullopt);
    EXPECT_TRUE(log.contains("info No workspace file found at " + file));

    write_file(p.workspace_file, R"({"language": "en"})");
    // A file without "segments" counts as a workspace with no segments, which callers can tell
    // from nullopt. The missing save time is logged as null.
    EXPECT_EQ(p.load_workspace(), ordered_json::array());
    EXPECT_TRUE(log.contains("(saved at: null, 0 segments)"));

    write_file(p.workspace_file, R"({"language": "en", "segments": [)");
    // JSON cut off in the middle is logged as an error and then treated like no workspace.
    EXPECT_EQ(p.load_workspace(), std::nullopt);
    EXPECT_TRUE(log.contains("error Failed to load workspace from " + file + ": "));

    write_file(p.workspace_file, R"({"segments": {"id": 1}})");
    // "segments" must be a list; an object in its place also counts as no workspace.
    EXPECT_EQ(p.load_workspace(), std::nullopt);

    // Nesting a hand-edited file could use to overflow the stack counts as no workspace.
    write_file(p.workspace_file,
               R"({"segments": )" + std::string(200000, '[') + std::string(200000, ']') + "}");
    EXPECT_EQ(p.load_workspace(), std::nullopt);
    EXPECT_TRUE(log.contains("error Failed to load workspace from " + file + ": JSON nested deeper than 64 levels"));

    write_file(p.workspace_file, R"([{"id": 1}])");
    // A top level that is not an object throws, unlike the cases above. The nlohmann exceptions do
    // not derive from std::runtime_error, so one of them escaping would fail this check.
    EXPECT_THROW(p.load_workspace(), std::runtime_error);

    // The bad bytes are in a member unrelated to the segments, yet they make the whole file
    // unreadable.
    write_file(p.workspace_file, "{\"segments\": [], \"x\": \"\xff\xfe\"}");
    EXPECT_THROW(p.load_workspace(), std::runtime_error);
}

TEST(Workspace, ADirectoryInTheFilesPlaceIsReplacedAndAFailureReachesTheCaller) {
    test::TempDir dir;
    const ProjectPaths p(dir.path(), 1, "en");
    // The inner directory makes the obstacle non-empty, so neither a plain rename over it nor the
    // removal of a single empty directory would clear the way.
    fs::create_directories(p.workspace_file / "inside");  // a directory where the file should go
    p.save_workspace(ordered_json::array());
    EXPECT_TRUE(fs::is_regular_file(p.workspace_file));
    ASSERT_TRUE(p.load_workspace());

    const ProjectPaths q(dir.path(), 2, "en");
    fs::create_directories(q.language_dir.parent_path());
    // The language directory can't be created where a file already has its name. The save must
    // report that to the caller, who would otherwise take the work as stored.
    write_file(q.language_dir, "a file where the language directory should be");
    EXPECT_ANY_THROW(q.save_workspace(ordered_json::array()));
}

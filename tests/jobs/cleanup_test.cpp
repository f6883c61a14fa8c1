// Re-run cleanup over a project laid out with the work of two languages.

#include <algorithm>
#include <fstream>
#include <sstream>

#include "jobs_fixture.hpp"
#include "storage/write_transaction.hpp"
#include "storage/cleanup.hpp"
#include "support/log_capture.hpp"

using namespace sonvero;
using namespace sonvero::test;
namespace fs = std::filesystem;

namespace {

using Op = void (CleanupService::*)(std::int64_t);

// Every file below the project directory, relative, sorted; directories end in "/".
std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> out;
    // A recursive_directory_iterator throws on a missing directory, so that case is answered with
    // an empty list. The last check on the projects directory can then also pass when it does not
    // exist.
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        std::string rel = fs::relative(e.path(), dir).string();
        // The trailing slash gives a directory an entry of its own, so a test can tell a directory
        // that was emptied from one that was removed.
        out.push_back(e.is_directory() ? rel + "/" : rel);
    }
    // Directory iteration has no set order. The comparisons and std::set_difference below need a
    // sorted list.
    std::sort(out.begin(), out.end());
    return out;
}

// The names english/output/notes.txt and english/output/old/keep.srt are there to be kept when
// only generated output is removed: one has another name, the other lies a level deeper. The
// directories are not listed here, but they show up in tree() because creating the files creates
// them.
const std::vector<std::string> kFiles = {
    "asr_checkpoint.json",           "audio/background.wav",
    "audio/original.mp3",            "english/output/dubbed.mp4",
    "english/output/notes.txt",      "english/output/original-subtitles.srt",
    "english/output/old/keep.srt",   "english/output/subtitles.srt",
    "english/segments/1.wav",        "english/workspace.json",
    "japanese/output/dubbed.mp4",    "japanese/output/subtitles.srt",
    "japanese/segments/1.wav",       "japanese/workspace.json",
    "raw_asr.json",                  "tlh/segments/1.wav",
    "english/output/subtitles.vtt",  "english/output/original-subtitles.vtt",
};

}  // namespace

// A test builds a project with rendered_project(), takes rows() and tree() as its state in the
// database and on disk, lets run() carry out one operation and compares again. The database work
// goes through app.on_loop, which hands back what its lambda returns.
class CleanupTest : public JobsTest {
protected:
    // A rendered English project that also holds Japanese work and a language outside the table.
    std::int64_t rendered_project() {
        const std::int64_t pid = add_project("en");
        // The lambda fills in the rows and returns the project's directory name, from which the
        // full path is made. The files can be written only after that.
        dir = app.projects_dir() / app.on_loop([pid] {
                  Session s = get_db();
                  WriteTransaction tx(s);
                  Project p = *get_project(s, pid);
                  p.status = "rendered";
                  p.bg_separation_status = "done";
                  p.bg_audio_path = "audio/background.wav";
                  std::vector<Segment> segs(3);
                  // Three statuses show what an operation does to each: re-running speech turns
                  // tts_done into translated but leaves translation_updated and transcribed as
                  // they are. The third segment has no translation, yet it has a clip, so clearing
                  // the clip shows there too.
                  const char* statuses[] = {"tts_done", "translation_updated", "transcribed"};
                  for (int i = 0; i < 3; ++i) {
                      segs[i].project_id = pid;
                      segs[i].start_time = i;
                      segs[i].end_time = i + 1;
                      segs[i].original_text = "src" + std::to_string(i);
                      segs[i].translated_text = i == 2 ? "" : "dst" + std::to_string(i);
                      segs[i].audio_path = "clip" + std::to_string(i) + ".wav";
                      segs[i].status = statuses[i];
                  }
                  insert_segments(tx, segs);
                  RawSegment raw;
                  raw.project_id = pid;
                  insert_raw_segment(tx, raw);
                  EditHistory h;
                  h.project_id = pid;
                  h.action_type = "edit_text";
                  h.before_state = "[]";
                  h.after_state = "[]";
                  insert_edit_history(tx, h);
                  // The position is taken from the entry after its insert. update_project comes
                  // last, so this and the fields set above reach the table in one write.
                  p.edit_history_position = h.id;
                  update_project(tx, p);
                  // A finished job is added to show that cleaning up keeps the job history: jobs=1
                  // is expected after each operation.
                  Job j;
                  j.project_id = pid;
                  j.job_type = "RENDER";
                  j.status = "done";
                  insert_job(tx, j);
                  tx.commit();
                  return p.project_dir_name();
              });
        for (const auto& f : kFiles) {
            fs::create_directories((dir / f).parent_path());
            // Each file holds its own relative path as text. The temporary stream is closed at the
            // end of the statement, so the content is on disk before a cleanup looks at it.
            std::ofstream(dir / f) << f;
        }
        return pid;
    }

    // Rows and fields a cleanup may touch, as one line.
    std::string rows(std::int64_t pid) {
        return app.on_loop([pid] {
            Session s = get_db();
            Project p = *get_project(s, pid);
            std::ostringstream out;
            // The history position is reduced to "set" or "null", because its id differs from
            // project to project while the expected text is the same for each.
            out << "project " << p.status << " pos=" << (p.edit_history_position ? "set" : "null")
                << " bg=" << p.bg_separation_status.value_or("null") << " | raw=" << list_raw_segments(s, pid).size()
                << " history=" << list_edit_history(s, pid).size() << " jobs=" << list_jobs_of_project(s, pid).size()
                << " |";
            // A segment is written as status/original/translation/clip. An empty translation
            // leaves two slashes together, as in "transcribed/src2//clip2.wav", while a missing
            // clip is written as "null".
            for (const auto& seg : list_segments(s, pid))
                out << " " << seg.status << "/" << seg.original_text << "/" << seg.translated_text << "/"
                    << seg.audio_path.value_or("null");
            return out.str();
        });
    }

    // Runs one operation in a transaction of its own. The commit is made here because the service
    // leaves it to its caller; without it the changes to the rows would be lost.
    void run(Op op, std::int64_t pid) {
        app.on_loop([&] {
            Session s = get_db();
            WriteTransaction tx(s);
            CleanupService service(tx);
            (service.*op)(pid);
            tx.commit();
            return 0;
        });
    }

    // Holds the directory of the project made last. A second call of rendered_project() replaces
    // it, so the loop below uses it before making the next project.
    fs::path dir;
};

TEST_F(CleanupTest, EachOperationRemovesWhatItsRerunMakesStale) {
    const std::string before =
        "project rendered pos=set bg=done | raw=1 history=1 jobs=1 |"
        " tts_done/src0/dst0/clip0.wav translation_updated/src1/dst1/clip1.wav transcribed/src2//clip2.wav";
    // Only the generated files directly in the output directory are listed. What is not listed has
    // to survive, here notes.txt and old/keep.srt.
    const std::vector<std::string> output_gone = {"english/output/dubbed.mp4", "english/output/original-subtitles.srt",
                                                  "english/output/subtitles.srt", "english/output/subtitles.vtt",
                                                  "english/output/original-subtitles.vtt"};
    std::vector<std::string> clips_and_output_gone = output_gone;
    // The clip is listed without "english/segments/", so the emptied directory itself is expected
    // to stay.
    clips_and_output_gone.push_back("english/segments/1.wav");

    // The entries of gone are written as tree() writes them, with a slash after directories, and
    // rows is the full text expected after the operation.
    struct Case {
        std::string name;
        Op op;
        std::vector<std::string> gone;
        std::string rows;
    };
    // The further back the stage, the more goes. Recognition drops the work in all three
    // languages, with the segments and the history, but keeps audio/. Translation clears only the
    // project's own language and empties its texts. Speech keeps the texts and the history. The
    // last two leave the rows as they were.
    const std::vector<Case> cases = {
        {"asr", &CleanupService::cleanup_for_asr,
         {"asr_checkpoint.json", "english/", "english/output/", "english/output/dubbed.mp4", "english/output/notes.txt",
          "english/output/old/", "english/output/old/keep.srt", "english/output/original-subtitles.srt",
          "english/output/subtitles.srt", "english/output/subtitles.vtt", "english/output/original-subtitles.vtt",
          "english/segments/", "english/segments/1.wav", "english/workspace.json",
          "japanese/", "japanese/output/", "japanese/output/dubbed.mp4", "japanese/output/subtitles.srt",
          "japanese/segments/", "japanese/segments/1.wav", "japanese/workspace.json", "raw_asr.json", "tlh/",
          "tlh/segments/", "tlh/segments/1.wav"},
         "project created pos=null bg=done | raw=0 history=0 jobs=1 |"},
        {"translate", &CleanupService::cleanup_for_translate, clips_and_output_gone,
         "project rendered pos=null bg=done | raw=1 history=0 jobs=1 |"
         " transcribed/src0//null transcribed/src1//null transcribed/src2//null"},
        {"tts", &CleanupService::cleanup_for_tts, clips_and_output_gone,
         "project rendered pos=set bg=done | raw=1 history=1 jobs=1 |"
         " translated/src0/dst0/null translation_updated/src1/dst1/null transcribed/src2//null"},
        {"render", &CleanupService::cleanup_for_render, output_gone, before},
        {"output only", &CleanupService::cleanup_output_only, output_gone, before},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh project, because the operation before it has removed part of the
        // old one.
        const std::int64_t pid = rendered_project();
        // If the fixture changes, this stops the test before the cleanup is blamed for the
        // difference.
        ASSERT_EQ(rows(pid), before);
        const auto all = tree(dir);
        run(c.op, pid);

        auto gone = c.gone;
        std::sort(gone.begin(), gone.end());
        std::vector<std::string> expected;
        // Both ranges must be sorted alike. What is left is the full list minus the names in gone,
        // so a file deleted without being listed fails just as one that was wrongly kept.
        std::set_difference(all.begin(), all.end(), gone.begin(), gone.end(), std::back_inserter(expected));
        EXPECT_EQ(tree(dir), expected);
        EXPECT_EQ(rows(pid), c.rows);
    }
}

TEST_F(CleanupTest, MissingProjectOrDirectoriesAndWhatIsCommitted) {
    const std::vector<Op> ops = {&CleanupService::cleanup_for_asr, &CleanupService::cleanup_for_translate,
                                 &CleanupService::cleanup_for_tts, &CleanupService::cleanup_for_render,
                                 &CleanupService::cleanup_output_only};
    // Adding a project makes rows but no directory, which the last check of this test relies on.
    const std::int64_t pid = add_project("fr");
    LogCapture capture("sonvero.cleanup");
    for (std::size_t i = 0; i < ops.size(); ++i) {
        SCOPED_TRACE(i);
        // A change the request made before the cleanup: a clean-up never commits, so the
        // caller's rollback takes back both.
        auto kept = [&](std::int64_t target) {
            // Returns whether the change outlived the rollback. The target may be another project
            // than the one changed, so a missing target can be tried together with a real change.
            return app.on_loop([&] {
                Session s = get_db();
                WriteTransaction tx(s);
                Project p = *get_project(s, pid);
                // The flag is flipped from its stored value, so the wanted value differs from the
                // old one in every round. With false stored, true is wanted; after the rollback
                // false is read again and the result is false.
                p.multi_speaker = !p.multi_speaker;
                const bool wanted = p.multi_speaker;
                update_project(tx, p);
                CleanupService service(tx);
                (service.*ops[i])(target);
                // Had the service committed, this rollback would come too late and the line below
                // would find the new value.
                s.rollback();
                return get_project(s, pid)->multi_speaker == wanted;
            });
        };
        EXPECT_FALSE(kept(999));
        EXPECT_FALSE(kept(pid));  // no directory of the project exists
    }
    const auto lines = capture.lines();
    // One warning comes from each of the five operations when called with 999. The calls with the
    // existing project add none, although its directories are missing.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "warning Project 999 not found"), 5);
    // Cleaning up directories that do not exist must not create them either.
    EXPECT_TRUE(tree(app.projects_dir()).empty());
}

TEST_F(CleanupTest, LogLinesNameEveryDeletion) {
    const std::int64_t pid = rendered_project();
    // The capture starts after the project has been built, so it holds only what the cleanup logs.
    LogCapture capture("sonvero.cleanup");
    run(&CleanupService::cleanup_for_tts, pid);
    const std::string id = std::to_string(pid);
    // The order counts too: the segments directory first, then the output files sorted by path,
    // between an opening and a closing line. The kept files notes.txt and old/keep.srt have no
    // line.
    const std::vector<std::string> expected = {
        "info Cleaning up project " + id + " for TTS re-run",
        "info Cleared segments directory: " + (dir / "english" / "segments").string(),
        "info Deleted " + (dir / "english" / "output" / "dubbed.mp4").string(),
        "info Deleted " + (dir / "english" / "output" / "original-subtitles.srt").string(),
        "info Deleted " + (dir / "english" / "output" / "original-subtitles.vtt").string(),
        "info Deleted " + (dir / "english" / "output" / "subtitles.srt").string(),
        "info Deleted " + (dir / "english" / "output" / "subtitles.vtt").string(),
        "info Cleanup for TTS complete for project " + id,
    };
    EXPECT_EQ(capture.lines(), expected);
    // The log says "Cleared" and not "Deleted" because the directory stays and only its contents
    // go.
    EXPECT_TRUE(fs::is_directory(dir / "english" / "segments"));
}

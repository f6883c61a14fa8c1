// Jobs raced against deletes, re-runs, edits and a busy database: what a job writes, where and
// when, and that the service stays responsive around it.

#include <atomic>
#include <fstream>

#include "jobs/project_queue.hpp"
#include "stage_fixture.hpp"
#include "storage/sqlite.hpp"
#include "support/media_files.hpp"

using namespace sonvero;
using namespace sonvero::test;
namespace fs = std::filesystem;

namespace {

// Provider calls that wait until the test opens the gate; shared with the test thread.
// Calls are numbered from 1 across all providers; only calls first..last wait.
struct Gate {
    std::atomic<int> entered{0};
    std::atomic<int> first{1};
    std::atomic<int> last{1};
    std::atomic<bool> open{false};

    // A provider's abort token lets it go too, as a real provider stops when its job is told to.
    boost::asio::awaitable<int> pass(const AbortToken& abort = {}) {
        const int call = ++entered;
        while (call >= first && call <= last && !open && !abort.tripped()) co_await sleep_for(0.01);
        co_return call;
    }
};

// Reports extraction and recognition (so that the progress updater writes), waits, then
// answers two fragments named after its call.
class GatedASR : public BaseASRService {
public:
    explicit GatedASR(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    boost::asio::awaitable<TranscriptionResult> transcribe(std::string, std::optional<std::string>,
                                                           std::optional<std::string>,
                                                           RecognitionProgressCallback cb) override {
        if (cb) {
            cb("audio_extracted", 6.0);
            cb("whisper_processing", 6.0);
        }
        const int call = co_await gate_->pass(abort_token());
        co_return answer("run " + std::to_string(call));
    }

private:
    static TranscriptionResult answer(const std::string& tag) {
        TranscriptionResult r;
        r.segments.push_back(SegmentData{0.0, 1.0, tag + " one"});
        r.segments.push_back(SegmentData{1.0, 2.0, tag + " two"});
        r.detected_language = "en";
        return r;
    }
    std::shared_ptr<Gate> gate_;
};

// Waits, then reports progress (the merger's path) and keeps the fragments.
class GatedMerger : public BaseSegmentMerger {
public:
    explicit GatedMerger(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    boost::asio::awaitable<std::vector<MergedSegmentData>> merge_segments(std::vector<SegmentData> fragments,
                                                                          std::optional<std::string>,
                                                                          ProgressCallback progress) override {
        co_await gate_->pass(abort_token());
        std::string message = "Merged batch 1 of 2";
        if (progress) co_await progress(0.5, std::move(message));
        co_return as_sentences(fragments);
    }

private:
    static std::vector<MergedSegmentData> as_sentences(const std::vector<SegmentData>& fragments) {
        std::vector<MergedSegmentData> out;
        for (const auto& f : fragments) out.push_back(MergedSegmentData{f.start_time, f.end_time, f.text, std::nullopt});
        return out;
    }
    std::shared_ptr<Gate> gate_;
};

class GatedTranslator : public BaseTranslationService {
public:
    explicit GatedTranslator(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    boost::asio::awaitable<std::string> translate(std::string text, std::string, std::string,
                                                  std::optional<int>) override {
        co_await gate_->pass(abort_token());
        co_return "T:" + text;
    }

private:
    std::shared_ptr<Gate> gate_;
};

// Writes the text it was given into the clip, so that a test can tell which text a clip is of.
class GatedTTS : public BaseTTSService {
public:
    explicit GatedTTS(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    boost::asio::awaitable<std::string> synthesize(std::string text, std::string, std::string output_path) override {
        co_await gate_->pass(abort_token());
        fs::create_directories(fs::path(output_path).parent_path());
        std::ofstream(output_path) << text;
        co_return output_path;
    }

private:
    std::shared_ptr<Gate> gate_;
};

class GatedSeparator : public BaseAudioSeparationService {
public:
    explicit GatedSeparator(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    boost::asio::awaitable<SeparationResult> separate(std::string, std::string output_dir,
                                                      SeparationProgressCallback progress) override {
        co_await gate_->pass(abort_token());
        std::string message = "Separating";
        co_await progress.report(0.5, std::move(message));
        SeparationResult r;
        r.vocals = (fs::path(output_dir) / "vocals.wav").string();
        r.background = (fs::path(output_dir) / "background.wav").string();
        std::ofstream(r.vocals) << "v";
        std::ofstream(r.background) << "b";
        co_return r;
    }

private:
    std::shared_ptr<Gate> gate_;
};

}  // namespace

class JobIsolationTest : public StageTest {
protected:
    JobIsolationTest() : StageTest(fast_mocks()) {}

    std::shared_ptr<Gate> gate_all_providers(bool with_merger = false) {
        auto gate = std::make_shared<Gate>();
        ProviderOverrides o;
        o.asr = [gate] { return std::make_unique<GatedASR>(gate); };
        if (with_merger) o.segment_merger = [gate] { return std::make_unique<GatedMerger>(gate); };
        o.translation = [gate] { return std::make_unique<GatedTranslator>(gate); };
        o.tts = [gate](const std::optional<std::string>&) { return std::make_unique<GatedTTS>(gate); };
        o.audio_separation = [gate] { return std::make_unique<GatedSeparator>(gate); };
        set_providers(o);
        return gate;
    }

    // A project "es" from English with two segments in the given state.
    std::int64_t project_with_segments(const std::string& status, const std::string& translated) {
        const auto pid = add_project("es");
        Project p = project(pid);
        p.source_language = "en";
        save_project(p);
        add_segments(pid, {{0.0, 1.0, "first", status, translated}, {1.0, 2.0, "second", status, translated}});
        return pid;
    }

    int open_transactions() {
        return app.on_loop([] { return open_write_transactions(); });
    }
    bool run_ended(std::int64_t pid) {
        return wait_until([&] { return app.on_loop([pid] { return ProjectQueue::line_of(pid).empty(); }); }, 20s);
    }
    std::size_t job_rows(std::int64_t pid) {
        return app.get("/api/v1/jobs/project/" + std::to_string(pid)).json().size();
    }
};

// Deleting a project under each job type, with the stage waiting in its provider (or in a
// stand-in stage for the render): the run ends without writing anything or holding the write
// lock, and another project's edit answers.
TEST_F(JobIsolationTest, DeletingTheProjectStopsEachJobTypeWithoutWritesOrAHeldLock) {
    struct Case {
        std::string path, extra;
        bool merger = false;
        bool stand_in_stage = false;
    };
    const std::vector<Case> cases = {{"asr", ""},
                                     {"asr", "", true},
                                     {"translate", ""},
                                     {"tts", ""},
                                     {"bg-separation", ""},
                                     {"render", "", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.merger ? " with merger" : ""));
        auto gate = gate_all_providers(c.merger);
        auto script = std::make_shared<StageScript>();
        if (c.stand_in_stage) set_stage("RENDER", gated(script));

        const auto other = project_with_segments("translated", "otra");
        const auto pid = project_with_segments(c.path == "tts" ? "translated" : "transcribed",
                                               c.path == "tts" ? "hola" : "");
        if (c.path == "bg-separation") {  // the separation reads the video's own sound
            const fs::path video = app.dir() / "in.mp4";
            if (!fs::exists(video)) make_video(video, 1.0);
            Project p = project(pid);
            p.video_path = video.string();
            save_project(p);
        }
        // With the merger, the recogniser's call (the first) goes through and the merger waits.
        if (c.merger) gate->first = gate->last = 2;
        const auto id = create(c.path, R"({"project_id": )" + std::to_string(pid) + "}");
        ASSERT_NE(id, 0);
        if (c.stand_in_stage)
            ASSERT_TRUE(wait_until([&] { return script->runs.load() == 1; }, 20s));
        else
            ASSERT_TRUE(wait_until([&] { return gate->entered.load() >= (c.merger ? 2 : 1); }, 20s));

        EXPECT_EQ(app.del("/api/v1/projects/" + std::to_string(pid)).status, 204);
        gate->open = true;
        ASSERT_TRUE(run_ended(pid));

        EXPECT_EQ(open_transactions(), 0);
        const auto seg = segments(other).front();
        auto r = app.put("/api/v1/segments/" + std::to_string(seg.id), R"({"translated_text": "editada"})");
        EXPECT_EQ(r.status, 200) << r.body;
        // Nothing was written under the deleted project's id.
        EXPECT_TRUE(segments(pid).empty());
        EXPECT_TRUE(raws(pid).empty());
        EXPECT_EQ(job_rows(pid), 0u);
        EXPECT_EQ(app.get("/api/v1/projects/" + std::to_string(pid)).status, 404);

        app.on_loop([] {
            clear_provider_overrides();
            JobManager::clear_stage_overrides();
            return 0;
        });
    }
}

// Project A is deleted while its recognition waits; project B takes A's id and runs a
// recognition of its own at once. A's run, let go afterwards, writes nothing into B.
TEST_F(JobIsolationTest, AReusedProjectIdGetsNothingFromTheDeletedProjectsJob) {
    auto gate = gate_all_providers();
    const auto a = add_project();
    const auto a_job = create("asr", R"({"project_id": )" + std::to_string(a) + "}");
    ASSERT_TRUE(wait_until([&] { return gate->entered.load() == 1; }, 20s));

    ASSERT_EQ(app.del("/api/v1/projects/" + std::to_string(a)).status, 204);
    const auto b = add_project();
    ASSERT_EQ(b, a) << "the test needs the id to be reused";
    const auto b_job = create("asr", R"({"project_id": )" + std::to_string(b) + "}");
    ASSERT_EQ(b_job, a_job) << "the test needs the job id to be reused";
    // B's job does not wait behind A's.
    ASSERT_TRUE(wait_status(b_job, "done")) << job(b_job).logs;

    gate->open = true;
    ASSERT_TRUE(run_ended(a));

    std::vector<std::string> texts;
    for (const auto& s : segments(b)) texts.push_back(s.original_text);
    EXPECT_EQ(texts, (std::vector<std::string>{"run 2 one", "run 2 two"}));
    EXPECT_EQ(raws(b).size(), 2u);
    const Job b_final = job(b_job);
    EXPECT_EQ(b_final.status, "done");
    int starts = 0;
    for (const auto& line : log_messages(b_final.logs)) starts += line == "Starting ASR job";
    EXPECT_EQ(starts, 1) << b_final.logs;
    EXPECT_EQ(open_transactions(), 0);
}

// The clean-up of a re-run happens when the job's turn comes: two recognitions back to back
// leave one set of segments, and a job created while a render runs leaves the render's
// output alone until the render has ended (and then clears it).
TEST_F(JobIsolationTest, CleanUpWaitsForTheJobsTurn) {
    {
        SCOPED_TRACE("two recognitions");
        ProviderOverrides o;
        std::vector<SegmentData> fragments{{0.0, 1.0, "one"}, {1.0, 2.0, "two"}};
        o.asr = [fragments] { return std::make_unique<ScriptedASR>(fragments, std::string("en")); };
        set_providers(o);
        const auto pid = add_project();
        const auto first = create("asr", R"({"project_id": )" + std::to_string(pid) + "}");
        const auto second = create("asr", R"({"project_id": )" + std::to_string(pid) + "}");
        ASSERT_TRUE(wait_status(first, "done")) << job(first).logs;
        ASSERT_TRUE(wait_status(second, "done")) << job(second).logs;
        EXPECT_EQ(segments(pid).size(), 2u);
        EXPECT_EQ(raws(pid).size(), 2u);
    }
    for (const std::string path : {"translate", "tts", "asr"}) {
        SCOPED_TRACE(path + " during a render");
        auto render = std::make_shared<StageScript>();
        auto other = std::make_shared<StageScript>();
        set_stage("RENDER", gated(render));
        for (const std::string type : {"TRANSLATE", "TTS", "ASR"}) set_stage(type, quick(other));
        const auto pid = add_project();
        const fs::path output = project_dir(pid) / "english" / "output";
        touch(output / "dubbed.mp4");
        touch(output / "subtitles.srt");

        const auto render_job = create("render", R"({"project_id": )" + std::to_string(pid) + "}");
        ASSERT_TRUE(wait_until([&] { return render->runs.load() == 1; }, 20s));
        // The render's clean-up ran at its turn; the render's own output is made again.
        touch(output / "dubbed.mp4");
        touch(output / "subtitles.srt");
        const auto later = create(path, R"({"project_id": )" + std::to_string(pid) + "}");
        EXPECT_TRUE(fs::exists(output / "dubbed.mp4"));
        EXPECT_TRUE(fs::exists(output / "subtitles.srt"));
        EXPECT_EQ(job(later).status, "pending");

        render->release = true;
        ASSERT_TRUE(wait_status(render_job, "done"));
        ASSERT_TRUE(wait_status(later, "done")) << job(later).logs;
        EXPECT_FALSE(fs::exists(output / "dubbed.mp4"));
        app.on_loop([] {
            JobManager::clear_stage_overrides();
            return 0;
        });
    }
}

// An edit acknowledged while a stage works on the segment is kept; the stage leaves that
// segment for the next run, says so in its log, and finishes the others.
TEST_F(JobIsolationTest, AnEditDuringTheStageIsNeverOverwritten) {
    struct Case {
        std::string path, status, translated, log_words;
    };
    const std::vector<Case> cases = {{"translate", "transcribed", "", "was edited during translation"},
                                     {"tts", "translated", "hola", "was edited during speech synthesis"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto gate = gate_all_providers();
        gate->last = 2;  // both segments wait
        const auto pid = project_with_segments(c.status, c.translated);
        const auto before = segments(pid);
        const auto id = create(c.path, R"({"project_id": )" + std::to_string(pid) + "}");
        ASSERT_TRUE(wait_until([&] { return gate->entered.load() >= 1; }, 20s));

        auto r = app.put("/api/v1/segments/" + std::to_string(before[0].id), R"({"translated_text": "mine"})");
        ASSERT_EQ(r.status, 200) << r.body;
        gate->open = true;
        ASSERT_TRUE(wait_status(id, "done")) << job(id).logs;

        const auto after = segments(pid);
        EXPECT_EQ(after[0].translated_text, "mine");
        EXPECT_EQ(after[0].status, "translation_updated");
        EXPECT_FALSE(after[0].audio_path.has_value());
        EXPECT_TRUE(has_line(job(id), "Segment " + std::to_string(before[0].id) + " " + c.log_words +
                                          "; left for the next run"))
            << job(id).logs;
        if (c.path == "translate") {
            EXPECT_EQ(after[1].translated_text, "T:second");
        } else {
            ASSERT_TRUE(after[1].audio_path.has_value());
            std::ifstream clip(*after[1].audio_path);
            std::string spoken((std::istreambuf_iterator<char>(clip)), std::istreambuf_iterator<char>());
            EXPECT_EQ(spoken, "hola");
            EXPECT_EQ(after[1].status, "tts_done");
            // No clip of the old text is left for the edited segment, published or hidden.
            for (const auto& e : fs::directory_iterator(fs::path(*after[1].audio_path).parent_path()))
                EXPECT_EQ(e.path().filename().string().find(std::to_string(before[0].id) + "_"), std::string::npos)
                    << e.path();
        }
        app.on_loop([] {
            clear_provider_overrides();
            return 0;
        });
    }
}

// Another connection holds the write lock: a request that writes answers 503 soon instead of
// stalling the loop, reads and /health answer, and a job that reaches its commit meanwhile
// waits and finishes once the lock is gone.
TEST_F(JobIsolationTest, ABusyDatabaseAnswers503AndJobsWaitItOut) {
    auto script = std::make_shared<StageScript>();
    set_stage("RENDER", gated(script));
    const auto pid = project_with_segments("translated", "hola");
    const auto seg = segments(pid).front();
    const auto id = create("render", R"({"project_id": )" + std::to_string(pid) + "}");
    ASSERT_TRUE(wait_until([&] { return script->runs.load() == 1; }, 20s));

    auto holder = std::make_unique<Connection>(app.db_path().string());
    holder->exec("BEGIN IMMEDIATE");
    script->release = true;  // the job's last commit now meets the lock

    auto r = app.put("/api/v1/segments/" + std::to_string(seg.id), R"({"translated_text": "x"})");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.json()["detail"], "Database is busy, try again");
    EXPECT_EQ(app.get("/health").status, 200);
    EXPECT_EQ(app.get("/api/v1/projects/" + std::to_string(pid)).status, 200);
    EXPECT_EQ(job(id).status, "running");

    holder->exec("COMMIT");
    holder.reset();
    ASSERT_TRUE(wait_status(id, "done")) << job(id).logs;
    EXPECT_EQ(segments(pid).front().translated_text, "hola");
    EXPECT_EQ(app.put("/api/v1/segments/" + std::to_string(seg.id), R"({"translated_text": "x"})").status, 200);
}

// A job works for the language its project had when the job was made: switched away while the
// job runs (or waits), its results are dropped and said to be, never written into the language
// that is current when it ends, nor into the one it left.
TEST_F(JobIsolationTest, ALanguageSwitchDuringAJobDropsItsResults) {
    struct Case {
        std::string path, status, translated;
    };
    const std::vector<Case> cases = {{"translate", "transcribed", ""}, {"tts", "translated", "hola"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto gate = gate_all_providers();
        gate->last = 2;
        const auto pid = project_with_segments(c.status, c.translated);
        const auto id = create(c.path, R"({"project_id": )" + std::to_string(pid) + "}");
        ASSERT_TRUE(wait_until([&] { return gate->entered.load() >= 1; }, 20s));
        const std::string url = "/api/v1/projects/" + std::to_string(pid);
        ASSERT_EQ(app.put(url, R"({"target_language": "fr"})").status, 200);
        gate->open = true;
        ASSERT_TRUE(wait_status(id, "failed")) << job(id).logs;
        EXPECT_EQ(job(id).error_message,
                  "The project's target language changed from es to fr while the job ran; its results were dropped");
        for (const Segment& seg : segments(pid)) {
            EXPECT_EQ(seg.translated_text, "");
            EXPECT_FALSE(seg.audio_path.has_value());
        }
        ASSERT_EQ(app.put(url, R"({"target_language": "es"})").status, 200);
        for (const Segment& seg : segments(pid)) {
            EXPECT_EQ(seg.translated_text, c.translated);
            EXPECT_FALSE(seg.audio_path.has_value());
        }
        // Not a clip published for either language.
        for (const char* dir : {"spanish", "french"}) {
            const fs::path clips = project_dir(pid) / dir / "segments";
            if (fs::exists(clips)) {
                EXPECT_TRUE(fs::directory_iterator(clips) == fs::directory_iterator()) << dir;
            }
        }
        app.on_loop([] {
            clear_provider_overrides();
            return 0;
        });
    }

    // One that waited its turn behind another job does nothing at all.
    auto script = std::make_shared<StageScript>();
    set_stage("ASR", gated(script));
    const auto pid = project_with_segments("transcribed", "");
    const auto first = create("asr", R"({"project_id": )" + std::to_string(pid) + "}");
    const auto waiting = create("translate", R"({"project_id": )" + std::to_string(pid) + "}");
    ASSERT_TRUE(wait_status(first, "running"));
    ASSERT_EQ(app.put("/api/v1/projects/" + std::to_string(pid), R"({"target_language": "fr"})").status, 200);
    script->release = true;
    ASSERT_TRUE(wait_status(waiting, "failed")) << job(waiting).logs;
    EXPECT_EQ(job(waiting).error_message,
              "The project's target language changed from es to fr before the job started; it did nothing");
}

// Undo after a new synthesis brings the old text back with the clip made for it, not with the
// clip of the text that was undone.
TEST_F(JobIsolationTest, UndoPairsATextWithItsOwnClip) {
    auto gate = gate_all_providers();
    gate->open = true;
    const auto pid = project_with_segments("translated", "hola");
    const std::string tts = R"({"project_id": )" + std::to_string(pid) + "}";
    ASSERT_EQ(run_job("tts", tts).status, "done");
    const Segment first = segments(pid)[0];
    ASSERT_TRUE(first.audio_path);

    ASSERT_EQ(app.put("/api/v1/segments/" + std::to_string(first.id), R"({"translated_text": "adiós"})").status, 200);
    ASSERT_EQ(run_job("tts", tts).status, "done");
    const Segment resynthesised = segments(pid)[0];
    ASSERT_TRUE(resynthesised.audio_path);
    EXPECT_NE(resynthesised.audio_path, first.audio_path);
    EXPECT_EQ(read_file(*resynthesised.audio_path), "adiós");

    ASSERT_EQ(app.post("/api/v1/projects/" + std::to_string(pid) + "/undo", "").status, 200);
    const auto undone = segments(pid);
    EXPECT_EQ(undone[0].translated_text, "hola");
    EXPECT_EQ(undone[0].status, "tts_done");
    ASSERT_EQ(undone[0].audio_path, first.audio_path);
    EXPECT_EQ(read_file(*undone[0].audio_path), "hola");
    // The other segment's clip was right and stays.
    EXPECT_EQ(undone[1].audio_path, segments(pid)[1].audio_path);
    EXPECT_TRUE(fs::exists(*undone[1].audio_path));
}

// A separation that is cancelled, waiting or running, never leaves its project "pending".
TEST_F(JobIsolationTest, ACancelledSeparationIsNotPending) {
    for (const bool running : {false, true}) {
        SCOPED_TRACE(running ? "running" : "waiting");
        auto gate = gate_all_providers();
        auto script = std::make_shared<StageScript>();
        set_stage("ASR", gated(script));
        const auto pid = project_with_segments("transcribed", "");
        const fs::path video = app.dir() / "in.mp4";
        if (!fs::exists(video)) make_video(video, 1.0);
        Project p = project(pid);
        p.video_path = video.string();
        save_project(p);
        std::int64_t ahead = 0;
        if (!running) ahead = create("asr", R"({"project_id": )" + std::to_string(pid) + "}");
        const auto id = create("bg-separation", R"({"project_id": )" + std::to_string(pid) + "}");
        if (running) {
            ASSERT_TRUE(wait_until([&] { return gate->entered.load() >= 1; }, 20s));
        }
        ASSERT_EQ(app.post("/api/v1/jobs/" + std::to_string(id) + "/cancel", "").status, 200);
        ASSERT_TRUE(wait_status(id, "cancelled")) << job(id).logs;
        EXPECT_EQ(project(pid).bg_separation_status, "failed");
        script->release = true;
        gate->open = true;
        if (ahead) {
            ASSERT_TRUE(wait_status(ahead, "done"));
        }
        ASSERT_TRUE(run_ended(pid));
        EXPECT_EQ(project(pid).bg_separation_status, "failed");
        app.on_loop([] {
            clear_provider_overrides();
            JobManager::clear_stage_overrides();
            return 0;
        });
    }
}

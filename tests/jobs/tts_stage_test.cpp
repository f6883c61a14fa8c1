// The speech synthesis stage end to end: modes, voices, failures and cancellation.

#include <algorithm>
#include <mutex>

#include "media/loudness.hpp"
#include "media/pcm_audio.hpp"
#include "providers/espeak/engine.hpp"
#include "providers/espeak/espeak_tts.hpp"
#include "providers/mock/mock_tts.hpp"
#include "support/media_files.hpp"
#include "stage_fixture.hpp"

using namespace sonvero;
using namespace sonvero::test;
namespace fs = std::filesystem;

namespace {

// A synthesiser that returns without writing anything.
class SilentFailureTTS : public BaseTTSService {
public:
    // Returns its path as a success would, without throwing, so only a look at the file itself can
    // show that no clip was made.
    boost::asio::awaitable<std::string> synthesize(std::string, std::string, std::string output_path) override {
        co_return output_path;
    }
};

// The mock synthesiser after a pause of its own.
class SlowTTS : public MockTTSService {
public:
    boost::asio::awaitable<std::string> synthesize(std::string text, std::string language,
                                                   std::string output_path) override {
        // The pause comes before any file is written, so for the first second of a clip a cancel
        // request finds the job running with nothing on disk. Awaiting it suspends this coroutine
        // instead of blocking its thread.
        co_await sleep_for(1.0);
        auto path = co_await MockTTSService::synthesize(std::move(text), std::move(language), std::move(output_path));
        co_return path;
    }
};

// The mock synthesiser, noting the paths it is asked to write.
class RecordingTTS : public MockTTSService {
public:
    explicit RecordingTTS(std::shared_ptr<std::vector<std::string>> paths) : paths_(std::move(paths)) {}
    boost::asio::awaitable<std::string> synthesize(std::string text, std::string language,
                                                   std::string output_path) override {
        // The path has to be noted first, because the call below moves output_path away and leaves
        // it unspecified.
        paths_->push_back(output_path);
        auto path = co_await MockTTSService::synthesize(std::move(text), std::move(language), std::move(output_path));
        co_return path;
    }

private:
    // Shared with the test body, which reads the list after the job. The factory makes a new
    // synthesiser for each request, and they all append to this one vector.
    std::shared_ptr<std::vector<std::string>> paths_;
};

}  // namespace

// Fixture for the stage tests in Chinese. translated_project builds the rows and one old clip on
// disk, tts_body builds the job request, and expect_made_clip tells a newly synthesised file from
// the old clip by its name and contents.
class TtsStageTest : public StageTest {
protected:
    using StageTest::StageTest;

    // A project in "zh" with three translated segments; the second already has a clip.
    std::int64_t translated_project(std::vector<std::int64_t>& ids) {
        const auto pid = add_project("zh");
        // The four rows cover the cases a run must tell apart: the first and third are ready to be
        // spoken, the second is already done, and the fourth has no translated text, so even a
        // forced run leaves it out.
        ids = add_segments(pid, {{0.0, 1.0, "a", "translated", "甲"},
                                 {1.0, 2.0, "b", "tts_done", "乙"},
                                 {2.0, 3.0, "c", "translated", "丙"},
                                 {3.0, 4.0, "d", "transcribed", ""}});
        // The old clip needs both a file and a row naming it. Its contents are plain text and not
        // a WAV, so a test can see from the bytes whether the file was left alone or replaced.
        const fs::path old = clip(pid, ids[1]);
        fs::create_directories(old.parent_path());
        std::ofstream(old) << "old clip";
        Segment seg = segments(pid)[1];
        seg.audio_path = old.string();
        update(seg);
        return pid;
    }
    // Path of the old clip, named by the bare segment id. Synthesised clips have an underscore
    // after the id, so for segment 7 this gives 7.wav, which expect_made_clip would reject.
    fs::path clip(std::int64_t pid, std::int64_t sid) {
        return project_dir(pid) / "chinese" / "segments" / (std::to_string(sid) + ".wav");
    }
    // A clip made by synthesis: a file of its own in the language's segments directory.
    void expect_made_clip(std::int64_t pid, const Segment& seg) {
        // A fatal assertion in a helper returns from the helper only. That is enough to keep the
        // dereference below from touching an empty optional, but the calling test carries on.
        ASSERT_TRUE(seg.audio_path) << seg.id;
        const fs::path path(*seg.audio_path);
        EXPECT_EQ(path.parent_path(), project_dir(pid) / "chinese" / "segments");
        // rfind with position 0 can match only at the start, so this is a prefix test. For segment
        // 7 the name must begin with "7_"; both 7.wav and 71_x.wav fail.
        EXPECT_EQ(path.filename().string().rfind(std::to_string(seg.id) + "_", 0), 0u) << path;
        EXPECT_EQ(read_file(path).rfind("RIFF", 0), 0u);
    }
    // Splices extra in as raw text before the closing brace, so it must be empty or begin with a
    // comma. Project 5 with `, "force": true` gives {"project_id": 5, "force": true}.
    std::string tts_body(std::int64_t pid, const std::string& extra) {
        return R"({"project_id": )" + std::to_string(pid) + extra + "}";
    }
};

TEST_F(TtsStageTest, IncrementalRunFillsOnlySegmentsWithoutAClip) {
    std::vector<std::int64_t> ids;
    const auto pid = translated_project(ids);
    const Job j = run_job("tts", pid);
    ASSERT_EQ(j.status, "done") << j.logs;
    const auto segs = segments(pid);
    // Indices 0 and 2 are the translated rows without a clip. They are also the whole of the 2/2
    // in the log line below: the finished row and the untranslated one are not counted.
    for (std::size_t i : {0u, 2u}) {
        EXPECT_EQ(segs[i].status, "tts_done");
        expect_made_clip(pid, segs[i]);
    }
    EXPECT_EQ(read_file(clip(pid, ids[1])), "old clip");
    EXPECT_EQ(segs[3].status, "transcribed");
    // The project counts as done although its fourth segment is still only transcribed.
    EXPECT_EQ(project(pid).status, "tts_done");
    EXPECT_TRUE(has_line(j, "Generated TTS for 2/2 segments successfully")) << j.logs;
    EXPECT_TRUE(has_line(j, "TTS completed successfully"));
    // The configured synthesiser is named, not an OpenAI voice it does not use.
    EXPECT_TRUE(has_line(j, "<<<<voice segment_id=" + std::to_string(ids[0]) + " voice_role=default provider=mock"))
        << j.logs;

    // With every translated segment now holding a clip, the same request finds no work. That is a
    // success with full progress, not a failure.
    const Job again = run_job("tts", pid);
    EXPECT_EQ(again.status, "done");
    EXPECT_TRUE(has_line(again, "All segments already have audio - nothing to do")) << again.logs;
    EXPECT_DOUBLE_EQ(again.progress, 1.0);
}

// A clip is never written over: the new one has a name of its own, and the old one goes once
// nothing (no row, no undo step) names it.
TEST_F(TtsStageTest, ForcedRunGivesEveryClipANewFileAndRemovesTheOneNothingNames) {
    std::vector<std::int64_t> ids;
    const auto pid = translated_project(ids);
    const Job j = run_job("tts", tts_body(pid, R"(, "force": true)"));
    ASSERT_EQ(j.status, "done") << j.logs;
    // Force adds the segment that already had a clip, making three. The fourth still has no text
    // to speak and stays out of the count.
    EXPECT_TRUE(has_line(j, "Generated TTS for 3/3 segments successfully")) << j.logs;
    const auto segs = segments(pid);
    for (std::size_t i : {0u, 1u, 2u}) expect_made_clip(pid, segs[i]);
    EXPECT_NE(segs[1].audio_path, clip(pid, ids[1]).string());
    EXPECT_FALSE(fs::exists(clip(pid, ids[1])));
}

TEST_F(TtsStageTest, SingleSegmentJobRegeneratesItAndOtherProjectsSegmentsAreNotTouched) {
    std::vector<std::int64_t> ids;
    const auto pid = translated_project(ids);
    // Naming a segment regenerates it without the force flag, although it already has a clip. The
    // other two translated segments are not drawn in, which the 1/1 count and the empty audio_path
    // of the first one show.
    Job j = run_job("tts", tts_body(pid, R"(, "segment_id": )" + std::to_string(ids[1])));
    ASSERT_EQ(j.status, "done") << j.logs;
    EXPECT_TRUE(has_line(j, "Generated TTS for 1/1 segments successfully")) << j.logs;
    expect_made_clip(pid, segments(pid)[1]);
    EXPECT_FALSE(segments(pid)[0].audio_path.has_value());
    EXPECT_EQ(project(pid).status, "tts_done");

    // A segment that is not the project's is refused at once, like one that does not exist.
    const auto other = add_project("zh");
    // The first id exists but belongs to the other project, the second belongs to none. Both get
    // the same answer, so the reply does not reveal which case it was.
    for (const std::int64_t sid : {ids[0], std::int64_t{999999}}) {
        const auto r = app.post("/api/v1/jobs/tts", tts_body(other, R"(, "segment_id": )" + std::to_string(sid)));
        EXPECT_EQ(r.status, 404) << r.body;
        EXPECT_EQ(r.json()["detail"], "Segment not found");
    }
    EXPECT_FALSE(segments(pid)[0].audio_path.has_value());

    // A segment without translated text cannot be spoken.
    j = run_job("tts", tts_body(pid, R"(, "segment_id": )" + std::to_string(ids[3])));
    EXPECT_EQ(j.status, "failed");
    EXPECT_EQ(j.error_message, "All 1 TTS requests failed. Check server logs for details.");
}

TEST_F(TtsStageTest, VoiceComesFromTheSegmentRoleThenTheJobThenTheConfiguration) {
    auto roles = std::make_shared<std::vector<std::string>>();
    auto mutex = std::make_shared<std::mutex>();
    ProviderOverrides o;
    // The lambda copies both shared pointers, so the list and its lock live as long as the factory
    // does, even past the end of the test body. The lock is there because the factory may be
    // called from the service's threads while a job runs.
    o.tts = [=](const std::optional<std::string>& role) {
        std::lock_guard lock(*mutex);
        roles->push_back(role.value_or("(none)"));
        return std::make_unique<MockTTSService>();
    };
    set_providers(o);
    const auto pid = add_project("zh");
    const auto ids = add_segments(pid, {{0.0, 1.0, "a", "translated", "甲"},
                                        {1.0, 2.0, "b", "translated", "乙"},
                                        {2.0, 3.0, "c", "translated", "丙"}});
    auto segs = segments(pid);
    segs[0].voice_role = "sarah";
    segs[2].voice_role = "narrator";
    update(segs[0]);
    update(segs[2]);

    auto line = [&](std::size_t i, const std::string& role, const std::string& voice) {
        return "<<<<voice segment_id=" + std::to_string(ids[i]) + " voice_role=" + role + " openai_voice=" + voice;
    };
    // The job's voice fills in only where a segment has no role of its own: sarah and narrator
    // keep theirs, and the middle segment becomes david.
    Job j = run_job("tts", tts_body(pid, R"(, "voice": "david", "force": true)"));
    ASSERT_EQ(j.status, "done") << j.logs;
    EXPECT_TRUE(has_line(j, line(0, "sarah", "nova"))) << j.logs;
    EXPECT_TRUE(has_line(j, line(1, "david", "onyx")));
    EXPECT_TRUE(has_line(j, line(2, "narrator", "alloy")));

    // Force is needed here because the first job left a clip on every segment. With no voice in
    // the request, the middle segment falls back to the default role.
    j = run_job("tts", tts_body(pid, R"(, "force": true)"));
    ASSERT_EQ(j.status, "done") << j.logs;
    EXPECT_TRUE(has_line(j, line(1, "default", "alloy"))) << j.logs;

    std::lock_guard lock(*mutex);
    std::vector<std::string> seen = *roles;
    // Sorted because the test compares which roles were asked for and how often, not the order in
    // which the segments asked.
    std::sort(seen.begin(), seen.end());
    // One synthesiser per segment, and one per job without a role that is asked for the language.
    EXPECT_EQ(seen, (std::vector<std::string>{"(none)", "(none)", "(none)", "david", "narrator", "narrator", "sarah",
                                              "sarah"}));
}

TEST_F(TtsStageTest, AProviderThatWritesNothingFailsEverySegment) {
    ProviderOverrides o;
    o.tts = [](const std::optional<std::string>&) { return std::make_unique<SilentFailureTTS>(); };
    set_providers(o);
    std::vector<std::int64_t> ids;
    const auto pid = translated_project(ids);
    const Job j = run_job("tts", pid);
    EXPECT_EQ(j.status, "failed");
    EXPECT_EQ(j.error_message, "All 2 TTS requests failed. Check server logs for details.");
    EXPECT_TRUE(has_line(j, "Generated TTS for 0/2 segments successfully")) << j.logs;
    EXPECT_NE(app.read_log().find("TTS produced empty/missing file for segment " + std::to_string(ids[0])),
              std::string::npos);
    // A run in which every segment failed moves neither the project nor its segments forward, so a
    // later plain run still finds them waiting for a clip.
    EXPECT_EQ(project(pid).status, "created");
    EXPECT_EQ(segments(pid)[0].status, "translated");
}

TEST_F(TtsStageTest, AnEngineWhoseLibraryIsMissingFailsTheJobNamingItAndTheServiceServesOn) {
    // Building the engine with an absent library name must not throw, or the test would end here.
    // The missing library comes to light in the job's error message instead.
    const auto engine = std::make_shared<espeak::Engine>("libsonvero-absent.so.1");
    ProviderOverrides o;
    o.tts = [engine](const std::optional<std::string>& role) { return std::make_unique<EspeakTTSService>(engine, role); };
    set_providers(o);
    std::vector<std::int64_t> ids;
    const auto pid = translated_project(ids);
    const Job failed = run_job("tts", pid);
    EXPECT_EQ(failed.status, "failed");
    EXPECT_NE(failed.error_message.value_or("").find("needs libsonvero-absent.so.1, which is not installed"),
              std::string::npos)
        << failed.error_message.value_or("") << failed.logs;
    const auto after = segments(pid);
    EXPECT_EQ(after[0].status, "translated");
    EXPECT_FALSE(after[0].audio_path);
    ASSERT_TRUE(after[1].audio_path);
    EXPECT_EQ(fs::path(*after[1].audio_path).filename(), clip(pid, ids[1]).filename());  // the old clip kept

    // The service answers and runs the next job.
    EXPECT_EQ(app.get("/health").status, 200);
    // Replacing the factory is enough for recovery: the next job uses the new one in the same
    // running service and picks up the segments the failed job left translated.
    o.tts = [](const std::optional<std::string>&) { return std::make_unique<MockTTSService>(); };
    set_providers(o);
    EXPECT_EQ(run_job("tts", pid).status, "done");
}

TEST_F(TtsStageTest, CancellingARunningJobChangesNoSegment) {
    ProviderOverrides o;
    o.tts = [](const std::optional<std::string>&) { return std::make_unique<SlowTTS>(); };
    set_providers(o);
    std::vector<std::int64_t> ids;
    const auto pid = translated_project(ids);
    Segment seg = segments(pid)[0];
    // A processing mark is set by hand beforehand, so that the check at the end proves cancelling
    // clears it and does not merely find it never set.
    seg.processing_status = "generating";
    update(seg);
    // Only creates the job and does not wait for it to finish, as the cancel request has to arrive
    // while the job is still running.
    const auto id = create("tts", tts_body(pid, ""));
    ASSERT_TRUE(wait_until([&] { return job(id).logs.find("<<<<voice") != std::string::npos ||
                                        job(id).status == "running"; }, 20s));
    EXPECT_EQ(app.post("/api/v1/jobs/" + std::to_string(id) + "/cancel", "").status, 200);
    // The cancel request is answered before the job has necessarily stopped, so the final status
    // has to be polled for before the segments are read.
    ASSERT_TRUE(wait_until([&] { return is_final(job(id).status); }, 20s));
    EXPECT_EQ(job(id).status, "cancelled");
    const auto segs = segments(pid);
    EXPECT_FALSE(segs[0].audio_path.has_value());
    EXPECT_EQ(segs[0].status, "translated");
    EXPECT_FALSE(segs[0].processing_status.has_value());
    EXPECT_EQ(project(pid).status, "created");
}

TEST_F(TtsStageTest, ClipsAreSynthesisedUnderHiddenNamesTheStartUpSweepKnowsThenRenamed) {
    auto paths = std::make_shared<std::vector<std::string>>();
    ProviderOverrides o;
    o.tts = [paths](const std::optional<std::string>&) { return std::make_unique<RecordingTTS>(paths); };
    set_providers(o);
    std::vector<std::int64_t> ids;
    const auto pid = translated_project(ids);
    const Job j = run_job("tts", pid);
    ASSERT_EQ(j.status, "done") << j.logs;
    const fs::path dir = clip(pid, ids[0]).parent_path();
    // One path for each of the two segments without a clip; the segment with the old clip is never
    // passed to the synthesiser.
    ASSERT_EQ(paths->size(), 2u);
    for (const fs::path path : *paths) {
        EXPECT_EQ(path.parent_path(), dir);
        // The hidden name carries the process id. The service runs inside the test process, so
        // getpid here gives the same number.
        EXPECT_TRUE(path.filename().string().starts_with(".tmp-" + std::to_string(::getpid()) + "-")) << path;
    }
    // Renamed into place, a name of its own each: nothing hidden is left.
    std::vector<std::string> clips;
    for (const Segment& seg : segments(pid))
        if (seg.audio_path) clips.push_back(fs::path(*seg.audio_path).filename().string());
    // Rows come in segment order, which need not be name order: as text, "10_" sorts before "9_".
    // The three names are the two new clips and the old one, and the directory must hold exactly
    // these.
    std::sort(clips.begin(), clips.end());
    ASSERT_EQ(clips.size(), 3u);
    EXPECT_EQ(list_names(dir), clips);
}

class EspeakTtsStageTest : public TtsStageTest {
protected:
    // Espeak is chosen through the configuration and not by set_providers, so these clips pass
    // through the service's own choice of provider.
    EspeakTtsStageTest() : TtsStageTest(fast_mocks("  tts:\n    provider: espeak\n")) {}
};

TEST_F(EspeakTtsStageTest, ClipsAreSpeechInTheRolesVoiceAndALanguageWithoutAVoiceIsRefused) {
    const auto pid = add_project("es");
    add_segments(pid, {{0.0, 2.0, "Good morning.", "translated", "Buenos días."},
                       {2.0, 5.0, "Thank you all for coming.", "translated", "Gracias a todos por venir."}});
    const Job j = run_job("tts", tts_body(pid, R"(, "voice": "emily")"));
    ASSERT_EQ(j.status, "done") << j.error_message.value_or("") << j.logs;
    for (const Segment& s : segments(pid)) {
        ASSERT_TRUE(s.audio_path) << s.id;
        EXPECT_EQ(s.status, "tts_done");
        const auto streams = probe_streams(*s.audio_path);
        ASSERT_EQ(streams.size(), 1u);
        EXPECT_EQ(streams[0].codec_name, "pcm_s16le");
        EXPECT_EQ(streams[0].sample_rate, 22050);
        EXPECT_EQ(streams[0].channels, 1);
        EXPECT_GT(streams[0].duration, 0.5);
        EXPECT_GT(audio_peak_db(*s.audio_path), -12.0);  // speech, not the mock's silence
        // At the clips' loudness, below the peak limit, whatever the engine gave.
        const PcmAudio clip = read_wav_file(*s.audio_path);
        // A clip whose loudness cannot be measured is compared as 0.0, in place of reading an
        // empty optional.
        EXPECT_NEAR(integrated_loudness(clip).value_or(0.0), CLIP_LOUDNESS_LUFS, 0.5) << s.id;
        EXPECT_LE(sample_peak_dbfs(clip), CLIP_PEAK_DBFS + 0.01) << s.id;
    }
    EXPECT_EQ(project(pid).status, "tts_done");
    // The log names espeak's own voice for the language and the role's variant and pitch.
    const std::string voice_line = "<<<<voice segment_id=" + std::to_string(segments(pid)[0].id) +
                                   " voice_role=emily engine=espeak-ng voice=";
    const auto at = j.logs.find(voice_line);
    // Must stop the test when the line is missing, since the offsets below are computed from its
    // position.
    ASSERT_NE(at, std::string::npos) << j.logs;
    // Cuts out what follows the known prefix up to the end of that line. With the prefix at 100,
    // 60 characters long, and the newline at 190, it takes 30 characters from 160.
    const std::string rest = j.logs.substr(at + voice_line.size(), j.logs.find('\n', at) - at - voice_line.size());
    EXPECT_NE(rest.find("es"), std::string::npos) << rest;
    EXPECT_NE(rest.find(" variant=f3 pitch=62"), std::string::npos) << rest;
    EXPECT_EQ(j.logs.find("openai_voice"), std::string::npos) << j.logs;

    // A language without a voice is refused before a job exists.
    const auto gl = add_project("gl");
    add_segments(gl, {{0.0, 2.0, "Good morning.", "translated", "Bo día."}});
    // Posted directly, because a refused request creates no job whose end could be awaited.
    const auto refused = app.post("/api/v1/jobs/tts", R"({"project_id": )" + std::to_string(gl) + "}");
    EXPECT_EQ(refused.status, 400);
    // Only the start of the message is compared, as the list of installed voices depends on the
    // machine.
    EXPECT_EQ(refused.json()["detail"].get<std::string>().rfind("No offline voice for gl (installed: ", 0), 0u)
        << refused.body;
    EXPECT_TRUE(app.get("/api/v1/jobs/project/" + std::to_string(gl)).json().empty());
    EXPECT_FALSE(segments(gl)[0].audio_path);
    EXPECT_EQ(segments(gl)[0].status, "translated");
    EXPECT_EQ(project(gl).status, "created");
}

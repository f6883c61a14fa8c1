// The speaker pass as a job over HTTP, the speakers' list, recasting and moving segments as
// undoable edits, and which clips become stale.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "media/pcm_audio.hpp"
#include "providers/flite/engine.hpp"
#include "storage/database.hpp"
#include "storage/records.hpp"
#include "storage/write_transaction.hpp"
#include "support/process.hpp"
#include "support/test_app.hpp"
#include "util/process.hpp"
#include "support/run_async.hpp"

#include <boost/asio/io_context.hpp>

using namespace sonvero;
using namespace sonvero::test;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Read aloud in this order, even entries by slt and odd ones by rms, so the right labels alternate
// S1, S2. The tests address segments by index and expect six of them, so adding or reordering
// lines changes their expected lists.
const char* const TURNS[] = {
    "We are going to record a short video about cooking dinner.",
    "That sounds good. What do we need first?",
    "First, cut the onions and the carrots into small pieces.",
    "Then put a little oil in the pan and wait until it is hot.",
    "How long does the whole recipe take from start to finish?",
    "This recipe takes about twenty minutes, and it feeds four people.",
};

// SetUp leaves a project whose segment_ids[i] and spans[i] both belong to TURNS[i]. The helpers
// below ask the server anew on each call, so a check sees the state after the latest edit. Once a
// test imports a transcript, segment_ids no longer has to match the project's segments.
struct SpeakersApiTest : ::testing::Test {
    TestApp app;
    std::int64_t project_id = 0;
    std::vector<std::int64_t> segment_ids;
    std::vector<std::pair<double, double>> spans;

    // slt and rms take turns in the video's sound; each turn is a dubbed segment with a clip.
    void SetUp() override {
        flite::Engine engine;
        // Opens with 8000 zero samples, half a second of silence at 16 kHz. The clips are appended
        // without resampling, so the spans fit the sound only if the engine's clips have this rate
        // too.
        PcmAudio track{16000, std::vector<std::int16_t>(8000, 0)};
        for (std::size_t i = 0; i < std::size(TURNS); ++i) {
            const auto clip = engine.synthesize(TURNS[i], i % 2 ? "rms" : "slt", 1.0);
            // Start and end are read around the append and before the pause is added, so a span
            // covers the speech alone and the silence lies between segments.
            const double start = track.seconds();
            track.samples.insert(track.samples.end(), clip.samples.begin(), clip.samples.end());
            spans.emplace_back(start, track.seconds());
            track.samples.insert(track.samples.end(), 8000, 0);
        }
        const fs::path wav = app.dir() / "talk.wav", video = app.dir() / "talk.mp4";
        // The temporary stream closes at the end of this statement, so the WAV is complete on disk
        // before ffmpeg reads it.
        std::ofstream(wav, std::ios::binary) << encode_wav(track);
        boost::asio::io_context io;
        // The generated test picture has no end of its own; -shortest stops the video where the
        // audio stops.
        std::vector<std::string> args = {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
                                         "-i", wav.string(), "-c:a", "aac", "-shortest", "-y", video.string()};
        const auto made = run_on(io, run_process(std::move(args)), std::chrono::seconds(60));
        // A fatal failure in SetUp keeps the test body from running, so no test works on a missing
        // video or project.
        ASSERT_EQ(made.exit_code, 0) << made.stderr_text;

        auto r = app.post("/api/v1/projects",
                          Json{{"video_path", video.string()}, {"target_language", "es"}}.dump());
        ASSERT_EQ(r.status, 201) << r.body;
        project_id = r.json()["id"].get<std::int64_t>();
        ASSERT_EQ(app.put(base(), R"({"multi_speaker": true})").status, 200);
        // Just the directory: no clip file is written here, though the segments below name one
        // each. Tests that need a real file write it into this directory themselves.
        fs::create_directories(app.dir() / "clips");
        segment_ids = app.on_loop([&] {
            Session s = get_db();
            WriteTransaction tx(s);
            std::vector<std::int64_t> ids;
            for (std::size_t i = 0; i < spans.size(); ++i) {
                Segment seg;
                seg.project_id = project_id;
                seg.start_time = spans[i].first;
                seg.end_time = spans[i].second;
                seg.original_text = TURNS[i];
                seg.translated_text = "texto " + std::to_string(i);
                seg.audio_path = (app.dir() / "clips" / (std::to_string(i) + ".wav")).string();
                seg.status = "tts_done";
                // Fills in seg.id, which the next line collects.
                insert_segment(tx, seg);
                ids.push_back(seg.id);
            }
            tx.commit();
            return ids;
        });
    }

    std::string base() const { return "/api/v1/projects/" + std::to_string(project_id); }
    Json segments() { return app.get(base()).json()["segments"]; }
    Json speakers() { return app.get(base() + "/speakers").json(); }

    // The project's jobs of a type once none of them is pending or running.
    Json finished_jobs(const std::string& type) {
        Json found = Json::array();
        wait_until(
            [&] {
                // Emptied on each poll, as the jobs of the previous poll would otherwise be listed
                // again.
                found = Json::array();
                for (const auto& j : app.get("/api/v1/jobs/project/" + std::to_string(project_id)).json())
                    if (j["job_type"] == type) found.push_back(j);
                for (const auto& j : found)
                    if (j["status"] == "pending" || j["status"] == "running") return false;
                // An empty list counts as not finished, so a job that is yet to be queued is
                // waited for too. After 60 seconds the last list is returned as it is, perhaps
                // empty or unfinished, which is why callers check its size and status.
                return !found.empty();
            },
            60s);
        return found;
    }

    // Starts a pass over HTTP and blocks until it has ended. A fatal assertion in here leaves this
    // helper only; the calling test carries on to its own checks.
    void run_pass() {
        auto r = app.post("/api/v1/jobs/speakers", Json{{"project_id", project_id}}.dump());
        ASSERT_EQ(r.status, 201) << r.body;
        EXPECT_EQ(r.json()["job_type"], "SPEAKERS");
        const std::string job = "/api/v1/jobs/" + std::to_string(r.json()["id"].get<std::int64_t>());
        // A failed job ends the wait as well; the assertion on "done" below tells the two apart.
        ASSERT_TRUE(wait_until([&] { return app.get(job).json()["status"] != "pending" && app.get(job).json()["status"] != "running"; }, 60s));
        const auto done = app.get(job).json();
        ASSERT_EQ(done["status"], "done") << done.dump();
        EXPECT_EQ(done["progress"], 1.0);
    }

    // The segments' speakers and whether each still has its clip.
    std::vector<std::string> labels() {
        std::vector<std::string> out;
        // A segment without a speaker shows as "-", so the whole project can be compared with one
        // list, in the order the server gives the segments.
        for (const auto& s : segments()) out.push_back(s["speaker"].is_null() ? "-" : s["speaker"].get<std::string>());
        return out;
    }
    // Tells whether the segment still names a clip; it does not look for the file on disk.
    std::vector<bool> clips() {
        std::vector<bool> out;
        for (const auto& s : segments()) out.push_back(!s["audio_path"].is_null());
        return out;
    }
};

TEST_F(SpeakersApiTest, ThePassFindsAndCastsTheSpeakersAndSegmentAnswersNameThem) {
    EXPECT_EQ(speakers(), Json::array());
    EXPECT_EQ(labels(), (std::vector<std::string>(6, "-")));
    run_pass();
    // slt speaks first and holds turns 0, 2 and 4, which become S1; rms holds 1, 3 and 5, which
    // become S2.
    EXPECT_EQ(labels(), (std::vector<std::string>{"S1", "S2", "S1", "S2", "S1", "S2"}));
    const Json list = speakers();
    ASSERT_EQ(list.size(), 2u) << list.dump();
    EXPECT_EQ(list[0]["label"], "S1");
    EXPECT_EQ(list[0]["name"], "Speaker 1");
    EXPECT_EQ(list[0]["gender"], "female");
    EXPECT_EQ(list[0]["voice_role"], "sarah");
    EXPECT_EQ(list[0]["segments"], 3);
    EXPECT_EQ(list[1]["gender"], "male");
    EXPECT_EQ(list[1]["voice_role"], "david");
    EXPECT_GT(list[1]["seconds"].get<double>(), 3.0);
    // The cast gives every segment another voice than the default that spoke its clip.
    EXPECT_EQ(clips(), (std::vector<bool>(6, false)));
    const auto one = app.get("/api/v1/segments/" + std::to_string(segment_ids[1])).json();
    EXPECT_EQ(one["speaker"], "S2");
}

TEST_F(SpeakersApiTest, ARecastIsUndoableAndStalesExactlyItsSpeakersClips) {
    run_pass();
    // Clips made after the cast (undo names a clip only while its file exists).
    app.on_loop([&] {
        Session s = get_db();
        WriteTransaction tx(s);
        // The pass has taken the clips away, so each segment gets a path and a file again. Four
        // bytes will do as content, since what counts here is that the file exists.
        for (auto& seg : list_segments(s, project_id)) {
            seg.audio_path = (app.dir() / "clips" / (std::to_string(seg.id) + ".wav")).string();
            std::ofstream(*seg.audio_path) << "RIFF";
            seg.status = "tts_done";
            update_segment(tx, seg);
        }
        tx.commit();
        return 0;
    });
    // One segment of S2 has its own voice: a recast of S2 does not touch it.
    ASSERT_EQ(app.put("/api/v1/segments/" + std::to_string(segment_ids[5]), R"({"voice_role": "mike"})").status, 200);

    // S2 holds segments 1, 3 and 5. Segment 5 speaks with its own role, so just 1 and 3 lose their
    // clips, and S1's segments 0, 2 and 4 keep theirs.
    auto r = app.put(base() + "/speakers/S2", R"({"voice_role": "james", "name": "Host"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["voice_role"], "james");
    EXPECT_EQ(r.json()["name"], "Host");
    EXPECT_EQ(clips(), (std::vector<bool>{true, false, true, false, true, true}));

    // Role, name and both clips come back with a single undo, so the recast must be recorded as
    // one step together with the clips it cleared.
    ASSERT_EQ(app.post(base() + "/undo", "").status, 200);
    EXPECT_EQ(speakers()[1]["voice_role"], "david");
    EXPECT_EQ(speakers()[1]["name"], "Speaker 2");
    EXPECT_EQ(clips(), (std::vector<bool>(6, true)));
    ASSERT_EQ(app.post(base() + "/redo", "").status, 200);
    EXPECT_EQ(speakers()[1]["voice_role"], "james");
    EXPECT_EQ(clips(), (std::vector<bool>{true, false, true, false, true, true}));

    // A rename alone changes no voice.
    ASSERT_EQ(app.put(base() + "/speakers/S1", R"({"name": "Anna"})").status, 200);
    EXPECT_EQ(clips(), (std::vector<bool>{true, false, true, false, true, true}));

    // An unknown label is a missing resource (404); an unknown role, or a body with nothing to
    // change, is a bad request (400).
    EXPECT_EQ(app.put(base() + "/speakers/S9", R"({"name": "X"})").status, 404);
    EXPECT_EQ(app.put(base() + "/speakers/S1", R"({"voice_role": "nobody"})").status, 400);
    EXPECT_EQ(app.put(base() + "/speakers/S1", R"({})").status, 400);
}

TEST_F(SpeakersApiTest, MovingASegmentIsUndoableAndARerunKeepsNamesAndRoles) {
    run_pass();
    const std::string seg0 = "/api/v1/segments/" + std::to_string(segment_ids[0]);
    // The pass cleared this segment's clip, so it gets a new one with a real file; otherwise the
    // move would have nothing to make stale and undo nothing to bring back.
    const std::string clip0 = (app.dir() / "clips" / "first.wav").string();
    app.on_loop([&] {
        Session s = get_db();
        WriteTransaction tx(s);
        auto seg = *get_segment(s, segment_ids[0]);
        seg.audio_path = clip0;
        std::ofstream(clip0) << "RIFF";
        update_segment(tx, seg);
        tx.commit();
        return 0;
    });
    auto r = app.put(seg0, R"({"speaker": "S2"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["speaker"], "S2");
    EXPECT_TRUE(r.json()["audio_path"].is_null());  // sarah's clip, david's segment now
    // A label that no speaker of the project has is refused, and the segment stays with S2.
    EXPECT_EQ(app.put(seg0, R"({"speaker": "S7"})").status, 400);
    EXPECT_EQ(app.get(seg0).json()["speaker"], "S2");

    // One undo takes back the move to S2, so the refused move to S7 must not have added a step of
    // its own.
    ASSERT_EQ(app.post(base() + "/undo", "").status, 200);
    EXPECT_EQ(app.get(seg0).json()["speaker"], "S1");
    EXPECT_EQ(app.get(seg0).json()["audio_path"], clip0);

    // Changed before the second pass, which has to recognise the same voice as S1 and leave the
    // chosen name and role alone instead of casting afresh.
    ASSERT_EQ(app.put(base() + "/speakers/S1", R"({"name": "Anna", "voice_role": "lisa"})").status, 200);
    run_pass();
    const Json list = speakers();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["name"], "Anna");
    EXPECT_EQ(list[0]["voice_role"], "lisa");
    EXPECT_EQ(list[1]["voice_role"], "david");
    EXPECT_EQ(labels(), (std::vector<std::string>{"S1", "S2", "S1", "S2", "S1", "S2"}));

    // A split's halves and a merge keep the speaker.
    const double middle = (spans[1].first + spans[1].second) / 2;
    // Segment 1 is cut at its midpoint, so S2 appears twice in a row and the list grows from six
    // to seven.
    r = app.post("/api/v1/segments/" + std::to_string(segment_ids[1]) + "/split-at-time", Json{{"time", middle}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(labels(), (std::vector<std::string>{"S1", "S2", "S2", "S1", "S2", "S1", "S2"}));
    const Json rows = segments();
    // The halves' ids come from a fresh fetch, not from segment_ids, which knows nothing of the
    // split.
    r = app.post("/api/v1/segments/merge", Json{{"segment_ids", {rows[1]["id"], rows[2]["id"]}}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(labels(), (std::vector<std::string>{"S1", "S2", "S1", "S2", "S1", "S2"}));
}

TEST_F(SpeakersApiTest, AMultiSpeakerTranscriptEndsWithThePass) {
    // Subtitles as the transcript, one cue a turn: the import queues the pass.
    std::string srt;
    // Formats seconds as an SRT time, rounded to the nearest millisecond: 75.5 gives 75500 ms,
    // hence 00:01:15,500. The hour is fixed at 00, enough for this short talk.
    const auto stamp = [](double t) {
        char buf[32];
        const int ms = static_cast<int>(t * 1000.0 + 0.5);
        std::snprintf(buf, sizeof buf, "00:%02d:%02d,%03d", ms / 60000, ms / 1000 % 60, ms % 1000);
        return std::string(buf);
    };
    for (std::size_t i = 0; i < spans.size(); ++i)
        srt += std::to_string(i + 1) + "\n" + stamp(spans[i].first) + " --> " + stamp(spans[i].second) + "\n" +
               TURNS[i] + "\n\n";
    // The cues stay unmerged, since the labels below expect one segment for each of the six turns.
    auto r = app.post(base() + "/subtitles", Json{{"text", srt}, {"format", "srt"}, {"merge", false}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    const Json pass = finished_jobs("SPEAKERS");
    ASSERT_EQ(pass.size(), 1u);
    EXPECT_EQ(pass[0]["status"], "done") << pass[0].dump();
    EXPECT_EQ(labels(), (std::vector<std::string>{"S1", "S2", "S1", "S2", "S1", "S2"}));

    // A recognition (the mock's three fixed segments) ends with it too, in the same job.
    r = app.post("/api/v1/jobs/asr", Json{{"project_id", project_id}}.dump());
    ASSERT_EQ(r.status, 201) << r.body;
    const Json asr = finished_jobs("ASR");
    ASSERT_EQ(asr.size(), 1u);
    EXPECT_EQ(asr[0]["status"], "done") << asr[0].dump();
    EXPECT_NE(asr[0]["logs"].get<std::string>().find("Finding speakers"), std::string::npos) << asr[0]["logs"];
    // Still the single job of the import: the recognition ran its pass inside the ASR job and
    // queued no other.
    EXPECT_EQ(finished_jobs("SPEAKERS").size(), 1u);
    // Which label a segment gets is left open, because the mock's segments do not follow the
    // turns; each must merely have one.
    for (const auto& label : labels()) EXPECT_NE(label, "-");

    // Without the flag, nothing follows a transcript.
    ASSERT_EQ(app.put(base(), R"({"multi_speaker": false})").status, 200);
    r = app.post("/api/v1/jobs/asr", Json{{"project_id", project_id}}.dump());
    ASSERT_EQ(r.status, 201) << r.body;
    // The first ASR job is still listed, so a non-empty list is not enough; the wait ends when
    // both are there and finished.
    ASSERT_TRUE(wait_until([&] { return finished_jobs("ASR").size() == 2u; }, 60s));
    // Newest first.
    EXPECT_EQ(finished_jobs("ASR")[0]["logs"].get<std::string>().find("Finding speakers"), std::string::npos);
    // The new recognition replaced the segments, so there are three, none with a speaker.
    EXPECT_EQ(labels(), (std::vector<std::string>(3, "-")));
}

TEST_F(SpeakersApiTest, SynthesisSpeaksOwnRoleThenSpeakersThenTheJobsVoice) {
    run_pass();
    // Segment 2 belongs to S1 but gets a role of its own, and segment 4 loses its speaker, so
    // every source of a voice occurs in one job.
    ASSERT_EQ(app.put("/api/v1/segments/" + std::to_string(segment_ids[2]), R"({"voice_role": "mike"})").status, 200);
    ASSERT_EQ(app.put("/api/v1/segments/" + std::to_string(segment_ids[4]), R"({"speaker": null})").status, 200);
    auto r = app.post("/api/v1/jobs/tts", Json{{"project_id", project_id}, {"voice", "emily"}}.dump());
    ASSERT_EQ(r.status, 201) << r.body;
    const Json tts = finished_jobs("TTS");
    ASSERT_EQ(tts.size(), 1u);
    ASSERT_EQ(tts[0]["status"], "done") << tts[0].dump();
    const std::string logs = tts[0]["logs"];
    // Segment 0 takes sarah from S1, and 1, 3 and 5 take david from S2. Segment 2 has its own
    // mike, and 4, with neither role nor speaker, falls back to the job's emily.
    const std::vector<std::string> expected = {"sarah", "david", "mike", "david", "emily", "david"};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The closing space ends the role, so a longer role name that merely begins the same does
        // not match.
        const std::string line =
            "<<<<voice segment_id=" + std::to_string(segment_ids[i]) + " voice_role=" + expected[i] + " ";
        EXPECT_NE(logs.find(line), std::string::npos) << line << "\n" << logs;
    }
}

}  // namespace

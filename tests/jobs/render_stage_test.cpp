// The render stage through the HTTP API with the real ffmpeg, and the whole mock pipeline.

#include <cmath>

#include <nlohmann/json.hpp>

#include "stage_fixture.hpp"
#include "support/file_list.hpp"
#include "media/subtitle_parse.hpp"
#include "support/media_files.hpp"

using namespace sonvero;
using namespace sonvero::test;
namespace fs = std::filesystem;
using Messages = std::vector<std::string>;

namespace {

// Returns the first stream of the type, or null if there is none, so callers assert on it before
// they dereference it. The pointer goes into the caller's vector: keep that vector in a variable,
// since a temporary would leave the pointer dangling.
const StreamInfo* stream_of(const std::vector<StreamInfo>& streams, const std::string& type) {
    for (const auto& s : streams)
        if (s.codec_type == type) return &s;
    return nullptr;
}

}  // namespace

// Adds to the stage fixture a builder for projects with chosen segments and clips, and a scratch
// directory set as TMPDIR, which tests list afterwards to check that a render left no file behind.
class RenderStageTest : public StageTest {
protected:
    RenderStageTest() { env.set("TMPDIR", tmp.path().string()); }

    // A project in "es" over a 3-second video; segments get clips where `clip` says so.
    struct Spec {
        double start, end;
        std::string original, translated;
        // None leaves the segment without an audio path. Missing sets a path at which no file
        // exists, and Junk puts plain text in the .wav file. Only Tone gives a clip that can be
        // played.
        enum { None, Tone, Missing, Junk } clip;
    };
    // Creates the project, adds one segment per spec, then attaches the clips. It may be called
    // several times in one test: the video and the tone are made once and shared, while each clip
    // file is named after its segment's id. Specs, ids and segments are matched by index, so
    // segments() has to return them in the order in which they were added.
    std::int64_t project_with(const std::vector<Spec>& specs) {
        const fs::path video = app.dir() / "in.mp4";
        if (!fs::exists(video)) make_video(video, 3.0);
        const auto pid = add_project("es", video.string());
        std::vector<Row> rows;
        for (const Spec& s : specs) rows.push_back(Row{s.start, s.end, s.original, "tts_done", s.translated});
        const auto ids = add_segments(pid, rows);
        const fs::path tone = app.dir() / "tone.wav";
        if (!fs::exists(tone)) make_tone(tone, 0.4);
        auto segs = segments(pid);
        for (std::size_t i = 0; i < specs.size(); ++i) {
            Segment seg = segs[i];
            const fs::path clip = app.dir() / "clips" / (std::to_string(ids[i]) + ".wav");
            fs::create_directories(clip.parent_path());
            // The continue in the None case belongs to the for loop, so it skips the path
            // assignment and the update below. The other cases break out of the switch only and do
            // reach them, which is how Missing gets a path without a file.
            switch (specs[i].clip) {
                case Spec::None: continue;
                case Spec::Tone: fs::copy_file(tone, clip, fs::copy_options::overwrite_existing); break;
                case Spec::Junk: std::ofstream(clip) << "not audio"; break;
                case Spec::Missing: break;
            }
            seg.audio_path = clip.string();
            update(seg);
        }
        return pid;
    }
    // The folder is named after the target language, so this holds only for the "es" projects that
    // project_with makes. The pipeline test builds its own path for "ja".
    fs::path output_dir(std::int64_t pid) { return project_dir(pid) / "spanish" / "output"; }

    TempDir tmp{"sonvero-render-stage-tmp"};
    EnvGuard env;
};

// The four segments each take a different route: a complete one, one without a translation, one
// whose clip file is gone, and one with neither text nor clip. The first three have an audio path
// and so are counted as 3 to render; the missing file then leaves 2 to process.
TEST_F(RenderStageTest, RendersVideoAndSubtitlesAndRecordsThePaths) {
    const auto pid = project_with({{0.2, 1.0, "Hello", "Hola", Spec::Tone},
                                   {1.2, 1.8, "Again", "", Spec::Tone},
                                   {2.0, 2.3, "Gone", "Ido", Spec::Missing},
                                   {2.5, 2.9, "", "", Spec::None}});
    const Job j = run_job("render", pid);
    ASSERT_EQ(j.status, "done") << j.error_message.value_or("") << j.logs;
    const fs::path out = output_dir(pid);
    const std::string video = (out / "dubbed.mp4").string();
    const Segment gone = segments(pid).at(2);
    EXPECT_EQ(log_messages(j.logs),
              (Messages{"Starting RENDER job", "Starting video render...", "Rendering 3 audio segments...",
                        "Warning: audio clip of segment " + std::to_string(gone.id) + " not found at " +
                            gone.audio_path.value_or("") + ", skipped",
                        "Processing 2 audio segments...", "Combining video with dubbed audio...",
                        "Audio processing complete", "Video render complete, generating subtitles...",
                        "Render completed: " + video, "Job completed successfully"}));
    // The stored column is compared as text, so the order of the keys and the spaces after colons
    // and commas count as well.
    EXPECT_EQ(j.output_paths, R"({"video": ")" + video + R"(", "srt": ")" + (out / "subtitles.srt").string() +
                                  R"(", "original_srt": ")" + (out / "original-subtitles.srt").string() +
                                  R"(", "vtt": ")" + (out / "subtitles.vtt").string() + R"(", "original_vtt": ")" +
                                  (out / "original-subtitles.vtt").string() + R"("})");
    EXPECT_EQ(project(pid).status, "rendered");
    // Segment 2 has no translation and falls back to its original text, and segment 3 keeps its
    // cue although its clip was skipped. Times are cut to milliseconds, not rounded: the doubles
    // nearest to 1.2 and 2.3 lie just below them and give 1,199 and 2,299, while the one for 1.8
    // lies just above and gives 1,800.
    EXPECT_EQ(read_file(out / "subtitles.srt"),
              "1\n00:00:00,200 --> 00:00:01,000\nHola\n\n2\n00:00:01,199 --> 00:00:01,800\nAgain\n\n"
              "3\n00:00:02,000 --> 00:00:02,299\nIdo\n");  // the segment without text gets no cue
    EXPECT_EQ(read_file(out / "original-subtitles.srt"),
              "1\n00:00:00,200 --> 00:00:01,000\nHello\n\n2\n00:00:01,199 --> 00:00:01,800\nAgain\n\n"
              "3\n00:00:02,000 --> 00:00:02,299\nGone\n");
    const auto streams = probe_streams(video);
    // An assertion that ends the test here, because the next line dereferences the result.
    ASSERT_TRUE(stream_of(streams, "audio"));
    EXPECT_EQ(stream_of(streams, "audio")->codec_name, "aac");
    // Whatever the render put in TMPDIR has to be gone once the job is done.
    EXPECT_EQ(regular_files_under(tmp.path()), Messages{});

    // The jobs API hands the paths back as an object.
    const auto answer = app.get("/api/v1/jobs/" + std::to_string(j.id)).json();
    EXPECT_EQ(answer["output_paths"]["video"], video);

    // A second render replaces all three files.
    Segment first = segments(pid)[0];
    first.translated_text = "Buenos días";
    update(first);
    const Job again = run_job("render", pid);
    ASSERT_EQ(again.status, "done") << again.logs;
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with". The "2" at the end of the prefix shows that the second cue still follows directly.
    EXPECT_EQ(read_file(out / "subtitles.srt").rfind("1\n00:00:00,200 --> 00:00:01,000\nBuenos días\n\n2\n", 0), 0u);
    EXPECT_TRUE(decodes_cleanly(video));
}

// The translation and the original text go into the video as soft tracks (the source's own
// subtitles do not), from the subtitles made for this very render, and beside it as WebVTT.
TEST_F(RenderStageTest, SubtitleTracksInTheVideoAndWebVttBesideIt) {
    const auto pid = project_with({{0.2, 1.0, "Hello", "Hola", Spec::Tone}, {1.2, 1.8, "Again", "", Spec::Tone}});
    const fs::path own_srt = app.dir() / "own.srt";
    std::ofstream(own_srt) << "1\n00:00:00,500 --> 00:00:01,500\nBonjour\n";
    const fs::path with_subs = app.dir() / "with subs.mp4";
    // Copies the generated video and adds a French subtitle track. If the render carried that
    // track over, it would show up below as a third subtitle stream.
    const ToolResult made =
        run_tool({"ffmpeg", "-v", "error", "-y", "-i", (app.dir() / "in.mp4").string(), "-i", own_srt.string(), "-map",
                  "0", "-map", "1", "-c", "copy", "-c:s", "mov_text", "-metadata:s:s:0", "language=fre",
                  with_subs.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    Project p = project(pid);
    p.video_path = with_subs.string();
    // The source language decides the tag of the original text's track: "en" becomes "eng" below,
    // whereas a project without one gets "und" in the burn test.
    p.source_language = "en";
    save_project(p);

    // Renders the same project twice with a different first translation. The second pass would
    // fail if the video were given the subtitle file left by the first one.
    for (const std::string first : {"Hola", "Buenos días"}) {
        SCOPED_TRACE(first);
        Segment seg = segments(pid)[0];
        seg.translated_text = first;
        update(seg);
        const Job j = run_job("render", pid);
        ASSERT_EQ(j.status, "done") << j.logs;
        EXPECT_FALSE(has_line(j, "Burning subtitles into the picture..."));
        const fs::path video = output_dir(pid) / "dubbed.mp4";
        std::vector<StreamInfo> subs;
        for (const StreamInfo& st : probe_streams(video))
            if (st.codec_type == "subtitle") subs.push_back(st);
        // Exactly two tracks, the translation first and marked as default, then the original. The
        // French one is not among them.
        ASSERT_EQ(subs.size(), 2u);
        EXPECT_EQ(subs[0].codec_name, "mov_text");
        EXPECT_EQ(subs[0].language, "spa");
        EXPECT_EQ(subs[0].handler_name, "Spanish");
        EXPECT_TRUE(subs[0].is_default);
        EXPECT_EQ(subs[1].codec_name, "mov_text");
        EXPECT_EQ(subs[1].language, "eng");
        EXPECT_EQ(subs[1].handler_name, "English");
        EXPECT_FALSE(subs[1].is_default);
        // Read back from the video, each cue ends with a blank line, including the last; the .srt
        // file beside it ends with a single newline. The two are therefore not equal byte for
        // byte.
        EXPECT_EQ(subtitle_text(video, 0),
                  "1\n00:00:00,200 --> 00:00:01,000\n" + first + "\n\n2\n00:00:01,199 --> 00:00:01,800\nAgain\n\n");
        EXPECT_NE(subtitle_text(video, 1).find("Hello"), std::string::npos);
        // The subtitles do not shorten the video.
        EXPECT_NEAR(media_duration(video), 3.0, 0.1);
        EXPECT_TRUE(decodes_cleanly(video));

        const auto vtt = subtitles::parse_subtitles(read_file(output_dir(pid) / "subtitles.vtt"),
                                                    subtitles::SubtitleFormat::Vtt);
        ASSERT_EQ(vtt.cues.size(), 2u);
        EXPECT_EQ(vtt.cues[0].text, first);
        // The start is written as 1.199, as in the .srt file, so it is 0.001 away from 1.2 and the
        // tolerance must be wider than that.
        EXPECT_NEAR(vtt.cues[1].start, 1.2, 0.002);
        const auto original = subtitles::parse_subtitles(read_file(output_dir(pid) / "original-subtitles.vtt"),
                                                         subtitles::SubtitleFormat::Vtt);
        ASSERT_EQ(original.cues.size(), 2u);
        EXPECT_EQ(original.cues[0].text, "Hello");
    }
}

// Asked for per job: the translation is drawn into the picture, which is re-encoded; the soft
// tracks are there too.
TEST_F(RenderStageTest, BurnSubtitlesDrawsTheTranslationIntoThePicture) {
    // The cue runs from 0.5 to 2.5 s of a 3-second video, which leaves a stretch before it in
    // which the picture must stay as it was.
    const auto pid = project_with({{0.5, 2.5, "Hello world", "Hola mundo", Spec::Tone}});
    const fs::path blue = app.dir() / "blue.mp4";
    // A plain blue picture makes any drawn text show up as differing pixels. At 10 frames per
    // second for 3 seconds it has 30 frames, and it has no sound of its own.
    const ToolResult made = run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=blue:s=320x240:r=10:d=3",
                                      "-c:v", "libx264", "-pix_fmt", "yuv420p", blue.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    Project p = project(pid);
    p.video_path = blue.string();
    save_project(p);

    // The flag travels in the request body and so applies to this job alone; nothing is changed in
    // the project.
    const Job j = run_job("render", R"({"project_id": )" + std::to_string(pid) + R"(, "burn_subtitles": true})");
    ASSERT_EQ(j.status, "done") << j.logs;
    EXPECT_TRUE(has_line(j, "Burning subtitles into the picture..."));
    const fs::path video = output_dir(pid) / "dubbed.mp4";
    const auto streams = probe_streams(video, true);
    // Picture, dubbed sound, translation and original, in that order. The indexes used below rely
    // on it.
    ASSERT_EQ(streams.size(), 4u);
    EXPECT_EQ(streams[0].width, 320);
    EXPECT_EQ(streams[0].height, 240);
    // 10 frames per second times 3 seconds: re-encoding the picture must neither drop nor repeat
    // frames.
    EXPECT_EQ(streams[0].frames, 30);
    EXPECT_EQ(streams[2].language, "spa");
    EXPECT_EQ(streams[3].language, "und");  // the source language was never detected

    // Inside the cue the text covers part of the blue; before it the picture is the source's.
    auto differing = [&](double at) { return differing_pixel_share(frame_rgb(blue, at), frame_rgb(video, at)); };
    // A 320x240 frame has 76800 pixels, so the text at 1.5 s must change more than 384 of them.
    // Before the cue, at 0.2 s, fewer than 39 may differ, which leaves a little room for the
    // re-encoding.
    EXPECT_GT(differing(1.5), 0.005);
    EXPECT_LT(differing(0.2), 0.0005);
}

// The background is mixed in only if the project asks for it, its separation is "done" and the
// file exists. Each of the last three cases breaks one of these conditions, and the render still
// has to succeed. Only the missing file is worth a warning; the other two are passed over without
// a line in the log.
TEST_F(RenderStageTest, BackgroundChoice) {
    struct Case {
        bool preserve;
        std::optional<std::string> status;
        bool file_present;
        std::optional<std::string> line;  // the stage's background log line, if any
    };
    const fs::path bg = app.dir() / "background.wav";
    // As long as the video, so it can still be heard after the speech has ended.
    make_tone(bg, 3.0, 220, 44100, 2);
    const std::vector<Case> cases = {
        {true, "done", true, "Mixing with separated background music..."},
        {true, "done", false, "Warning: Background audio not found at " + (app.dir() / "gone.wav").string() +
                                  ", rendering without it"},
        {true, "failed", true, std::nullopt},
        {false, "done", true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.preserve << " " << c.status.value_or("-") << " " << c.file_present);
        // A new project for each case, so its output cannot be mistaken for that of the case
        // before.
        const auto pid = project_with({{0.5, 1.0, "Hi", "Hola", Spec::Tone}});
        Project p = project(pid);
        p.preserve_bg_music = c.preserve;
        p.bg_separation_status = c.status;
        // Without the file, the path names one that was never created, which matches the path in
        // the expected warning.
        p.bg_audio_path = c.file_present ? bg.string() : (app.dir() / "gone.wav").string();
        p.bg_gain = -2;
        save_project(p);
        const Job j = run_job("render", pid);
        ASSERT_EQ(j.status, "done") << j.logs;
        const Messages m = log_messages(j.logs);
        // Index 3 follows the job's start line, the stage's start line and "Rendering 1 audio
        // segments...". With no background line to log, the processing line moves up into that
        // place.
        EXPECT_EQ(m.at(3), c.line.value_or("Processing 1 audio segments..."));
        // Measured for one second from 1.5 s, when the segment, which ends at 1.0 s, is over. A
        // level below -60 dB in the other cases also shows that the source video's own sound is
        // not kept under the dub.
        if (c.line && c.file_present)  // the background is heard where the speech is silent
            EXPECT_GT(audio_peak_db(output_dir(pid) / "dubbed.mp4", 1.5, 1.0), -30.0);
        else
            EXPECT_LT(audio_peak_db(output_dir(pid) / "dubbed.mp4", 1.5, 1.0), -60.0);
    }
}

// A clip that cannot be read is left out like a missing one, and the log names its segment.
TEST_F(RenderStageTest, AnUnreadableClipIsSkippedAndNamed) {
    // One readable clip beside the bad one, so the render still has something to dub and can
    // finish.
    const auto pid = project_with({{0.2, 1.0, "Hello", "Hola", Spec::Tone}, {1.2, 1.8, "Bad", "Mal", Spec::Junk}});
    const auto bad = segments(pid).at(1).id;
    const Job j = run_job("render", pid);
    ASSERT_EQ(j.status, "done") << j.logs;
    EXPECT_NE(j.logs.find("Warning: audio clip of segment " + std::to_string(bad) + " cannot be read"),
              std::string::npos)
        << j.logs;
    EXPECT_TRUE(fs::exists(output_dir(pid) / "dubbed.mp4"));
    EXPECT_EQ(project(pid).status, "rendered");
}

// Outputs are published together and only by a render that succeeds: a failed one leaves the
// previous video, subtitles and status as they were, and no pending file.
TEST_F(RenderStageTest, AFailedRenderKeepsThePreviousOutputsAndStatus) {
    const auto pid = project_with({{0.2, 1.0, "Hello", "Hola", Spec::Tone}});
    ASSERT_EQ(run_job("render", pid).status, "done");
    // The first render's results are noted here, before anything is changed, to be compared after
    // the failure.
    const std::string srt = read_file(output_dir(pid) / "subtitles.srt");
    const auto video_size = fs::file_size(output_dir(pid) / "dubbed.mp4");

    Segment seg = segments(pid).at(0);
    // With a new translation, subtitles written by the failing render would differ from the saved
    // ones. Unchanged text would prove nothing.
    seg.translated_text = "Adiós";
    update(seg);
    // Overwrites the source video in place: the project's path stays valid, but the file no longer
    // holds a video, so the render fails on its content.
    std::ofstream(project(pid).video_path, std::ios::trunc) << "no longer a video";
    const Job j = run_job("render", pid);
    ASSERT_EQ(j.status, "failed") << j.logs;
    // This is the failed job's own row, which names no outputs although the earlier files are
    // still there.
    EXPECT_EQ(j.output_paths, "");
    // Still the status set by the first render; the failure does not reset it.
    EXPECT_EQ(project(pid).status, "rendered");
    EXPECT_EQ(read_file(output_dir(pid) / "subtitles.srt"), srt);
    EXPECT_EQ(fs::file_size(output_dir(pid) / "dubbed.mp4"), video_size);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(output_dir(pid))) names.push_back(e.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted before the comparison. The
    // exact list would also reveal a leftover pending file.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dubbed.mp4", "original-subtitles.srt", "original-subtitles.vtt",
                                               "subtitles.srt", "subtitles.vtt"}));
    EXPECT_EQ(regular_files_under(tmp.path()), Messages{});
}

TEST_F(RenderStageTest, NoClipCopiesTheVideoAndStillWritesSubtitles) {
    // No original text at all: that language gets no track (and an empty file).
    const auto pid = project_with({{0.2, 1.0, "", "Hola", Spec::None}});
    const Job j = run_job("render", pid);
    ASSERT_EQ(j.status, "done") << j.logs;
    EXPECT_TRUE(has_line(j, "Rendering 0 audio segments..."));
    EXPECT_TRUE(has_line(j, "No audio segments, copying original video"));
    // The picture and the source's own sound, and the translation's track.
    const auto streams = probe_streams(output_dir(pid) / "dubbed.mp4");
    // Only one subtitle track: the original text is empty, so no second track is added, unlike in
    // the renders above that have both texts.
    ASSERT_EQ(streams.size(), 3u);
    EXPECT_EQ(streams[0].codec_type, "video");
    EXPECT_EQ(streams[1].codec_name, "aac");
    EXPECT_EQ(streams[2].codec_name, "mov_text");
    EXPECT_EQ(streams[2].language, "spa");
    EXPECT_EQ(subtitle_text(output_dir(pid) / "dubbed.mp4", 0), "1\n00:00:00,200 --> 00:00:01,000\nHola\n\n");
    EXPECT_EQ(read_file(output_dir(pid) / "subtitles.srt"), "1\n00:00:00,200 --> 00:00:01,000\nHola\n");
    // With no cues the .srt file is written with zero bytes, whereas the WebVTT file keeps its
    // header line.
    EXPECT_EQ(read_file(output_dir(pid) / "original-subtitles.srt"), "");
    EXPECT_EQ(read_file(output_dir(pid) / "original-subtitles.vtt"), "WEBVTT\n");
    EXPECT_EQ(project(pid).status, "rendered");
}

// A translation made of nothing but white space, here " \n", counts as none. The clips do not
// help: the job fails before any output is published, and the project keeps the status it was
// created with.
TEST_F(RenderStageTest, AProjectWithoutATranslationIsNotDubbed) {
    // Clips and original texts, but no translation worth the name: nothing would be dubbed.
    const auto pid = project_with({{0.2, 1.0, "Hello", "", Spec::Tone}, {1.2, 1.8, "Again", " \n", Spec::Tone}});
    const Job j = run_job("render", pid);
    ASSERT_EQ(j.status, "failed") << j.logs;
    EXPECT_EQ(j.error_message.value_or(""), "Nothing to dub: no segment has a translation in es");
    // The leading "] " is the end of the time prefix, so the message has to start right after it.
    EXPECT_NE(j.logs.find("] Job failed: Nothing to dub: no segment has a translation in es"), std::string::npos)
        << j.logs;
    EXPECT_EQ(j.output_paths, "");
    EXPECT_EQ(project(pid).status, "created");
    EXPECT_FALSE(fs::exists(output_dir(pid) / "dubbed.mp4"));
    EXPECT_FALSE(fs::exists(output_dir(pid) / "subtitles.srt"));

    // One translated segment is enough; the untranslated one keeps its original text in the
    // translated subtitles.
    Segment second = segments(pid)[1];
    second.translated_text = "Otra vez";
    update(second);
    const Job again = run_job("render", pid);
    ASSERT_EQ(again.status, "done") << again.logs;
    // "Hello" is the first segment's original text, used because its translation is still empty.
    EXPECT_EQ(read_file(output_dir(pid) / "subtitles.srt"),
              "1\n00:00:00,200 --> 00:00:01,000\nHello\n\n2\n00:00:01,199 --> 00:00:01,800\nOtra vez\n");
}

TEST_F(RenderStageTest, ACancelDuringTheRenderEndsItWithoutAVideo) {
    // A clip half an hour in, over a background: the track lasts half an hour, long enough to
    // be cancelled while ffmpeg encodes it.
    const auto pid = project_with({{0.2, 1.0, "Hello", "Hola", Spec::Tone}, {1800.0, 1800.4, "Late", "Tarde", Spec::Tone}});
    const fs::path bg = app.dir() / "background.wav";
    make_tone(bg, 3.0, 220, 44100, 2);
    Project p = project(pid);
    // The preserve flag and the "done" status are both needed, or the background would be left
    // out.
    p.preserve_bg_music = true;
    p.bg_separation_status = "done";
    p.bg_audio_path = bg.string();
    save_project(p);

    // The job is started with create, which returns its id as soon as it is accepted, because the
    // test has to act while the job is still running.
    const auto id = create("render", R"({"project_id": )" + std::to_string(pid) + "}");
    // This log line announces the step that combines video and sound, so the cancel is sent only
    // once the render has got that far.
    ASSERT_TRUE(wait_until([&] { return has_line(job(id), "Combining video with dubbed audio..."); }, 30s))
        << job(id).logs;
    // Makes sure that the cancel below meets a running job and not one that has already ended.
    ASSERT_EQ(job(id).status, "running");
    EXPECT_EQ(app.post("/api/v1/jobs/" + std::to_string(id) + "/cancel", "").status, 200);
    // The cancel request is answered before the job has necessarily stopped, so the status is
    // polled until it is a final one.
    ASSERT_TRUE(wait_until([&] { return is_final(job(id).status); }, 30s));
    const Job j = job(id);
    EXPECT_EQ(j.status, "cancelled") << j.logs;
    EXPECT_EQ(log_messages(j.logs).back(), "Job cancelled") << j.logs;
    EXPECT_EQ(j.output_paths, "");
    EXPECT_EQ(project(pid).status, "created");
    // Neither the video nor its partial file, nor the subtitles.
    EXPECT_EQ(regular_files_under(output_dir(pid)), Messages{});
    EXPECT_EQ(regular_files_under(tmp.path()), Messages{});
}

// Adds nothing to the fixture; it gives the pipeline test a suite name of its own and keeps the
// helpers and the TMPDIR check.
class MockPipelineTest : public RenderStageTest {};

// Takes one project through all the stages by way of the HTTP API. No segments are inserted by
// hand: each stage works on what the earlier ones left in the project, so their order in the list
// matters.
TEST_F(MockPipelineTest, TranscribeTranslateSynthesiseAndRenderAGeneratedVideo) {
    const fs::path video = app.dir() / "talk.mp4";
    make_video(video, 12.0);
    auto created = app.post("/api/v1/projects", R"({"video_path": ")" + video.string() + R"(", "target_language": "ja"})");
    ASSERT_EQ(created.status, 201) << created.body;
    const std::int64_t pid = created.json()["id"];

    // Switched on before the first job, since the loop reads back the progress values of every
    // stage.
    trace_progress();
    for (const std::string stage : {"asr", "translate", "tts", "bg-separation", "render"}) {
        SCOPED_TRACE(stage);
        const Job j = run_job(stage, pid);
        ASSERT_EQ(j.status, "done") << j.error_message.value_or("") << "\n" << j.logs;
        // Every value the job's row was given: never lower than the one before, 1 at the end.
        const std::vector<double> trace = progress_trace(j.id);
        EXPECT_TRUE(rises_to_one(trace));
        if (stage == "translate") {  // segments translated over segments to translate
            // Three segments are translated, so progress may only be 0, 1/3, 2/3 or 1. Multiplied
            // by 3 these are whole numbers up to a rounding error, whereas 0.5 would give 1.5 and
            // fail.
            for (double v : trace) EXPECT_TRUE(v == 0.0 || std::abs(v * 3.0 - std::round(v * 3.0)) < 1e-9) << v;
        }
    }
    EXPECT_EQ(project(pid).status, "rendered");
    const fs::path out = project_dir(pid) / "japanese" / "output";
    const fs::path dubbed = out / "dubbed.mp4";

    ASSERT_TRUE(fs::exists(dubbed));
    EXPECT_TRUE(decodes_cleanly(dubbed));
    const auto streams = probe_streams(dubbed, true);
    const auto source = probe_streams(video, true);
    // All the streams used below are checked first, except the source's, whose video stream is
    // taken for granted from make_video.
    ASSERT_TRUE(stream_of(streams, "video") && stream_of(streams, "audio"));
    // The same number of frames as the source: the dub replaces the sound without cutting or
    // lengthening the picture.
    EXPECT_EQ(stream_of(streams, "video")->frames, stream_of(source, "video")->frames);
    EXPECT_EQ(stream_of(streams, "audio")->codec_name, "aac");
    EXPECT_NEAR(media_duration(dubbed), 12.0, 0.2);

    const std::string srt = read_file(out / "subtitles.srt");
    const std::string original = read_file(out / "original-subtitles.srt");
    // Only the number and the times of the first cue are fixed. Its text is the translation, which
    // merely has to make the file differ from the original one.
    EXPECT_EQ(srt.rfind("1\n00:00:00,000 --> 00:00:03,500\n", 0), 0u) << srt;
    EXPECT_NE(original.find("Hello, welcome to this video."), std::string::npos) << original;
    EXPECT_NE(srt, original);
    // A line holding just "3" is the number of a third cue, which agrees with the thirds in the
    // translation progress.
    EXPECT_NE(original.find("\n3\n"), std::string::npos);
    EXPECT_EQ(regular_files_under(tmp.path()), Messages{});
}

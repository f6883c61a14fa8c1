// The offline engines of the shipped configuration, end to end: an English speech video dubbed
// to Spanish through the API with the real recogniser, translator, voice and renderer.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "speech_fixture.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

using namespace sonvero;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The services section of config/config.yaml.
constexpr const char* kOfflineServices =
    "services:\n"
    "  asr:\n    provider: whisper_local\n    whisper_model: en-us\n"
    "  translation:\n    provider: apertium\n"
    "  tts:\n    provider: offline\n"
    "  segment_merger:\n    enabled: false\n"
    "  audio_separation:\n    provider: demucs\n    model: centre\n";

// Decodes up to `duration` seconds from `start` into 16 kHz mono samples by letting ffmpeg write
// headerless 16-bit data to `raw` and reading that file back. A file shorter than `duration`
// simply gives fewer samples.
std::vector<std::int16_t> decode_mono16k(const fs::path& media, double start, double duration, const fs::path& raw) {
    // Both -ss and -t stand before -i, so they limit what is read from the input. -y lets a loop
    // reuse the same raw path, and run_tool throws if ffmpeg fails, so an old raw file is not read
    // by mistake.
    test::run_tool({"ffmpeg", "-v", "error", "-y", "-ss", std::to_string(start), "-t", std::to_string(duration), "-i",
                    media.string(), "-vn", "-ac", "1", "-ar", "16000", "-f", "s16le", raw.string()});
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Two bytes make one sample, so one second of audio is 32000 bytes and 16000 samples.
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

int peak(const std::vector<std::int16_t>& samples) {
    int p = 0;
    // Widened to int before abs, because -32768 has no positive counterpart in 16 bits. An empty
    // vector gives 0 and so fails the loudness checks below.
    for (auto s : samples) p = std::max(p, std::abs(int(s)));
    return p;
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs one stage's job on the project to its end; expects "done".
nlohmann::ordered_json run_stage(test::TestApp& app, const std::string& stage, const std::string& body) {
    // Starts the job, then polls it by id until it reaches a final status. The checks in here are
    // EXPECT, since the ASSERT macros need a function that returns void.
    auto job = app.post("/api/v1/jobs/" + stage, body);
    EXPECT_EQ(job.status, 201) << job.body;
    const auto id = job.json()["id"].get<std::int64_t>();
    nlohmann::ordered_json state;
    // Failure and cancellation end the wait too, so a broken stage is reported straight away with
    // its state instead of using up the 4 minutes.
    test::wait_until(
        [&] {
            state = app.get("/api/v1/jobs/" + std::to_string(id)).json();
            const auto s = state["status"].get<std::string>();
            return s == "done" || s == "failed" || s == "cancelled";
        },
        4min);
    EXPECT_EQ(state["status"], "done") << stage << ": " << state.dump();
    return state;
}

}  // namespace

TEST(OfflineDub, EnglishSpeechVideoBecomesSpanishWithTheShippedEngines) {
    // The video is generated on first use and shared by both tests, so neither may change it.
    const auto& video = test::two_sentence_video();
    test::TestAppOptions options;
    options.mode = "production";
    options.extra_yaml = kOfflineServices;
    test::TestApp app(options);
    test::TempDir scratch;

    auto created = app.post("/api/v1/projects", nlohmann::json{{"video_path", video.video.string()},
                                                                {"source_language", "en"},
                                                                {"target_language", "es"}}
                                                    .dump());
    ASSERT_EQ(created.status, 201) << created.body;
    const auto pid = created.json()["id"].get<std::int64_t>();
    // Each stage takes the same request body. What passes from one stage to the next is read from
    // the project on the server, not from this test.
    const std::string body = nlohmann::json{{"project_id", pid}}.dump();

    auto run = [&](const std::string& stage) { return run_stage(app, stage, body); };

    // The stages have to run in this order: translation needs the recognised text, the voice needs
    // the translation and the renderer needs the clips.
    run("asr");
    auto project = app.get("/api/v1/projects/" + std::to_string(pid)).json();
    std::vector<test::TimedText> heard;
    for (const auto& s : project["segments"])
        heard.push_back({s["start_time"].get<double>(), s["end_time"].get<double>(), s["original_text"].get<std::string>()});
    // A fatal check inside this helper leaves only the helper. The test goes on to the later
    // stages even when recognition was poor.
    test::expect_matches_speech(heard, video);

    run("translate");
    run("tts");
    // The final job state is kept because its output_paths name the dubbed video and both subtitle
    // files.
    const auto rendered = run("render");
    // Read again, since the copy fetched after recognition has neither translations nor clip
    // paths.
    project = app.get("/api/v1/projects/" + std::to_string(pid)).json();
    // Without this, a project with no segments would pass both loops below unchecked.
    ASSERT_FALSE(project["segments"].empty());
    for (const auto& s : project["segments"]) {
        const auto original = s["original_text"].get<std::string>();
        const auto translated = s["translated_text"].get<std::string>();
        EXPECT_FALSE(translated.empty()) << original;
        EXPECT_NE(translated, original);
        // Fatal, because reading a null path as a string on the next line would throw.
        ASSERT_TRUE(s["audio_path"].is_string()) << s.dump();
        const fs::path clip = s["audio_path"].get<std::string>();
        // The 60 seconds are only an upper bound, meant to take in the whole clip.
        const auto clip_samples = decode_mono16k(clip, 0, 60, scratch / "clip.raw");
        EXPECT_GT(clip_samples.size(), 16000u / 2) << "at least half a second of speech: " << translated;
        // 3000 of 32767 is roughly -21 dBFS, far above coding noise but well below normal speech.
        EXPECT_GT(peak(clip_samples), 3000) << "a clip that is not silent: " << clip;
        // The dubbed track carries the clip where its segment starts.
        const double start = s["start_time"].get<double>();
        const auto dubbed = decode_mono16k(rendered["output_paths"]["video"].get<std::string>(), start, 1.0,
                                           scratch / "dubbed.raw");
        EXPECT_GT(peak(dubbed), 3000) << "the dubbed video is silent at " << start;
    }
    // The translated subtitles and those in the original language are separate files, and each is
    // searched only for its own texts.
    const std::string spanish = read_text(rendered["output_paths"]["srt"].get<std::string>());
    const std::string english = read_text(rendered["output_paths"]["original_srt"].get<std::string>());
    for (const auto& s : project["segments"]) {
        // The text must appear as one unbroken run, so a renderer that wrapped long lines inside a
        // subtitle would fail here.
        EXPECT_NE(spanish.find(s["translated_text"].get<std::string>()), std::string::npos) << spanish;
        EXPECT_NE(english.find(s["original_text"].get<std::string>()), std::string::npos) << english;
    }
}

// With the background kept: a stereo video whose music differs between the channels (what the
// centre model leaves as background) under centred speech. The background track and the
// dubbed video both carry the music, also where no clip speaks.
TEST(OfflineDub, AStereoVideosBackgroundMusicIsKeptUnderTheSpanishVoice) {
    const auto& speech = test::two_sentence_video();
    test::TempDir scratch;
    const fs::path video = scratch / "music.mp4";
    // The mono voice is copied equally to left and right, while the music is 440 Hz on the left
    // and 660 Hz on the right. normalize=0 keeps amix from lowering either input: the tones stay
    // at 0.3 of full scale, about 9830 in 16-bit samples. The music source has no end of its own,
    // so duration=first stops the mix with the voice.
    test::run_tool({"ffmpeg", "-v", "error", "-y", "-i", speech.video.string(), "-f", "lavfi", "-i",
                    "aevalsrc=0.3*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=44100:c=stereo", "-filter_complex",
                    "[0:a]aresample=44100,pan=stereo|c0=c0|c1=c0[voice];"
                    "[voice][1:a]amix=inputs=2:duration=first:normalize=0[a]",
                    "-map", "0:v", "-map", "[a]", "-shortest", "-c:v", "copy", "-c:a", "aac", "-ac", "2", video.string()});

    test::TestAppOptions options;
    options.mode = "production";
    options.extra_yaml = kOfflineServices;
    test::TestApp app(options);
    auto created = app.post("/api/v1/projects", nlohmann::json{{"video_path", video.string()},
                                                                {"source_language", "en"},
                                                                {"target_language", "es"}}
                                                    .dump());
    ASSERT_EQ(created.status, 201) << created.body;
    const auto pid = created.json()["id"].get<std::int64_t>();
    // Set before any stage runs, and checked again after separation to show that the stages leave
    // the choice alone.
    ASSERT_EQ(app.put("/api/v1/projects/" + std::to_string(pid), R"({"preserve_bg_music": true})").status, 200);
    // The sentences where the speech is (recognition has its own test above).
    const std::vector<std::string> sentences = {test::FIRST_SENTENCE, test::SECOND_SENTENCE};
    // Sentences and measured regions are paired by index below, so a different count would pair
    // them wrongly or read past the end.
    ASSERT_EQ(speech.regions.size(), sentences.size());
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        auto r = app.post("/api/v1/segments", nlohmann::json{{"project_id", pid},
                                                              {"start_time", speech.regions[i].start},
                                                              {"end_time", speech.regions[i].end},
                                                              {"original_text", sentences[i]}}
                                                  .dump());
        ASSERT_EQ(r.status, 201) << r.body;
        // As recognition leaves it, for the translation to take it.
        const auto id = r.json()["id"].get<std::int64_t>();
        ASSERT_EQ(app.put("/api/v1/segments/" + std::to_string(id), R"({"status": "transcribed"})").status, 200);
    }
    const std::string body = nlohmann::json{{"project_id", pid}}.dump();
    run_stage(app, "translate", body);
    run_stage(app, "tts", body);
    // Separation must be finished before rendering, because the renderer is expected to mix in the
    // track it produces.
    const auto separated = run_stage(app, "bg-separation", body);
    const auto project = app.get("/api/v1/projects/" + std::to_string(pid)).json();
    EXPECT_EQ(project["preserve_bg_music"], true) << project.dump();
    EXPECT_EQ(project["bg_separation_status"], "done") << project.dump();
    const auto rendered = run_stage(app, "render", body);
    // The log line shows that the separated track was used, which the loudness checks alone could
    // not tell from the original sound.
    EXPECT_NE(rendered["logs"].get<std::string>().find("Mixing with separated background music"), std::string::npos)
        << rendered["logs"];

    const std::string logs = separated["logs"].get<std::string>();
    const std::string marker = "Background separation complete: ";
    const auto at = logs.find(marker);
    ASSERT_NE(at, std::string::npos) << logs;
    // The path is the rest of the line after the marker. With the marker at 0 (32 characters long)
    // and the line break at 45, this takes 13 characters from position 32. If no line break
    // follows, the count becomes huge and substr stops at the end of the log.
    const std::string bg_path = logs.substr(at + marker.size(), logs.find('\n', at) - at - marker.size());
    const auto background = decode_mono16k(bg_path, 0, 60, scratch / "bg.raw");
    EXPECT_GT(peak(background), 3000) << "the separated background is not silent";
    // Before the first sentence only the music sounds.
    const auto intro = decode_mono16k(rendered["output_paths"]["video"].get<std::string>(), 0.1,
                                      speech.regions[0].start - 0.2, scratch / "intro.raw");
    // The sample begins at 0.1 s and ends 0.1 s before the speech. For speech at 1.2 s that is one
    // second, from 0.1 to 1.1, with no voice in it to hide missing music.
    EXPECT_GT(peak(intro), 3000) << "the dubbed video keeps the music where no clip speaks";
}

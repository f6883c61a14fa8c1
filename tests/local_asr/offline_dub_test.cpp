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
    "  tts:\n    provider: espeak\n"
    "  segment_merger:\n    enabled: false\n"
    "  audio_separation:\n    provider: demucs\n    model: centre\n";

std::vector<std::int16_t> decode_mono16k(const fs::path& media, double start, double duration, const fs::path& raw) {
    test::run_tool({"ffmpeg", "-v", "error", "-y", "-ss", std::to_string(start), "-t", std::to_string(duration), "-i",
                    media.string(), "-vn", "-ac", "1", "-ar", "16000", "-f", "s16le", raw.string()});
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

int peak(const std::vector<std::int16_t>& samples) {
    int p = 0;
    for (auto s : samples) p = std::max(p, std::abs(int(s)));
    return p;
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(OfflineDub, EnglishSpeechVideoBecomesSpanishWithTheShippedEngines) {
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
    const std::string body = nlohmann::json{{"project_id", pid}}.dump();

    auto run = [&](const std::string& stage) {
        auto job = app.post("/api/v1/jobs/" + stage, body);
        EXPECT_EQ(job.status, 201) << job.body;
        const auto id = job.json()["id"].get<std::int64_t>();
        nlohmann::ordered_json state;
        test::wait_until(
            [&] {
                state = app.get("/api/v1/jobs/" + std::to_string(id)).json();
                const auto s = state["status"].get<std::string>();
                return s == "done" || s == "failed" || s == "cancelled";
            },
            4min);
        EXPECT_EQ(state["status"], "done") << stage << ": " << state.dump();
        return state;
    };

    run("asr");
    auto project = app.get("/api/v1/projects/" + std::to_string(pid)).json();
    std::vector<test::TimedText> heard;
    for (const auto& s : project["segments"])
        heard.push_back({s["start_time"].get<double>(), s["end_time"].get<double>(), s["original_text"].get<std::string>()});
    test::expect_matches_speech(heard, video);

    run("translate");
    run("tts");
    const auto rendered = run("render");
    project = app.get("/api/v1/projects/" + std::to_string(pid)).json();
    ASSERT_FALSE(project["segments"].empty());
    for (const auto& s : project["segments"]) {
        const auto original = s["original_text"].get<std::string>();
        const auto translated = s["translated_text"].get<std::string>();
        EXPECT_FALSE(translated.empty()) << original;
        EXPECT_NE(translated, original);
        ASSERT_TRUE(s["audio_path"].is_string()) << s.dump();
        const fs::path clip = s["audio_path"].get<std::string>();
        const auto clip_samples = decode_mono16k(clip, 0, 60, scratch / "clip.raw");
        EXPECT_GT(clip_samples.size(), 16000u / 2) << "at least half a second of speech: " << translated;
        EXPECT_GT(peak(clip_samples), 3000) << "a clip that is not silent: " << clip;
        // The dubbed track carries the clip where its segment starts.
        const double start = s["start_time"].get<double>();
        const auto dubbed = decode_mono16k(rendered["output_paths"]["video"].get<std::string>(), start, 1.0,
                                           scratch / "dubbed.raw");
        EXPECT_GT(peak(dubbed), 3000) << "the dubbed video is silent at " << start;
    }
    const std::string spanish = read_text(rendered["output_paths"]["srt"].get<std::string>());
    const std::string english = read_text(rendered["output_paths"]["original_srt"].get<std::string>());
    for (const auto& s : project["segments"]) {
        EXPECT_NE(spanish.find(s["translated_text"].get<std::string>()), std::string::npos) << spanish;
        EXPECT_NE(english.find(s["original_text"].get<std::string>()), std::string::npos) << english;
    }
}

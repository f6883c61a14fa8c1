// The hosted synthesiser: the exact speech request, the file it writes, and that a failure
// leaves the output path as it was.
#include <filesystem>
#include <string>
#include <vector>

#include "openai/openai_fixture.hpp"
#include "providers/openai/tts.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace sonvero {
namespace {

namespace fs = std::filesystem;
using test::FakeReply;
using test::TEST_API_KEY;

// Runs the synthesiser against the fake API and looks at the three things it leaves behind: the
// request body, the file at the output path and the log lines. Each test gets its own temporary
// directory, because gtest builds a new fixture object per test, so paths can be reused between
// tests. The failure test runs each bad reply twice, once with nothing at the output path and once
// with an old clip there.
class TTSTest : public test::OpenAITest {
protected:
    test::TempDir dir;
};

// The length is given because the bytes contain zeros: built from the literal alone, the string
// would end after 5 bytes instead of 24.
const std::string AUDIO("RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00", 24);

TEST_F(TTSTest, WritesTheReturnedBytesIntoANewDirectory) {
    test::LogCapture log("sonvero.tts");
    api.push(FakeReply::bytes(AUDIO));
    OpenAITTSService service(TEST_API_KEY);
    EXPECT_EQ(service.voice(), "alloy");
    // Neither tts nor zh exists yet, so the service has to create both levels before it can write.
    const auto out = (dir / "tts" / "zh" / "17.wav").string();
    EXPECT_EQ(run(service.synthesize("Guten Tag, \"Welt\"", "de", out)), out);
    EXPECT_EQ(test::read_file(out), AUDIO);

    const auto request = api.requests().at(0);
    EXPECT_EQ(request.path, "/v1/audio/speech");
    EXPECT_EQ(request.header("Authorization"), "Bearer " + TEST_API_KEY);
    // The raw body is compared, so the order of the keys and the escaping of the quotes count too.
    EXPECT_EQ(request.body, R"({"model":"tts-1","voice":"alloy","input":"Guten Tag, \"Welt\"","response_format":"wav"})");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "info Generating TTS for: 'Guten Tag, \"Welt\"...' (voice: alloy)",
                               "info TTS audio saved to: " + out + " (24 bytes)",
                           }));
    // No temporary file left beside the clip.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "tts" / "zh"), fs::directory_iterator()), 1);
}

TEST_F(TTSTest, RequestsDifferOnlyInVoiceAndNeverInLanguage) {
    // A handler answers all three calls, where push would need one reply for each.
    api.set_handler([](const test::FakeRequest&) { return FakeReply::bytes(AUDIO); });
    const std::string text = std::string(60, 'x');
    for (const auto& [voice, language] : std::vector<std::pair<std::string, std::string>>{
             {"nova", "en"}, {"nova", "zh"}, {"onyx", "en"}}) {
        OpenAITTSService service(TEST_API_KEY, voice);
        run(service.synthesize(text, language, (dir / (voice + language + ".wav")).string()));
    }
    const auto requests = api.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The same voice with en and with zh gives identical bodies, which shows that the language is
    // not sent.
    EXPECT_EQ(requests[0].body, requests[1].body);
    auto onyx = requests[2].json();
    EXPECT_EQ(onyx["voice"], "onyx");
    // With the voice set back to nova, the dump must equal the first body; this needs json() to
    // keep the key order as received.
    onyx["voice"] = "nova";
    EXPECT_EQ(onyx.dump(), requests[0].body);
}

TEST_F(TTSTest, FailuresLeaveTheOutputPathAsItWas) {
    test::LogCapture log("sonvero.tts");
    const std::string text = std::string(55, 'y');
    const auto head = std::string(50, 'y');
    FakeReply limited = FakeReply::json(429, {{"error", {{"message", "Rate limit reached"}}}});
    struct Case {
        FakeReply reply;
        std::string error;
    };
    // The first error quotes 50 of the text's 55 letters, which is why head is shorter than text.
    // The second carries the API's body word for word.
    const std::vector<Case> cases = {
        {FakeReply::bytes(""), "OpenAI TTS returned empty content for text: '" + head + "...'"},
        {limited, "Error code: 429 - " + limited.body},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        OpenAITTSService service(TEST_API_KEY, "echo");
        const auto fresh = dir / ("fresh-" + std::to_string(c.reply.status) + ".wav");
        api.push(c.reply);
        EXPECT_EQ(error_of(service.synthesize(text, "en", fresh.string())), c.error);
        EXPECT_FALSE(fs::exists(fresh));
        EXPECT_TRUE(log.contains("error TTS error: " + c.error));

        const auto existing = dir.write("existing.wav", "old clip");
        // The reply is queued again because the first synthesis has used up its copy.
        api.push(c.reply);
        EXPECT_EQ(error_of(service.synthesize(text, "en", existing.string())), c.error);
        EXPECT_EQ(test::read_file(existing), "old clip");
    }
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(TEST_API_KEY), std::string::npos) << line;
}

TEST_F(TTSTest, AnExistingClipIsReplaced) {
    // The old clip has 39 bytes and the new one 24, so writing over it without truncating would
    // leave 15 old bytes at the end.
    const auto out = dir.write("clip.wav", "a much longer old clip than the new one");
    api.push(FakeReply::bytes(AUDIO));
    OpenAITTSService service(TEST_API_KEY);
    run(service.synthesize("x", "en", out.string()));
    EXPECT_EQ(test::read_file(out), AUDIO);
}

}  // namespace
}  // namespace sonvero

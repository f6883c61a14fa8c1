// The hosted translator: the exact request, the reply handling and the failures it passes on.
#include <optional>
#include <string>
#include <vector>

#include "openai/openai_fixture.hpp"
#include "providers/openai/translation.hpp"
#include "support/log_capture.hpp"

namespace sonvero {
namespace {

using test::FakeReply;
using test::TEST_API_KEY;

// Checks the translator from both sides of the HTTP call. A test queues a reply on the fake API,
// runs one translation to its end, and then compares the recorded request, the returned text or
// the captured log with values written out in full. The prompt is rebuilt here from its own
// template, so a change of wording in the service has to be repeated in this one.
class TranslationTest : public test::OpenAITest {};

const std::string PROMPT_HEAD =
    "You are a professional translator. Translate the following text from {S} to {T}.\n"
    "\n"
    "Requirements:\n"
    "- Maintain the original meaning and tone\n"
    "- Use natural, fluent {T}\n"
    "- Keep the translation concise and suitable for video dubbing\n";
// Starts with a newline so that a blank line precedes it with or without a limit line: the head
// and the limit line both end in a newline themselves.
const std::string PROMPT_TAIL = "\nOnly output the translation, nothing else.";

// Puts the optional limit line between head and tail, then replaces the marks one at a time until
// find meets no more; {T} stands twice in the head, so one replacement would not do. A name that
// itself contained its mark would keep the loop running for ever.
std::string expected_prompt(const std::string& source, const std::string& target, const std::string& limit_line) {
    std::string p = PROMPT_HEAD + limit_line + PROMPT_TAIL;
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{S}", source}, {"{T}", target}})
        for (std::size_t pos; (pos = p.find(mark)) != std::string::npos;) p.replace(pos, mark.size(), value);
    return p;
}

TEST_F(TranslationTest, RequestCarriesThePromptTheTextAndTheFixedParameters) {
    struct Case {
        std::string source, target;
        std::optional<int> max_chars;
        std::string source_name, target_name, limit_line;
    };
    const std::string limit30 = "- Keep the translation under 30 characters if possible, to fit the time window\n";
    // The names show what the prompt does with a code: en and zh become English and Chinese, auto
    // becomes "the source language", and fr and ja stay as they are. A limit of 0 is treated like
    // no limit, so neither gives a limit line.
    const std::vector<Case> cases = {
        {"fr", "en", 30, "fr", "English", limit30},
        {"auto", "zh", std::nullopt, "the source language", "Chinese", ""},
        {"en", "ja", 0, "English", "ja", ""},
        {"zh", "en", 1234, "Chinese", "English",
         "- Keep the translation under 1234 characters if possible, to fit the time window\n"},
    };
    // The outer spaces, the line break and the accents must reach the API unchanged; the text is
    // not trimmed on its way out.
    const std::string text = "  Bonjour à tous,\n  «mes amis»  ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source + " -> " + c.target);
        api.push(FakeReply::chat("x"));
        OpenAITranslationService service(TEST_API_KEY, "gpt-test");
        run(service.translate(text, c.source, c.target, c.max_chars));

        const auto request = api.requests().back();
        EXPECT_EQ(request.path, "/v1/chat/completions");
        EXPECT_EQ(request.header("Authorization"), "Bearer " + TEST_API_KEY);
        nlohmann::ordered_json expected;
        expected["model"] = "gpt-test";
        expected["messages"] = nlohmann::ordered_json::array();
        expected["messages"].push_back({{"role", "system"}, {"content", expected_prompt(c.source_name, c.target_name, c.limit_line)}});
        expected["messages"].push_back({{"role", "user"}, {"content", text}});
        expected["temperature"] = 0.3;
        expected["max_tokens"] = 500;
        // Comparing the dumped text checks the order of the keys as well as their values, which is
        // why the expected body is an ordered_json filled in sending order.
        EXPECT_EQ(request.json().dump(), expected.dump());
    }
}

TEST_F(TranslationTest, DefaultModel) {
    EXPECT_EQ(OpenAITranslationService(TEST_API_KEY).model(), "gpt-4o-mini");
    api.push(FakeReply::chat("x"));
    OpenAITranslationService service(TEST_API_KEY);
    run(service.translate("a", "en", "zh", std::nullopt));
    EXPECT_EQ(api.requests().at(0).json()["model"], "gpt-4o-mini");
}

TEST_F(TranslationTest, ReplyIsTrimmedButNeitherMeasuredNorCut) {
    // Trimming covers Unicode spaces: the ideographic space and the no-break space go at the ends,
    // while the ideographic space between the words stays. An empty reply is a valid result, not
    // an error.
    const std::vector<std::pair<std::string, std::string>> replies = {
        {"   Hello,  world \n", "Hello,  world"},
        {"\n\t你好\u3000世界\u3000\u00a0\n", "你好\u3000世界"},
        {"A reply far longer than the limit of five characters", "A reply far longer than the limit of five characters"},
        {"", ""},
    };
    for (const auto& [reply, expected] : replies) {
        api.push(FakeReply::chat(reply));
        OpenAITranslationService service(TEST_API_KEY);
        // The limit of 5 is a wish put to the model, so the long third reply comes back whole.
        EXPECT_EQ(run(service.translate("text", "en", "zh", 5)), expected);
    }
}

// The log shows the first 50 characters, not bytes. The text has 52: 45 letters and "äöüßé" are
// kept and "èê" is dropped, whereas a cut after 50 bytes would split the "ü". The result keeps its
// one Chinese character and 49 of the 60 letters.
TEST_F(TranslationTest, LogsTheHeadsOfTextAndResult) {
    test::LogCapture log("sonvero.translation");
    const std::string text = std::string(45, 'a') + "äöüßéèê";  // the 50th character is "é"
    const std::string result = "短" + std::string(60, 'b');
    api.push(FakeReply::chat(result));
    OpenAITranslationService service(TEST_API_KEY);
    run(service.translate(text, "de", "en", std::nullopt));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "info Translating: '" + std::string(45, 'a') + "äöüßé...' (de \u2192 en)",
                               "info Translation result: '短" + std::string(49, 'b') + "...'",
                           }));
}

TEST_F(TranslationTest, FailuresAreLoggedAndPassedOnUnchanged) {
    test::LogCapture log("sonvero.translation");
    const std::string body = R"({"error":{"message":"Rate limit reached","code":"rate_limit_exceeded"}})";
    FakeReply limited;
    limited.status = 429;
    limited.body = body;
    api.push(limited);
    OpenAITranslationService service(TEST_API_KEY);
    const auto error = error_of(service.translate("Hi", "en", "zh", 10));
    EXPECT_EQ(error, "Error code: 429 - " + body);
    EXPECT_TRUE(log.contains("error Translation error: Error code: 429 - " + body));

    // A reply without content in its first choice.
    for (const auto& reply : {nlohmann::json({{"choices", nlohmann::json::array()}}),
                              nlohmann::json::parse(R"({"choices":[{"message":{"role":"assistant","content":null}}]})")}) {
        // Both shapes, an empty list of choices and a null content, arrive with status 200, so the
        // error can come only from reading the body.
        api.push(FakeReply::json(200, reply));
        const auto no_content = error_of(service.translate("Hi", "en", "zh", 10));
        EXPECT_EQ(no_content, "OpenAI chat completion returned no content");
        EXPECT_TRUE(log.contains("error Translation error: " + no_content));
    }
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(TEST_API_KEY), std::string::npos) << line;
}

}  // namespace
}  // namespace sonvero

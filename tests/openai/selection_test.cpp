// The hosted providers as the stages get them: selected from the configuration, with the API
// key decrypted from an "ENC:" value.
#include <string>

#include "config/crypto.hpp"
#include "openai/openai_fixture.hpp"
#include "providers/config_scope.hpp"
#include "providers/selection.hpp"
#include "support/temp_dir.hpp"

namespace sonvero {
namespace {

using test::FakeReply;

class HostedSelectionTest : public test::OpenAITest {};

TEST_F(HostedSelectionTest, SelectedProvidersSendTheDecryptedKey) {
    test::EnvGuard pass{{CONFIG_PASSPHRASE_ENV, "selection passphrase"}};
    const std::string key = "sk-live-from-enc";
    test::ConfigScope config("api_keys:\n  openai: " + encrypt_value(key) +
                             "\nservices:\n"
                             "  translation:\n    provider: openai\n    openai_model: gpt-configured\n"
                             "  tts:\n    provider: openai\n    openai_voice: fable\n");

    api.push(FakeReply::chat(" Hallo "));
    auto translator = get_translation_service();
    EXPECT_EQ(run(translator->translate("Hello", "en", "de", 20)), "Hallo");

    test::TempDir dir;
    api.push(FakeReply::bytes("RIFF"));
    auto synthesiser = get_tts_service(std::nullopt, "sarah");
    run(synthesiser->synthesize("Hallo", "de", (dir / "1.wav").string()));

    const auto requests = api.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), "Bearer " + key);
    EXPECT_EQ(requests[0].json()["model"], "gpt-configured");
    EXPECT_EQ(requests[1].json()["voice"], "nova");
}

}  // namespace
}  // namespace sonvero

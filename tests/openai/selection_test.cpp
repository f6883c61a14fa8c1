// The hosted providers as the stages get them: selected from the configuration, with the API
// key decrypted from an "ENC:" value.
#include <string>

#include "config/crypto.hpp"
#include "openai/openai_fixture.hpp"
#include "providers/config_scope.hpp"
#include "providers/openai/segment_merger.hpp"
#include "providers/selection.hpp"
#include "support/temp_dir.hpp"

namespace sonvero {
namespace {

using test::FakeReply;

// Follows the path from configuration to request: ConfigScope puts a YAML configuration in force,
// a factory builds the provider from it, and the requests recorded by the fake API show which key,
// model and voice arrived. The configuration is what links a test to the factories, so it has to
// be in place before a factory is called. Replies are queued before the call that will use them.
class HostedSelectionTest : public test::OpenAITest {};

TEST_F(HostedSelectionTest, SelectedProvidersSendTheDecryptedKey) {
    // The passphrase has to be set before encrypt_value runs below and stay set afterwards, as
    // encrypting and decrypting the key both depend on it.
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
    // The voice passed to the factory wins over openai_voice: the section says fable, yet "sarah"
    // reaches the API as nova.
    auto synthesiser = get_tts_service(std::nullopt, "sarah");
    run(synthesiser->synthesize("Hallo", "de", (dir / "1.wav").string()));

    const auto requests = api.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), "Bearer " + key);
    EXPECT_EQ(requests[0].json()["model"], "gpt-configured");
    EXPECT_EQ(requests[1].json()["voice"], "nova");
}

TEST_F(HostedSelectionTest, AnEnabledMergerIsBuiltFromItsSection) {
    test::ConfigScope config(
        "api_keys:\n  openai: sk-merger\n"
        "services:\n  segment_merger:\n    enabled: true\n    model: gpt-merge\n    batch_size: 50\n"
        "    overlap_size: 5\n    concurrency: 4\n");
    auto merger = get_segment_merger();
    auto* hosted = dynamic_cast<OpenAISegmentMerger*>(merger.get());
    ASSERT_NE(hosted, nullptr);
    EXPECT_EQ(hosted->model(), "gpt-merge");
    // Batch size, overlap and concurrency are 50, 5 and 4, all different, so a mix-up between them
    // would show.
    EXPECT_EQ(hosted->batch_size(), 50);
    EXPECT_EQ(hosted->overlap_size(), 5);
    EXPECT_EQ(hosted->concurrency(), 4);

    // One line naming the range 1-2 joins both inputs, hence the single segment expected below.
    api.push(FakeReply::chat("1-2: a b"));
    std::vector<SegmentData> input = {{0.0, 1.0, "a"}, {1.0, 2.0, "b"}};
    EXPECT_EQ(run(merger->merge_segments(input, std::nullopt, nullptr)).size(), 1u);
    EXPECT_EQ(api.requests().at(0).header("Authorization"), "Bearer sk-merger");

    // Settings that would stall batching are refused when the configuration is read, and by the
    // merger itself when given directly.
    test::ConfigScope stalled("services:\n  segment_merger:\n    enabled: true\n    batch_size: 0\n");
    try {
        get_segment_merger();
        ADD_FAILURE() << "a batch size of 0 was accepted";
    } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("services.segment_merger.batch_size"), std::string::npos) << e.what();
    }
    // No configuration is read here, so the constructor's own check answers, with
    // std::invalid_argument.
    EXPECT_THROW(OpenAISegmentMerger("sk-merger", "gpt-merge", 0), std::invalid_argument);
}

}  // namespace
}  // namespace sonvero

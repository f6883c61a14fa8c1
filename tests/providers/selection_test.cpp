// Provider selection by configuration and the voice resolution of the synthesiser.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "providers/local_asr/whisper_local.hpp"
#include "providers/mock/mock_asr.hpp"
#include "providers/mock/mock_separation.hpp"
#include "providers/mock/mock_translation.hpp"
#include "providers/mock/mock_tts.hpp"
#include "providers/openai/translation.hpp"
#include "providers/openai/tts.hpp"
#include "providers/openai/whisper_api.hpp"
#include "providers/selection.hpp"
#include "providers/config_scope.hpp"

using namespace sonvero;
using sonvero::test::ConfigScope;

namespace {

// Builds a complete services section with the names inserted as they are. The voice is fixed, and
// no mock section is written, so the mock providers run on their defaults.
std::string services_yaml(const std::string& asr, const std::string& translation, const std::string& tts,
                          const std::string& separation, bool merger_enabled) {
    return "services:\n"
           "  asr:\n    provider: " + asr + "\n"
           "  translation:\n    provider: " + translation + "\n"
           "  tts:\n    provider: " + tts + "\n    openai_voice: configured-voice\n"
           "  segment_merger:\n    enabled: " + (merger_enabled ? "true" : "false") + "\n"
           "  audio_separation:\n    provider: " + separation + "\n";
}

// Returns the message of the exception that the call throws, or "no error", so that a call which
// wrongly succeeds shows up as a text mismatch. The result of the call is dropped, and anything
// not derived from std::exception passes through.
template <class F>
std::string error_of(F select) {
    try {
        select();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(ProviderSelection, MockProvidersAreBuiltAfreshAtEachCall) {
    ConfigScope config(services_yaml("mock", "mock", "mock", "mock", false));
    auto asr = get_asr_service();
    EXPECT_NE(dynamic_cast<MockASRService*>(asr.get()), nullptr);
    EXPECT_NE(get_asr_service().get(), nullptr);
    EXPECT_NE(dynamic_cast<MockTranslationService*>(get_translation_service().get()), nullptr);
    auto separator = get_audio_separation_service();
    // The cast only borrows the object; separator has to stay alive while this pointer is used.
    auto* mock_separator = dynamic_cast<MockAudioSeparationService*>(separator.get());
    ASSERT_NE(mock_separator, nullptr);
    // The configuration sets no delay, so this is the default of 2 s.
    EXPECT_EQ(mock_separator->delay_seconds(), 2.0);
    // A merger that is switched off is a null pointer, not an error, so callers must test for it.
    EXPECT_EQ(get_segment_merger(), nullptr);

    // The voice arguments do not matter to the mock synthesiser.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> voices = {
        {std::nullopt, std::nullopt}, {"male", "david"}, {"female", "no-such-role"}, {"other", ""}};
    // Even the unknown role and the empty one must not throw here.
    for (const auto& [gender, role] : voices)
        EXPECT_NE(dynamic_cast<MockTTSService*>(get_tts_service(gender, role).get()), nullptr);
}

TEST(ProviderSelection, TheConfigurationIsReadAtEachCall) {
    ConfigScope config(services_yaml("mock", "mock", "mock", "mock", false));
    EXPECT_NE(get_asr_service(), nullptr);
    // The second scope is laid over the first, which is still alive, and ends before it because
    // locals are destroyed in reverse order. The next call must already see the new provider.
    ConfigScope changed(services_yaml("whisper", "mock", "mock", "mock", false));
    EXPECT_EQ(error_of([] { get_asr_service(); }), "Unknown ASR provider: whisper");
}

TEST(ProviderSelection, UnknownProviderNamesAreInvalidArguments) {
    // Names are compared exactly: "Mock" is not "mock".
    ConfigScope config(services_yaml("whisper", "Mock", "azure", "spleeter", false));
    // Checks the exception type, which error_of below cannot show because it catches every
    // standard exception.
    EXPECT_THROW(get_asr_service(), std::invalid_argument);
    EXPECT_EQ(error_of([] { get_asr_service(); }), "Unknown ASR provider: whisper");
    EXPECT_EQ(error_of([] { get_translation_service(); }), "Unknown translation provider: Mock");
    EXPECT_EQ(error_of([] { get_tts_service(std::nullopt, "david"); }), "Unknown TTS provider: azure");
    EXPECT_EQ(error_of([] { get_audio_separation_service(); }), "Unknown audio separation provider: spleeter");
}

TEST(ProviderSelection, KnownProvidersMissingFromTheBuildNameThemselves) {
    ConfigScope config(services_yaml("whisper_api", "openai", "openai", "demucs", true));
    // The name is recognised, so the message differs from the "Unknown audio separation provider"
    // given for a misspelt one.
    EXPECT_EQ(error_of([] { get_audio_separation_service(); }),
              "Audio separation provider 'demucs' is not available in this build");
    // Asking for the merger must fail loudly rather than return the null pointer that stands for
    // switched off, and the text names the setting to change.
    EXPECT_EQ(error_of([] { get_segment_merger(); }),
              "Segment merger is not available in this build; set services.segment_merger.enabled to false");
}

TEST(ProviderSelection, RecognisersAreBuiltWithoutLoadingAModel) {
    {
        // The inner block ends this configuration before the next one is set up.
        ConfigScope config(services_yaml("whisper_api", "mock", "mock", "mock", false));
        EXPECT_NE(dynamic_cast<WhisperAPIService*>(get_asr_service().get()), nullptr);
    }
    ConfigScope config("services:\n  asr:\n    provider: whisper_local\n    whisper_model: small\n");
    auto asr = get_asr_service();
    auto* local = dynamic_cast<WhisperLocalService*>(asr.get());
    ASSERT_NE(local, nullptr);
    // Only the configured name is read back; the test supplies no model file.
    EXPECT_EQ(local->model_name(), "small");
}

TEST(ProviderSelection, HostedProvidersGetTheConfiguredModelAndTheResolvedVoice) {
    ConfigScope config(
        "services:\n"
        "  translation:\n    provider: openai\n    openai_model: configured-model\n"
        "  tts:\n    provider: openai\n    openai_voice: configured-voice\n");
    auto translator = get_translation_service();
    auto* hosted = dynamic_cast<OpenAITranslationService*>(translator.get());
    ASSERT_NE(hosted, nullptr);
    EXPECT_EQ(hosted->model(), "configured-model");

    // "lisa" has a voice of her own. "David" with a capital is not a known role, so it gets the
    // configured voice, as does a missing role.
    const std::vector<std::pair<std::optional<std::string>, std::string>> voices = {
        {"lisa", "shimmer"}, {"David", "configured-voice"}, {std::nullopt, "configured-voice"}};
    for (const auto& [role, voice] : voices) {
        auto synthesiser = get_tts_service(std::nullopt, role);
        auto* tts = dynamic_cast<OpenAITTSService*>(synthesiser.get());
        ASSERT_NE(tts, nullptr);
        EXPECT_EQ(tts->voice(), voice);
    }
    auto female = get_tts_service("female");
    // Casting to a reference throws std::bad_cast if the type is wrong, so no null check is
    // needed. Here the role is left out and the gender alone picks the voice.
    EXPECT_EQ(dynamic_cast<OpenAITTSService&>(*female).voice(), "nova");
}

TEST(TTSVoiceResolution, RoleFirstThenGenderThenConfiguredVoice) {
    struct Case {
        std::optional<std::string> gender, role;
        std::string voice;
    };
    // Any role that is not empty settles the matter, even an unknown one: "male" with
    // "no-such-role" gives the configured voice, not "onyx". The gender counts only when the role
    // is missing or empty, and it too must match exactly, so "Female" falls through to the
    // configured voice.
    const std::vector<Case> cases = {
        {std::nullopt, "lisa", "shimmer"},
        {"male", "emily", "alloy"},           // the role decides, not the gender
        {std::nullopt, "David", "configured"},  // keys are case-sensitive
        {"male", "no-such-role", "configured"},
        {"male", std::nullopt, "onyx"},
        {"male", "", "onyx"},  // an empty role counts as none
        {"female", std::nullopt, "nova"},
        {"Female", std::nullopt, "configured"},
        {"other", std::nullopt, "configured"},
        {std::nullopt, std::nullopt, "configured"},
    };
    for (const auto& c : cases) {
        // Prints a missing value as <null>, which keeps it apart from an empty string in the
        // failure text.
        SCOPED_TRACE(c.gender.value_or("<null>") + " / " + c.role.value_or("<null>"));
        EXPECT_EQ(resolve_tts_voice(c.gender, c.role, "configured"), c.voice);
    }
}

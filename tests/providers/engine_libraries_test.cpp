// Every engine opens its library on first use; one that is not installed fails that use with a
// message naming the library, and the next use tries again.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "providers/espeak/engine.hpp"
#include "providers/flite/engine.hpp"
#include "providers/local_asr/model.hpp"
#include "providers/local_asr/model_files.hpp"
#include "providers/openai/curl_runtime.hpp"
#include "util/shared_library.hpp"

using namespace sonvero;

namespace {

constexpr const char* ABSENT = "libsonvero-absent.so.1";

struct MissingEngineCase {
    const char* engine;
    std::string user;  // what the message says needs the library
    std::function<std::function<void()>()> make;  // a fresh engine's first use, called twice
};

}  // namespace

TEST(EngineLibraries, AnEngineWhoseLibraryIsMissingFailsEachUseNamingIt) {
    const std::vector<MissingEngineCase> cases = {
        {"espeak-ng", "Offline speech (espeak-ng)",
         [] {
             auto engine = std::make_shared<espeak::Engine>(ABSENT);
             return std::function<void()>([engine] { engine->voice_for_language("en"); });
         }},
        {"flite", "Offline English speech (flite)",
         [] {
             auto engine = std::make_shared<flite::Engine>(ABSENT);
             return std::function<void()>([engine] { engine->synthesize("Hello.", "slt", 1.0); });
         }},
        {"sphinx", "Local recognition (Sphinx)",
         [] { return std::function<void()>([] { local_asr::load_model_with_library(local_asr::INSTALLED_MODEL_NAME, ABSENT); }); }},
        {"libcurl", "Hosted requests (libcurl)",
         [] {
             auto runtime = std::make_shared<CurlRuntime>(ABSENT);
             return std::function<void()>([runtime] { runtime->library(); });
         }},
    };
    const std::string expected = std::string(" needs ") + ABSENT + ", which is not installed or cannot be loaded (";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.engine);
        const auto use = c.make();
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                use();
                ADD_FAILURE() << "no failure";
            } catch (const LibraryUnavailable& e) {
                EXPECT_EQ(std::string(e.what()).rfind(c.user + expected, 0), 0u) << e.what();
            }
        }
    }
}

// (espeak-ng's one owner is the selection's; its tests use it.)
TEST(EngineLibraries, TheInstalledLibrariesLoadAndWork) {
    flite::Engine flite;
    EXPECT_FALSE(flite.synthesize("Hello.", "slt", 1.0).samples.empty());
    EXPECT_THROW(flite.synthesize("Hello.", "nobody", 1.0), std::invalid_argument);
    CurlRuntime curl;
    const CurlLibrary& library = curl.library();
    EXPECT_EQ(&curl.library(), &library);  // opened and initialised once
    EXPECT_STREQ(library.curl_easy_strerror(CURLE_OK), "No error");
}

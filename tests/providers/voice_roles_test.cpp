// The voice-role table, its look-ups and GET /api/v1/voice-roles.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/app.hpp"
#include "providers/voice_roles.hpp"
#include "support/test_app.hpp"

using namespace sonvero;
using sonvero::test::TestApp;

namespace {

// Keeps the order of the list, so the comparisons below also check the order of the roles. A
// missing or non-text field throws and fails the test.
std::vector<std::string> field(const nlohmann::ordered_json& list, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& entry : list) out.push_back(entry.at(name).get<std::string>());
    return out;
}

}  // namespace

TEST(VoiceRolesEndpoint, ListsBothGendersWithNamesForTheLanguage) {
    TestApp app;
    // The route table is read inside on_loop, and the tag comes back as a copy. The placeholder
    // makes a missing route fail the tag comparison.
    const std::string tag = app.on_loop([&] {
        for (const auto& route : app.app().router().routes())
            if (route.pattern == "/api/v1/voice-roles" && route.method == "GET") return route.tag;
        return std::string("<no route>");
    });
    EXPECT_EQ(tag, "config");

    auto en = app.get("/api/v1/voice-roles");
    ASSERT_EQ(en.status, 200);
    // The body is compared as text, so the order of keys and entries is fixed along with the
    // values.
    EXPECT_EQ(en.body,
              R"({"male":[)"
              R"({"name":"david","display_name":"David","gender":"male","age":"adult","openai_voice":"onyx","espeak_variant":"m1","espeak_pitch":50},)"
              R"({"name":"james","display_name":"James","gender":"male","age":"young","openai_voice":"echo","espeak_variant":"m3","espeak_pitch":62},)"
              R"({"name":"mike","display_name":"Mike","gender":"male","age":"middle","openai_voice":"fable","espeak_variant":"m2","espeak_pitch":38}],)"
              R"("female":[)"
              R"({"name":"sarah","display_name":"Sarah","gender":"female","age":"adult","openai_voice":"nova","espeak_variant":"f2","espeak_pitch":50},)"
              R"({"name":"emily","display_name":"Emily","gender":"female","age":"young","openai_voice":"alloy","espeak_variant":"f3","espeak_pitch":62},)"
              R"({"name":"lisa","display_name":"Lisa","gender":"female","age":"middle","openai_voice":"shimmer","espeak_variant":"f1","espeak_pitch":40}]})");

    auto zh = app.get("/api/v1/voice-roles?language=zh").json();
    // Only the display names change with the language. The entries keep their places and their
    // names, so the first one here is still david.
    EXPECT_EQ(field(zh["male"], "display_name"), (std::vector<std::string>{"大卫", "小杰", "小明"}));
    EXPECT_EQ(field(zh["female"], "display_name"), (std::vector<std::string>{"小红", "小丽", "小芳"}));
    EXPECT_EQ(field(zh["female"], "name"), (std::vector<std::string>{"sarah", "emily", "lisa"}));

    // Languages without names of their own, even odd ones, get the English names.
    for (const std::string query : {"language=fr", "language=", "language=%E4%B8%AD"}) {
        SCOPED_TRACE(query);
        // The last query is the UTF-8 form of a Chinese character, percent-encoded. Unknown and
        // empty values alike must give the English body byte for byte, not an error.
        auto other = app.get("/api/v1/voice-roles?" + query);
        EXPECT_EQ(other.status, 200);
        EXPECT_EQ(other.body, en.body);
    }
}

TEST(VoiceRoles, LookUpsAreExactAndGendersOutsideTheTableListNothing) {
    EXPECT_EQ(get_openai_voice_for_role("lisa"), "shimmer");
    // The two defaults must be names that exist in the table; they resolve to the voices of david
    // and sarah.
    EXPECT_EQ(get_openai_voice_for_role(DEFAULT_MALE_VOICE), "onyx");
    EXPECT_EQ(get_openai_voice_for_role(DEFAULT_FEMALE_VOICE), "nova");
    // "David" is the display name. Look-ups go by the lower-case name, and a miss gives nullopt,
    // not a default voice.
    EXPECT_EQ(get_openai_voice_for_role("David"), std::nullopt);
    EXPECT_EQ(get_openai_voice_for_role(""), std::nullopt);

    // An unknown gender gives an empty list and does not throw.
    EXPECT_TRUE(get_voice_roles_by_gender("other").empty());
    EXPECT_TRUE(get_voice_roles_by_gender("Male").empty());
    auto female = get_voice_roles_by_gender("female", "zh");
    // Stops the test before index 2 is read from a shorter list.
    ASSERT_EQ(female.size(), 3u);
    EXPECT_EQ(female[2].display_name, "小芳");
    EXPECT_EQ(female[2].age, "middle");
}

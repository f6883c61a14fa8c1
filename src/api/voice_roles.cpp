/*
 * Lists the voice roles a client can choose from, as one JSON object with a male and a female
 * list. The handler calls one helper per gender and passes the language on to the role lookup. No
 * project or database session is involved, so the route is registered without the with_db wrapper
 * that the project routes use.
 */
#include "api/voice_roles.hpp"

#include "api/router.hpp"
#include "api/schemas.hpp"
#include "http/validation.hpp"
#include "providers/voice_roles.hpp"

namespace sonvero {

namespace {

http::Json roles_json(std::string_view gender, std::string_view language) {
    // Starts as an explicit array, so a gender without roles answers an empty list and not null.
    http::Json list = http::Json::array();
    for (const auto& role : get_voice_roles_by_gender(gender, language)) {
        list.push_back(http::Json{{"name", role.name},
                                  {"display_name", role.display_name},
                                  {"gender", role.gender},
                                  {"age", role.age},
                                  {"openai_voice", role.openai_voice},
                                  {"espeak_variant", role.espeak_variant},
                                  {"espeak_pitch", role.espeak_pitch}});
    }
    return list;
}

// Any language is accepted; unknown ones get the English names.
boost::asio::awaitable<http::Response> list_voice_roles(http::Request& req) {
    // The default stands here and in the declared query below; change both together.
    const std::string language = http::query_str(req, "language", "en");
    http::Json body = http::Json::object();
    body["male"] = roles_json("male", language);
    body["female"] = roles_json("female", language);
    co_return http::Response::json(body);
}

}  // namespace

void register_voice_role_routes(http::Router& router) {
    namespace s = http::schema;
    router.add("GET", std::string(API_PREFIX) + "/voice-roles", list_voice_roles, "config",
               {.summary = "The voice roles by gender, with display names in the language",
                .query = {{"language", s::with_default(s::string(), "en"), {},
                           "Display-name language; unknown ones get the English names"}},
                .answer = s::ref("VoiceRoles")});
}

}  // namespace sonvero

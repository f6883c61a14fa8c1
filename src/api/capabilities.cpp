// GET /api/v1/capabilities: what the configured providers can do on this machine, and, when
// asked about a dub's languages, what would stop it.
#include <optional>
#include <string>
#include <vector>

#include "api/router.hpp"
#include "api/routes.hpp"
#include "api/schemas.hpp"
#include "http/validation.hpp"
#include "providers/capabilities.hpp"
#include "storage/project_paths.hpp"

namespace sonvero {

// Named rather than unnamed: unity batches share one translation unit.
namespace capability_route {

using http::Json;

// Starts from an explicit array, so an empty list is answered as [] and not as null.
Json strings(const std::vector<std::string>& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(item);
    return out;
}

// Keeps the member in the answer either way: an absent text becomes null, while an empty one stays
// "".
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Throws in every case, so callers go on after it with a code known to be valid and need no else
// branch. The issue points at ["query", name] and echoes the refused value: 64 bytes or fewer are
// shown whole, and from a value of 65 the first 64 followed by "...".
[[noreturn]] void code_issue(const std::string& name, const std::string& value) {
    http::ValidationIssue issue{Json::array({"query", name}),
                                "Value error, a language code must be 1 to 35 letters, digits, '-' or '_'",
                                "value_error", Json(value.size() <= 64 ? value : value.substr(0, 64) + "...")};
    throw http::ValidationError({issue});
}

// A language code query parameter, 422 when it is not one.
std::optional<std::string> language_param(const http::Request& req, const std::string& name) {
    auto raw = req.query_param(name);
    // An absent parameter passes through as nullopt, which answer() gives a meaning of its own:
    // without a target there is no check, and without a source the check reports "auto".
    if (raw && !is_valid_language_code(*raw)) code_issue(name, *raw);
    return raw;
}

// Absent means false. The comparison is exact, so "True" or "yes" is refused as a validation error
// rather than read as either value.
bool bool_param(const http::Request& req, const std::string& name) {
    auto raw = req.query_param(name);
    if (!raw || *raw == "false" || *raw == "0") return false;
    if (*raw == "true" || *raw == "1") return true;
    throw http::ValidationError({{Json::array({"query", name}), "Input should be a valid boolean", "bool_parsing",
                                  Json(*raw)}});
}

// "gl,de" -> each valid code once.
std::vector<std::string> language_list(const http::Request& req) {
    std::vector<std::string> out;
    const std::string raw = http::query_str(req, "languages", "");
    // Each pass cuts one piece, from `at` up to the next comma or the end. For "gl,de" the first
    // pass takes 0 to 2 and moves to 3, the second finds no comma, takes 3 to 5 and moves to 6,
    // past the size of 5, which ends the loop. An empty parameter makes one pass with an empty
    // piece and gives an empty list.
    for (std::size_t at = 0; at <= raw.size();) {
        std::size_t comma = raw.find(',', at);
        if (comma == std::string::npos) comma = raw.size();
        const std::string code = raw.substr(at, comma - at);
        // Empty pieces are skipped, so "gl,,de" and a trailing comma are accepted. The first
        // invalid code refuses the whole request, and the issue shows that code alone, not the
        // full list.
        if (!code.empty()) {
            if (!is_valid_language_code(code)) code_issue("languages", code);
            out.push_back(code);
        }
        at = comma + 1;
    }
    return out;
}

// Writes one member per ability. `asked` does not filter any of the lists; it just adds candidates
// to languages_without_voice. The "check" member is not set here but by answer().
Json capabilities_json(const Capabilities& caps, const std::vector<std::string>& asked) {
    Json out = Json::object();
    const auto& r = caps.recognition;
    out["recognition"] = Json{{"provider", r.provider},
                              {"engine", r.engine},
                              {"model", optional_text(r.model)},
                              {"any_language", r.any_language},
                              {"languages", strings(r.languages)},
                              {"problem", optional_text(r.problem)}};

    const auto& t = caps.translation;
    Json directions = Json::array();
    std::vector<std::string> reached;
    // One pass fills two lists: the pairs for this section, and the bare targets, which the speech
    // section below needs. The translation section therefore has to come first.
    for (const auto& d : t.directions) {
        directions.push_back(Json{{"source", d.source}, {"target", d.target}});
        reached.push_back(d.target);
    }
    out["translation"] = Json{{"provider", t.provider},
                              {"engine", t.engine},
                              {"any_direction", t.any_direction},
                              {"directions", std::move(directions)}};

    const auto& s = caps.speech;
    Json voices = Json::array();
    // A voice without a language list is answered with null, which keeps it apart from one whose
    // list is there but empty.
    for (const auto& v : s.voices)
        voices.push_back(Json{{"name", v.name}, {"languages", v.languages ? strings(*v.languages) : Json(nullptr)}});
    // The languages a dub could be asked for here: those asked about and those translated into.
    std::vector<std::string> candidates = asked;
    // With "gl" asked about and one direction from "en" to "de", the candidates are "gl" and "de".
    // The source "en" is not among them, since a dub speaks the target language.
    candidates.insert(candidates.end(), reached.begin(), reached.end());
    Json engines = Json::array();
    for (const auto& e : s.engines) {
        Json roles = Json::object();
        // Roles become an object keyed by role name, and an engine without roles gets {} because
        // the object is created before the loop.
        for (const auto& [role, voice] : e.roles) roles[role] = voice;
        engines.push_back(Json{{"engine", e.engine}, {"languages", strings(e.languages)}, {"roles", std::move(roles)}});
    }
    out["speech"] = Json{{"provider", s.provider},
                         {"any_language", s.any_language},
                         {"languages", strings(s.languages)},
                         {"voices", std::move(voices)},
                         {"engines", std::move(engines)},
                         {"languages_without_voice", strings(languages_without_voice(caps, candidates))}};

    const auto& sep = caps.separation;
    out["separation"] = Json{{"provider", sep.provider},
                             {"model", optional_text(sep.model)},
                             {"available_models", strings(sep.available_models)},
                             {"problem", optional_text(sep.problem)},
                             {"condition", sep.condition}};

    // The member is present even when no merger is configured, as null, so a client can test its
    // value instead of its existence.
    out["segment_merger"] = caps.segment_merger ? Json{{"provider", caps.segment_merger->provider},
                                                       {"model", optional_text(caps.segment_merger->model)}}
                                                : Json(nullptr);
    return out;
}

// Plain, not in the coroutine: its braced lists stay out of a coroutine frame.
Json answer(const std::optional<std::string>& source, const std::optional<std::string>& target, bool separation,
            bool subtitles, const std::vector<std::string>& asked) {
    // The report and the check are both made from this one copy, so the problems listed match the
    // abilities shown beside them.
    const Capabilities caps = capabilities();
    Json body = capabilities_json(caps, asked);
    // Stays null unless a target language was given: source, separation and subtitles on their own
    // describe no dub to check. An absent source is shown as "auto" but handed to dub_problems as
    // absent, and `subtitles` is passed inverted, because imported subtitles make recognition
    // unnecessary.
    body["check"] = nullptr;
    if (target)
        body["check"] = Json{{"source_language", source ? Json(*source) : Json("auto")},
                             {"target_language", *target},
                             {"separation", separation},
                             {"subtitles", subtitles},
                             {"problems", strings(dub_problems(caps, source, *target, separation, !subtitles))}};
    return body;
}

// All parameters are parsed before the first suspension, so a malformed query is refused without
// waiting for the providers.
boost::asio::awaitable<http::Response> get_capabilities(http::Request& req) {
    const auto source = language_param(req, "source_language");
    const auto target = language_param(req, "target_language");
    const bool separation = bool_param(req, "separation");
    const bool subtitles = bool_param(req, "subtitles");
    const auto asked = language_list(req);
    // Has to complete before answer() calls capabilities(): what is costly to find out is found
    // out here, off the loop, and not inside the plain function.
    co_await prepare_capabilities();
    co_return http::Response::json(answer(source, target, separation, subtitles, asked));
}

}  // namespace capability_route

void register_capabilities_routes(http::Router& router) {
    namespace s = http::schema;
    // Registered without with_db, as the handler uses no database session. The names and defaults
    // documented here have to be kept in step with the handler by hand: bool_param reads an absent
    // flag as false, which is the default given for both booleans.
    router.add("GET", std::string(API_PREFIX) + "/capabilities", capability_route::get_capabilities, "config",
               {.summary = "What the configured providers support here: recognised languages, translation "
                           "directions, voices, separation; and what would stop a dub of given languages",
                .query = {{"languages", s::string(), {}, "Comma-separated codes to report in languages_without_voice"},
                          {"target_language", language_code_schema(), {},
                           "Check a dub into this language: the answer's check lists what would stop it"},
                          {"source_language", language_code_schema(), {},
                           "The dub's source language; absent or auto: detected by recognition"},
                          {"separation", s::with_default(s::boolean(), false), {},
                           "The dub keeps the background: check the separation too"},
                          {"subtitles", s::with_default(s::boolean(), false), {},
                           "The transcript comes from imported subtitles: recognition is not checked"}},
                .answer = s::ref("Capabilities")});
}

}  // namespace sonvero

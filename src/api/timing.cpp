// How the speech clips of the project's current language fit their time slots.

#include "api/db_route.hpp"
#include "api/project_records.hpp"
#include "api/routes.hpp"
#include "config/settings.hpp"
#include "http/openapi.hpp"
#include "jobs/timing_fit.hpp"
#include "storage/project_paths.hpp"
#include "storage/records.hpp"
#include "util/offload.hpp"

namespace sonvero {

namespace {

using boost::asio::awaitable;
using http::Request;
using http::Response;

// Reads the project and its segments through the session first; the offloaded part then works on
// those values and on files, without the session.
awaitable<Response> timing_handler(Request& req, Session& session) {
    auto project_id = req.path_int("project_id");
    Project project = load_project_or_404(session, project_id);
    std::vector<Segment> segments = list_segments(session, project_id);
    const auto& settings = get_settings();
    // Declared outside the try block because the report below needs it; only the building of the
    // path is guarded.
    std::filesystem::path language_dir;
    try {
        language_dir =
            ProjectPaths::from_project(settings.projects.base_path, project, project.target_language).language_dir;
    } catch (const InvalidLanguageCode& e) {
        // A target language that cannot form a path becomes a 400 carrying the exception's text.
        throw http::HttpError(400, e.what());
    }
    // A copy, so the report and the two settings echoed beside it come from the same values.
    const TimingFitConfig fit = settings.services.tts.fit;
    // Clip headers are read from disk: off the loop.
    auto report = co_await offload([&] {
        // The lambda captures by reference. That holds because the coroutine waits for it, which
        // keeps these locals alive in its frame.
        auto doc = timing_report(segments, TimingFile::load(language_dir), fit);
        nlohmann::ordered_json out;
        // ordered_json keeps insertion order, so these four keys lead the answer and the report's
        // own keys follow.
        out["project_id"] = project_id;
        out["target_language"] = project.target_language;
        out["fit_enabled"] = fit.enabled;
        out["max_tempo"] = fit.max_tempo;
        // An equal key in the report would overwrite one of the four above. The values can be
        // moved out because doc ends with the lambda.
        for (auto& [key, value] : doc.items()) out[key] = std::move(value);
        return out;
    });
    co_return Response::json(report);
}

// Describes by hand what timing_handler answers. The handler writes the first four members itself
// and the others are to come from timing_report, so a change in either place must be matched here.
http::Json timing_schema() {
    namespace s = http::schema;
    // Builds an object schema in which each listed member is required. A value that may be lacking
    // is therefore declared nullable: its key is still present, holding null.
    auto record = [](std::vector<std::pair<const char*, http::Json>> members) {
        http::Json props = http::Json::object();
        http::Json required = http::Json::array();
        for (auto& [name, schema] : members) {
            props[name] = std::move(schema);
            required.push_back(name);
        }
        return http::Json{{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(required)}};
    };
    // The clip's length and the three measures after it may be null, as may the decision; the slot
    // and the window are numbers in each entry.
    http::Json entry = record({{"segment_id", s::integer()},
                               {"start_time", s::number()},
                               {"end_time", s::number()},
                               {"slot_seconds", s::number()},
                               {"window_seconds", s::number()},
                               {"clip_seconds", s::nullable(s::number())},
                               {"borrowed_seconds", s::nullable(s::number())},
                               {"overrun_seconds", s::nullable(s::number())},
                               {"overlap_next_seconds", s::nullable(s::number())},
                               {"rate", s::number()},
                               {"tempo", s::number()},
                               {"rounds", s::integer()},
                               {"decision", s::nullable(s::string())}});
    // Nothing here is nullable, so a project without segments or clips still has to report
    // numbers.
    http::Json totals = record({{"segments", s::integer()},
                                {"with_clip", s::integer()},
                                {"fit", s::integer()},
                                {"overrun", s::integer()},
                                {"worst_overrun_seconds", s::number()},
                                {"largest_tempo", s::number()},
                                {"largest_speedup", s::number()}});
    return record({{"project_id", s::integer()},
                   {"target_language", s::string()},
                   {"fit_enabled", s::boolean()},
                   {"max_tempo", s::number()},
                   {"base_rate", s::number()},
                   {"video_seconds", s::nullable(s::number())},
                   {"totals", std::move(totals)},
                   {"segments", s::array(std::move(entry))}});
}

}  // namespace

void register_timing_routes(http::Router& router) {
    // The name must match the one the route's answer refers to below.
    router.add_schema("Timing", timing_schema());
    router.add("GET", std::string(API_PREFIX) + "/projects/{project_id:int}/timing", with_db(timing_handler),
               "projects",
               {.summary = "How each speech clip of the current language fits its time slot",
                .answer = http::schema::ref("Timing"),
                .errors = {503}});
}

}  // namespace sonvero

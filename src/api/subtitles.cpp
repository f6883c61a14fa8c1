// The subtitles a project's video carries.

#include <filesystem>

#include "api/db_route.hpp"
#include "api/project_records.hpp"
#include "api/routes.hpp"
#include "http/openapi.hpp"
#include "media/probe.hpp"
#include "storage/records.hpp"

namespace sonvero {

namespace {

using boost::asio::awaitable;
using http::Request;
using http::Response;

awaitable<Response> subtitle_streams_handler(Request& req, Session& session) {
    const Project project = load_project_or_404(session, req.path_int("project_id"));
    std::error_code ec;
    if (!std::filesystem::is_regular_file(project.video_path, ec))
        throw http::HttpError(400, "Video file not found: " + project.video_path);
    std::vector<SubtitleStream> streams;
    try {
        streams = co_await probe_subtitle_streams(project.video_path);
    } catch (const std::runtime_error& e) {
        throw http::HttpError(400, e.what());
    }
    http::Json out = http::Json::array();
    for (const auto& s : streams) {
        http::Json entry;
        entry["index"] = s.index;
        entry["codec"] = s.codec;
        entry["language"] = s.language ? http::Json(*s.language) : http::Json();
        entry["title"] = s.title ? http::Json(*s.title) : http::Json();
        entry["text"] = s.text;
        out.push_back(std::move(entry));
    }
    co_return Response::json(out);
}

}  // namespace

void register_subtitle_routes(http::Router& router) {
    namespace s = http::schema;
    http::Json stream{{"type", "object"},
                      {"properties",
                       {{"index", s::integer()},
                        {"codec", s::string()},
                        {"language", s::nullable(s::string())},
                        {"title", s::nullable(s::string())},
                        {"text", s::boolean()}}},
                      {"required", {"index", "codec", "language", "title", "text"}}};
    router.add_schema("SubtitleStream", std::move(stream));
    router.add("GET", std::string(API_PREFIX) + "/projects/{project_id:int}/subtitle-streams",
               with_db(subtitle_streams_handler), "projects",
               {.summary = "The video's subtitle streams; index counts subtitle streams only, text is false for "
                           "subtitles made of images",
                .answer = s::array(s::ref("SubtitleStream")),
                .errors = {400, 503}});
}

}  // namespace sonvero

/*
 * Takes a request through a fixed series of gates and turns whatever happens into a response.
 * handle() checks the Host header, then refuses writes from foreign origins, then answers
 * preflights, and only after that asks the router for a route. Routing, parameter checks and the
 * handler run inside one try block, whose failure goes to error_response(). Answers from that
 * stage leave through add_cors_headers(), while the Host and origin refusals return early without
 * it.
 */
#include "http/dispatch.hpp"

#include "util/json_text.hpp"
#include "util/log.hpp"

namespace sonvero::http {

namespace {
const char* kAllMethods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";

// OPTIONS counts as safe so that a preflight from any origin gets past the write check in handle()
// and reaches preflight(), which judges the origin itself.
bool is_safe_method(const std::string& method) {
    return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

ValidationIssue not_unicode(Json loc) {
    // The bytes themselves cannot go into a JSON answer, so the issue carries no input.
    return {std::move(loc), "Input should be a valid string, unable to parse raw data as a unicode string",
            "string_unicode", std::nullopt};
}

// Path parameters and query members whose percent-decoded bytes are not UTF-8.
std::vector<ValidationIssue> undecodable_parameters(const Request& req) {
    std::vector<ValidationIssue> issues;
    for (const auto& [name, value] : req.path_params)
        if (!is_valid_utf8(value)) issues.push_back(not_unicode(Json::array({"path", name})));
    for (const auto& [name, value] : req.query) {
        // A name that is not UTF-8 cannot stand in the JSON location, so the issue then points at
        // the query as a whole.
        if (!is_valid_utf8(name))
            issues.push_back(not_unicode(Json::array({"query"})));
        else if (!is_valid_utf8(value))
            issues.push_back(not_unicode(Json::array({"query", name})));
    }
    return issues;
}
}  // namespace

Response error_response(std::exception_ptr error) {
    // The outer handlers also catch a refusal whose text cannot be written as JSON.
    try {
        try {
            std::rethrow_exception(error);
        } catch (const HttpError& e) {
            Json j;
            j["detail"] = e.detail;
            return Response::json(j, e.status);
        } catch (const ValidationError& e) {
            return Response::json(e.to_json(), 422);
        }
    } catch (const std::exception& e) {
        // The cause goes to the log only; the client sees the same fixed text for any unexpected
        // failure.
        get_logger("sonvero.http")->error("Unhandled error while handling a request\n{}", e.what());
    } catch (...) {
        get_logger("sonvero.http")->error("Unhandled non-standard error while handling a request");
    }
    return Response::detail(500, "Internal Server Error");
}

Response Dispatcher::preflight(const Request& req, const std::string& origin) const {
    if (!origin_allowed(policy_, origin)) {
        Response r = Response::detail(400, "Disallowed CORS origin");
        return r;
    }
    Response r;
    r.status = 200;
    r.content_type = "text/plain; charset=utf-8";
    r.body = "OK";
    // The origin is echoed because browsers refuse the wildcard together with credentials; Vary
    // keeps a cache from handing the answer to another origin.
    r.headers.emplace_back("Access-Control-Allow-Origin", origin);
    r.headers.emplace_back("Access-Control-Allow-Credentials", "true");
    r.headers.emplace_back("Access-Control-Allow-Methods", kAllMethods);
    if (auto h = req.header("Access-Control-Request-Headers"); h && !h->empty())
        r.headers.emplace_back("Access-Control-Allow-Headers", *h);
    r.headers.emplace_back("Access-Control-Max-Age", "600");
    r.headers.emplace_back("Vary", "Origin");
    return r;
}

void Dispatcher::add_cors_headers(const Request& req, Response& res) const {
    auto origin = req.header("Origin");
    // Without these headers a browser withholds the answer from the calling page; a request with
    // no Origin needs none.
    if (!origin || !origin_allowed(policy_, *origin)) return;
    res.headers.emplace_back("Access-Control-Allow-Origin", *origin);
    res.headers.emplace_back("Access-Control-Allow-Credentials", "true");
    res.headers.emplace_back("Vary", "Origin");
}

boost::asio::awaitable<Response> Dispatcher::handle(Request& req) const {
    if (policy_.check_host) {
        auto host = req.header("Host");
        // A request without a Host header passes; only a present one is compared.
        if (host && !host_header_allowed(policy_, *host)) co_return Response::detail(400, "Invalid host header");
    }
    auto origin = req.header("Origin");
    // A page elsewhere can send a form post without a preflight; CORS would only hide the
    // answer, so a write from a foreign origin is refused before it can change anything.
    if (origin && !is_safe_method(req.method) && !origin_allowed(policy_, *origin))
        co_return Response::detail(403, "Cross-origin request refused");
    // An OPTIONS request lacking either header is not a preflight and goes on to the router.
    if (req.method == "OPTIONS" && origin && req.header("Access-Control-Request-Method"))
        co_return preflight(req, *origin);

    Response res;
    std::exception_ptr failure;
    try {
        auto match = router_.match(req);
        if (!match.route) {
            res = match.path_known ? Response::detail(405, "Method Not Allowed") : Response::detail(404, "Not Found");
        } else if (auto bad_bytes = undecodable_parameters(req); !bad_bytes.empty()) {
            // This check comes before param_issues, so with both kinds of problem the answer lists
            // the undecodable values alone.
            res = Response::json(ValidationError(std::move(bad_bytes)).to_json(), 422);
        } else if (!match.param_issues.empty()) {
            res = Response::json(ValidationError(match.param_issues).to_json(), 422);
        } else {
            res = co_await match.route->handler(req);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) res = error_response(failure);
    add_cors_headers(req, res);
    co_return res;
}

}  // namespace sonvero::http

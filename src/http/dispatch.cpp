#include "http/dispatch.hpp"

#include "util/log.hpp"

namespace sonvero::http {

namespace {
const char* kAllMethods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";
}

Response error_response(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const HttpError& e) {
        Json j;
        j["detail"] = e.detail;
        return Response::json(j, e.status);
    } catch (const ValidationError& e) {
        return Response::json(e.to_json(), 422);
    } catch (const std::exception& e) {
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
    if (!origin || !origin_allowed(policy_, *origin)) return;
    res.headers.emplace_back("Access-Control-Allow-Origin", *origin);
    res.headers.emplace_back("Access-Control-Allow-Credentials", "true");
    res.headers.emplace_back("Vary", "Origin");
}

boost::asio::awaitable<Response> Dispatcher::handle(Request& req) const {
    if (policy_.check_host) {
        auto host = req.header("Host");
        if (host && !is_loopback_host_header(*host)) co_return Response::detail(400, "Invalid host header");
    }
    auto origin = req.header("Origin");
    if (req.method == "OPTIONS" && origin && req.header("Access-Control-Request-Method"))
        co_return preflight(req, *origin);

    Response res;
    std::exception_ptr failure;
    auto match = router_.match(req);
    if (!match.route) {
        res = match.path_known ? Response::detail(405, "Method Not Allowed") : Response::detail(404, "Not Found");
    } else if (!match.param_issues.empty()) {
        res = Response::json(ValidationError(match.param_issues).to_json(), 422);
    } else {
        try {
            res = co_await match.route->handler(req);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) res = error_response(failure);
    }
    add_cors_headers(req, res);
    co_return res;
}

}  // namespace sonvero::http

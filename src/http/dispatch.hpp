#pragma once
// Turns one parsed request into one response: Host check, cross-origin preflight and
// headers, routing, and the mapping of failures to JSON error answers.

#include "http/cors.hpp"
#include "http/router.hpp"

namespace sonvero::http {

class Dispatcher {
public:
    Dispatcher(const Router& router, CorsPolicy policy) : router_(router), policy_(std::move(policy)) {}
    // Never throws: every failure becomes an error response.
    boost::asio::awaitable<Response> handle(Request& req) const;
    // For an answer made without handle() (a refusal of the listener's own).
    void add_cors_headers(const Request& req, Response& res) const;

private:
    Response preflight(const Request& req, const std::string& origin) const;

    const Router& router_;
    CorsPolicy policy_;
};

// The JSON answer for a failure raised by a handler.
Response error_response(std::exception_ptr error);

}  // namespace sonvero::http

#pragma once
// Request and response records of the generic HTTP layer. No Beast here, so that
// endpoint code compiles without it.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace sonvero::http {

using Json = nlohmann::ordered_json;

struct Request {
    std::string method;                                    // "GET", "POST", ...
    std::string target;                                    // as received
    std::string path;                                      // percent-decoded, no query
    std::multimap<std::string, std::string> query;         // percent-decoded
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::map<std::string, std::string> path_params;        // raw texts of matched parameters

    // Header lookup, case-insensitive; nullopt when absent.
    std::optional<std::string> header(std::string_view name) const;
    std::optional<std::string> query_param(const std::string& name) const;
    // Typed path parameter; the router has already checked that it parses.
    std::int64_t path_int(const std::string& name) const;
    const std::string& path_str(const std::string& name) const;
    // The body parsed as JSON; 422 "JSON decode error" when it does not parse.
    const Json& json() const;

private:
    mutable std::optional<Json> parsed_;
};

// Runs on the event loop after the response has been written.
using BackgroundTask = std::function<boost::asio::awaitable<void>()>;

struct Response {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<BackgroundTask> background;

    static Response json(const Json& value, int status = 200);
    // Already-serialised JSON text.
    static Response json_text(std::string text, int status = 200);
    static Response empty(int status = 204);
    static Response detail(int status, const std::string& text);  // {"detail": text}
};

// A refused request: answered {"detail": detail} with this status.
struct HttpError : std::runtime_error {
    HttpError(int status, std::string detail);
    HttpError(int status, const char* detail) : HttpError(status, std::string(detail)) {}
    HttpError(int status, Json detail);  // list or object details
    int status;
    Json detail;
};

// One problem of request validation, answered in a 422 list.
struct ValidationIssue {
    Json loc;  // e.g. ["body", "vocal_gain"]
    std::string msg;
    std::string type;
    std::optional<Json> input;
};

// 422 {"detail": [issues...]}.
struct ValidationError : std::runtime_error {
    explicit ValidationError(std::vector<ValidationIssue> issues);
    std::vector<ValidationIssue> issues;
    Json to_json() const;
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

std::string percent_decode(std::string_view in, bool plus_as_space);
std::multimap<std::string, std::string> parse_query(std::string_view query);

}  // namespace sonvero::http

#pragma once
// A small blocking HTTP client of the service's API over libcurl (loopback only).

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace sonvero::cli {

using Json = nlohmann::ordered_json;

// A refused or failed call: the service's status (0 when it could not be reached) and its detail.
struct ApiError : std::runtime_error {
    ApiError(long status, const std::string& message) : std::runtime_error(message), status(status) {}
    long status;
};

// "http://HOST:PORT" with a loopback host (localhost, 127.x.x.x, [::1]); throws
// std::invalid_argument otherwise. A trailing "/" is dropped.
std::string checked_server_url(const std::string& url);

class Client {
public:
    explicit Client(std::string base_url) : base_(std::move(base_url)) {}

    const std::string& base_url() const { return base_; }
    // True when GET /health answers "healthy" within the time-out.
    bool healthy(long timeout_ms = 1000) const;

    // Calls the API; a 2xx answer's JSON (null for an empty body), ApiError otherwise.
    Json get(const std::string& path) const { return call("GET", path, nullptr); }
    Json post(const std::string& path, const Json& body) const { return call("POST", path, &body); }
    Json put(const std::string& path, const Json& body) const { return call("PUT", path, &body); }

    // The answer's raw text (for --json output).
    std::string get_text(const std::string& path) const;

private:
    struct Reply {
        long status = 0;
        std::string body;
    };
    Json call(const char* method, const std::string& path, const Json* body) const;
    Reply perform(const char* method, const std::string& path, const std::string* body, long timeout_ms) const;
    std::string base_;
};

// The text of an error answer: {"detail": text}, or the 422 list as "loc: msg" entries.
std::string detail_text(const std::string& body);

}  // namespace sonvero::cli

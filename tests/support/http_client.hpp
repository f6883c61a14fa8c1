#pragma once
// A tiny blocking HTTP/1.1 client over POSIX sockets, so tests need no Beast.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace sonvero::test {

struct HttpResult {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(body); }
    std::optional<std::string> header(const std::string& name) const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Sends one request with "Connection: close" and reads the whole answer.
HttpResult http_request(unsigned short port, const std::string& method, const std::string& target,
                        const std::string& body = "", const Headers& headers = {});
// A connected socket to the loopback port (of another IPv4 loopback address when given);
// throws when the connection is refused.
int open_connection(unsigned short port, const char* ipv4 = "127.0.0.1");
// Sends raw bytes and returns everything the server answers until it closes (or the timeout).
std::string raw_exchange(unsigned short port, const std::string& bytes, int timeout_ms = 5000,
                         const char* ipv4 = "127.0.0.1");
HttpResult parse_response(const std::string& raw);

}  // namespace sonvero::test

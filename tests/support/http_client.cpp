/*
 * Sends HTTP requests over plain sockets and takes the answers apart, so tests can also send bytes
 * that a regular client would not. http_request builds the request text, raw_exchange sends it and
 * collects what comes back, and parse_response splits that into status, headers and body. A new
 * connection is opened for each exchange. Failing to connect or getting no complete response head
 * throws, while a timeout merely ends the reading.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace sonvero::test {

int open_connection(unsigned short port, const char* ipv4) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // Takes dotted addresses only; a host name such as "localhost" is refused, as nothing is
    // looked up.
    if (::inet_pton(AF_INET, ipv4, &addr.sin_addr) != 1) {
        ::close(fd);
        throw std::runtime_error(std::string("not an IPv4 address: ") + ipv4);
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
    // The caller owns the descriptor and must close it.
    return fd;
}

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}
}  // namespace

std::optional<std::string> HttpResult::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (lower(k) == lower(name)) return v;
    return std::nullopt;
}

std::string raw_exchange(unsigned short port, const std::string& bytes, int timeout_ms, const char* ipv4) {
    int fd = open_connection(port, ipv4);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        // Leaves only the sending loop; an answer sent before the close can still be read below.
        if (n <= 0) break;  // the server may close early (a refused large body)
        sent += static_cast<std::size_t>(n);
    }
    std::string out;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The timeout applies to each wait, not to the whole exchange, so a server that keeps
        // sending can take longer. What arrived before a timeout is still returned.
        int r = ::poll(&p, 1, timeout_ms);
        if (r <= 0) break;
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

HttpResult parse_response(const std::string& raw) {
    HttpResult r;
    auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) throw std::runtime_error("incomplete response: " + raw.substr(0, 200));
    std::string head = raw.substr(0, head_end);
    auto line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    auto sp = status_line.find(' ');
    // For "HTTP/1.1 404 Not Found" the first space is at 8, so the three characters from 9 give
    // 404.
    r.status = std::stoi(status_line.substr(sp + 1, 3));
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        auto e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string v = line.substr(colon + 1);
            // A value of spaces only becomes empty, since the search then returns npos and
            // everything is erased.
            v.erase(0, v.find_first_not_of(' '));
            r.headers.emplace_back(line.substr(0, colon), v);
        }
        pos = e + 2;
    }
    std::string body = raw.substr(head_end + 4);
    // Cuts off bytes beyond the declared length; a body that came up short stays short, without an
    // error. Chunked bodies are not decoded.
    if (auto cl = r.header("Content-Length")) body = body.substr(0, std::stoul(*cl));
    r.body = std::move(body);
    return r;
}

HttpResult http_request(unsigned short port, const std::string& method, const std::string& target,
                        const std::string& body, const Headers& headers) {
    std::string req = method + " " + target + " HTTP/1.1\r\n";
    bool has_host = false, has_type = false;
    for (const auto& [k, v] : headers) {
        if (lower(k) == "host") has_host = true;
        if (lower(k) == "content-type") has_type = true;
        req += k + ": " + v + "\r\n";
    }
    if (!has_host) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // Added only when there is a body and the caller named no type, so tests can send a different
    // one.
    if (!body.empty() && !has_type) req += "Content-Type: application/json\r\n";
    // Asks the server to close after answering, which is what ends the reading in raw_exchange; a
    // connection left open would cost the full 30 seconds of waiting.
    req += "Connection: close\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    req += body;
    return parse_response(raw_exchange(port, req, 30000));
}

}  // namespace sonvero::test

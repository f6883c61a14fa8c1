/*
 * Runs a small HTTP server on plain sockets and helps tests inspect what it received. The
 * constructor listens and starts the acceptor thread, which gives each connection a thread of its
 * own; that thread reads one request, asks next_reply for the answer, writes it and closes the
 * socket. The mutex guards the recorded requests, the queue and the handler, which test code and
 * connection threads share. Destruction wakes the acceptor through a pipe and joins the threads
 * before closing the listening socket and the pipe. FakeRequest decodes bodies only when a test
 * asks, and throws on malformed ones.
 */
#include "support/fake_openai.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sonvero::test {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char matters: tolower is undefined for negative values, which bytes
    // above 127 are where char is signed.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
}

// Reads from fd into buf until it holds `needed` bytes or the peer stops; false on EOF/error.
bool fill(int fd, std::string& buf, std::size_t needed) {
    char chunk[16384];
    // One recv may bring more than was asked for. The surplus stays in buf, so callers keep their
    // own offsets and never assume that buf ends where their data does.
    while (buf.size() < needed) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buf.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until `marker` appears at or after `from`; its position, or npos.
std::size_t fill_until(int fd, std::string& buf, std::string_view marker, std::size_t from = 0) {
    for (;;) {
        // Searches again from the same offset after each read, so a marker split between two reads
        // is still found.
        if (auto pos = buf.find(marker, from); pos != std::string::npos) return pos;
        // Asking for one byte more than buf holds means waiting for any new data.
        if (!fill(fd, buf, buf.size() + 1)) return std::string::npos;
    }
}

// The value of `key=` inside a header value such as `form-data; name="file"`.
std::optional<std::string> header_param(std::string_view value, std::string_view key) {
    const std::string needle = std::string(key) + "=";
    std::size_t pos = 0;
    while ((pos = value.find(needle, pos)) != std::string_view::npos) {
        // Skips a key that is only the tail of a longer one: in `form-data; filename="a.wav";
        // name="file"`, looking for name first hits the end of filename, where the character
        // before is 'e'.
        const bool at_start = pos == 0 || value[pos - 1] == ' ' || value[pos - 1] == ';';
        pos += needle.size();
        if (!at_start) continue;
        if (pos < value.size() && value[pos] == '"') {
            const auto end = value.find('"', pos + 1);
            return std::string(value.substr(pos + 1, end - pos - 1));
        }
        const auto end = value.find(';', pos);
        return trim(value.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    }
    return std::nullopt;
}

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the client into an error return; otherwise SIGPIPE could end the whole test
        // process.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::optional<std::string> FakeRequest::header(std::string_view name) const {
    const auto wanted = lower(name);
    for (const auto& [n, v] : headers)
        if (lower(n) == wanted) return v;
    return std::nullopt;
}

nlohmann::ordered_json FakeRequest::json() const { return nlohmann::ordered_json::parse(body); }

std::vector<MultipartPart> FakeRequest::multipart() const {
    const auto type = header("Content-Type");
    if (!type || !lower(*type).starts_with("multipart/form-data")) throw std::runtime_error("not a multipart body");
    const auto boundary = header_param(*type, "boundary");
    if (!boundary) throw std::runtime_error("multipart body without boundary");
    const std::string delimiter = "--" + *boundary;
    std::vector<MultipartPart> parts;
    // Anything before the first delimiter is skipped. From here on, pos stands at the start of a
    // delimiter at the top of each pass.
    std::size_t pos = body.find(delimiter);
    if (pos == std::string::npos) throw std::runtime_error("multipart boundary not found");
    for (;;) {
        pos += delimiter.size();
        if (body.compare(pos, 2, "--") == 0) break;  // closing delimiter
        if (body.compare(pos, 2, "\r\n") != 0) throw std::runtime_error("malformed multipart delimiter");
        pos += 2;
        const auto head_end = body.find("\r\n\r\n", pos);
        if (head_end == std::string::npos) throw std::runtime_error("multipart part without headers end");
        MultipartPart part;
        std::string_view head(body.data() + pos, head_end - pos);
        while (!head.empty()) {
            // The head excludes its final blank line, so the last header has no line end; npos
            // then takes the rest and ends the loop.
            const auto eol = head.find("\r\n");
            const auto line = head.substr(0, eol);
            head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            const auto name = lower(line.substr(0, colon));
            const auto value = trim(line.substr(colon + 1));
            if (name == "content-disposition") {
                part.name = header_param(value, "name").value_or("");
                part.filename = header_param(value, "filename");
            } else if (name == "content-type") {
                part.content_type = value;
            }
        }
        const auto data_start = head_end + 4;
        // The line break before a delimiter belongs to the delimiter, not to the data. With
        // boundary X, "abc\r\n--X" gives the data "abc", and line breaks inside the data are kept.
        const auto next = body.find("\r\n" + delimiter, data_start);
        if (next == std::string::npos) throw std::runtime_error("multipart part not terminated");
        part.data = body.substr(data_start, next - data_start);
        parts.push_back(std::move(part));
        // Steps over the line break only, leaving pos on the next delimiter as the loop expects.
        pos = next + 2;
    }
    return parts;
}

FakeReply FakeReply::json(int status, const nlohmann::json& body) {
    FakeReply r;
    r.status = status;
    r.body = body.dump();
    return r;
}

FakeReply FakeReply::bytes(std::string body, std::string content_type) {
    FakeReply r;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

FakeReply FakeReply::chat(const std::string& content) {
    nlohmann::json message = {{"role", "assistant"}, {"content", content}};
    nlohmann::json choice = {{"index", 0}, {"message", message}, {"finish_reason", "stop"}};
    return json(200, {{"id", "chatcmpl-fake"}, {"object", "chat.completion"}, {"choices", nlohmann::json::array({choice})}});
}

FakeOpenAI::FakeOpenAI() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("fake OpenAI: socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, so servers can run side by side; getsockname then
    // reads the chosen one back into addr.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error(std::string("fake OpenAI: cannot listen: ") + std::strerror(errno));
    }
    port_ = ntohs(addr.sin_port);
    // Started last, since the thread uses the listening socket and the pipe. Clients may connect
    // as soon as the constructor returns, because the socket is already listening.
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeOpenAI::~FakeOpenAI() {
    const char stop = 'x';
    // The acceptor waits in poll without a timeout, so it needs this byte to wake and return.
    [[maybe_unused]] auto n = ::write(wake_pipe_[1], &stop, 1);
    acceptor_.join();
    // Only the acceptor adds to connections_, so once it is joined the list can be walked without
    // the mutex. A reply still sleeping through its delay is waited for.
    for (auto& t : connections_) t.join();
    ::close(listen_fd_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
}

std::string FakeOpenAI::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

void FakeOpenAI::push(FakeReply reply) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(reply));
}

void FakeOpenAI::set_handler(std::function<FakeReply(const FakeRequest&)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<FakeRequest> FakeOpenAI::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

FakeReply FakeOpenAI::next_reply(const FakeRequest& request) {
    std::function<FakeReply(const FakeRequest&)> handler;
    {
        std::lock_guard lock(mutex_);
        // Recorded before the reply is chosen, so by the time a client has its answer, requests()
        // includes the request.
        requests_.push_back(request);
        if (!queue_.empty()) {
            FakeReply reply = std::move(queue_.front());
            queue_.erase(queue_.begin());
            return reply;
        }
        handler = handler_;
    }
    // Called on a copy and outside the lock, so a handler may itself call push or requests without
    // deadlock. Handlers can run on several connection threads at once and must guard any state
    // they share.
    if (handler) return handler(request);
    return FakeReply::json(500, {{"error", {{"message", "fake OpenAI: no reply scripted"}}}});
}

void FakeOpenAI::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // A stuck client must not hold the server's shut-down for long.
        timeval timeout{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        connections_.emplace_back([this, fd] {
            serve(fd);
            ::close(fd);
        });
    }
}

void FakeOpenAI::serve(int fd) {
    std::string buf;
    const auto head_end = fill_until(fd, buf, "\r\n\r\n");
    // The peer closed or the receive timeout passed before the head was complete: the connection
    // closes without a reply and nothing is recorded.
    if (head_end == std::string::npos) return;

    FakeRequest request;
    // This view points into buf, which may move when more is read. Whatever is needed from the
    // head is therefore copied into request before the body is read.
    std::string_view head(buf.data(), head_end);
    const auto first_eol = head.find("\r\n");
    const auto request_line = head.substr(0, first_eol);
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return;
    request.method = std::string(request_line.substr(0, sp1));
    request.path = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    head = first_eol == std::string_view::npos ? std::string_view() : head.substr(first_eol + 2);
    while (!head.empty()) {
        const auto eol = head.find("\r\n");
        const auto line = head.substr(0, eol);
        head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        request.headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }

    std::size_t pos = head_end + 4;
    if (lower(request.header("Transfer-Encoding").value_or("")) == "chunked") {
        for (;;) {
            const auto eol = fill_until(fd, buf, "\r\n", pos);
            if (eol == std::string::npos) return;
            // Chunk sizes are hexadecimal: "1a" means 26 bytes. Each chunk is followed by a line
            // break, hence the 2 added to size when filling and advancing; only the size bytes
            // themselves go into the body.
            const std::size_t size = std::stoul(buf.substr(pos, eol - pos), nullptr, 16);
            pos = eol + 2;
            if (!fill(fd, buf, pos + size + 2)) return;
            request.body.append(buf, pos, size);
            pos += size + 2;
            // Tested after the read, so the line break behind the last, empty chunk is consumed
            // too.
            if (size == 0) break;
        }
    } else {
        // Without a Content-Length the body is taken as empty.
        const std::size_t length = std::stoul(request.header("Content-Length").value_or("0"));
        if (!fill(fd, buf, pos + length)) return;
        request.body = buf.substr(pos, length);
    }

    const FakeReply reply = next_reply(request);
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    out += "Content-Type: " + reply.content_type + "\r\n";
    // Computed from the body, so the headers of a scripted reply need not carry a length.
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += reply.body;
    send_all(fd, out);
}

}  // namespace sonvero::test
